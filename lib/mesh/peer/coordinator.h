#pragma once

// The filesystem coordinator as the peer sees it. The peer library does not link the coordinator
// (it sits above the peer); a coordinator node hands the peer a factory for this interface, and
// the peer calls up through it, as a storage engine calls its environment.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "http/router.h"
#include "mesh/record/descriptor.h"
#include "runtime/runtime.h"

namespace qtb::peer {

class Peer;

// Made once at opening through PeerConfig::coordinator; owned by the Peer.
// Thread safety: every method may be called from any thread at once.
class Coordinator {
 public:
  virtual ~Coordinator() = default;
  // The certified authority descriptor this coordinator serves (announced with protocol 3).
  virtual const record::FilesystemDescriptor& Descriptor() const = 0;
  // The route for a request under "/api/mesh/v3/fs/" (rpc and stage), picked once its head has
  // been read; the peer's dispatch returns it as is (body limits, streamed bodies and all).
  // Called on the connection's strand: must not block.
  virtual http::Route FilesystemRoute(const http::Request& head) = 0;
  // Catches this node's journal of one space up with the commit log; the generation reached.
  virtual Task<Result<std::uint64_t>> Sync(Context ctx, std::string space) = 0;
  // Closes the idle connections of the metadata cluster client (called by Peer::Close).
  virtual void CloseIdleConnections() = 0;
};

// Called by OpenPeer, after the known-peer table is filled and before the network is installed,
// with the peer built so far; a failure stops the opening.
using CoordinatorFactory = std::function<Result<std::unique_ptr<Coordinator>>(Peer& peer)>;

}  // namespace qtb::peer
