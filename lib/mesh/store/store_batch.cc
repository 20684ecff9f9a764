// Record batches, the change feed and the queries over stored records.

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/record/key.h"
#include "mesh/record/validate.h"
#include "mesh/store/bounded.h"
#include "mesh/store/store.h"

namespace qtb::store {

// Takes exactly the given hashes out of records_ and leaves the derived state alone, so the caller
// has to run rebuildDerivedLocked afterwards, as undo in ApplyBatch does.
void Store::Unstore(const std::vector<std::string>& added) {
  for (const auto& hash : added) records_.erase(hash);
}

// The exclusive lock is held from the checks to the last disk step, so batches run one after
// another and readers never see a half-applied one. An empty batch, or one whose records are all
// held already, succeeds without touching the disk.
Result<> Store::ApplyBatch(const std::vector<record::Record>& batch, bool replication) {
  Writing lock(this);
  if (failed_) return Fail("metadata storage needs a restart to finish its durable transaction");
  if (batch.size() > kMaxBatchRecords) return Fail("metadata batch is too large");

  // Sorting pointers avoids copying records. The stable sort keeps records with equal clocks in
  // the order the caller gave them.
  std::vector<const record::Record*> sorted;
  sorted.reserve(batch.size());
  for (const auto& r : batch) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->clock < b->clock; });

  // The checks that depend on order run first, in clock order; the signature and rule checks,
  // which dominate, then run on the batch workers. The first failure in clock order is returned
  // and nothing has been stored by then, so a refused batch leaves the store as it was.
  std::vector<RecordRef> fresh;
  // Runs parallel to fresh: previous[i] is the predecessor of fresh[i], or null when that record
  // names none.
  std::vector<const record::Record*> previous;
  std::unordered_map<std::string, const StoredRecord*> in_batch;
  // A refusal ends the loop but is not returned yet. If the sixth record is refused here and the
  // third later fails validation, the third's error is the one reported.
  std::optional<Error> refused;  // The first failure of the ordered checks.
  for (const record::Record* r : sorted) {
    if (!replication) {
      refused = Error::Plain("canonical filesystem changes require an authority transaction");
      break;
    }
    RecordRef ref = MakeStored(*r);
    // Duplicates are skipped, not refused, so sending the same batch again is harmless. A repeat
    // within the batch is dropped the same way.
    if (records_.count(ref->hash) != 0 || in_batch.count(ref->hash) != 0) continue;
    if (ref->json.size() > kMaxRecordJSON || records_.size() + fresh.size() >= kMaxStoredRecords) {
      refused = Error::Plain("metadata storage limit exceeded");
      break;
    }
    const record::Record* prev = nullptr;
    if (!r->previous.empty()) {
      // A predecessor may arrive in the same batch, but only if it sorts earlier by clock. One
      // that comes later in the order is not in in_batch yet and counts as missing.
      if (auto it = in_batch.find(r->previous); it != in_batch.end()) {
        prev = &it->second->record;
      } else if (auto stored = records_.find(r->previous); stored != records_.end()) {
        prev = &stored->second->record;
      } else {
        refused = Error::Plain("previous revision is missing");
        break;
      }
    }
    // The raw pointer has to be taken before ref is moved into fresh. It stays valid afterwards
    // because the move passes on ownership and leaves the record where it is.
    in_batch.emplace(ref->hash, ref.get());
    previous.push_back(prev);
    fresh.push_back(std::move(ref));
  }
  // One slot per record lets the workers store their results without a lock, since no two slices
  // share an index. Scanning the slots in order afterwards gives the first failure in clock order,
  // whichever worker finished first.
  std::vector<std::optional<Error>> invalid(fresh.size());
  auto check = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (auto valid = record::Validate(previous[i], fresh[i]->record); !valid) {
        invalid[i] = valid.error();
      }
    }
  };
  // Up to 64 records are checked on the calling thread. A batch of 150 becomes three slices: 0 to
  // 64, 64 to 128 and 128 to 150.
  constexpr std::size_t kSlice = 64;
  if (fresh.size() <= kSlice) {
    check(0, fresh.size());
  } else {
    std::vector<std::function<void()>> slices;
    for (std::size_t begin = 0; begin < fresh.size(); begin += kSlice) {
      slices.push_back(
          [&check, begin, end = std::min(fresh.size(), begin + kSlice)] { check(begin, end); });
    }
    RunBounded(std::move(slices), kBatchWorkers);
  }
  for (auto& error : invalid) {
    if (error) return Fail(std::move(*error));
  }
  if (refused) return Fail(std::move(*refused));

  std::vector<std::string> added;
  added.reserve(fresh.size());
  for (auto& ref : fresh) {
    added.push_back(ref->hash);
    records_.emplace(ref->hash, std::move(ref));
  }
  // After this point a failure takes back what this batch added.
  auto undo = [&](Error error) REQUIRES(mu_) -> Result<> {
    Unstore(added);
    // The derived state was already rebuilt with the batch in it, so it has to be rebuilt again
    // once the records are gone.
    rebuildDerivedLocked();
    return Fail(std::move(error));
  };
  if (added.empty()) return {};
  rebuildDerivedLocked();

  // The journal makes the batch whole across a crash: once it is durable, the next opening
  // writes any record file this process did not.
  std::string journal = "[";
  for (std::size_t i = 0; i < added.size(); ++i) {
    if (i > 0) journal += ',';
    journal += records_.at(added[i])->json;
  }
  journal += ']';
  // No record file has been written at this point, so a failure only undoes the memory state.
  // failed_ stays clear and later batches are still accepted.
  if (auto written = atomicFile(disk_, Path("batch.json"), journal); !written) {
    return undo(written.error());
  }

  Mutex first_mu;
  std::optional<Error> first;  // The first failed record write; read after the jobs end.
  std::vector<std::function<void()>> jobs;
  jobs.reserve(added.size());
  for (const auto& hash : added) {
    // The lookup happens here so that the workers use only the record itself and never touch the
    // records_ map.
    const StoredRecord* ref = records_.at(hash).get();
    jobs.push_back([this, ref, &first_mu, &first] {
      auto written = atomicFileData(disk_, RecordPath(ref->hash), ref->json);
      if (!written) {
        MutexLock guard(&first_mu);
        if (!first) first = written.error();
      }
    });
  }
  RunBounded(std::move(jobs), kBatchWorkers);
  if (!first) {
    // One flush of the directory covers all the renames above, instead of one flush per record.
    if (auto flushed = syncDirectory(disk_, Path("records")); !flushed) first = flushed.error();
  }
  if (first) {
    // The journal is already durable, so the next opening may complete this batch although memory
    // no longer holds it. Further batches are refused until then.
    failed_ = true;
    return undo(std::move(*first));
  }
  // The journal may go only after the record files and their directory entries are flushed.
  // Removed earlier, a crash could lose part of the batch with nothing left to restore it from.
  if (auto removed = disk_.Remove(Path("batch.json")); !removed) {
    failed_ = true;
    return Fail(removed.error());
  }
  arrivals_.insert(arrivals_.end(), added.begin(), added.end());
  return {};
}

// The cursor is an index into arrivals_. With ten arrivals, after = 8 and limit = 5, the page
// holds entries 8 and 9 and next is 10; asking again from 10 gives an empty page, not a reset. A
// cursor from another epoch or outside 0 to head sets reset and carries no records.
ChangesPage Store::Changes(std::string_view epoch, std::int64_t after, std::int64_t limit) const {
  Reading lock(this);
  ChangesPage page;
  page.head = static_cast<std::int64_t>(arrivals_.size());
  page.current = epoch_;
  if (epoch != epoch_ || after < 0 || after > page.head) {
    page.reset = true;
    return page;
  }
  std::size_t bytes = 0;
  while (after < page.head && static_cast<std::int64_t>(page.records.size()) < limit) {
    const RecordRef& ref = records_.at(arrivals_[static_cast<std::size_t>(after)]);
    // The first record is taken whatever its size, otherwise one record above the page limit would
    // stop the feed for good.
    if (!page.records.empty() && bytes + ref->json.size() > kMaxFeedPageBytes) break;
    bytes += ref->json.size() + 1;
    page.records.push_back(ref);
    ++after;
  }
  page.next = after;
  return page;
}

// Pages by hash, not by arrival. The cursor is exclusive and need not name a stored record, since
// upper_bound finds the next greater hash. A record added behind the cursor during a walk is not
// seen by that walk.
LedgerPage Store::Ledger(std::string_view after, std::int64_t limit) const {
  Reading lock(this);
  LedgerPage page;
  auto it = after.empty() ? records_.begin() : records_.upper_bound(std::string(after));
  for (; it != records_.end() && static_cast<std::int64_t>(page.records.size()) < limit; ++it) {
    page.records.push_back(it->second);
  }
  if (!page.records.empty()) page.next = page.records.back()->hash;
  return page;
}

std::vector<std::string> Store::Inventory() const {
  Reading lock(this);
  std::vector<std::string> hashes;
  hashes.reserve(records_.size());
  for (const auto& [hash, ref] : records_) hashes.push_back(hash);
  return hashes;
}

// An empty state_digest_ means it has to be computed. The usual call needs just the shared lock;
// the digest covers the hashes in ascending order, so equal sets of records give equal digests in
// whatever order they arrived.
StoreSummary Store::Summary() {
  {
    Reading lock(this);
    if (!state_digest_.empty()) {
      return StoreSummary{state_digest_, static_cast<std::int64_t>(records_.size()), used_};
    }
  }
  Writing lock(this);
  // Checked again because another caller may have filled it between the two locks.
  if (state_digest_.empty()) {
    std::string list = "[";
    list.reserve(records_.size() * 67 + 2);
    for (const auto& [hash, ref] : records_) {
      if (list.size() > 1) list += ',';
      json::AppendString(list, hash);
    }
    list += ']';
    state_digest_ = crypto::digest(list);
  }
  return StoreSummary{state_digest_, static_cast<std::int64_t>(records_.size()), used_};
}

RecordRef Store::FindRecord(std::string_view hash) const {
  Reading lock(this);
  auto it = records_.find(std::string(hash));
  return it == records_.end() ? nullptr : it->second;
}

// Returns null both when the item has no head and when the head's record is not stored.
RecordRef Store::Head(std::string_view space, std::string_view id) const {
  Reading lock(this);
  auto head = heads_.find(ItemKey(space, id));
  if (head == heads_.end()) return nullptr;
  auto it = records_.find(head->second);
  return it == records_.end() ? nullptr : it->second;
}

std::vector<RecordRef> Store::Active(std::string_view space) const {
  // Heads are keyed "<space>:<id>", so a space's heads are one range of the map, in id order.
  const std::string prefix = ItemKey(space, "");
  std::vector<RecordRef> active;
  Reading lock(this);
  for (auto it = heads_.lower_bound(prefix);
       it != heads_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    auto stored = records_.find(it->second);
    // The prefix alone is not enough: for space "a" the prefix "a:" would also match a key of a
    // space named "a:b".
    if (stored != records_.end() && stored->second->space() == space) {
      active.push_back(stored->second);
    }
  }
  return active;
}

Store::FilesystemHistory Store::filesystemHistory(std::string_view space) const {
  FilesystemHistory history;
  std::optional<std::vector<std::string>> hashes;
  {
    Reading lock(this);
    // Records are keyed by hash, so the walk is already in ascending order.
    for (const auto& [hash, ref] : records_) {
      if (ref->space() != space) continue;
      history.records.push_back(ref);
      // The list stays unset when the space has no records, so the digest is then taken of an
      // absent list, not of an empty one.
      if (!hashes) hashes.emplace();
      hashes->push_back(hash);
    }
  }
  history.digest = crypto::jsonDigest(hashes);
  return history;
}

std::uint64_t Store::Revision() const {
  Reading lock(this);
  return revision_;
}

// Tests the capability chain, then revocation, then the permission, and the first failure decides
// the message. The chain check runs before the lock is taken, so it does not hold up writers.
Result<> Store::Authorized(const record::Capability& capability,
                           std::string_view permission) const {
  if (auto valid = record::DefaultChainCache().Check(capability); !valid) return valid;
  {
    Reading lock(this);
    if (!allowed(capability)) return Fail("this key has been revoked");
  }
  if (!capability.Has(permission)) {
    return Fail("this key does not allow " + std::string(permission));
  }
  return {};
}

}  // namespace qtb::store
