// Payload sync and the pruning schedule: each background cycle fetches the chunks this node should
// hold and lacks, and starts a pruning pass when something that decides placement has changed.
// In steady state a cycle costs two key digests and a copy of the plan: the placement of every
// chunk is worked out once per record and kept until the placement key moves.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "crypto/crypto.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/placement/rendezvous.h"
#include "mesh/peer/reclaim/plan.h"
#include "runtime/bounded_tasks.h"

namespace qtb::peer {
namespace {

// This node as a placement candidate. Placement and the keys read only a candidate's ID and
// durable flag, so the signed announcement (a store read and a signature) is not needed here.
PeerInfo SelfCandidate(const std::string& id, bool durable) {
  PeerInfo self;
  self.id = id;
  self.durable = durable;
  return self;
}

std::vector<PeerInfo> WithSelf(std::vector<PeerInfo> peers, PeerInfo self) {
  peers.push_back(std::move(self));
  return peers;
}

// The plan's missing chunks (fetched ones included) and those fetched in this pass.
struct Scheduled {
  std::vector<SyncItem> pending;
  std::vector<SyncItem> fetch;
};

// What the free space allows, in plan order: a chunk that does not fit what remains waits
// without a job. Chunks now held drop out. Blocking.
Scheduled Schedule(store::Store& store, std::vector<SyncItem> work) {
  Scheduled out;
  std::int64_t remaining = store.Free();
  for (auto& item : work) {
    if (store.hasObject(item.blob.hash, item.blob.size)) continue;
    if (item.blob.size <= remaining) {
      remaining -= item.blob.size;
      out.fetch.push_back(item);
    }
    out.pending.push_back(std::move(item));
  }
  return out;
}

// What a pass starts from: its key, the plan, the plan's records still upload-pinned and, when
// there are none to replicate first, the schedule (one trip to the blocking pool in steady state).
struct Prepared {
  std::string key;
  SyncPlan plan;
  std::vector<store::RecordRef> pinned;
  std::optional<Scheduled> scheduled;
};

// One fetch of a planned chunk. A failure leaves the item to the next pass, so nothing is
// reported.
Task<void> FetchPlanned(Peer* peer, Context ctx, SyncItem item,
                        std::shared_ptr<const std::vector<PeerInfo>> sources) {
  if (ctx.Done()) co_return;
  Result<Bytes> bytes = co_await peer->ReadRemoteBlob(ctx, item.blob, *sources);
  if (!bytes) co_return;
  (void)co_await RunBlocking(peer->blocking(), [peer, &item, &bytes] {
    return peer->StoreReceived(item.record->record, item.blob, *bytes);
  });
}

}  // namespace

Task<std::string> Peer::SyncPayloads(Context ctx, std::vector<PeerInfo> peers, Offers offers) {
  const std::vector<PeerInfo> candidates = WithSelf(peers, SelfCandidate(id_, config_.durable));

  // The key, the plan and the pinned records still pinned: store reads (the policy's lock may wait
  // for a file write), and a build when the key moved.
  Prepared prepared = co_await RunBlocking(*env_.blocking, [&] {
    Prepared out;
    const StoragePolicy policy = Policy();
    const StoreMarks marks{store_->Revision(), PlacementVersion(), store_->ObjectRemovals()};
    out.key = SyncKey(marks, candidates, offers, policy);
    out.plan = payload_sync_.Plan();
    if (!out.plan.built || out.plan.key != out.key) {
      out.plan = payload_sync_.Build(out.key, candidates, offers, policy,
                                     [this] { return StorageRecords(); });
    }
    for (const auto& stored : out.plan.pinned) {
      if (store_->Pinned(stored->record.blobs)) out.pinned.push_back(stored);
    }
    if (out.pinned.empty()) out.scheduled = Schedule(*store_, std::move(out.plan.work));
    return out;
  });

  if (!prepared.scheduled) {
    // Chunks still under an upload pin have not reached two durable peers yet.
    for (const auto& stored : prepared.pinned) {
      if (ctx.Done()) break;
      std::vector<record::Record> batch{stored->record};
      (void)co_await ReplicateWith(ctx, std::move(batch), peers, offers);
    }
    prepared.scheduled = co_await RunBlocking(
        *env_.blocking, [&] { return Schedule(*store_, std::move(prepared.plan.work)); });
  }
  Scheduled& scheduled = *prepared.scheduled;

  auto sources = std::make_shared<std::vector<PeerInfo>>();
  for (auto& peer : peers) {
    if (peer.id != id_) sources->push_back(std::move(peer));
  }
  std::vector<BoundedJob> jobs;
  jobs.reserve(scheduled.fetch.size());
  std::shared_ptr<const std::vector<PeerInfo>> shared = std::move(sources);
  for (auto& item : scheduled.fetch) {
    jobs.push_back([this, ctx, item = std::move(item), shared] {
      return FetchPlanned(this, ctx, item, shared);
    });
  }
  if (!jobs.empty()) co_await RunBoundedTasks(std::move(jobs), kSyncWidth);

  // Fetched items stay listed: the next pass drops them when it finds them held.
  prepared.plan.work = std::move(scheduled.pending);
  payload_sync_.SetPlan(std::move(prepared.plan));
  co_return prepared.key;
}

Task<void> Peer::MaybePrune(Context ctx, std::vector<PeerInfo> peers, Offers offers) {
  const MonoTime now = env_.clock->Now();
  const std::vector<PeerInfo> candidates = WithSelf(peers, SelfCandidate(id_, config_.durable));
  const std::string key = co_await RunBlocking(
      *env_.blocking, [&] { return PlacementKey(candidates, offers, Policy(), config_.durable); });
  const PayloadSync::Testing& testing = payload_sync_.testing();
  if (!payload_sync_.PruneDue(key, now)) {
    const bool retry = testing.retry_due ? testing.retry_due(now) : PruneRetryDue(now);
    if (!retry) co_return;
  }
  bool more = false;
  if (testing.prune) {
    more = co_await testing.prune(ctx);
  } else {
    more = co_await PrunePlacement(ctx, std::move(peers), std::move(offers));
  }
  payload_sync_.PruneDone(key, more, now);
}

}  // namespace qtb::peer
