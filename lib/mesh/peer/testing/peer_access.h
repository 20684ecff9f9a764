#pragma once

// Tests' reach into a peer's private state, kept out of the peer's own interface: what probing
// would have set in the known-peer table, and stand-ins for the metadata pass's feed follower
// and inventory delta.

#include <string>
#include <utility>

#include "mesh/peer/peer.h"

namespace qtb::peer {

struct PeerTestAccess {
  // Stand-ins for FollowChanges and PullChangedRecords in the metadata pass (each used when set).
  using Follower = Peer::FollowerStandIns;

  // Sets what probing would: the peer at url answered with id just now.
  static void MarkVerified(Peer& peer, const std::string& url, const std::string& id) {
    WriterLock lock(&peer.mu_);
    peer.known_[url].id = id;
    peer.known_[url].url = url;
    peer.last_verified_[url] = peer.env_.clock->Now();
  }
  // Set before the first pass.
  static void SetFollower(Peer& peer, Follower follower) { peer.follower_ = std::move(follower); }
};

}  // namespace qtb::peer
