#pragma once

// The known members: the storage offers other peers served, by peer ID (at most 128, never this
// node's own), kept in "storage-members.json" so that a restarted node places chunks as before it
// hears from anyone.
//
// Thread safety: any method, any thread. The lock guards the table alone; a merge holds it across
// the file's write, so the file's order of writes is the table's.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "mesh/peer/wire/offer.h"
#include "mesh/store/disk_unix.h"

namespace qtb::peer {

class KnownMembers {
 public:
  // path: the members file; self_id: this node's ID, whose offer is never kept.
  KnownMembers(store::Disk& disk, std::string path, std::string self_id);

  // Loads the members file (opening): each valid entry under its own ID, at most 128. Anything
  // unreadable gives an empty table. Blocking.
  void Load() EXCLUDES(mu_);
  // Merges one peer's "/storage" answer: its own offer must be valid and carry its ID, then its
  // known offers one by one, then its own. Blocking (file write).
  void Merge(std::string_view answer, const std::string& peer_id) EXCLUDES(mu_);
  // A copy of the table.
  Offers Table() const EXCLUDES(mu_);
  // Incremented when a new peer, or a changed policy, enters the table.
  std::uint64_t version() const { return version_.load(); }

 private:
  store::Disk& disk_;
  const std::string path_;
  const std::string self_id_;
  mutable SharedMutex mu_;
  Offers offers_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace qtb::peer
