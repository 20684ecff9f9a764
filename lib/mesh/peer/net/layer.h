#pragma once

// The network layer a peer runs under: the installed network policy with the identity, signer and
// verifier that serving and sending under it need, one relay tunnel loop and one relay discovery
// loop per discovery server, the table of peers reachable through relays, the cache of verified
// members, the filesystem authority learned from a relay, and the two HTTP clients (direct to
// peers, and to relays). The node's Network (network.h) makes and swaps it; the peer's dispatch
// runs every request behind the current layer's membership check.
//
// Neither client takes a proxy from the environment: our HTTP client has none, and a peer's
// traffic goes where its URL says.
//
// Thread safety: any method, any thread. The policy, identity and clients are constant after Make;
// the tables are guarded by mu_, which is never held across I/O nor while a hook is called.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "http/client.h"
#include "http/router.h"
#include "mesh/peer/net/transport.h"
#include "mesh/record/descriptor.h"
#include "meshnet/auth.h"
#include "meshnet/discovery.h"
#include "meshnet/http_auth.h"
#include "meshnet/policy.h"
#include "meshnet/tunnel.h"
#include "runtime/runtime.h"

namespace qtb::peer {

// What a layer needs of the node it runs in; each must outlive the layer and be callable from
// any thread.
struct LayerHooks {
  // The node's whole dispatch (membership check, routes, observer): it serves the tunnels'
  // streams.
  http::Dispatch serve;
  // Takes the peer URLs a relay lists as ordinary known-peer hints.
  std::function<void(const std::vector<std::string>& hints)> add_peers;
  // Whether the node trusts an authority of its own (then no relay is asked for one). It reads
  // the node's store, so it answers from the blocking pool, never on the caller's I/O thread.
  std::function<Task<bool>()> has_own_authority;
};

// Waits of the tunnel loop after each end of its tunnel: 1, 2, 4, 8, then 16 seconds.
inline constexpr Duration kTunnelFirstDelay = std::chrono::seconds(1);
inline constexpr Duration kTunnelMaxDelay = std::chrono::seconds(16);
inline constexpr Duration kDiscoveryPeriod = std::chrono::seconds(3);
// A relay's "peers" answer naming more peers than this is ignored.
inline constexpr std::size_t kMaxRelayedPeers = 256;
// A verified member is trusted at its origin for this long.
inline constexpr Duration kMemberTTL = std::chrono::seconds(60);
inline constexpr Duration kVerifyTimeout = std::chrono::seconds(3);
inline constexpr std::size_t kMaxMemberInfo = 65'536;
// Direct connections: dial time-out and TCP keep-alive.
inline constexpr Duration kDirectDialTimeout = std::chrono::milliseconds(1200);
inline constexpr Duration kDirectKeepAlive = std::chrono::seconds(30);
inline constexpr std::size_t kRelayIdlePerHost = 16;

inline constexpr std::string_view kPublicRetryText = "Public discovery connection will retry";
inline constexpr std::string_view kPrivateRetryText = "Private discovery connection will retry";
inline constexpr std::string_view kNotMember =
    "destination has not proved private network membership";

// The network settings' status object.
struct NetworkReport {
  std::string mode;
  std::string network_id;
  // The installed policy's relays: null when it lists none; [] when no layer is installed.
  std::optional<std::vector<std::string>> relays;
  std::string default_relay;
  std::optional<std::vector<std::string>> connected_relays;  // Never null.
  std::int64_t discovered_peers = 0;
  // The last tunnel problem as a JSON string ("" while all is well); absent without a layer.
  json::Raw error;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("mode", self.mode);
    v("network_id", self.network_id);
    v("relays", self.relays);
    v("default_relay", self.default_relay);
    v("connected_relays", self.connected_relays);
    v("discovered_peers", self.discovered_peers);
    v("error", self.error, json::kOmitEmpty);
  }
};

class NetworkLayer {
 public:
  // Where the layer runs and how it reaches relays. trust_pem: certificates trusted for relays
  // instead of the system store (tests with a throwaway authority).
  struct Env {
    Executor executor;
    Clock* clock = nullptr;
    std::string relay_trust_pem;
  };

  // A layer for a validated, normalized policy. routes is the peer's route table; it must outlive
  // the layer. Requests reach it through RequireMembership unless the policy is "disabled".
  static std::shared_ptr<NetworkLayer> Make(meshnet::Policy policy, crypto::SigningKey identity,
                                            Env env, http::Dispatch routes, LayerHooks hooks);
  NetworkLayer(const NetworkLayer&) = delete;
  NetworkLayer& operator=(const NetworkLayer&) = delete;
  ~NetworkLayer();

  const meshnet::Policy& policy() const { return policy_; }
  bool disabled() const { return policy_.mode == meshnet::kModeDisabled; }
  bool private_network() const { return policy_.mode == meshnet::kModePrivate; }
  // "public", a private network's ID, or "" when disabled.
  const std::string& network_id() const { return network_id_; }
  const crypto::SigningKey& identity() const { return identity_; }
  const meshnet::RequestSigner& signer() const { return signer_; }
  Clock* clock() const { return clock_; }
  // The route of a request under this layer: refused unless it proves membership.
  http::Route Dispatch(const http::Request& head) const { return dispatch_(head); }

  // The client for direct connections to peers, and the one for relays. Null only when the
  // default TLS material is unusable (then every send fails with client_error()).
  http::Client* direct() const { return direct_.get(); }
  http::Client* relay() const { return relay_.get(); }
  const Error& client_error() const { return client_error_; }

  // Starts, unless the policy is "disabled", for each relay in list order its tunnel loop and its
  // discovery loop. The hooks serve the tunnels' streams and take the discovered hints (Close
  // ends the loops). Nothing starts after Close.
  void Start();
  // Stops the loops, waits for them (a tunnel ends only after its streams), then closes the idle
  // connections of both clients.
  Task<void> Close();
  // Cancel and wait, blocking (the owner's destructor). Never from a runtime thread.
  void CloseBlocking();
  // Loop tasks running now.
  std::size_t LoopCount() const { return loops_.size(); }

  // ---- Tables -----------------------------------------------------------------------------------

  // The relay base that last listed the peer, or "".
  std::string RelayFor(const std::string& peer_id) const EXCLUDES(mu_);
  // The relay peer URL by which the peer is reached, or "" when no relay lists it.
  std::string RelayURLFor(const std::string& peer_id) const EXCLUDES(mu_);
  struct Status {
    std::vector<std::string> connected;  // relay bases whose tunnel is up, ascending
    std::int64_t discovered = 0;         // peers listed by relays
    std::string last_error;
  };
  Status status() const EXCLUDES(mu_);

  // The ID verified at origin when still valid and equal to expected (any, when expected is "").
  std::optional<std::string> CachedMember(const std::string& origin,
                                          const std::string& expected) const EXCLUDES(mu_);
  void RememberMember(const std::string& origin, std::string id) EXCLUDES(mu_);

  // The authority learned from a relay, or null.
  std::shared_ptr<const record::FilesystemDescriptor> authority() const {
    return authority_.load();
  }
  // Asks relay for its network's authority and keeps a valid answer unless one is kept already.
  // Failures are silent.
  Task<void> FetchAuthority(Context ctx, std::string relay);
  // One discovery turn against relay: the peers it lists for this network become hints of peer
  // and entries of the relay table; the entries this relay listed before and no longer does are
  // dropped. A failed, malformed, foreign or oversized answer changes nothing.
  Task<void> Discover(Context ctx, std::string relay);

 private:
  NetworkLayer(meshnet::Policy policy, crypto::SigningKey identity, Env env, LayerHooks hooks);

  Task<void> TunnelLoop(Context ctx, std::string relay, http::Dispatch serve);
  Task<void> DiscoveryLoop(Context ctx, std::string relay);
  void SetConnected(const std::string& relay, bool up) EXCLUDES(mu_);
  meshnet::DiscoverySettings DiscoverySettings() const;

  const meshnet::Policy policy_;
  const std::string network_id_;
  const crypto::SigningKey identity_;
  const std::string own_id_;
  const meshnet::RequestSigner signer_;
  Clock* const clock_;
  const Executor executor_;
  const std::string relay_trust_pem_;
  const LayerHooks hooks_;
  std::shared_ptr<meshnet::Authenticator> auth_;
  http::Dispatch dispatch_;  // Set once in Make.
  std::shared_ptr<http::Client> direct_;
  std::shared_ptr<http::Client> relay_;
  Error client_error_;

  struct Member {
    std::string id;
    MonoTime until;
  };
  // Guards the four tables below. Never held across I/O or while a hook runs.
  mutable SharedMutex mu_;
  std::map<std::string, bool> connected_ GUARDED_BY(mu_);       // relay base -> tunnel up
  std::map<std::string, std::string> relayed_ GUARDED_BY(mu_);  // peer ID -> relay base
  std::map<std::string, Member> members_ GUARDED_BY(mu_);       // origin -> verified member
  std::string last_error_ GUARDED_BY(mu_);

  // Set once, from none, by the first valid relay answer.
  std::atomic<std::shared_ptr<const record::FilesystemDescriptor>> authority_;

  // Declared last: destroyed first, so a loop still running at destruction is awaited while the
  // members it uses are alive.
  TaskGroup loops_;
};

}  // namespace qtb::peer
