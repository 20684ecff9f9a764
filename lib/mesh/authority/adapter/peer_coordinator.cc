#include "mesh/authority/adapter/peer_coordinator.h"

#include <utility>

namespace qtb::authority {

PeerCoordinator::PeerCoordinator(std::unique_ptr<FilesystemCoordinator> coordinator)
    : coordinator_(std::move(coordinator)), endpoint_(*coordinator_) {}

const record::FilesystemDescriptor& PeerCoordinator::Descriptor() const {
  return coordinator_->descriptor();
}

http::Route PeerCoordinator::FilesystemRoute(const http::Request& head) {
  return endpoint_.Route(head);
}

Task<Result<std::uint64_t>> PeerCoordinator::Sync(Context ctx, std::string space) {
  auto synced = co_await coordinator_->Sync(std::move(ctx), std::move(space));
  if (!synced) co_return Fail(synced.error());
  co_return synced->generation;
}

void PeerCoordinator::CloseIdleConnections() { coordinator_->CloseIdleConnections(); }

Host HostOf(peer::Peer& peer) {
  Host host;
  host.store = &peer.store();
  host.id = peer.id();
  host.seed = peer.seed();
  host.durable = peer.durable();
  host.executor = peer.executor();
  host.blocking = &peer.blocking();
  host.store_received = [&peer](const record::Record& record, const record::Blob& chunk,
                                ByteView bytes) {
    return peer.StoreReceived(record, chunk, bytes);
  };
  return host;
}

peer::CoordinatorFactory CoordinatorFactoryFor(FilesystemConfig config,
                                               CoordinatorOptions options) {
  return [config = std::move(config),
          options](peer::Peer& peer) -> Result<std::unique_ptr<peer::Coordinator>> {
    // A coordinator stores every chunk staged to it. In "balanced" mode the node's admission
    // counts those chunks as foreign, against a contribution limit that is 0 for a coordinator,
    // and every stage would be refused: the node does not start so.
    if (peer.Policy().mode != peer::kModeMirror) {
      return Fail(Code::kInvalid,
                  "a filesystem coordinator requires storage mode \"mirror\" (this node runs \"" +
                      peer.Policy().mode + "\")");
    }
    Host host = HostOf(peer);
    Executor ex = host.executor;
    auto made = BlockOn(ex, FilesystemCoordinator::Create(std::move(host), config, options));
    if (!made) return Fail(made.error());
    return std::make_unique<PeerCoordinator>(std::move(*made));
  };
}

}  // namespace qtb::authority
