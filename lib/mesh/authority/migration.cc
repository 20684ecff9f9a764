// Owner migration of a legacy space: the audit digests, the verification markers that outlive
// the leased manifest receipts, and the cut-over that makes an importing space ready.
#include <map>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/authority/commit_rules.h"
#include "mesh/authority/coordinator.h"

namespace qtb::authority {

namespace {

using record::Blob;
using record::FilesystemCommit;
using record::FilesystemError;
using record::FilesystemReceipt;
using record::FilesystemRequest;
using record::Record;

// A verify batch, and a page of the finish's marker scan.
constexpr std::size_t kMaxVerifyBatch = 128;
constexpr std::int64_t kMarkerPage = 128;

// The two lists are not parallel: a receipt belongs to the hash its manifest field names, whatever
// its position. Receipts that name no hash of the batch are passed over.
struct VerifyArguments {
  std::vector<std::string> hashes;
  std::vector<FilesystemReceipt> receipts;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("hashes", self.hashes);
    v("receipts", self.receipts);
  }
};

// The finish recomputes heads and history from the local store and compares them. The inventory
// digest is only checked for its form, then kept with the other two in the commit's result.
struct FinishArguments {
  std::string heads;
  std::string history;
  std::string inventory;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("heads", self.heads);
    v("history", self.history);
    v("inventory", self.inventory);
  }
};

// The permanent proof that a file revision had its copies: the manifest receipts accepted for it,
// in the order the owner gave them; null when none was taken (a revision without chunks).
struct MigrationVerification {
  // Kept inside the value as well as in the key, because the finish indexes markers by this field
  // and does not take the key apart.
  std::string hash;
  std::optional<std::vector<FilesystemReceipt>> receipts;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("hash", self.hash);
    v("receipts", self.receipts);
  }
};

// A revision's payload size: each distinct chunk once.
std::int64_t RevisionSize(const Record& record) {
  std::int64_t size = 0;
  // With no previous revision given, all chunks count as new. Chunks A (100 bytes), B (50) and A
  // again give 150. Attest sums an importing space's revisions the same way, so a receipt's size
  // can be compared with this one for equality.
  for (const auto& blob : NewChunks(nullptr, record)) size += blob.size;
  return size;
}

// An empty capability chain is what identifies the owner; a delegated capability is refused
// whatever it permits. The text in what completes the error message.
Result<> OwnerOnly(const FilesystemRequest& request, std::string_view what) {
  if (request.capability.Chain().empty()) return {};
  return Fail(FilesystemError(Code::kPermission, "only the owner may " + std::string(what)));
}

Result<> Importing(const SpaceRead& read) {
  if (read.value.status == kStatusImporting) return {};
  return Fail(FilesystemError(Code::kMigration, "space is not importing"));
}

// The key that ends a prefix's range: the prefix with its last byte raised by one.
std::string PrefixEnd(std::string prefix) {
  // The prefix must not be empty, and its last byte must not be 0xff, since nothing carries into
  // the byte before it. For example "v/" becomes "v0", which sorts after every key that starts
  // with "v/".
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

}  // namespace

// What BeginMigration hands to the operation that called it. The operation keeps it in a local
// variable until it returns, because the guard in it holds the coordinator's lock and pointers are
// taken into its other fields.
struct FilesystemCoordinator::MigrationStep {
  AsyncMutex::Guard guard;
  std::optional<FilesystemCommit> replayed;  // Set: the request was answered before; nothing else.
  std::string space;
  SpaceRead read;
  SyncResult synced;
};

// Takes the lock first, so that the space value, the catch-up and all the caller does afterwards
// form one step on this node. The importing flag demands that status, and the replay flag looks
// for an earlier answer to the same request.
Task<Result<FilesystemCoordinator::MigrationStep>> FilesystemCoordinator::BeginMigration(
    Context ctx, const FilesystemRequest& request, std::string_view what, bool importing,
    bool replay) {
  auto guard = co_await lock_.Lock(ctx);
  if (!guard) co_return Fail(guard.error());
  MigrationStep step{
      .guard = std::move(*guard), .replayed = {}, .space = {}, .read = {}, .synced = {}};
  if (auto owner = OwnerOnly(request, what); !owner) co_return Fail(owner.error());
  // This has to come before the status check. A finish that succeeded has left the space ready, so
  // a repeat of it would otherwise be refused as not importing instead of receiving its commit.
  if (replay) {
    auto answered = co_await Receipt(ctx, request);
    if (!answered) co_return Fail(answered.error());
    if (*answered) {
      step.replayed = std::move(**answered);
      co_return step;
    }
  }
  step.space = request.capability.Space();
  auto read = co_await Space(ctx, step.space);
  if (!read) co_return Fail(read.error());
  if (importing) {
    if (auto status = Importing(*read); !status) co_return Fail(status.error());
  }
  step.read = std::move(*read);
  // Catches the local store up with the space's log before the caller reads records or heads from
  // it. The revision and generation it returns are what the later transactions build on.
  auto synced = co_await Sync(ctx, step.space);
  if (!synced) co_return Fail(synced.error());
  step.synced = *synced;
  co_return step;
}

// Shared by the audit and the finish, so the digests an owner got from the one can be compared
// directly with those of the other.
MigrationAudit MigrationDigests(const store::Store& store, const std::string& space) {
  MigrationAudit audit;
  audit.history = store.filesystemHistory(space).digest;
  std::map<std::string, std::string> heads;
  // The ordered map sorts the heads by record id, which keeps the digest independent of the order
  // in which the store lists them.
  for (const auto& head : store.Active(space)) heads[head->record.id] = head->hash;
  audit.heads = crypto::jsonDigest(heads);
  return audit;
}

Task<Result<>> FilesystemCoordinator::CheckNamespace(Context, const std::string& space) {
  store::Store* store = host_.store;
  // The blocking task refers to the caller's space string, so that string must outlive the await.
  co_return co_await RunBlocking(*host_.blocking,
                                 [store, &space] { return ValidateNamespace(*store, space, {}); });
}

// ---- Audit --------------------------------------------------------------------------------------

Task<Result<MigrationAudit>> FilesystemCoordinator::AuditMigration(Context ctx,
                                                                   FilesystemRequest request) {
  // Neither flag is set: an audit writes nothing that would need replaying, and it is allowed in
  // any status of the space. The step stays alive until the digests are computed, so they are
  // taken under the lock.
  auto step = co_await BeginMigration(ctx, request, "audit migration", false, false);
  if (!step) co_return Fail(step.error());
  store::Store* store = host_.store;
  const std::string& space = step->space;
  co_return co_await RunBlocking(*host_.blocking,
                                 [store, &space] { return MigrationDigests(*store, space); });
}

// ---- Verify -------------------------------------------------------------------------------------

Task<Result<MigrationVerified>> FilesystemCoordinator::VerifyMigration(Context ctx,
                                                                       FilesystemRequest request) {
  // No replay here: a repeated batch is checked afresh and puts its markers over the earlier ones.
  auto step = co_await BeginMigration(ctx, request, "verify migration", true, false);
  if (!step) co_return Fail(step.error());
  const std::string space = step->space;
  const SyncResult* synced = &step->synced;
  co_await RunHook(hooks_.after_catch_up, space);

  auto args = json::Read<VerifyArguments>(request.arguments.text);
  // Between 1 and 128 hashes are accepted, and duplicates count towards the limit because they are
  // dropped only later.
  if (!args || args->hashes.empty() || args->hashes.size() > kMaxVerifyBatch) {
    co_return Fail(FilesystemError(Code::kLimit, "bounded migration verification batch required"));
  }

  struct Batch {
    std::vector<fsmeta::Compare> compares;
    std::vector<fsmeta::Put> puts;
  };
  store::Store* store = host_.store;
  const auto& descriptor = config_.descriptor;
  const std::int64_t revision = synced->revision;
  auto batch = co_await RunBlocking(*host_.blocking, [&]() -> Result<Batch> {
    Batch out;
    // Ties the whole batch to the generation key as the catch-up saw it. A commit that lands
    // between the catch-up and the transaction changes the key's modification revision, and no
    // marker is written.
    out.compares.push_back(fsmeta::Compare{ToBytes(GenerationKey(space)), "MOD", {}, revision});
    std::set<std::string> done;
    for (const auto& hash : args->hashes) {
      // One marker per revision: a transaction may not put one key twice.
      if (!done.insert(hash).second) continue;
      store::RecordRef stored = store->FindRecord(hash);
      // The lookup goes by hash alone, so the space has to be checked as well, or a file of
      // another space would pass.
      if (!stored || stored->record.kind != record::kKindFile || stored->space() != space) {
        return Fail(Error::Plain("migration file revision is missing"));
      }
      store::RecordRef head = store->Head(space, stored->record.id);
      // Only the current revision may be marked, as the finish looks markers up by the hash of
      // each head.
      if (!head || head->hash != hash) {
        return Fail(FilesystemError(Code::kConflict, "migration file is no longer current"));
      }
      const std::int64_t size = RevisionSize(stored->record);
      MigrationVerification marker{hash, std::nullopt};
      std::set<std::string> nodes;
      for (const auto& receipt : args->receipts) {
        if (receipt.manifest != hash) continue;
        // A second receipt from one node refuses the whole batch instead of being counted once, so
        // the size of nodes equals the number of receipts accepted for this hash.
        if (!record::Validate(receipt, descriptor) || receipt.space != space ||
            receipt.size != size || !nodes.insert(receipt.node_id).second) {
          return Fail(FilesystemError(Code::kDurability, "migration receipt failed verification"));
        }
        if (!marker.receipts) marker.receipts.emplace();
        marker.receipts->push_back(receipt);
        // The leased receipt must still stand, byte for byte, when the marker is written.
        out.compares.push_back(fsmeta::Compare{ToBytes(ManifestKey(space, hash, receipt.node_id)),
                                               "VALUE", ToBytes(json::Write(receipt)), 0});
      }
      // With copies set to 3, receipts from two nodes give 2 < 3 and fail. A revision without
      // chunks needs none, and its marker then keeps null receipts.
      if (nodes.size() < static_cast<std::size_t>(descriptor.copies) &&
          !stored->record.blobs.empty()) {
        return Fail(FilesystemError(Code::kDurability,
                                    "migration requires independent complete payload copies"));
      }
      // The last field is the lease. Zero means none, which is why the marker remains after the
      // receipts it was built from have expired.
      out.puts.push_back(
          fsmeta::Put{ToBytes(VerifiedKey(space, hash)), ToBytes(json::Write(marker)), 0});
    }
    return out;
  });
  // One failing hash ends the batch before the transaction, so the other hashes get no marker
  // either.
  if (!batch) co_return Fail(batch.error());

  auto txn = co_await client_->Txn(ctx, std::move(batch->compares), std::move(batch->puts), {});
  co_await RunHook(hooks_.after_txn, space);
  if (!txn) co_return Fail(txn.error());
  // The call went through but a comparison did not hold: either the generation key moved, or a
  // leased receipt is gone or has different bytes.
  if (!txn->succeeded) {
    co_return Fail(
        FilesystemError(Code::kConflict, "migration state changed or durability proof expired"));
  }
  co_return MigrationVerified{};
}

// ---- Finish -------------------------------------------------------------------------------------

Task<Result<FilesystemCommit>> FilesystemCoordinator::FinishMigration(Context ctx,
                                                                      FilesystemRequest request) {
  auto step = co_await BeginMigration(ctx, request, "finish migration", true, true);
  if (!step) co_return Fail(step.error());
  if (step->replayed) co_return std::move(*step->replayed);
  const std::string space = step->space;
  const SpaceRead* read = &step->read;
  const SyncResult* synced = &step->synced;

  auto args = json::Read<FinishArguments>(request.arguments.text);
  if (!args || !IsHex32(args->heads) || !IsHex32(args->history) || !IsHex32(args->inventory)) {
    co_return Fail(Error::Plain("migration inventory digests required"));
  }

  store::Store* store = host_.store;
  auto local = co_await RunBlocking(*host_.blocking,
                                    [store, &space] { return MigrationDigests(*store, space); });
  // Computed after the catch-up, these show whether the space still is what the owner audited; any
  // change to a head or to the history since then ends the finish here.
  if (local.heads != args->heads || local.history != args->history) {
    co_return Fail(
        FilesystemError(Code::kConflict, "source history or namespace changed during migration"));
  }
  if (auto names = co_await CheckNamespace(ctx, space); !names) co_return Fail(names.error());

  // Every marker, all pages at the revision of the first.
  std::map<std::string, MigrationVerification> markers;
  {
    const std::string prefix = VerifiedKey(space, "");
    const Bytes end = ToBytes(PrefixEnd(prefix));
    Bytes start = ToBytes(prefix);
    // Zero leaves the revision open for the first page. That page's header then fixes it, so
    // markers written during the scan cannot appear in some pages only.
    std::int64_t at = 0;
    for (;;) {
      auto page = co_await client_->Range(ctx, start, end, kMarkerPage, at);
      if (!page) co_return Fail(page.error());
      if (at == 0) at = page->header.revision;
      for (const auto& kv : page->kvs) {
        auto marker = json::Read<MigrationVerification>(AsText(kv.value));
        if (!marker) co_return Fail(Error::Plain("invalid migration verification marker"));
        // Copied out first, so that the map key and the marker moved in beside it each have their
        // own hash.
        std::string hash = marker->hash;
        markers[std::move(hash)] = std::move(*marker);
      }
      // A page that claims more but holds nothing has no last key to go on from: the scan ends.
      if (!page->more || page->kvs.empty()) break;
      // A range includes its start key. Adding a zero byte gives the smallest key after the last
      // one seen: after "k5" the scan goes on at "k5\0", which leaves out "k5" but still finds
      // "k50".
      start = page->kvs.back().key;
      start.push_back(0);
    }
  }

  const auto& descriptor = config_.descriptor;
  auto covered = co_await RunBlocking(*host_.blocking, [&]() -> Result<> {
    for (const auto& head : store->Active(space)) {
      const Record& r = head->record;
      // Deleted and unlinked heads have no current payload to prove, so they need no marker.
      if (r.kind != "file" || r.action == "delete" || r.unlinked) continue;
      // A file edited after its verification has a new head hash, so its old marker does not cover
      // it and the new revision must be verified first.
      auto marker = markers.find(head->hash);
      if (marker == markers.end()) {
        return Fail(
            FilesystemError(Code::kDurability, "a current file has no verified migration receipt"));
      }
      const std::int64_t size = RevisionSize(r);
      std::set<std::string> nodes;
      if (marker->second.receipts) {
        for (const auto& receipt : *marker->second.receipts) {
          // The receipts come back from stored markers, so they are checked again, against the
          // current head and the descriptor in use now. The leased originals are not consulted and
          // may have expired.
          if (!record::Validate(receipt, descriptor) || receipt.manifest != head->hash ||
              receipt.space != space || receipt.size != size) {
            return Fail(FilesystemError(Code::kDurability,
                                        "migration receipt does not match current payload"));
          }
          // The set counts nodes, not receipts: two receipts from one node are a single copy,
          // which is too few when copies is 2.
          nodes.insert(receipt.node_id);
        }
      }
      if (nodes.size() < static_cast<std::size_t>(descriptor.copies) && !r.blobs.empty()) {
        return Fail(
            FilesystemError(Code::kDurability, "migration lacks complete independent copies"));
      }
    }
    return {};
  });
  if (!covered) co_return Fail(covered.error());

  FilesystemCommit commit;
  commit.space = space;
  // The cut-over takes the next place in the space's log: with the catch-up at generation 7 it
  // becomes entry 8, and the generation key is set to 8 in the same transaction.
  commit.generation = synced->generation + 1;
  commit.request_id = request.id;
  commit.request_hash = RequestHash(request);
  // Both lists are set but empty, since the cut-over changes the space's status and brings no
  // records or heads of its own.
  commit.records.emplace();
  commit.heads.emplace();
  commit.result = request.arguments;
  // Built only once the commit's fields are filled in, because it carries the commit as the
  // recorded answer to this request.
  const StoredReceipt stored{commit.request_hash, request.input_hash, commit};
  // Starts from the value as read, so that all fields other than the status carry over.
  FilesystemSpace ready = read->value;
  ready.status = std::string(kStatusReady);
  // The answer is filed under this public key together with the request id, so equal ids from
  // different actors do not collide.
  const std::string actor = request.capability.Public();

  // The journal's own checks, run dry before anything is written, as a commit's are: a cut-over
  // no journal accepts (one padded past the bounded size) would stay in the log for good, and
  // every node's catch-up of the space would fail on it. A journal moved past the generation this
  // builds on fails for that reason alone: that is the conflict the transaction would find.
  const std::uint64_t generation = synced->generation;
  auto applicable = co_await RunBlocking(*host_.blocking, [store, &commit, &space, generation] {
    Result<> verdict = store->CheckCanonical(commit);
    if (!verdict && store->CanonicalGeneration(space) != generation) {
      return Result<>(Fail(FilesystemError(Code::kConflict, "migration changed before cutover")));
    }
    if (!verdict) return Result<>(Fail(FilesystemError(Code::kInvalid, verdict.error().message)));
    return Result<>{};
  });
  if (!applicable) co_return Fail(applicable.error());

  co_await RunHook(hooks_.after_catch_up, space);
  // The space value is compared with the bytes as read, not as this writer would encode them:
  // a value stored in any other byte form would otherwise fail every cut-over.
  std::vector<fsmeta::Compare> compares = {
      fsmeta::Compare{ToBytes(GenerationKey(space)), "MOD", {}, synced->revision},
      fsmeta::Compare{ToBytes(SpecKey(space)), "VALUE", ToBytes(read->stored), 0},
      fsmeta::Compare{ToBytes(RequestKey(space, actor, request.id)), "VERSION", {}, 0},
  };
  // All five go into one transaction: the ready status, the new generation, its log entry, the
  // recorded answer and the request itself appear together or not at all. None has a lease.
  std::vector<fsmeta::Put> puts = {
      fsmeta::Put{ToBytes(SpecKey(space)), ToBytes(json::Write(ready)), 0},
      fsmeta::Put{ToBytes(GenerationKey(space)), ToBytes(GenerationText(commit.generation)), 0},
      fsmeta::Put{ToBytes(LogKey(space, commit.generation)), ToBytes(json::Write(commit)), 0},
      fsmeta::Put{ToBytes(RequestKey(space, actor, request.id)), ToBytes(json::Write(stored)), 0},
      fsmeta::Put{ToBytes(MigrationKey(space)), ToBytes(crypto::canonical(request)), 0},
  };
  auto txn = co_await client_->Txn(ctx, std::move(compares), std::move(puts), {});
  co_await RunHook(hooks_.after_txn, space);
  if (!txn) co_return Fail(txn.error());
  if (!txn->succeeded) {
    co_return Fail(FilesystemError(Code::kConflict, "migration changed before cutover"));
  }

  // The local store follows only after the cluster has accepted the commit, so it never holds a
  // cut-over that the log lacks.
  auto applied = co_await RunBlocking(*host_.blocking,
                                      [store, &commit] { return store->ApplyCanonical(commit); });
  // The cut-over already stands in the cluster at this point, so this error reports a local store
  // that is behind and not a migration that was undone.
  if (!applied) {
    co_return Fail(
        FilesystemError(Code::kUnavailable, "migration committed; local cache needs recovery"));
  }
  co_return commit;
}

}  // namespace qtb::authority
