#pragma once

// The placement catalog merged from the trusted authority's coordinators: the records it lists
// by space and ID, the generation it holds for each space, its version, each coordinator's last
// complete walk (kept in "placement-catalog.json", read on first use), the catalog state each
// coordinator was last caught up with (on a coordinator), and when a node that is not durable
// last began a refresh. The peer fetches and checks the pages; this keeps them.
//
// Thread safety: any method, any thread. One lock guards all of it; it is taken before the
// store's lock (Overlay reads the store's journal generations under it) and never with the
// peer's other placement locks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sync.h"
#include "mesh/peer/wire/catalog.h"
#include "mesh/record/record.h"
#include "mesh/store/disk_unix.h"
#include "mesh/store/store.h"

namespace qtb::peer {

class MergedCatalog {
 public:
  // path: the file of the coordinators' walks. disk must outlive the catalog.
  MergedCatalog(store::Disk& disk, std::string path) : disk_(disk), path_(std::move(path)) {}
  MergedCatalog(const MergedCatalog&) = delete;
  MergedCatalog& operator=(const MergedCatalog&) = delete;

  // Incremented by every Install.
  std::uint64_t version() const EXCLUDES(mu_);
  // Whether the merged catalog holds this record (space, ID and signature).
  bool Holds(const record::Record& record) const EXCLUDES(mu_);
  // The storage records with the catalog's applied: in each space this node's journal lags the
  // catalog in, the catalog's records instead of the store's; plus the catalog's records of
  // spaces the journal does not hold at all. Reads the store's generations.
  std::shared_ptr<const std::vector<store::RecordRef>> Overlay(std::vector<store::RecordRef> active,
                                                               const store::Store& store) const
      EXCLUDES(mu_);

  // Reads the walks' file on first use (blocking); true while no merge has been installed.
  bool LoadOnce() EXCLUDES(mu_);
  // A copy of every coordinator's stored walk, and of one's.
  CatalogPages Pages() const EXCLUDES(mu_);
  std::vector<ReceivedPage> PagesOf(const std::string& node_id) const EXCLUDES(mu_);
  // Keeps node's new walk; true when its state differs from the walk it replaces.
  bool Keep(const std::string& node_id, std::vector<ReceivedPage> walk) EXCLUDES(mu_);
  // Installs a merge: records by "<space>:<record id>", generations by space.
  void Install(std::map<std::string, store::RecordRef> records,
               std::map<std::string, std::uint64_t> generations) EXCLUDES(mu_);
  // Saves pages to the walks' file (blocking); a failed write costs only a full fetch after a
  // restart.
  void Save(const CatalogPages& pages) const;

  // Whether a refresh may begin at now, at most one per spacing; marks it begun when so.
  bool BeginRefresh(MonoTime now, Duration spacing) EXCLUDES(mu_);
  // The catalog state this coordinator last caught up with at node, and noting a new one.
  bool CaughtUp(const std::string& node_id, const std::string& state) const EXCLUDES(mu_);
  void NoteCaughtUp(const std::string& node_id, std::string state) EXCLUDES(mu_);

 private:
  store::Disk& disk_;
  const std::string path_;

  mutable SharedMutex mu_;
  std::map<std::string, store::RecordRef> records_ GUARDED_BY(mu_);
  std::map<std::string, std::uint64_t> generations_ GUARDED_BY(mu_);
  std::uint64_t version_ GUARDED_BY(mu_) = 0;
  CatalogPages pages_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  bool merged_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::string> authority_states_ GUARDED_BY(mu_);
  std::optional<MonoTime> refreshed_at_ GUARDED_BY(mu_);
};

}  // namespace qtb::peer
