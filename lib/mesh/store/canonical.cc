// The canonical filesystem journal: the certified commits of each space's log, one file per
// generation, and the accepted revisions and heads derived from them.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "base/encoding.h"
#include "base/json.h"
#include "mesh/record/validate.h"
#include "mesh/store/pinlog.h"
#include "mesh/store/store.h"
#include "mesh/store/store_files.h"

namespace qtb::store {

namespace {

// Holds each space's log as generations 1, 2, 3 and so on without gaps, on disk as JSON files and
// in memory as accepted hashes, heads and the current generation. A commit passes
// checkCanonicalLocked, which only builds a plan, and then applyCanonicalLocked, which writes the
// file before it touches the maps. readCanonical loads the files back for a replay through the
// same checks. The maps are guarded by mu_; the pin methods at the end also take pin_log_mu_,
// before mu_.
constexpr std::string_view kCanonicalDir = "canonical";

}  // namespace

// Upper-case digits are refused so that a key has one spelling: the ID serves as directory name
// and map key, and both are compared exactly.
bool IsSpaceID(std::string_view space) {
  return IsHex32(space) &&
         std::none_of(space.begin(), space.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

namespace {

// Twenty digits hold the largest 64-bit value, so names sort in numeric order: generation 7 gives
// 00000000000000000007.json.
std::string GenerationName(std::uint64_t generation) {
  char name[32];
  std::snprintf(name, sizeof name, "%020" PRIu64 ".json", generation);
  return name;
}

json::Limits CommitLimits() {
  json::Limits limits;
  limits.max_bytes = kMaxCommitBytes;
  return limits;
}

}  // namespace

std::string Store::CanonicalPath(std::string_view space, std::uint64_t generation) const {
  return root_ + "/" + std::string(kCanonicalDir) + "/" + std::string(space) + "/" +
         GenerationName(generation);
}

// A missing journal directory means an empty journal; any other failure ends the whole load.
// Commits come back in ListDir's order, and a replay must apply each space's generations upward,
// because checkCanonicalLocked refuses a gap.
Result<std::vector<record::FilesystemCommit>> Store::readCanonical() const {
  const std::string dir = Path(kCanonicalDir);
  std::vector<record::FilesystemCommit> commits;
  auto spaces = ListDir(dir);
  if (!spaces) {
    if (spaces.error().IsNotExist()) return commits;
    return Fail(spaces.error());
  }
  for (const auto& space : *spaces) {
    if (!space.dir || !IsSpaceID(space.name)) {
      return Fail("invalid canonical filesystem journal directory");
    }
  }
  for (const auto& space : *spaces) {
    const std::string space_dir = dir + "/" + space.name;
    auto files = ListDir(space_dir);
    if (!files) return Fail(files.error());
    for (const auto& file : *files) {
      if (file.dir || file.name.size() < 5 ||
          file.name.compare(file.name.size() - 5, 5, ".json") != 0) {
        continue;
      }
      const std::string path = space_dir + "/" + file.name;
      auto status = StatPath(path);
      // The size is checked before reading, so an oversized file is not loaded, and again on the
      // text, since the file may have changed in between.
      if (!status || status->size > static_cast<std::int64_t>(kMaxCommitBytes)) {
        return Fail("unreadable canonical filesystem journal; preserving storage");
      }
      auto text = disk_.ReadFile(path);
      if (!text || text->size() > kMaxCommitBytes) {
        return Fail("unreadable canonical filesystem journal; preserving storage");
      }
      auto commit = json::Read<record::FilesystemCommit>(*text, CommitLimits());
      // The content must agree with its place: a file moved to another space's directory, or
      // renamed to another generation, fails the load.
      if (!commit || commit->space != space.name ||
          file.name != GenerationName(commit->generation)) {
        return Fail("damaged canonical filesystem journal");
      }
      commits.push_back(std::move(*commit));
    }
  }
  return commits;
}

Result<> Store::ApplyCanonical(const record::FilesystemCommit& commit) {
  Writing lock(this);
  return applyCanonicalLocked(true, commit);
}

// A dry run under the read lock. The answer can be outdated once the lock is released, so
// ApplyCanonical runs the checks again.
Result<> Store::CheckCanonical(const record::FilesystemCommit& commit) const {
  Reading lock(this);
  auto plan = checkCanonicalLocked(commit, true);
  if (!plan) return Fail(plan.error());
  return {};
}

// Changes nothing in the store; the caller holds mu_. The plan either marks a repeat, or carries
// the text to write and the sorted records, plus a fresh state when this is the space's first
// commit.
Result<Store::CanonicalPlan> Store::checkCanonicalLocked(const record::FilesystemCommit& commit,
                                                         bool validate_records) const {
  if (failed_) return Fail("metadata storage needs recovery before filesystem publication");
  const auto& space = commit.space;
  const std::size_t count = commit.records ? commit.records->size() : 0;
  if (!IsSpaceID(space) || commit.generation == 0 || count > record::kMaxFilesystemRecords) {
    return Fail("invalid canonical filesystem commit");
  }

  CanonicalPlan plan;
  const CanonicalState* state = nullptr;
  if (auto it = canonical_.find(space); it != canonical_.end()) {
    state = &it->second;
  } else {
    // An unknown space can start only at generation 1, with a valid spec whose root key is the
    // space ID itself.
    if (commit.generation != 1 || !commit.spec || commit.spec->root.public_key != space ||
        !record::Validate(*commit.spec)) {
      return Fail("canonical genesis requires its owner-certified authority");
    }
    plan.genesis.emplace();
    plan.genesis->spec = *commit.spec;
    state = &*plan.genesis;
  }
  if (commit.spec && (!record::Validate(*commit.spec) || !json::Same(*commit.spec, state->spec))) {
    return Fail("canonical authority cannot change inside an existing journal");
  }
  // With the state at generation 5, commit 6 goes on and 7 is a gap. Commit 3 succeeds as a repeat
  // if it equals the stored file, so a publication can be sent twice; if it differs, or the file
  // can't be read, it is a conflict.
  if (commit.generation <= state->generation) {
    auto text = disk_.ReadFile(CanonicalPath(space, commit.generation));
    if (text) {
      auto stored = json::Read<record::FilesystemCommit>(*text, CommitLimits());
      if (stored && json::Same(*stored, commit)) {
        plan.repeat = true;
        return plan;
      }
    }
    return Fail("conflicting canonical filesystem generation");
  }
  if (commit.generation > state->generation + 1) {
    return Fail("canonical filesystem generation gap");
  }
  plan.text = json::Write(commit);
  if (plan.text.size() > kMaxCommitBytes) {
    return Fail("canonical filesystem commit exceeds its bounded size");
  }

  // The records in clock order (stable among equal clocks), each against its previous revision
  // from this commit or the store.
  plan.sorted.reserve(count);
  if (commit.records) {
    for (const auto& r : *commit.records) plan.sorted.push_back(MakeStored(r));
  }
  std::stable_sort(
      plan.sorted.begin(), plan.sorted.end(),
      [](const RecordRef& a, const RecordRef& b) { return a->record.clock < b->record.clock; });
  // Records of this commit already passed. With clocks 4 and 5, the record at 5 may name the one
  // at 4 as its previous revision, but not the reverse. The raw pointers stay valid because
  // plan.sorted keeps the records alive.
  std::unordered_map<std::string, const StoredRecord*> own;
  auto find = [&](const std::string& hash) REQUIRES_SHARED(mu_) -> const StoredRecord* {
    if (auto it = own.find(hash); it != own.end()) return it->second;
    if (auto it = records_.find(hash); it != records_.end()) return it->second.get();
    return nullptr;
  };
  for (const auto& ref : plan.sorted) {
    const auto& r = ref->record;
    if (r.capability.root.public_key != space) {
      return Fail("filesystem commit crosses a space boundary");
    }
    const record::Record* previous = nullptr;
    if (!r.previous.empty()) {
      const StoredRecord* prev = find(r.previous);
      if (prev == nullptr) return Fail("canonical history is missing a previous revision");
      previous = &prev->record;
    }
    if (validate_records) {
      if (auto valid = record::Validate(previous, r); !valid) return Fail(valid.error());
    }
    own.emplace(ref->hash, ref.get());
  }
  if (commit.heads) {
    // Being in records_ is not enough for a head: this space's journal must have accepted the
    // revision before, or this commit must bring it.
    for (const auto& [id, hash] : *commit.heads) {
      const StoredRecord* head = find(hash);
      if (head == nullptr || head->record.id != id || head->space() != space ||
          (state->accepted.count(hash) == 0 && own.count(hash) == 0)) {
        return Fail("canonical head is not an accepted signed revision");
      }
    }
  }
  return plan;
}

// The caller holds the write lock. A failed write or flush returns before any map changes, so
// memory does not run ahead of the journal.
Result<> Store::applyCanonicalLocked(bool persist, const record::FilesystemCommit& commit) {
  // While opening, every journal record was validated against this same previous revision
  // (found by its hash) before the replay; only publication checks them again.
  auto plan = checkCanonicalLocked(commit, persist);
  if (!plan) return Fail(plan.error());
  if (plan->repeat) return {};
  const auto& space = commit.space;

  if (persist) {
    if (auto written = atomicFile(disk_, CanonicalPath(space, commit.generation), plan->text);
        !written) {
      return Fail(written.error());
    }
    // A first commit may need new directories, whose entries live in their parents; hence the
    // flush of the canonical directory and then of the root.
    if (auto flushed = syncDirectory(disk_, Path(kCanonicalDir)); !flushed) {
      return Fail(flushed.error());
    }
    if (auto flushed = syncDirectory(disk_, root_); !flushed) return Fail(flushed.error());
  }

  // The changes go into a separate state that replaces the map entry at the end. at() finds the
  // space, since without a genesis the check has found it there.
  CanonicalState next = plan->genesis ? std::move(*plan->genesis) : canonical_.at(space);
  for (const auto& ref : plan->sorted) {
    // A record the store already holds is still marked accepted, but counts as an arrival only if
    // it is new and this is a publication, not a replay.
    auto [it, inserted] = records_.emplace(ref->hash, ref);
    if (inserted && persist) arrivals_.push_back(ref->hash);
    next.accepted.insert(ref->hash);
  }
  if (commit.heads) {
    // Heads are merged: an ID the commit does not name keeps its former head.
    for (const auto& [id, hash] : *commit.heads) next.heads[id] = hash;
  }
  next.generation = commit.generation;
  canonical_[space] = std::move(next);
  if (persist) rebuildDerivedLocked();
  return {};
}

std::optional<record::FilesystemSpec> Store::CanonicalSpec(std::string_view space) const {
  Reading lock(this);
  auto it = canonical_.find(std::string(space));
  if (it == canonical_.end()) return std::nullopt;
  return it->second.spec;
}

// Gives a descriptor only when every space agrees on it; with no spaces, or two that differ, there
// is no default.
std::optional<record::FilesystemDescriptor> Store::DefaultCertifiedAuthority() const {
  Reading lock(this);
  const record::FilesystemDescriptor* first = nullptr;
  for (const auto& [space, state] : canonical_) {
    if (first == nullptr) {
      first = &state.spec.descriptor;
    } else if (!json::Same(*first, state.spec.descriptor)) {
      return std::nullopt;
    }
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

bool Store::CanonicalAccepted(std::string_view space, std::string_view hash) const {
  Reading lock(this);
  auto it = canonical_.find(std::string(space));
  return it != canonical_.end() && it->second.accepted.count(std::string(hash)) != 0;
}

// Zero means the space has no journal, as commits start at generation 1.
std::uint64_t Store::CanonicalGeneration(std::string_view space) const {
  Reading lock(this);
  auto it = canonical_.find(std::string(space));
  return it == canonical_.end() ? 0 : it->second.generation;
}

// Heads, revision and generation are read under one lock, so they describe the same moment.
Store::FilesystemSnapshot Store::filesystemSnapshot(std::string_view space) const {
  Reading lock(this);
  FilesystemSnapshot snapshot;
  for (const auto& [key, hash] : heads_) {
    auto it = records_.find(hash);
    if (it != records_.end() && it->second->space() == space) {
      snapshot.heads.push_back(it->second);
    }
  }
  snapshot.revision = revision_;
  auto state = canonical_.find(std::string(space));
  snapshot.generation = state == canonical_.end() ? 0 : state->second.generation;
  return snapshot;
}

// pin_log_mu_ is held throughout, so two callers can't append the same hash, while mu_ is free
// during the disk write. The map is marked only after the append succeeds. Duplicates are dropped:
// blobs a, b, a append a and b.
Result<> Store::protectFilesystem(const std::vector<record::Blob>& blobs) {
  MutexLock pin_log(&pin_log_mu_);
  std::vector<std::string> hashes;
  {
    Reading lock(this);
    std::set<std::string> taken;
    for (const auto& blob : blobs) {
      // Absent or false: a false entry from "filesystem-pins.json" does not pin its chunk.
      auto it = filesystem_pins_.find(blob.hash);
      if ((it == filesystem_pins_.end() || !it->second) && taken.insert(blob.hash).second) {
        hashes.push_back(blob.hash);
      }
    }
  }
  if (hashes.empty()) return {};
  if (auto appended = appendFilesystemPins(disk_, root_, hashes); !appended) return appended;
  Writing lock(this);
  for (const auto& hash : hashes) filesystem_pins_[hash] = true;
  return {};
}

// Copies the list and releases mu_ first, because protectFilesystem takes that lock itself and
// would deadlock under it.
Result<> Store::protectExistingFilesystem() {
  std::vector<record::Blob> blobs;
  {
    Writing lock(this);
    blobs.reserve(objects_.size());
    for (const auto& [hash, size] : objects_) blobs.push_back(record::Blob{hash, size});
  }
  return protectFilesystem(blobs);
}

}  // namespace qtb::store
