// Staging of chunks and attestation of file revisions: the signed durability receipts a commit
// needs before it may publish file content.
#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "mesh/authority/commit_rules.h"
#include "mesh/authority/coordinator.h"
#include "mesh/record/validate.h"

namespace qtb::authority {

namespace {

using record::AttestArguments;
using record::Blob;
using record::FilesystemError;
using record::FilesystemReceipt;
using record::FilesystemRequest;
using record::Record;
using record::StageArguments;

// Receipts vouch for an hour; a client collects its copies and commits well within that.
constexpr std::int64_t kReceiptLeaseSeconds = 3600;

// A record of another space than the request's would borrow the request's authority for it.
template <class Arguments>
Result<Arguments> DecodeFor(const FilesystemRequest& request, std::string_view refusal) {
  auto args = json::Read<Arguments>(request.arguments.text);
  if (!args || args->record.capability.Space() != request.capability.Space()) {
    return Fail(FilesystemError(Code::kPermission, std::string(refusal)));
  }
  return args;
}

}  // namespace

struct FilesystemCoordinator::Checked {
  SpaceRead space;
  store::RecordRef previous;             // The revision the record names, when the store holds it.
  std::int64_t generation_revision = 0;  // Of the generation's key, as the catch-up read it.
};

Task<Result<FilesystemCoordinator::Checked>> FilesystemCoordinator::CheckRevision(
    Context ctx, const FilesystemRequest& request, const Record& record, bool staging) {
  const std::string space = request.capability.Space();
  auto read = co_await Space(ctx, space);
  if (!read) co_return Fail(read.error());
  const bool importing = read->value.status == kStatusImporting;
  const bool owner = request.capability.Chain().empty();

  // An owner migrating a legacy space brings in every actor's revisions; anyone else vouches only
  // for their own.
  auto actor_rule = [&]() -> Result<> {
    if (record.capability.Public() == request.capability.Public() || (importing && owner)) {
      return {};
    }
    return Fail(
        FilesystemError(Code::kPermission, "another actor's manifest requires owner migration"));
  };
  if (!staging) {
    if (auto ok = actor_rule(); !ok) co_return Fail(ok.error());
  }
  auto synced = co_await Sync(ctx, space);
  if (!synced) co_return Fail(synced.error());
  if (staging) {
    if (auto ok = actor_rule(); !ok) co_return Fail(ok.error());
    if (read->value.status != kStatusReady && !owner) {
      co_return Fail(FilesystemError(Code::kMigration, "filesystem migration is in progress"));
    }
  }

  store::Store* store = host_.store;
  auto checked = co_await RunBlocking(
      *host_.blocking, [store, &request, &record, staging]() -> Result<store::RecordRef> {
        // Re-encrypting for new readers is sharing.
        const std::string permission = record.action == "rewrap" ? "share" : record.action;
        if (auto allowed = store->Authorized(request.capability, permission); !allowed) {
          return Fail(FilesystemError(Code::kPermission, allowed.error().message));
        }
        store::RecordRef previous;
        if (!record.previous.empty()) {
          previous = store->FindRecord(record.previous);
          if (!previous && !staging) {
            return Fail(FilesystemError(Code::kConflict, "prior manifest is missing"));
          }
        }
        if (auto valid = record::Validate(previous ? &previous->record : nullptr, record); !valid) {
          return Fail(valid.error());
        }
        return previous;
      });
  if (!checked) co_return Fail(checked.error());
  co_return Checked{std::move(*read), std::move(*checked), synced->revision};
}

Task<Result<std::int64_t>> FilesystemCoordinator::ReceiptLease(Context ctx) {
  const auto window = options_.receipt_lease_window;
  if (window.count() > 0) {
    MutexLock lock(&lease_mu_);
    if (lease_ != 0 && std::chrono::steady_clock::now() - lease_asked_ < window) co_return lease_;
  }
  // The lease's hour starts when the cluster grants it, after it was asked for: a receipt written
  // under it within the window from the asking expires at most the window (plus the write's
  // round trip) early, never late.
  const auto asked = std::chrono::steady_clock::now();
  auto lease = co_await client_->Grant(ctx, kReceiptLeaseSeconds);
  if (!lease) co_return Fail(lease.error());
  if (window.count() > 0) {
    MutexLock lock(&lease_mu_);
    if (lease_ == 0 || asked > lease_asked_) {
      lease_ = *lease;
      lease_asked_ = asked;
    }
  }
  co_return *lease;
}

Task<Result<FilesystemReceipt>> FilesystemCoordinator::Publish(Context ctx,
                                                               FilesystemReceipt receipt,
                                                               std::string key) {
  receipt.signature = crypto::sign(host_.seed, receipt);
  // The exact writer's bytes: commits and migration compare them with what clients send back.
  std::string value = json::Write(receipt);
  auto lease = co_await ReceiptLease(ctx);
  if (!lease) co_return Fail(lease.error());
  std::vector<fsmeta::Put> puts = {fsmeta::Put{ToBytes(key), ToBytes(value), *lease}};
  auto txn = co_await client_->Txn(ctx, {}, std::move(puts), {});
  if (!txn) {
    // The shared lease may be what failed (gone with a restored cluster): the next receipt asks
    // for a fresh one.
    MutexLock lock(&lease_mu_);
    if (lease_ == *lease) lease_ = 0;
    co_return Fail(txn.error());
  }
  co_return receipt;
}

// ---- Stage --------------------------------------------------------------------------------------

namespace {

// Kept checks are few per upload (one per file revision and key); past this many they are all
// dropped, and the next stages check afresh.
constexpr std::size_t kKeptChecks = 4096;

// What a kept check is filed under: the space, the record's hash and the capability's digest.
std::string StageCheckKey(const FilesystemRequest& request, const Record& record) {
  return request.capability.Space() + "/" + record.Hash() + "/" +
         crypto::digest(json::Write(request.capability));
}

}  // namespace

Task<Result<bool>> FilesystemCoordinator::Unmoved(Context ctx, const std::string& space,
                                                  std::int64_t spec_revision,
                                                  std::int64_t generation_revision) {
  std::vector<fsmeta::Compare> compares;
  compares.push_back(fsmeta::Compare{ToBytes(SpecKey(space)), "MOD", {}, spec_revision});
  compares.push_back(
      fsmeta::Compare{ToBytes(GenerationKey(space)), "MOD", {}, generation_revision});
  auto txn = co_await client_->Txn(ctx, std::move(compares), {}, {});
  if (!txn) co_return Fail(txn.error());
  co_return txn->succeeded;
}

Task<Result<>> FilesystemCoordinator::CheckStage(Context ctx, const FilesystemRequest& request,
                                                 const Record& record) {
  auto full = [&]() -> Task<Result<FilesystemCoordinator::Checked>> {
    auto guard = co_await lock_.Lock(ctx);
    if (!guard) co_return Fail(guard.error());
    co_return co_await CheckRevision(ctx, request, record, /*staging=*/true);
  };
  if (!options_.reuse_stage_checks) {
    {
      MutexLock lock(&checks_mu_);
      ++check_counts_.full;
    }
    auto checked = co_await full();
    if (!checked) co_return Fail(checked.error());
    co_return Result<>();
  }

  const std::string space = request.capability.Space();
  const std::string key = StageCheckKey(request, record);
  std::optional<StageCheck> kept;
  std::uint64_t first_usable = 0;  // The earliest check started late enough to answer this stage.
  {
    MutexLock lock(&checks_mu_);
    if (auto it = checks_.find(key); it != checks_.end()) kept = it->second;
    // A check running now caught up after every commit this node had acknowledged when it began,
    // and none can be acknowledged while it holds the lock: it answers this stage as well.
    first_usable = check_running_ ? checks_started_ : checks_started_ + 1;
  }
  if (kept) {
    auto unmoved = co_await Unmoved(ctx, space, kept->spec_revision, kept->generation_revision);
    if (!unmoved) co_return Fail(unmoved.error());
    if (*unmoved) {
      MutexLock lock(&checks_mu_);
      ++check_counts_.confirmed;
      co_return Result<>();
    }
  }

  auto flight = co_await stage_flight_.Lock(ctx);
  if (!flight) co_return Fail(flight.error());
  std::uint64_t started = 0;
  {
    MutexLock lock(&checks_mu_);
    if (auto it = checks_.find(key); it != checks_.end() && it->second.started >= first_usable) {
      co_return Result<>();
    }
    ++check_counts_.full;
    check_running_ = true;
    started = ++checks_started_;
  }
  auto checked = co_await full();
  MutexLock lock(&checks_mu_);
  check_running_ = false;
  if (!checked) {
    checks_.erase(key);
    co_return Fail(checked.error());
  }
  if (record.previous.empty() || checked->previous) {
    if (checks_.size() >= kKeptChecks) checks_.clear();
    checks_[key] = StageCheck{checked->space.revision, checked->generation_revision, started};
  }
  co_return Result<>();
}

StageCheckCounts FilesystemCoordinator::StageChecksForTesting() const {
  MutexLock lock(&checks_mu_);
  return check_counts_;
}

Task<Result<FilesystemReceipt>> FilesystemCoordinator::Stage(
    Context ctx, std::shared_ptr<http::BodySource> payload, FilesystemRequest request) {
  auto args = DecodeFor<StageArguments>(request, "invalid ciphertext stage actor");
  if (!args) co_return Fail(args.error());
  const Record& record = args->record;
  const Blob& blob = args->blob;
  const std::string space = request.capability.Space();
  if (auto checked = co_await CheckStage(ctx, request, record); !checked) {
    co_return Fail(checked.error());
  }
  // Without the lock from here: a client's parallel stages overlap their uploads and writes.

  const std::string listed = json::Write(blob);
  const bool in_manifest = std::any_of(record.blobs.begin(), record.blobs.end(),
                                       [&](const Blob& b) { return json::Write(b) == listed; });
  if (!in_manifest || !host_.store_received) {
    co_return Fail(in_manifest
                       ? Error::Plain("chunk admission is not available on this node")
                       : Error::Plain("ciphertext is not part of the signed file manifest"));
  }

  // One byte more than the listed size tells a longer payload apart; the size is bounded by the
  // record's own validation, and clamped here all the same.
  const std::size_t want =
      static_cast<std::size_t>(std::clamp<std::int64_t>(blob.size, 0, record::kMaxBlobSize)) + 1;
  std::string bytes(want, '\0');
  std::size_t got = 0;
  if (payload) {
    while (got < want) {
      auto n = co_await payload->Read(std::span<char>(bytes.data() + got, want - got));
      if (!n) co_return Fail(n.error());
      if (*n == 0) break;
      got += *n;
    }
  }
  bytes.resize(got);

  store::Store* store = host_.store;
  const auto& admit = host_.store_received;
  auto stored = co_await RunBlocking(*host_.blocking, [&]() -> Result<> {
    if (auto ok = admit(record, blob, AsBytes(bytes)); !ok) return ok;
    // Pinned for good before any commit: a coordinator never gives up a chunk it vouched for.
    return store->protectFilesystem({blob});
  });
  if (!stored) co_return Fail(stored.error());

  FilesystemReceipt receipt;
  receipt.space = space;
  receipt.hash = blob.hash;
  receipt.size = blob.size;
  receipt.node_id = host_.id;
  co_return co_await Publish(ctx, std::move(receipt), StagedKey(space, blob.hash, host_.id));
}

// ---- Attest -------------------------------------------------------------------------------------

Task<Result<Attestation>> FilesystemCoordinator::Attest(Context ctx, FilesystemRequest request) {
  auto args = DecodeFor<AttestArguments>(request, "invalid manifest attestation actor");
  if (!args) co_return Fail(args.error());
  const Record& record = args->record;
  const std::string space = request.capability.Space();

  auto guard = co_await lock_.Lock(ctx);
  if (!guard) co_return Fail(guard.error());
  auto checked = co_await CheckRevision(ctx, request, record, /*staging=*/false);
  if (!checked) co_return Fail(checked.error());
  if (record.kind != "file") {
    co_return Fail(Error::Plain("only file payloads receive durability attestations"));
  }

  // An importing space has no history of its own yet: every chunk of the revision is new.
  const bool importing = checked->space.value.status == kStatusImporting;
  const Record* previous = importing || !checked->previous ? nullptr : &checked->previous->record;
  const std::vector<Blob> fresh = NewChunks(previous, record);
  std::int64_t total = 0;
  for (const auto& blob : fresh) total += blob.size;

  store::Store* store = host_.store;
  auto held =
      co_await RunBlocking(*host_.blocking, [store, &fresh, &ctx]() -> Result<std::vector<Blob>> {
        // Held means in the store's accounts under its name and size, as staging put it there:
        // reading and hashing up to 65,536 chunks again (after a restart, every one) under the
        // coordinator's lock would outlast the request's deadline and stall every other operation.
        std::vector<Blob> missing;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
          if (i % 1024 == 0) {
            if (auto live = ctx.Check(); !live) return Fail(live.error());
          }
          if (!store->hasObject(fresh[i].hash, fresh[i].size)) missing.push_back(fresh[i]);
        }
        if (!missing.empty()) return missing;
        if (auto pinned = store->protectFilesystem(fresh); !pinned) return Fail(pinned.error());
        return missing;
      });
  if (!held) co_return Fail(held.error());
  if (!held->empty()) co_return Attestation{std::nullopt, std::move(*held)};

  FilesystemReceipt receipt;
  receipt.manifest = record.Hash();
  receipt.space = space;
  receipt.hash = receipt.manifest;
  receipt.size = total;
  receipt.node_id = host_.id;
  const std::string key = ManifestKey(space, receipt.hash, host_.id);
  auto published = co_await Publish(ctx, std::move(receipt), key);
  if (!published) co_return Fail(published.error());
  co_return Attestation{std::move(*published), {}};
}

}  // namespace qtb::authority
