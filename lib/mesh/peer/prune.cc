// Pruning: a "balanced" node gives up the chunks placement puts elsewhere, but only once two
// durable nodes of an authority it trusts have proven, by a window of the chunk's bytes drawn
// fresh, that they hold it. A claim (a right HEAD, a right hash header) proves nothing: the window
// must come back byte for byte. A chunk no visible record references goes once its file is a day
// old: at once when no stored record lists it at all, and like a chunk placed elsewhere when an
// older revision or a deleted file still does, since a peer that lags behind may yet ask for it.

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mesh/peer/peer.h"
#include "mesh/peer/placement/rendezvous.h"
#include "mesh/store/store_files.h"
#include "runtime/bounded_tasks.h"

namespace qtb::peer {
namespace {

constexpr int kPruneProofs = 2;
const std::vector<Workspace> kNoWorkspaces;

// A chunk some stored record lists, whatever its revision or space.
struct Listing {
  std::string hash;
  std::int64_t size = 0;
  bool owned = false;  // A listing record belongs to a workspace of this node.
};

// The chunks the store's records list, sorted by hash, one entry per chunk; owned when a record
// that lists it is owned. One walk under the store's reader lock.
std::vector<Listing> ListedChunks(const store::Store& store,
                                  const std::vector<Workspace>& workspaces) {
  std::vector<Listing> listed = store.WithRead([&workspaces](const store::Store::ReadView& view) {
    std::vector<Listing> out;
    for (const auto& [hash, stored] : view.records()) {
      if (stored->record.blobs.empty()) continue;
      const bool owned = !workspaces.empty() && owns(workspaces, stored->record);
      for (const auto& blob : stored->record.blobs) out.push_back({blob.hash, blob.size, owned});
    }
    return out;
  });
  std::sort(listed.begin(), listed.end(),
            [](const Listing& a, const Listing& b) { return a.hash < b.hash; });
  std::vector<Listing> merged;
  for (auto& l : listed) {
    if (!merged.empty() && merged.back().hash == l.hash) {
      merged.back().owned = merged.back().owned || l.owned;
      continue;
    }
    merged.push_back(std::move(l));
  }
  return merged;
}

// Whether the chunk's file was last modified more than kUnreferencedAge before wall. A file that
// cannot be examined is not old.
bool OldFile(const std::string& path, WallTime wall) {
  auto status = store::StatPath(path);
  if (!status) return false;
  const WallTime modified(
      std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(status->mtime_ns)));
  return wall - modified > kUnreferencedAge;
}

}  // namespace

std::vector<ActiveBlob> Peer::ActiveBlobs() {
  const auto records = StorageRecords();
  std::vector<ActiveBlob> active;
  for (const auto& stored : *records) {
    for (const auto& blob : stored->record.blobs) active.push_back(ActiveBlob{stored, blob});
  }
  // Sorted by hash with the last one met first among equals, then one entry per chunk.
  std::reverse(active.begin(), active.end());
  std::stable_sort(active.begin(), active.end(), [](const ActiveBlob& a, const ActiveBlob& b) {
    return a.blob.hash < b.blob.hash;
  });
  active.erase(std::unique(active.begin(), active.end(),
                           [](const ActiveBlob& a, const ActiveBlob& b) {
                             return a.blob.hash == b.blob.hash;
                           }),
               active.end());
  return active;
}

Peer::PrunePlan Peer::PlanPrune(const StoragePolicy& policy, const std::vector<PeerInfo>& peers,
                                const Offers& offers, MonoTime now) {
  PrunePlan plan;
  const auto& workspaces = policy.Workspaces();
  // Proofs count only from the nodes of an authority this node trusts by its own settings or
  // store: any other peer can "prove" a window by reading it from this node first. Without one, a
  // chunk that some record lists is never given up.
  const std::optional<record::FilesystemDescriptor> authority = OwnAuthority();
  const WallTime wall = env_.clock->Wall();
  // Each index is built only when a chunk first needs it (a store whose chunks are all retained
  // builds neither), and both are sorted by hash as the store's list is, so the walk moves a
  // cursor through each instead of searching.
  std::optional<std::vector<ActiveBlob>> active;
  std::vector<ActiveBlob>::const_iterator next_active;
  std::optional<std::vector<Listing>> listed;
  std::vector<Listing>::const_iterator next_listed;
  std::optional<std::vector<PeerInfo>> targets;

  for (const std::string& hash : store_->objectHashes()) {
    if (store_->retained(hash)) continue;
    if (!active) {
      active = ActiveBlobs();
      next_active = active->cbegin();
    }
    while (next_active != active->cend() && next_active->blob.hash < hash) ++next_active;
    record::Blob chunk;
    if (next_active != active->cend() && next_active->blob.hash == hash) {
      if (!authority) continue;
      const ActiveBlob& a = *next_active;
      const record::Record& r = a.record->record;
      // A node that is not durable keeps its own workspaces whole; a durable one holds them as
      // placement says, like everything else.
      if (!config_.durable && owns(workspaces, r)) continue;
      if (!targets) {
        targets = peers;
        targets->push_back(Info());
      }
      const std::vector<PeerInfo> chosen = Placement(r, a.blob, *targets, offers, policy.replicas);
      if (std::any_of(chosen.begin(), chosen.end(),
                      [this](const PeerInfo& p) { return p.id == id_; })) {
        continue;
      }
      chunk = a.blob;
    } else {
      if (!OldFile(store_->root() + "/objects/" + hash, wall)) continue;
      // Ownership only matters to a node that is not durable.
      if (!listed) {
        listed = ListedChunks(*store_, config_.durable ? kNoWorkspaces : workspaces);
        next_listed = listed->cbegin();
      }
      while (next_listed != listed->cend() && next_listed->hash < hash) ++next_listed;
      if (next_listed == listed->cend() || next_listed->hash != hash) {
        // No record of any revision lists it: nobody can ask for it. A failure is tried again
        // by the next pass.
        (void)store_->removeBlob(hash);
        continue;
      }
      if (!authority || (!config_.durable && next_listed->owned)) continue;
      chunk = record::Blob{hash, next_listed->size};
    }
    if (payload_sync_.backoff().Deferred(hash, now)) continue;
    if (plan.jobs.size() >= kPruneJobLimit) {
      plan.more = true;
      break;
    }
    plan.jobs.push_back(std::move(chunk));
  }

  if (plan.jobs.empty()) return plan;
  // Only durable peers among the authority's nodes count.
  const auto& nodes = authority->Nodes();
  for (const auto& peer : peers) {
    if (!peer.durable || peer.id == id_) continue;
    if (std::none_of(nodes.begin(), nodes.end(),
                     [&peer](const auto& node) { return node.id == peer.id; })) {
      continue;
    }
    plan.askable.push_back(peer);
  }
  return plan;
}

Task<void> Peer::ConfirmPrune(Context ctx, record::Blob chunk, std::vector<PeerInfo> askable) {
  int proofs = 0;
  for (const PeerInfo& peer : askable) {
    if (proofs >= kPruneProofs || ctx.Done()) break;
    const bool held = co_await ProvesHolding(ctx, peer, chunk, kPruneCheckTimeout);
    if (held) ++proofs;
  }
  if (proofs >= kPruneProofs) {
    // The store refuses a chunk pinned since the walk.
    Result<> removed = co_await RunBlocking(
        *env_.blocking, [this, &chunk] { return store_->removeBlob(chunk.hash); });
    if (removed) {
      payload_sync_.backoff().Settle(chunk.hash);
      co_return;
    }
  }
  // A pass cut short says nothing about the peers: no back-off for it.
  if (ctx.Done()) co_return;
  payload_sync_.backoff().Defer(chunk.hash, env_.clock->Now());
}

Task<bool> Peer::PrunePlacement(Context ctx, std::vector<PeerInfo> peers, Offers offers) {
  const StoragePolicy policy = Policy();
  if (policy.mode != kModeBalanced) co_return false;
  const MonoTime now = env_.clock->Now();
  PrunePlan plan = co_await RunBlocking(*env_.blocking, [this, &policy, &peers, &offers, now] {
    return PlanPrune(policy, peers, offers, now);
  });
  std::vector<BoundedJob> work;
  work.reserve(plan.jobs.size());
  for (auto& chunk : plan.jobs) {
    work.push_back([this, ctx, chunk = std::move(chunk), askable = plan.askable] {
      return ConfirmPrune(ctx, chunk, askable);
    });
  }
  co_await RunBoundedTasks(std::move(work), kTransferWidth);
  payload_sync_.backoff().Expire(now);
  co_return plan.more;
}

bool Peer::PruneRetryDue(MonoTime now) { return payload_sync_.backoff().Due(now); }

}  // namespace qtb::peer
