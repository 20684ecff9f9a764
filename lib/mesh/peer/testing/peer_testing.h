#pragma once

// Test helpers for the peer: a runtime, a storage directory and an opened peer with relays and
// LAN discovery off.

#include <memory>
#include <string>

#include "base/runtime.h"
#include "mesh/peer/peer.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::peer::testing {

// A runtime and a fresh storage directory; Open builds peers on them.
class PeerHarness {
 public:
  PeerHarness() = default;

  Runtime& runtime() { return rt_; }
  const std::string& root() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  PeerEnv Env(Clock* clock = nullptr, store::Disk* disk = nullptr) {
    return PeerEnv{rt_.executor(), &rt_.blocking(), clock, disk};
  }
  PeerConfig Config() const {
    PeerConfig config;
    config.root = dir_.path();
    return config;
  }
  Result<std::unique_ptr<Peer>> Open(PeerConfig config, Clock* clock = nullptr,
                                     store::Disk* disk = nullptr) {
    return OpenPeer(std::move(config), Env(clock, disk));
  }
  // Closes the peer on the runtime and waits.
  void Close(Peer& peer) { BlockOn(rt_.executor(), peer.Close()); }

 private:
  Runtime rt_{Runtime::Options{2, 4}};
  store::testdir::TestDir dir_;
};

}  // namespace qtb::peer::testing
