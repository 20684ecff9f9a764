/*
 * Opens a store directory and derives the state that the rest of the store reads. OpenStore runs
 * Load, releaseDeletedPins and CountObjects in that order, and each of them takes the writer lock
 * itself. Load merges record files and canonical commits into one list sorted by clock, validates
 * it into records_, replays the commits and then derives revoked grants, frozen revisions and
 * heads from the result. The release of pins depends on those heads. Reading and Writing wrap the
 * lock and keep a per-thread list of holds, so a nested call on the same store stops the process
 * rather than deadlocking.
 */
#include "mesh/store/store.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/record/key.h"
#include "mesh/record/validate.h"
#include "mesh/store/bounded.h"
#include "mesh/store/pinlog.h"
#include "mesh/store/store_files.h"

namespace qtb::store {

namespace {

constexpr std::string_view kRecordsDir = "records";
constexpr std::string_view kObjectsDir = "objects";
constexpr std::string_view kCanonicalDir = "canonical";
constexpr std::string_view kBatchFile = "batch.json";
constexpr std::string_view kUploadPinsFile = "pins.json";
constexpr std::size_t kRecordFileNameSize = 69;  // 64 hex digits and ".json".

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction is unsigned and would wrap for a text
  // shorter than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The folder key of the first n identities of a path.
std::string FolderKey(std::string_view space, const std::vector<std::string>& path, std::size_t n) {
  // Space "s" with path {a, b, c} and n = 2 gives "s:a/b". n must not exceed path.size(), since
  // the elements are read unchecked.
  std::string key(space);
  key += ':';
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) key += '/';
    key += path[i];
  }
  return key;
}

// Has the form of an item key but carries a record hash. frozen_ holds these keys while heads_
// holds item keys, so one must not be looked up in the other.
std::string RevisionKey(std::string_view space, std::string_view hash) {
  return ItemKey(space, hash);
}

// True when some grant of the chain has this ID.
bool ChainHas(const record::Capability& capability, std::string_view id) {
  for (const auto& grant : capability.Chain()) {
    if (grant.id == id) return true;
  }
  return false;
}

// A record file's content: read whole, parsed, and bound to its name.
Result<RecordRef> ReadRecordFile(Disk& disk, const std::string& path, std::string_view name) {
  auto text = disk.ReadFile(path);
  if (!text) return Fail(text.error());
  json::Limits limits;
  limits.max_bytes = kMaxCommitBytes;
  auto parsed = json::Read<record::Record>(*text, limits);
  if (!parsed) return Fail("damaged mesh metadata; preserving storage");
  // The hash is computed from the parsed record written out again, not from the bytes read, so the
  // name check below binds the file name to the record as this code serialises it.
  RecordRef ref = MakeStored(std::move(*parsed));
  if (name != ref->hash + ".json") return Fail("damaged mesh metadata; preserving storage");
  return ref;
}

// Stores the records of a fresh opening in order: each one's previous revision must be stored
// before it, and each must validate against it. The existence checks run in order; the
// signature checks, which dominate, run on 8 workers; the first failure in order is returned.
Result<> ValidateInOrder(const std::vector<RecordRef>& sorted,
                         std::map<std::string, RecordRef>& records) {
  // A null entry means the record names no previous revision. The pointers stay valid while the
  // map grows, because the records are shared objects that sorted also owns.
  std::vector<const record::Record*> previous(sorted.size(), nullptr);
  // sorted.size() stands for "nothing missing". Records before a gap are still validated, so if
  // record 3 is invalid and record 5 lacks its predecessor, the error of record 3 is returned.
  std::size_t missing_at = sorted.size();
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto& r = sorted[i]->record;
    if (!r.previous.empty()) {
      // Looked up before the record itself is added, so a predecessor must come earlier in the
      // sorted order; one that sorts later counts as missing.
      auto it = records.find(r.previous);
      if (it == records.end()) {
        missing_at = i;
        break;
      }
      previous[i] = &it->second->record;
    }
    records.emplace(sorted[i]->hash, sorted[i]);
  }
  // One slot per record lets the workers report without a lock, as no two of them write the same
  // element.
  std::vector<std::optional<Error>> errors(missing_at);
  constexpr std::size_t kSlice = 256;
  std::vector<std::function<void()>> tasks;
  // With 600 records the slices are 0 to 255, 256 to 511 and 512 to 599.
  for (std::size_t begin = 0; begin < missing_at; begin += kSlice) {
    const std::size_t end = std::min(missing_at, begin + kSlice);
    // begin and end are copied because they change or end with each loop pass. Everything else is
    // captured by reference, so all tasks must be finished before this function goes on to read
    // errors.
    tasks.push_back([&, begin, end] {
      for (std::size_t i = begin; i < end; ++i) {
        auto valid = record::Validate(previous[i], sorted[i]->record);
        if (!valid) errors[i] = valid.error();
      }
    });
  }
  RunBounded(std::move(tasks), kBatchWorkers);
  for (auto& error : errors) {
    if (error) return Fail(std::move(*error));
  }
  if (missing_at < sorted.size()) return Fail("missing signed revision history");
  return {};
}

}  // namespace

RecordRef MakeStored(record::Record record) {
  auto stored = std::make_shared<StoredRecord>();
  stored->json = json::Write(record);
  stored->hash = crypto::digest(stored->json);
  // Moved last: the JSON above has to be written while the argument still holds the record.
  stored->record = std::move(record);
  return stored;
}

std::string ItemKey(std::string_view space, std::string_view id) {
  std::string key;
  key.reserve(space.size() + 1 + id.size());
  key.append(space).append(":").append(id);
  return key;
}

// Returns a reference so that the lock classes can replace the list's head. One list per thread
// serves all stores, which is why each link names its store.
const Store::HoldLink*& Store::HeldOnThisThread() {
  thread_local const HoldLink* held = nullptr;
  return held;
}

void Store::CheckNotHeld(const Store* store) {
  // The whole list is searched, since a thread may hold the locks of several stores, and the one
  // asked for need not be the innermost.
  for (const HoldLink* link = HeldOnThisThread(); link != nullptr; link = link->outer) {
    if (link->store == store) Fatal("store called again by a thread that holds its lock");
  }
}

// The check has to precede the lock, which could block the thread on itself. The link is published
// only once the lock is held, so the list never shows a hold that is still waiting.
Store::Reading::Reading(const Store* store) : link_{store, HeldOnThisThread()} {
  CheckNotHeld(store);
  store->mu_.LockShared();
  HeldOnThisThread() = &link_;
}

// Restoring the outer link is right only if holds end in the reverse order of their start, as
// scoped objects do. Do not keep one on the heap or end it early.
Store::Reading::~Reading() {
  HeldOnThisThread() = link_.outer;
  link_.store->mu_.UnlockShared();
}

// The check also refuses a thread that merely reads this store, so a shared hold cannot be
// upgraded to an exclusive one.
Store::Writing::Writing(const Store* store) : link_{store, HeldOnThisThread()} {
  CheckNotHeld(store);
  store->mu_.Lock();
  HeldOnThisThread() = &link_;
}

Store::Writing::~Writing() {
  HeldOnThisThread() = link_.outer;
  link_.store->mu_.Unlock();
}

// The path for objects_sync_ is built from root_, not from the parameter, which has been moved
// from by then. This relies on root_ being declared before objects_sync_ in the class.
Store::Store(Disk& disk, std::string root, std::int64_t quota)
    : disk_(disk),
      root_(std::move(root)),
      quota_(quota),
      objects_sync_(disk, root_ + "/" + std::string(kObjectsDir)) {}

std::string Store::RecordPath(std::string_view hash) const {
  return root_ + "/" + std::string(kRecordsDir) + "/" + std::string(hash) + ".json";
}

Result<std::unique_ptr<Store>> OpenStore(std::string root, std::int64_t quota) {
  return OpenStore(*DefaultDisk(), std::move(root), quota);
}

Result<std::unique_ptr<Store>> OpenStore(Disk& disk, std::string root, std::int64_t quota) {
  if (quota < 1) quota = kDefaultQuota;
  // Plain new, because the constructor is private and std::make_unique could not call it.
  std::unique_ptr<Store> store(new Store(disk, std::move(root), quota));
  // Nobody else can reach the store yet; the lock is taken all the same so that every access to
  // the guarded state is checked alike.
  if (auto loaded = store->Load(); !loaded) return Fail(loaded.error());
  if (auto released = store->releaseDeletedPins(); !released) return Fail(released.error());
  if (auto counted = store->CountObjects(); !counted) return Fail(counted.error());
  return store;
}

Result<> Store::Load() {
  Writing lock(this);
  Disk& disk = disk_;

  // Durability pins first: nothing else has been read yet.
  auto durability = loadFilesystemPins(disk, root_);
  if (!durability) return Fail(durability.error());
  filesystem_pins_ = std::move(*durability);

  // Upload pins. Only a missing file means "no pins": any other read failure stops the opening,
  // since going on would drop pins that protect a pending upload.
  if (auto text = disk.ReadFile(Path(kUploadPinsFile)); text) {
    auto pins = json::Read<std::map<std::string, bool>>(*text);
    if (!pins) return Fail("invalid pending ciphertext index; preserving storage");
    for (const auto& [hash, on] : *pins) {
      if (on) pins_.insert(hash);
    }
  } else if (!text.error().IsNotExist()) {
    return Fail(text.error());
  }

  const std::string records_dir = Path(kRecordsDir);
  const std::string objects_dir = Path(kObjectsDir);
  // Must be asked before the directories are made, as afterwards the root exists either way. The
  // answer decides whether the root's parent is flushed below.
  const bool made_root = !StatPath(root_);
  for (const auto& dir : {records_dir, objects_dir}) {
    if (auto made = disk.MakeDirs(dir, 0700); !made) return Fail(made.error());
  }

  // Complete a journaled batch. As with the pins, only a missing journal is absent: skipping an
  // unreadable one would let the next batch overwrite it.
  if (auto text = disk.ReadFile(Path(kBatchFile)); text) {
    json::Limits limits;
    // The limit is the journal's own length, so its size alone cannot make it unreadable; the
    // record count is bounded instead.
    limits.max_bytes = text->size();
    auto batch = json::Read<std::vector<record::Record>>(*text, limits);
    if (!batch || batch->size() > kMaxBatchRecords) {
      return Fail("damaged pending metadata transaction");
    }
    // The whole batch is checked before the first file is written, so an invalid record leaves the
    // record files untouched and the journal in place. Links to previous revisions are checked
    // later, when the files are read back.
    for (const auto& r : *batch) {
      if (!record::DefaultChainCache().Check(r.capability) ||
          !crypto::verify(r.capability.Public(), r, r.signature)) {
        return Fail("invalid pending metadata signature");
      }
    }
    // Each file is named by the hash of its content, so replaying after an interruption writes the
    // same files again and does no harm.
    for (const auto& r : *batch) {
      const std::string text_of = json::Write(r);
      if (auto written = atomicFile(disk, RecordPath(crypto::digest(text_of)), text_of); !written) {
        return Fail(written.error());
      }
    }
    // Removed only after every record is written; a crash before this point just repeats the
    // replay at the next opening.
    if (auto removed = disk.Remove(Path(kBatchFile)); !removed) return Fail(removed.error());
  } else if (!text.error().IsNotExist()) {
    return Fail(text.error());
  }

  // The record files.
  auto entries = ListDir(records_dir);
  if (!entries) return Fail(entries.error());
  // Read and parsed on the batch workers; the first failure in name order is returned.
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    // Names of another shape are skipped. A name of the right shape that does not match its
    // content makes the opening fail in ReadRecordFile.
    if (!e.dir && e.name.size() == kRecordFileNameSize && EndsWith(e.name, ".json")) {
      names.push_back(e.name);
    }
  }
  std::vector<Result<RecordRef>> read(names.size(), RecordRef());
  std::vector<std::function<void()>> readers;
  constexpr std::size_t kSlice = 256;
  for (std::size_t begin = 0; begin < names.size(); begin += kSlice) {
    readers.push_back([&, begin, end = std::min(names.size(), begin + kSlice)] {
      for (std::size_t i = begin; i < end; ++i) {
        read[i] = ReadRecordFile(disk, records_dir + "/" + names[i], names[i]);
      }
    });
  }
  RunBounded(std::move(readers), kBatchWorkers);
  std::vector<RecordRef> loaded;
  loaded.reserve(read.size());
  std::set<std::string> seen;
  for (auto& ref : read) {
    if (!ref) return Fail(ref.error());
    seen.insert((*ref)->hash);
    loaded.push_back(std::move(*ref));
  }

  // The canonical journal's records join them.
  auto commits = readCanonical();
  if (!commits) return Fail(commits.error());
  for (const auto& commit : *commits) {
    if (!commit.records) continue;
    for (const auto& r : *commit.records) {
      RecordRef ref = MakeStored(r);
      // A record found both as a file and in a commit is loaded once; otherwise the change feed
      // would list it twice.
      if (seen.insert(ref->hash).second) loaded.push_back(std::move(ref));
    }
  }

  // Clock order is meant to place each revision after its predecessor, which ValidateInOrder then
  // enforces. Equal clocks keep their loading order, and the change feed starts out in this order
  // too.
  std::stable_sort(loaded.begin(), loaded.end(), [](const RecordRef& a, const RecordRef& b) {
    return a->record.clock < b->record.clock;
  });
  if (auto valid = ValidateInOrder(loaded, records_); !valid) return Fail(valid.error());

  // Runs after records_ is filled. The false argument means the commits are not written to the
  // journal, where they were just read from.
  for (const auto& commit : *commits) {
    if (auto applied = applyCanonicalLocked(false, commit); !applied) {
      return Fail(applied.error());
    }
  }
  // What the opening found counts as stored from now on: a chunk already present and a repeated
  // canonical commit are acknowledged without being written again. So their names must be
  // durable, even when the process that wrote them died before its flush; and a directory is
  // durable only once its parent is flushed. Children first, then their parents. Record files
  // need no flush here: a batch whose flush failed keeps its journal, replayed above.
  std::vector<std::string> flush;
  const std::string canonical_dir = Path(kCanonicalDir);
  if (auto spaces = ListDir(canonical_dir); spaces) {
    for (const auto& e : *spaces) {
      if (e.dir) flush.push_back(canonical_dir + "/" + e.name);
    }
    flush.push_back(canonical_dir);
  }
  flush.push_back(objects_dir);
  flush.push_back(root_);
  if (made_root) flush.push_back(DirName(root_));
  for (const auto& dir : flush) {
    if (auto flushed = syncDirectory(disk, dir); !flushed) return Fail(flushed.error());
  }

  // Needs both records_ and canonical_ complete, since heads and revocations are drawn from the
  // two together.
  rebuildDerivedLocked();

  // The feed is rebuilt on each opening, so a position from an earlier run could point at a
  // different record. A new random epoch, 32 hex digits long, lets such a cursor be recognised as
  // void.
  Bytes epoch(16);
  crypto::RandomBytes(epoch);
  epoch_ = HexEncode(epoch);
  arrivals_.reserve(loaded.size());
  for (const auto& ref : loaded) arrivals_.push_back(ref->hash);
  return {};
}

Result<> Store::CountObjects() {
  const std::string objects_dir = Path(kObjectsDir);
  auto objects = ListDir(objects_dir);
  if (!objects) return Fail(objects.error());
  Writing lock(this);
  for (const auto& e : *objects) {
    if (!IsHex32(e.name)) continue;
    auto status = StatPath(objects_dir + "/" + e.name);
    // A chunk whose size is unknown stops the opening, because leaving it out would make used_ too
    // low for the quota.
    if (!status) return Fail(status.error());
    // Adds to used_ without resetting it, so this method may run only once per store.
    used_ += status->size;
    objects_[e.name] = status->size;
  }
  return {};
}

void Store::SetEvict(bool on) {
  Writing lock(this);
  evict_ = on;
}

void Store::RebuildDerived() {
  Writing lock(this);
  rebuildDerivedLocked();
}

// One revoked grant anywhere in the chain is enough: revoking an owner's grant also cuts off
// everyone whose chain passes through it.
bool Store::allowed(const record::Capability& capability) const {
  if (revoked_.empty()) return true;
  for (const auto& grant : capability.Chain()) {
    if (revoked_.count(grant.id) != 0) return false;
  }
  return true;
}

void Store::rebuildDerivedLocked() {
  // The revision advances together with the clearing of the cached digest and active records,
  // which are valid for one revision only.
  ++revision_;
  state_digest_.clear();
  active_records_.reset();
  revoked_.clear();
  frozen_.clear();
  heads_.clear();
  const bool mode_off = !require_canonical_.load();

  // Effective revocations: accepted by their space's canonical state, or (mode off) from a space
  // without one. Shorter chains first, so an owner's revocation settles before a delegate's.
  std::vector<const StoredRecord*> revocations;
  for (const auto& [hash, ref] : records_) {
    if (ref->record.kind != record::kKindRevoke) continue;
    auto state = canonical_.find(ref->space());
    if (state == canonical_.end() ? mode_off : state->second.accepted.count(hash) != 0) {
      revocations.push_back(ref.get());
    }
  }
  // Comparing hashes on equal chain lengths makes the order, and so the outcome, depend on the
  // records alone.
  std::sort(revocations.begin(), revocations.end(),
            [](const StoredRecord* a, const StoredRecord* b) {
              const auto la = a->record.capability.Chain().size();
              const auto lb = b->record.capability.Chain().size();
              return la != lb ? la < lb : a->hash < b->hash;
            });
  for (const StoredRecord* rev : revocations) {
    const auto& r = rev->record;
    // A revocation whose own chain is already revoked is ignored, unless an earlier revocation
    // froze it. If an owner revokes delegate D, D's revocation of E falls away unless the owner's
    // record lists it as frozen.
    if (!allowed(r.capability) && frozen_.count(RevisionKey(rev->space(), rev->hash)) == 0) {
      continue;
    }
    // Also protects the call to back() below, which is undefined on an empty chain.
    if (!r.target || r.target->Chain().empty()) continue;
    const std::string& target_id = r.target->Chain().back().id;
    revoked_.insert(target_id);
    for (const auto& hash : r.frozen) {
      auto it = records_.find(hash);
      if (it == records_.end() || it->second->space() != rev->space()) continue;
      // Frozen revisions stay visible despite any revocation, so a revocation may freeze only
      // records made under the grant it revokes, and only in its own space.
      if (ChainHas(it->second->record.capability, target_id)) {
        frozen_.insert(RevisionKey(rev->space(), hash));
      }
    }
  }

  auto visible = [&](const StoredRecord& ref) REQUIRES_SHARED(mu_) {
    return allowed(ref.record.capability) || frozen_.count(RevisionKey(ref.space(), ref.hash)) != 0;
  };

  if (mode_off) {
    std::unordered_map<std::string, const StoredRecord*> best;
    for (const auto& [hash, ref] : records_) {
      if (canonical_.count(ref->space()) != 0 || !visible(*ref)) continue;
      // Creates a null entry for a new item, which the test below fills at once, so no null
      // remains when the heads are copied.
      const StoredRecord*& head = best[ItemKey(ref->space(), ref->record.id)];
      // The highest clock wins, and on a tie the greater hash: with clock 7 for both "a1" and
      // "b2", the head is "b2". Hidden revisions were skipped above, so an item falls back to its
      // newest visible one.
      if (head == nullptr || ref->record.clock > head->record.clock ||
          (ref->record.clock == head->record.clock && ref->hash > head->hash)) {
        head = ref.get();
      }
    }
    for (const auto& [key, head] : best) heads_.emplace(key, head->hash);
  }

  for (const auto& [space, state] : canonical_) {
    for (const auto& [id, hash] : state.heads) {
      auto it = records_.find(hash);
      // There is no fallback here: when the canonical head is hidden, the item has no head at all.
      if (it == records_.end() || !visible(*it->second)) continue;
      heads_[ItemKey(space, id)] = hash;
    }
  }
}

std::string Store::PinsJSON() const {
  std::map<std::string, bool> pins;
  for (const auto& hash : pins_) pins.emplace(hash, true);
  return json::Write(pins);
}

Result<> Store::releaseDeletedPins() {
  std::uint64_t version = 0;
  {
    Writing lock(this);
    if (pins_.empty()) return {};
    const FolderHeads folders = folderHeads();
    auto deleted_folder = [&](const std::string& key) {
      auto it = folders.find(key);
      return it != folders.end() && it->second->record.action == record::kActionDelete;
    };
    bool removed = false;
    auto release = [&](const record::Record& r) REQUIRES(mu_) {
      // The compound assignment evaluates erase for each blob, even once removed is true.
      for (const auto& blob : r.blobs) removed |= pins_.erase(blob.hash) != 0;
    };
    for (const auto& [key, hash] : heads_) {
      auto it = records_.find(hash);
      if (it == records_.end()) continue;
      const auto& r = it->second->record;
      bool released = r.action == record::kActionDelete;
      if (!released && r.kind == record::kKindFile) {
        const auto& path = record::Elements(r.path);
        // Tries each prefix of the path until one is a deleted folder: for {a, b} first
        // "<space>:a", then "<space>:a/b". A folder without a head does not count as deleted.
        for (std::size_t n = 1; n <= path.size() && !released; ++n) {
          released = deleted_folder(FolderKey(it->second->space(), path, n));
        }
      }
      if (!released) continue;
      release(r);
      // Goes one revision back from the head and no further.
      if (!r.previous.empty()) {
        if (auto prev = records_.find(r.previous); prev != records_.end()) {
          release(prev->second->record);
        }
      }
    }
    if (!removed) return {};
    version = ++pins_version_;
  }
  // Called after the lock is dropped, because SavePins takes pins_file_mu_, which comes before mu_
  // in the lock order. If the write fails, the pins are gone from memory only, and the next
  // opening reads them again and retries.
  return SavePins(version);
}

FolderHeads Store::folderHeads() const {
  FolderHeads folders;
  for (const auto& [key, hash] : heads_) {
    auto it = records_.find(hash);
    if (it == records_.end() || it->second->record.kind != record::kKindFolder) continue;
    const auto& path = record::Elements(it->second->record.path);
    // Deleted folders are kept, which releaseDeletedPins depends on. If two folder heads share a
    // path, the one later in heads_ order replaces the other.
    folders[FolderKey(it->second->space(), path, path.size())] = it->second;
  }
  return folders;
}

}  // namespace qtb::store
