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
// Thread safety: plain values and pure functions.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "mesh/peer/wire/info.h"
#include "mesh/peer/wire/offer.h"
#include "mesh/peer/wire/storage_policy.h"
#include "mesh/record/record.h"
#include "mesh/store/store.h"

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

}  // namespace qtb::peer
