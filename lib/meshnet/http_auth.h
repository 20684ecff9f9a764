#pragma once

// Signed peer requests on our HTTP server and client: a view of a received request for the
// Authenticator, signing of an outgoing ClientRequest, and a dispatch guard that lets only
// verified requests reach the routes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "http/message.h"
#include "http/router.h"
#include "meshnet/auth.h"

namespace qtb::meshnet {

// The detail of every refused request: which rule failed is not told to the sender.
inline constexpr std::string_view kMembershipRequired = "private network membership required";

// A view of a received request; request must outlive it.
RequestView ViewOf(const http::Request& request);

// Sets the signed headers on request (replacing earlier values) for the destination target.
// Everything signed (method, URL path and query, "Range" header, body) must be final. A public
// or disabled signer leaves the request alone.
Result<> SignClientRequest(http::ClientRequest& request, const RequestSigner& signer,
                           std::string_view target);
// The same for a request whose body is sent from elsewhere (a body source over bytes the caller
// holds): body is what will be sent, and url the URL the destination will see (e.g. the route
// behind a relay) instead of request.url.
Result<> SignClientRequest(http::ClientRequest& request, const RequestSigner& signer,
                           std::string_view target, std::string_view url, ByteView body);

// What RequireMembership checks requests against.
struct MembershipGuard {
  std::shared_ptr<Authenticator> auth;
  std::string network_id;   // the installed policy's network ID ("public" for a public network)
  std::string own_peer_id;  // this node's peer ID
  // Told why each request was refused (the sender is not); may be empty. Called on the
  // connection's strand: it must not block.
  std::function<void(const Error&)> on_refusal;
};

// A dispatch that verifies every request before next's route sees it. The line, headers and
// signature are checked when the head arrives, so a refused request's body is never read; the
// body is then read within the smaller of the route's limit and kMaxSignedBody, checked against
// its digest and admitted to the replay window before the route's handler runs. Every refusal is
// 403 {"detail": "private network membership required"}, or the refusal answer given. With
// network_id "public" only requests that claim a private network are refused. (A disabled network
// verifies nothing: do not wrap.)
http::Dispatch RequireMembership(MembershipGuard guard, http::Dispatch next);
http::Dispatch RequireMembership(MembershipGuard guard, http::Dispatch next,
                                 http::Response refusal);

}  // namespace qtb::meshnet
