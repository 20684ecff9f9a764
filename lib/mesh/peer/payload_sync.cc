// Payload sync and the pruning schedule: each background cycle fetches the chunks this node should
// hold and lacks, and starts a pruning pass when something that decides placement has changed.
// In steady state a cycle costs two key digests and a copy of the plan: the placement of every
// chunk is worked out once per record and kept until the placement key moves.

#include "mesh/peer/payload_sync.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "crypto/crypto.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/placement.h"
#include "runtime/bounded_tasks.h"

namespace qtb::peer {
namespace {

void AppendSorted(std::string& out, std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  json::WriteTo(out, texts);
}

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

std::string PeerText(const PeerInfo& peer) { return peer.id + (peer.durable ? ":true" : ":false"); }

std::string MemberText(std::string_view id, const StorageOffer& offer) {
  std::string text(id);
  text += ':';
  text += offer.policy.mode;
  text += ':';
  text += std::to_string(offer.quota_bytes);
  text += ':';
  text += std::to_string(std::min(offer.foreign_limit_bytes, kKeyForeignLimitCap));
  text += ':';
  json::WriteTo(text, offer.policy.workspaces);
  return text;
}

std::string SyncKey(const StoreMarks& marks, const std::vector<PeerInfo>& candidates,
                    const Offers& offers, const StoragePolicy& policy) {
  std::vector<std::string> peers;
  peers.reserve(candidates.size());
  for (const auto& candidate : candidates) peers.push_back(PeerText(candidate));
  std::vector<std::string> members;
  members.reserve(offers.size());
  for (const auto& [id, offer] : offers) members.push_back(MemberText(id, offer));

  std::string text = "[";
  json::AppendUint(text, marks.revision);
  text += ',';
  json::AppendUint(text, marks.placement_version);
  text += ',';
  json::AppendUint(text, marks.removals);
  text += ',';
  json::WriteTo(text, policy);
  text += ',';
  AppendSorted(text, std::move(peers));
  text += ',';
  AppendSorted(text, std::move(members));
  text += ']';
  return crypto::digest(std::string_view(text));
}

std::string PlacementKey(const std::vector<PeerInfo>& candidates, const Offers& offers,
                         const StoragePolicy& policy, bool durable_node) {
  std::vector<std::string> peers;
  std::vector<std::string> members;
  for (const auto& candidate : candidates) {
    if (durable_node && !candidate.durable) continue;
    peers.push_back(PeerText(candidate));
    auto offer = offers.find(candidate.id);
    if (offer != offers.end()) members.push_back(MemberText(candidate.id, offer->second));
  }
  std::string text = "[";
  json::WriteTo(text, policy);
  text += ',';
  AppendSorted(text, std::move(peers));
  text += ',';
  AppendSorted(text, std::move(members));
  text += ']';
  return crypto::digest(std::string_view(text));
}

std::vector<record::Blob> WantedBlobs(const record::Record& record,
                                      const std::vector<PeerInfo>& candidates, const Offers& offers,
                                      const StoragePolicy& policy, std::string_view self_id) {
  if (policy.mode == kModeMirror) return record.blobs;
  std::vector<record::Blob> wanted;
  for (const auto& chunk : record.blobs) {
    const std::vector<PeerInfo> targets =
        Placement(record, chunk, candidates, offers, policy.replicas);
    const bool here =
        std::any_of(targets.begin(), targets.end(),
                    [self_id](const PeerInfo& target) { return target.id == self_id; });
    if (here) wanted.push_back(chunk);
  }
  return wanted;
}

SyncPlan Peer::CurrentSyncPlan() const {
  MutexLock lock(&sync_mu_);
  return plan_;
}

SyncPlan Peer::BuildSyncPlan(std::string key, const std::vector<PeerInfo>& candidates,
                             const Offers& offers, const StoragePolicy& policy) {
  const std::string placement_key = PlacementKey(candidates, offers, policy, config_.durable);
  MutexLock lock(&decisions_mu_);
  const std::uint64_t removals = store_->ObjectRemovals();
  if (decisions_.key != placement_key) {
    decisions_.key = placement_key;
    decisions_.records.clear();
  }
  // A removed chunk may be one a complete decision counted on: every decision is checked again.
  const bool recheck = removals != decisions_.removals;
  decisions_.removals = removals;
  const std::uint64_t pass = ++decisions_.pass;

  SyncPlan plan;
  plan.key = std::move(key);
  plan.built = true;
  const auto records = StorageRecords();
  const bool uploads = store_->hasUploadPins();
  for (const auto& stored : *records) {
    const record::Record& r = stored->record;
    if (uploads && !r.blobs.empty() && store_->Pinned(r.blobs)) plan.pinned.push_back(stored);
    auto [it, fresh] = decisions_.records.try_emplace(r.signature);
    PlanEntry& entry = it->second;
    if (fresh) entry.wanted = WantedBlobs(r, candidates, offers, policy, id_);
    entry.pass = pass;
    if (entry.complete && !recheck) continue;
    entry.complete = true;
    for (const auto& chunk : entry.wanted) {
      if (store_->hasObject(chunk.hash, chunk.size)) continue;
      plan.work.push_back(SyncItem{stored, chunk});
      entry.complete = false;
    }
  }
  if (decisions_.records.size() > records->size()) {
    std::erase_if(decisions_.records,
                  [pass](const auto& entry) { return entry.second.pass != pass; });
  }
  return plan;
}

Task<std::string> Peer::SyncPayloads(Context ctx, std::vector<PeerInfo> peers, Offers offers) {
  const std::vector<PeerInfo> candidates = WithSelf(peers, SelfCandidate(id_, config_.durable));

  // The key, the plan and the pinned records still pinned: store reads (the policy's lock may wait
  // for a file write), and a build when the key moved.
  Prepared prepared = co_await RunBlocking(*env_.blocking, [&] {
    Prepared out;
    const StoragePolicy policy = Policy();
    const StoreMarks marks{store_->Revision(), PlacementVersion(), store_->ObjectRemovals()};
    out.key = SyncKey(marks, candidates, offers, policy);
    {
      MutexLock lock(&sync_mu_);
      out.plan = plan_;
    }
    if (!out.plan.built || out.plan.key != out.key) {
      out.plan = BuildSyncPlan(out.key, candidates, offers, policy);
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
  {
    MutexLock lock(&sync_mu_);
    plan_ = std::move(prepared.plan);
  }
  co_return prepared.key;
}

Task<void> Peer::MaybePrune(Context ctx, std::vector<PeerInfo> peers, Offers offers) {
  const MonoTime now = env_.clock->Now();
  const std::vector<PeerInfo> candidates = WithSelf(peers, SelfCandidate(id_, config_.durable));
  const std::string key = co_await RunBlocking(
      *env_.blocking, [&] { return PlacementKey(candidates, offers, Policy(), config_.durable); });
  bool due = false;
  {
    MutexLock lock(&sync_mu_);
    due = key != prune_key_ || !prune_at_ || now - *prune_at_ >= kPruneInterval;
  }
  if (!due) {
    const bool retry =
        prune_testing_.retry_due ? prune_testing_.retry_due(now) : PruneRetryDue(now);
    if (!retry) co_return;
  }
  bool more = false;
  if (prune_testing_.prune) {
    more = co_await prune_testing_.prune(ctx);
  } else {
    more = co_await PrunePlacement(ctx, std::move(peers), std::move(offers));
  }
  MutexLock lock(&sync_mu_);
  prune_key_ = more ? std::string() : key;
  prune_at_ = now;
}

}  // namespace qtb::peer
