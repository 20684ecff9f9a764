#pragma once

// How the peer reaches other peers. Every outgoing peer exchange (JSON requests, chunk transfers,
// probes) goes through one PeerTransport, so that the network layer can put routing, request
// signing and relays behind the same call without its callers changing.
//
// Thread safety: RoundTrip may be called from any thread, concurrently. Blocking: never.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "runtime/runtime.h"

namespace qtb::peer {

// What a caller knows about one exchange besides the request itself.
struct RoundTripOptions {
  std::string peer_id;  // The destination's expected peer ID; "" when unknown.
  // Per-request cap on the answer body; unset: the transport's default (32 MiB).
  std::optional<std::size_t> max_response_body;
};

class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  // One exchange, bounded by ctx (its cancellation and deadline). Any status is an answer; a
  // redirect is handed back, never followed.
  virtual Task<Result<http::ClientResponse>> RoundTrip(Context ctx, http::ClientRequest request,
                                                       RoundTripOptions options) = 0;
};

// The settings of every client a peer transport sends with: the back-stop deadline (no exchange
// runs longer than 120 seconds whatever its caller's context says, so a caller that forgot its
// deadline still gets its connection back; every real caller sets a shorter one), no redirects,
// and at most idle_per_host pooled connections to one host.
http::ClientSettings PeerClientSettings(std::size_t idle_per_host);

// The plain form: one pooled client that sends straight to the URL and refuses redirects. Used
// with no network layer or a "disabled" one.
std::unique_ptr<PeerTransport> MakeDirectTransport(Executor ex);

}  // namespace qtb::peer
