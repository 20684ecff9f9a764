#pragma once

// The node's network: its advertised URL, the installed network layer (layer.h) and the peer
// transport every outgoing peer exchange goes through. Installing a policy saves it, makes a
// layer for it, swaps it in (rewriting a relay-advertised URL for it) and starts its loops; the
// transport sends through the current layer: direct or through a relay, the destination's proof
// of membership first in a private network, the request signed for that destination, and the
// relay fall-back.
//
// Every caller's body is in memory (ClientRequest::body), so a request can always be sent again
// through a relay; only a streamed body (body_source) cannot, and then the retry is refused. The
// body is signed where it lies, and kept for a second attempt only when one may follow. The
// receiver checks the body's digest after reading it into the buffer its handler needs anyway.
//
// Thread safety: any method, any thread. Lock order: configure_mu_ (awaitable, held across one
// whole policy change) before mu_; mu_ is a leaf, never held across I/O or while a hook runs.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "http/router.h"
#include "mesh/peer/net/layer.h"
#include "mesh/peer/net/transport.h"
#include "mesh/peer/wire/info.h"
#include "mesh/store/disk_unix.h"
#include "meshnet/policy.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace qtb::peer {

// Where the network runs and what it reads from the rest of the node; all must outlive it.
struct NetworkEnv {
  Executor executor;
  BlockingPool* blocking = nullptr;
  Clock* clock = nullptr;
  store::Disk* disk = nullptr;
  std::string policy_path;  // Where a configured policy is saved; "": not saved.
  crypto::SigningKey identity;
  // The peer's route table, without the membership check (a layer puts it behind its own).
  http::Dispatch routes;
  // The layers' hooks (LayerHooks in layer.h).
  LayerHooks hooks;
  // The peer ID the known-peer table holds for a direct origin ("scheme://host:port"), or "".
  std::function<std::string(const std::string& origin)> known_id;
};

class Network {
 public:
  // url: the initial advertised URL.
  Network(NetworkEnv env, std::string url);
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  // Waits for the layer's loops (CloseBlocking), which use the hooks.
  ~Network();

  // The advertised URL.
  std::string url() const EXCLUDES(mu_);
  void SetURL(std::string url) EXCLUDES(mu_);
  // The current layer, or null.
  std::shared_ptr<NetworkLayer> layer() const EXCLUDES(mu_);
  // The URL and the layer, seen together.
  std::pair<std::string, std::shared_ptr<NetworkLayer>> Current() const EXCLUDES(mu_);
  // The installed policy; none without a layer.
  std::optional<meshnet::Policy> Policy() const EXCLUDES(mu_);
  // The status object of the network settings.
  NetworkReport Status() const EXCLUDES(mu_);

  // Opening: validates and saves the policy, then installs and starts a layer for it. Blocking
  // (file write).
  Result<> Install(const meshnet::Policy& policy) EXCLUDES(mu_);
  // Validates the policy, saves it, then installs a layer for it and closes the one it replaces.
  // A failure changes nothing.
  Task<Result<>> Configure(meshnet::Policy policy) EXCLUDES(mu_);
  // Marks the network closed (no layer is installed after it) and closes the current layer.
  Task<void> Close() EXCLUDES(mu_);
  // Cancels the current layer's loops and waits for them, blocking. Never from a runtime thread.
  void CloseBlocking() EXCLUDES(mu_);

  // The transport through the current layer, or straight to the URL when there is none or it is
  // "disabled".
  PeerTransport& transport() { return *transport_; }

  // Whether an announcement served at address fits the current layer: a relay peer URL names
  // its ID; a private network wants its ID and a valid proof of membership; otherwise no
  // network.
  bool AcceptInfo(std::string_view address, const PeerInfo& info) const EXCLUDES(mu_);
  // The ID of the member that answers at origin (a direct scheme://host:port or a relay peer URL),
  // verified by a signed "/info" with target "*" unless a verification younger than 60 seconds
  // is cached; expected, when not "", must be that ID.
  Task<Result<std::string>> VerifyMember(Context ctx, std::shared_ptr<NetworkLayer> layer,
                                         std::string origin, std::string expected);
  // One exchange through layer (installed, not "disabled"): to a direct or relay peer URL, with
  // the destination's membership verified and the request signed in a private network, and sent
  // again through the relay listing the destination after a transport failure or a 503.
  Task<Result<http::ClientResponse>> RoundTrip(Context ctx, std::shared_ptr<NetworkLayer> layer,
                                               http::ClientRequest request,
                                               RoundTripOptions options);

 private:
  std::shared_ptr<NetworkLayer> Make(meshnet::Policy normalized) const;
  // Installs layer and rewrites a relay-advertised URL for it, unless closed; the old layer and
  // whether the network is closed come back.
  std::pair<std::shared_ptr<NetworkLayer>, bool> Swap(std::shared_ptr<NetworkLayer> layer)
      EXCLUDES(mu_);

  const NetworkEnv env_;
  const std::string own_id_;

  // Serialises Configure from validation until the new loops run, so that the policy file always
  // holds the installed policy.
  AsyncMutex configure_mu_;

  // Guards the advertised URL, the layer and the closed mark: a swap sees and changes all three
  // at once (the URL follows the new layer's relay; nothing is installed once closed).
  mutable SharedMutex mu_;
  std::string url_ GUARDED_BY(mu_);
  std::shared_ptr<NetworkLayer> layer_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;

  const std::unique_ptr<PeerTransport> transport_;
};

}  // namespace qtb::peer
