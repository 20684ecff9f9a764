#pragma once

// The coordinator as the peer sees it (peer::Coordinator), and the factory a coordinator node
// puts into its PeerConfig. The peer library knows only the interface; this library links both.
//
// Thread safety: any method, any thread.

#include <memory>
#include <string>

#include "mesh/authority/config.h"
#include "mesh/authority/coordinator.h"
#include "mesh/authority/endpoint.h"
#include "mesh/peer/coordinator.h"
#include "mesh/peer/peer.h"

namespace qtb::authority {

class PeerCoordinator final : public peer::Coordinator {
 public:
  explicit PeerCoordinator(std::unique_ptr<FilesystemCoordinator> coordinator);

  const record::FilesystemDescriptor& Descriptor() const override;
  http::Route FilesystemRoute(const http::Request& head) override;
  Task<Result<std::uint64_t>> Sync(Context ctx, std::string space) override;
  void CloseIdleConnections() override;

  FilesystemCoordinator& coordinator() { return *coordinator_; }

 private:
  const std::unique_ptr<FilesystemCoordinator> coordinator_;
  const Endpoint endpoint_;
};

// What the coordinator uses of a peer: its store, identity, durability, executor and pool.
Host HostOf(peer::Peer& peer);

// Makes the coordinator of the peer being opened from config. Blocks while the metadata cluster
// is checked (at most 20 seconds), as OpenPeer runs off the runtime's threads.
peer::CoordinatorFactory CoordinatorFactoryFor(FilesystemConfig config,
                                               CoordinatorOptions options = {});

}  // namespace qtb::authority
