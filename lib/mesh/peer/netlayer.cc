// The peer's side of its network layer: installing and replacing layers, the status object, the
// authority it trusts, and which announcements fit its network.

#include <utility>

#include "base/relay_url.h"
#include "mesh/peer/peer.h"

namespace qtb::peer {

std::shared_ptr<NetworkLayer> Peer::MakeNetwork(meshnet::Policy normalized) const {
  NetworkLayer::Env env;
  env.executor = env_.executor;
  env.clock = env_.clock;
  return NetworkLayer::Make(std::move(normalized), identity_, std::move(env), serve_);
}

std::pair<std::shared_ptr<NetworkLayer>, bool> Peer::SwapNetwork(
    std::shared_ptr<NetworkLayer> layer) {
  WriterLock lock(&mu_);
  // A closed peer keeps the layer it closed: a later one would never run, and requests still
  // arriving are answered under the policy the peer closed with.
  if (closed_) return {nullptr, true};
  // A peer advertised through a relay keeps being reachable there: its URL follows the new
  // policy's first relay and network.
  PeerURL advertised = ParsePeerURL(url_);
  const auto& relays = layer->policy().RelayList();
  if (advertised.ok && advertised.peer == id_ && !layer->disabled() && !relays.empty()) {
    url_ = RelayPeerURL(relays.front(), layer->network_id(), id_);
  }
  std::shared_ptr<NetworkLayer> old = std::exchange(network_, std::move(layer));
  return {std::move(old), closed_};
}

Result<> Peer::InstallNetwork(const meshnet::Policy& policy) {
  if (auto ok = policy.Validate(); !ok) return ok;
  meshnet::Policy normalized = policy.Normalized();
  if (!config_.network_path.empty()) {
    if (auto ok = store::atomicFile(*env_.disk, config_.network_path,
                                    meshnet::PolicyFileText(normalized));
        !ok) {
      return ok;
    }
  }
  auto layer = MakeNetwork(std::move(normalized));
  auto [old, closed] = SwapNetwork(layer);
  (void)old;  // Opening: there is none.
  if (closed) return Fail(Code::kUnavailable, "peer is closed");
  layer->Start(*this);
  return {};
}

Task<Result<>> Peer::ConfigureNetwork(meshnet::Policy policy) {
  // Held until the new loops run: overlapping calls would otherwise install one policy and leave
  // another in the file, and a restart would bring back the wrong network or key.
  Result<AsyncMutex::Guard> guard = co_await network_mu_.Lock(Context());
  if (!guard) co_return Fail(std::move(guard.error()));
  if (auto ok = policy.Validate(); !ok) co_return ok;
  meshnet::Policy normalized = policy.Normalized();
  if (!config_.network_path.empty()) {
    const std::string text = meshnet::PolicyFileText(normalized);
    auto write = [this, &text] {
      return store::atomicFile(*env_.disk, config_.network_path, text);
    };
    Result<> written = co_await RunBlocking(*env_.blocking, write);
    if (!written) co_return written;
  }
  auto layer = MakeNetwork(std::move(normalized));
  auto [old, closed] = SwapNetwork(layer);
  if (old) co_await old->Close();
  if (closed) {
    co_await layer->Close();
    co_return Fail(Code::kUnavailable, "peer is closed");
  }
  layer->Start(*this);
  co_return Result<>{};
}

NetworkReport Peer::NetworkStatus() const {
  auto layer = network();
  NetworkReport report;
  report.default_relay = std::string(meshnet::DefaultRelay());
  report.connected_relays.emplace();
  if (!layer) {
    report.mode = std::string(meshnet::kModeDisabled);
    report.relays.emplace();
    return report;
  }
  const meshnet::Policy& policy = layer->policy();
  report.mode = policy.mode;
  report.network_id = layer->network_id();
  if (!policy.RelayList().empty()) report.relays = policy.RelayList();
  NetworkLayer::Status status = layer->status();
  report.connected_relays = std::move(status.connected);
  report.discovered_peers = status.discovered;
  report.error.text = json::Write(status.last_error);
  return report;
}

bool Peer::HasOwnAuthority() const {
  return config_.authority.has_value() || store_->DefaultCertifiedAuthority().has_value();
}

std::optional<record::FilesystemDescriptor> Peer::TrustedAuthority() const {
  if (coordinator_) return coordinator_->Descriptor();
  if (config_.authority) return config_.authority;
  if (auto certified = store_->DefaultCertifiedAuthority()) return certified;
  if (auto layer = network()) {
    if (auto learned = layer->authority()) return *learned;
  }
  return std::nullopt;
}

Task<std::optional<record::FilesystemDescriptor>> Peer::ResolveDefaultAuthority(Context ctx) {
  if (auto trusted = TrustedAuthority()) co_return trusted;
  auto layer = network();
  if (!layer) co_return std::nullopt;
  for (const std::string& relay : layer->policy().RelayList()) {
    if (ctx.Done()) break;
    co_await layer->FetchAuthority(ctx, relay);
    if (auto trusted = TrustedAuthority()) co_return trusted;
  }
  co_return std::nullopt;
}

bool Peer::AcceptNetworkInfo(std::string_view address, const PeerInfo& info) const {
  PeerURL relayed = ParsePeerURL(address);
  if (relayed.ok && relayed.peer != info.id) return false;
  auto layer = network();
  if (layer && layer->private_network()) {
    return info.network == layer->network_id() &&
           meshnet::VerifyMember(info.network, info.id, info.membership);
  }
  return info.network.empty();
}

std::string Peer::FilesystemURL(const std::string& node_id, const std::string& address) const {
  std::shared_ptr<NetworkLayer> layer;
  bool fresh = false;
  {
    ReaderLock lock(&mu_);
    layer = network_;
    auto known = known_.find(address);
    auto verified = last_verified_.find(address);
    fresh = known != known_.end() && known->second.id == node_id &&
            verified != last_verified_.end() && env_.clock->Now() - verified->second < kMemberTTL;
  }
  if (!layer || fresh) return address;
  std::string relayed = layer->RelayURLFor(node_id);
  return relayed.empty() ? address : relayed;
}

}  // namespace qtb::peer
