/*
 * Turns the candidates, offers and policy into digests, and walks the storage records to list the
 * chunks this node should hold but lacks. Build computes the placement key itself and reuses
 * cached decisions while that key stays the same; the sync key is only carried into the plan for
 * the caller to compare. Build does not store its result: Plan returns the new plan only after
 * SetPlan. The pruning schedule shares a lock with the stored plan but not with the decisions, so
 * a long build does not block either.
 */
#include "mesh/peer/reclaim/plan.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/peer/placement/rendezvous.h"

namespace qtb::peer {
namespace {

// Sorting makes the digest independent of the order in which candidates or offers arrive.
void AppendSorted(std::string& out, std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  json::WriteTo(out, texts);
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
  // Limits of 3 MiB and 5 MiB both enter as 2097152, so a move between them changes neither key.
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
    // Unlike in SyncKey, an offer from a peer that is not an eligible candidate stays out, so its
    // changes leave the decisions valid.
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

PayloadSync::PayloadSync(store::Store& store, std::string self_id, bool durable)
    : store_(store), self_id_(std::move(self_id)), durable_(durable) {}

SyncPlan PayloadSync::Plan() const {
  MutexLock lock(&mu_);
  return plan_;
}

void PayloadSync::SetPlan(SyncPlan plan) {
  MutexLock lock(&mu_);
  plan_ = std::move(plan);
}

SyncPlan PayloadSync::Build(std::string key, const std::vector<PeerInfo>& candidates,
                            const Offers& offers, const StoragePolicy& policy,
                            const std::function<Records()>& storage_records) {
  const std::string placement_key = PlacementKey(candidates, offers, policy, durable_);
  MutexLock lock(&decisions_mu_);
  // Read before any chunk is looked up: a removal during the walk then shows as a changed count in
  // the next build and forces a recheck. Read afterwards, it could be missed and a lost chunk
  // would stay marked complete.
  const std::uint64_t removals = store_.ObjectRemovals();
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
  const Records records = storage_records();
  const bool uploads = store_.hasUploadPins();
  for (const auto& stored : *records) {
    const record::Record& r = stored->record;
    // Comes before the skip of complete records, because a record whose chunks are all held can
    // still be pinned.
    if (uploads && !r.blobs.empty() && store_.Pinned(r.blobs)) plan.pinned.push_back(stored);
    auto [it, fresh] = decisions_.records.try_emplace(r.signature);
    PlanEntry& entry = it->second;
    // Placement is computed only for a record without an entry; later builds repeat just the store
    // lookups.
    if (fresh) entry.wanted = WantedBlobs(r, candidates, offers, policy, self_id_);
    entry.pass = pass;
    if (entry.complete && !recheck) continue;
    // Assumed until a lookup misses, so a record with no wanted chunks counts as complete and is
    // skipped next time.
    entry.complete = true;
    for (const auto& chunk : entry.wanted) {
      if (store_.hasObject(chunk.hash, chunk.size)) continue;
      plan.work.push_back(SyncItem{stored, chunk});
      entry.complete = false;
    }
  }
  // Every current record has an entry by now, so a larger map must hold stale ones. If one of 10
  // records is replaced, the map has 11 entries and the one with an older pass number goes.
  if (decisions_.records.size() > records->size()) {
    std::erase_if(decisions_.records,
                  [pass](const auto& entry) { return entry.second.pass != pass; });
  }
  return plan;
}

bool PayloadSync::PruneDue(const std::string& placement_key, MonoTime now) const {
  MutexLock lock(&mu_);
  // The test for an empty prune_at_ must stay ahead of the subtraction, which dereferences it.
  return placement_key != prune_key_ || !prune_at_ || now - *prune_at_ >= kPruneInterval;
}

void PayloadSync::PruneDone(const std::string& placement_key, bool more, MonoTime now) {
  MutexLock lock(&mu_);
  // Clearing the key after an unfinished pass makes the next PruneDue see a mismatch, so the rest
  // does not wait for the hour.
  prune_key_ = more ? std::string() : placement_key;
  prune_at_ = now;
}

}  // namespace qtb::peer
