/*
 * Keeps a peer connected to its policy's relays and tracks who can be reached through them. For
 * each relay Start spawns TunnelLoop, which reopens the tunnel after a wait, and DiscoveryLoop,
 * whose Discover turns the relay's peer list into entries of relayed_ and hints for the node.
 * RelayFor and RelayURLFor read those entries, while CachedMember and RememberMember keep proofs
 * of membership per origin. Loops and callers share these tables under mu_, and the loops run
 * until the layer is closed.
 */
#include "mesh/peer/net/layer.h"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/relay_url.h"
#include "mesh/peer/http/response.h"
#include "runtime/ticker.h"

namespace qtb::peer {

namespace net = boost::asio;

namespace {

// A relay's answer to "peers".
struct RelayPeers {
  std::string network;
  // When this is unset, Discover takes the list as empty, which drops all of that relay's entries.
  std::optional<std::vector<std::string>> peers;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("network", self.network);
    v("peers", self.peers);
  }
};

}  // namespace

// Members initialize in declaration order, so policy_ and identity_ must stay declared first: the
// IDs and the signer are built from them, the parameters having been moved from.
NetworkLayer::NetworkLayer(meshnet::Policy policy, crypto::SigningKey identity, Env env,
                           LayerHooks hooks)
    : policy_(std::move(policy)),
      network_id_(policy_.ID()),
      identity_(std::move(identity)),
      own_id_(identity_.PublicHex()),
      signer_(policy_, identity_, env.clock),
      clock_(env.clock),
      executor_(env.executor),
      relay_trust_pem_(std::move(env.relay_trust_pem)),
      hooks_(std::move(hooks)),
      auth_(std::make_shared<meshnet::Authenticator>(meshnet::Authenticator::Options{env.clock})) {
  http::ClientSettings direct = PeerClientSettings(4);
  direct.dial_timeout = kDirectDialTimeout;
  direct.tcp_keepalive = kDirectKeepAlive;
  http::ClientSettings relay = PeerClientSettings(kRelayIdlePerHost);
  relay.tls.trust_pem = relay_trust_pem_;
  auto d = http::Client::Make(executor_, std::move(direct));
  auto r = http::Client::Make(executor_, std::move(relay));
  // Both clients are kept or neither, so Network::RoundTrip can check direct() alone.
  if (d && r) {
    direct_ = std::move(*d);
    relay_ = std::move(*r);
  } else {
    client_error_ = (d ? r.error() : d.error()).Wrap("network layer");
  }
}

NetworkLayer::~NetworkLayer() = default;

std::shared_ptr<NetworkLayer> NetworkLayer::Make(meshnet::Policy policy,
                                                 crypto::SigningKey identity, Env env,
                                                 http::Dispatch routes, LayerHooks hooks) {
  std::string own_id = identity.PublicHex();
  auto layer = std::shared_ptr<NetworkLayer>(
      new NetworkLayer(std::move(policy), std::move(identity), std::move(env), std::move(hooks)));
  if (layer->disabled()) {
    layer->dispatch_ = std::move(routes);
  } else {
    meshnet::MembershipGuard guard;
    guard.auth = layer->auth_;
    guard.network_id = layer->network_id_;
    guard.own_peer_id = std::move(own_id);
    // The peer's answers end with a line feed; so does its refusal.
    layer->dispatch_ = meshnet::RequireMembership(std::move(guard), std::move(routes),
                                                  DetailAnswer(403, meshnet::kMembershipRequired));
  }
  return layer;
}

// ---- Loops --------------------------------------------------------------------------------------

void NetworkLayer::Start() {
  if (disabled()) return;
  for (const std::string& relay : policy_.RelayList()) {
    // Each loop has its own strand: its steps do not overlap, but different loops may run in
    // parallel.
    loops_.Spawn(net::make_strand(executor_), TunnelLoop(loops_.context(), relay, hooks_.serve));
    loops_.Spawn(net::make_strand(executor_), DiscoveryLoop(loops_.context(), relay));
  }
}

Task<void> NetworkLayer::Close() {
  // Loops first, since one still running could return a connection after the idle ones were
  // closed.
  co_await loops_.Close();
  if (direct_) direct_->CloseIdle();
  if (relay_) relay_->CloseIdle();
}

void NetworkLayer::CloseBlocking() {
  // Cancel must come first: the loops do not end by themselves, and Wait would block for good.
  loops_.Cancel();
  loops_.Wait();
}

Task<void> NetworkLayer::TunnelLoop(Context ctx, std::string relay, http::Dispatch serve) {
  // The delay grows and is never set back while the layer lives: a relay that keeps dropping the
  // tunnel after a while is not hammered at one-second intervals.
  Duration delay = kTunnelFirstDelay;
  meshnet::TunnelSettings settings;
  settings.trust_pem = relay_trust_pem_;
  for (;;) {
    auto ready = [this, relay](bool up) { SetConnected(relay, up); };
    Error ended =
        co_await meshnet::RunConnection(ctx, relay, identity_, serve, policy_, ready, settings);
    (void)ended;
    // Checked before the error text is set, so closing the layer is not reported as a tunnel
    // problem.
    if (ctx.Done()) co_return;
    {
      WriterLock lock(&mu_);
      last_error_ = std::string(private_network() ? kPrivateRetryText : kPublicRetryText);
    }
    Result<> slept = co_await Sleep(ctx, clock_, delay);
    if (!slept) co_return;
    if (delay < kTunnelMaxDelay) delay = std::min(delay * 2, kTunnelMaxDelay);
  }
}

void NetworkLayer::SetConnected(const std::string& relay, bool up) {
  WriterLock lock(&mu_);
  connected_[relay] = up;
  // One text serves all relays, so a tunnel coming up also clears what another relay's loop left.
  if (up) last_error_.clear();
}

Task<void> NetworkLayer::DiscoveryLoop(Context ctx, std::string relay) {
  Ticker ticker(clock_, kDiscoveryPeriod);
  for (;;) {
    Result<> tick = co_await ticker.Next(ctx);
    if (!tick) co_return;
    // Awaited here, so this loop's turns do not overlap, however long an answer takes.
    co_await Discover(ctx, relay);
  }
}

meshnet::DiscoverySettings NetworkLayer::DiscoverySettings() const {
  meshnet::DiscoverySettings settings;
  settings.trust_pem = relay_trust_pem_;
  return settings;
}

Task<void> NetworkLayer::FetchAuthority(Context ctx, std::string relay) {
  auto answer = co_await meshnet::DiscoveryRequest(ctx, relay, "authority", identity_, policy_,
                                                   DiscoverySettings());
  if (!answer) co_return;
  record::FilesystemDescriptor descriptor;
  if (!json::ReadInto(*answer, descriptor)) co_return;
  if (!record::Validate(descriptor)) co_return;
  std::shared_ptr<const record::FilesystemDescriptor> none;
  // Loops of several relays can arrive together. The exchange succeeds only while authority_ is
  // null, so the first answer stays and later ones are dropped.
  authority_.compare_exchange_strong(
      none, std::make_shared<const record::FilesystemDescriptor>(std::move(descriptor)));
}

Task<void> NetworkLayer::Discover(Context ctx, std::string relay) {
  if (!authority()) {
    // (Kept in a variable: g++ 12 mishandles co_await inside a condition.)
    const bool own = co_await hooks_.has_own_authority();
    if (!own) co_await FetchAuthority(ctx, relay);
  }
  auto answer = co_await meshnet::DiscoveryRequest(ctx, relay, "peers", identity_, policy_,
                                                   DiscoverySettings());
  if (!answer) co_return;
  RelayPeers listed;
  if (!json::ReadInto(*answer, listed)) co_return;
  if (listed.network != network_id_) co_return;
  std::vector<std::string> peers = listed.peers.value_or(std::vector<std::string>{});
  // The raw count decides, before bad or repeated IDs are sorted out: 256 entries pass, 257 reject
  // the whole answer.
  if (peers.size() > kMaxRelayedPeers) co_return;

  std::vector<std::string> hints;
  {
    // Held across additions and removals, so readers see the old listing or the new one, not a
    // mix.
    WriterLock lock(&mu_);
    std::set<std::string> seen;
    for (const std::string& id : peers) {
      // Without the own_id_ check, a relay listing this peer would give it a route and a hint to
      // itself.
      if (!IsHex32(id) || id == own_id_) continue;
      relayed_[id] = relay;
      seen.insert(id);
      hints.push_back(RelayPeerURL(relay, network_id_, id));
    }
    // Only this relay's own entries go: a peer another relay listed last stays reachable there.
    for (auto it = relayed_.begin(); it != relayed_.end();) {
      // Say relay A listed x and y and now lists only x: y goes if its entry still names A, but
      // stays if B has listed it since.
      if (it->second == relay && !seen.contains(it->first)) {
        it = relayed_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The node's table takes its own lock: never while mu_ is held.
  if (!hints.empty()) hooks_.add_peers(hints);
}

// ---- Tables -------------------------------------------------------------------------------------

std::string NetworkLayer::RelayFor(const std::string& peer_id) const {
  ReaderLock lock(&mu_);
  auto it = relayed_.find(peer_id);
  return it == relayed_.end() ? std::string() : it->second;
}

std::string NetworkLayer::RelayURLFor(const std::string& peer_id) const {
  std::string relay = RelayFor(peer_id);
  if (relay.empty()) return relay;
  return RelayPeerURL(relay, network_id_, peer_id);
}

NetworkLayer::Status NetworkLayer::status() const {
  Status status;
  ReaderLock lock(&mu_);
  for (const auto& [relay, up] : connected_) {
    if (up) status.connected.push_back(relay);
  }
  status.discovered = static_cast<std::int64_t>(relayed_.size());
  status.last_error = last_error_;
  return status;
}

std::optional<std::string> NetworkLayer::CachedMember(const std::string& origin,
                                                      const std::string& expected) const {
  const MonoTime now = clock_->Now();
  ReaderLock lock(&mu_);
  auto it = members_.find(origin);
  // The end itself counts as expired: an entry stored at 100 s with a 60-second TTL holds at 159 s
  // and not at 160 s. It stays in the map, because a reader lock permits no erasing.
  if (it == members_.end() || it->second.until <= now) return std::nullopt;
  // Another ID counts as a miss, so Network::VerifyMember asks the origin again and a new proof
  // overwrites the entry.
  if (!expected.empty() && expected != it->second.id) return std::nullopt;
  return it->second.id;
}

void NetworkLayer::RememberMember(const std::string& origin, std::string id) {
  const MonoTime now = clock_->Now();
  WriterLock lock(&mu_);
  // Origins come from known peers and relay listings, but nothing else bounds them: expired
  // entries go whenever the table has grown.
  if (members_.size() >= 1024) {
    // Only expired entries go, so the table can pass 1024 while more are valid.
    std::erase_if(members_, [now](const auto& entry) { return entry.second.until <= now; });
  }
  members_[origin] = Member{std::move(id), now + kMemberTTL};
}

}  // namespace qtb::peer
