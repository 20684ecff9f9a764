#pragma once

// Payload sync: which chunks this node should hold, and the two keys that tell a background cycle
// whether anything that decides it has changed since the last one.
//
// The sync key names everything a plan of missing chunks depends on (the store's records and
// removals, the placement catalog, the policy, the candidates and every learned offer); the
// placement key names only what decides where a chunk belongs (the policy and the eligible
// candidates with their offers), so per-record decisions and the pruning schedule survive changes
// that cannot move a chunk.
//
// PayloadSync keeps the last plan, the per-record decisions and the pruning schedule between
// cycles; the peer's cycle (payload_sync.cc, prune.cc) does the fetching and the pruning.
//
// Thread safety: plain values and pure functions, and PayloadSync, whose methods may be called
// from any thread. It holds two locks, never together: the decisions lock across one plan build
// (which takes the storage records' cache and the store's locks inside it), and the state lock
// for one copy of the plan or one update of the schedule.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "mesh/peer/reclaim/backoff.h"
#include "mesh/peer/wire/info.h"
#include "mesh/peer/wire/offer.h"
#include "mesh/peer/wire/storage_policy.h"
#include "mesh/record/record.h"
#include "mesh/store/store.h"
#include "runtime/runtime.h"

namespace qtb::peer {

// No chunk exceeds 1,048,604 bytes, so every contribution limit from 2 MiB up places alike and
// enters the keys as this.
inline constexpr std::int64_t kKeyForeignLimitCap = 2'097'152;
// Fetches of one pass open at once.
inline constexpr std::size_t kSyncWidth = 8;
// A complete pruning pass is repeated after this long even when nothing changed.
inline constexpr Duration kPruneInterval = std::chrono::hours(1);

// A chunk this node should hold, with the record that lets it ask for the chunk.
struct SyncItem {
  store::RecordRef record;
  record::Blob blob;
};

// The result of one plan build.
struct SyncPlan {
  std::string key;  // The sync key it was built for.
  bool built = false;
  std::vector<SyncItem> work;  // Chunks missing at the last check, in plan order.
  // Storage records with a chunk under an upload pin when the plan was built.
  std::vector<store::RecordRef> pinned;
};

// One record's decision, kept across plan builds while the placement key stays.
struct PlanEntry {
  std::vector<record::Blob> wanted;  // The record's chunks this node should hold.
  bool complete = false;             // Every wanted chunk was held at the last check.
  std::uint64_t pass = 0;            // The last build that saw the record.
};

struct PlanDecisions {
  std::string key;             // The placement key they belong to; "" before the first build.
  std::uint64_t removals = 0;  // The store's chunk removals at the last build.
  std::uint64_t pass = 0;      // Number of the last build.
  std::map<std::string, PlanEntry> records;  // By the record's signature text.
};

// The store's counters that enter the sync key.
struct StoreMarks {
  std::uint64_t revision = 0;
  std::uint64_t placement_version = 0;
  std::uint64_t removals = 0;
};

// "<id>:true" or "<id>:false".
std::string PeerText(const PeerInfo& peer);
// "<id>:<mode>:<quota>:<capped foreign limit>:<workspaces JSON>", under the ID the offer is filed
// by.
std::string MemberText(std::string_view id, const StorageOffer& offer);

// The digest of [revision, placement version, removals, policy, sorted peer texts of the
// candidates, sorted member texts of every offer].
std::string SyncKey(const StoreMarks& marks, const std::vector<PeerInfo>& candidates,
                    const Offers& offers, const StoragePolicy& policy);
// The digest of [policy, sorted peer texts, sorted member texts] over the eligible candidates:
// every candidate on a node that is not durable, only durable ones on a durable node (only they
// can place a chunk there).
std::string PlacementKey(const std::vector<PeerInfo>& candidates, const Offers& offers,
                         const StoragePolicy& policy, bool durable_node);
// The record's chunks that self_id should hold: all of them under "mirror", else those whose
// placement names self_id, in record order.
std::vector<record::Blob> WantedBlobs(const record::Record& record,
                                      const std::vector<PeerInfo>& candidates, const Offers& offers,
                                      const StoragePolicy& policy, std::string_view self_id);

// The state payload sync and pruning keep between cycles.
class PayloadSync {
 public:
  using Records = std::shared_ptr<const std::vector<store::RecordRef>>;

  // store: must outlive this; self_id and durable: this node's.
  PayloadSync(store::Store& store, std::string self_id, bool durable);

  // A copy of the last plan.
  SyncPlan Plan() const EXCLUDES(mu_);
  // Keeps plan as the last one.
  void SetPlan(SyncPlan plan) EXCLUDES(mu_);
  // A new plan of missing chunks for the sync key, reusing the per-record decisions while the
  // placement key stays; records gives the storage records (called once, under the decisions
  // lock). Blocking: walks the records.
  SyncPlan Build(std::string key, const std::vector<PeerInfo>& candidates, const Offers& offers,
                 const StoragePolicy& policy, const std::function<Records()>& records)
      EXCLUDES(decisions_mu_, mu_);

  // Whether a pruning pass is due by its schedule at now for the placement key: the key changed
  // since the last complete pass, an hour has passed since the last pass began, or the last pass
  // left work. (A deferred chunk that is due is the back-off's to tell.)
  bool PruneDue(const std::string& placement_key, MonoTime now) const EXCLUDES(mu_);
  // Records a pass begun at now for the placement key; more: it left work.
  void PruneDone(const std::string& placement_key, bool more, MonoTime now) EXCLUDES(mu_);
  // The back-offs of chunks whose removal was not confirmed.
  PruneBackoff& backoff() { return backoff_; }

  // Tests: stand-ins for the pruning pass and for the back-off's due check (each used when set).
  // Set before the first cycle.
  struct Testing {
    std::function<Task<bool>(Context)> prune;
    std::function<bool(MonoTime)> retry_due;
  };
  void SetTesting(Testing testing) { testing_ = std::move(testing); }
  const Testing& testing() const { return testing_; }

 private:
  store::Store& store_;
  const std::string self_id_;
  const bool durable_;

  // Guards the plan and the pruning schedule, each copied in or out.
  mutable Mutex mu_;
  SyncPlan plan_ GUARDED_BY(mu_);
  // The placement key of the last complete pruning pass; "" when the last pass left work.
  std::string prune_key_ GUARDED_BY(mu_);
  // When the last pass began; none before the first, so the first cycle prunes.
  std::optional<MonoTime> prune_at_ GUARDED_BY(mu_);

  // Held across a whole plan build.
  Mutex decisions_mu_;
  PlanDecisions decisions_ GUARDED_BY(decisions_mu_);

  PruneBackoff backoff_;  // Owns its lock.
  Testing testing_;
};

}  // namespace qtb::peer
