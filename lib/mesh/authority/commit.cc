// The commit path of the coordinator: one signed transaction appended to a space's log as the
// next generation through one compare-and-put on the metadata cluster.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mesh/authority/commit_rules.h"
#include "mesh/authority/coordinator.h"
#include "mesh/record/validate.h"

namespace qtb::authority {

namespace {

using record::FilesystemCommit;
using record::FilesystemError;
using record::FilesystemRequest;
using record::FilesystemTransaction;
using record::Record;

// What the local checks of a commit produce: the commit's heads and its durability compares.
struct Checked {
  std::map<std::string, std::string> heads;
  std::vector<fsmeta::Compare> compares;
};

// The permission a record's own capability must hold to publish it.
std::string_view PublishPermission(const Record& r) {
  if (r.action == record::kActionRewrap || r.kind == record::kKindKeys ||
      r.kind == record::kKindGrant || r.kind == record::kKindRevoke) {
    return record::kShare;
  }
  return r.action;
}

Error Refused(const Error& refusal) { return FilesystemError(Code::kPermission, refusal.message); }

// The checks of a commit that read the local store, in their fixed order: the caller's rights,
// the base, every record, the namespace and the durability receipts. Runs on the blocking pool
// after the catch-up, under the coordinator's lock.
Result<Checked> CheckAgainstStore(const store::Store& store, const FilesystemRequest& request,
                                  const FilesystemTransaction& txn, std::uint64_t generation,
                                  const record::FilesystemDescriptor& descriptor) {
  const auto& capability = request.capability;
  const std::string& space = capability.Space();
  const bool import = txn.import_records;
  if (auto read = store.Authorized(capability, record::kRead); !read) {
    return Fail(Refused(read.error()));
  }
  if (txn.noop) {
    if (auto update = store.Authorized(capability, record::kUpdate); !update) {
      return Fail(Refused(update.error()));
    }
  }
  if (!import && txn.base != generation) {
    return Fail(
        FilesystemError(Code::kConflict, "filesystem generation changed during this operation"));
  }

  static const std::vector<Record> kNone;
  const std::vector<Record>& records = txn.records ? *txn.records : kNone;
  // A previous revision may also be any record of this transaction (an import carries whole
  // histories, in any order).
  std::map<std::string, const Record*> own;
  for (const auto& r : records) own.emplace(r.Hash(), &r);

  Checked out;
  for (const Record& r : records) {
    if (!import && r.version != record::kFilesystemVersion) {
      return Fail(
          FilesystemError(Code::kInvalid, "canonical mutations require filesystem protocol 3"));
    }
    if (r.capability.Space() != space ||
        (!import && r.capability.Public() != capability.Public())) {
      return Fail(FilesystemError(Code::kPermission,
                                  "transaction cannot publish another actor's metadata"));
    }
    store::RecordRef stored;
    const Record* previous = nullptr;
    if (!r.previous.empty()) {
      stored = store.FindRecord(r.previous);
      if (stored) {
        previous = &stored->record;
      } else if (auto it = own.find(r.previous); it != own.end()) {
        previous = it->second;
      } else {
        return Fail(FilesystemError(Code::kConflict, "previous filesystem revision is missing"));
      }
    }
    if (auto valid = record::Validate(previous, r); !valid) return Fail(valid.error());
    if (import) continue;
    if (auto allowed = store.Authorized(r.capability, PublishPermission(r)); !allowed) {
      return Fail(Refused(allowed.error()));
    }
    // The record must extend the item's current head, so two revisions of one item in one
    // transaction never both pass.
    store::RecordRef head = store.Head(space, r.id);
    const bool extends =
        r.previous.empty() ? head == nullptr : head != nullptr && head->hash == r.previous;
    if (!extends) {
      return Fail(
          FilesystemError(Code::kConflict, "filesystem revision changed; refresh before editing"));
    }
    out.heads[r.id] = r.Hash();
  }
  if (import) {
    out.heads = txn.heads;
    return out;
  }
  if (auto ns = ValidateNamespace(store, space, records); !ns) return Fail(ns.error());
  auto compares = DurabilityChecks(store, txn, descriptor);
  if (!compares) return Fail(compares.error());
  out.compares = std::move(*compares);
  return out;
}

}  // namespace

Task<Result<FilesystemCommit>> FilesystemCoordinator::Commit(Context ctx,
                                                             FilesystemRequest request) {
  using namespace boost::asio::experimental::awaitable_operators;
  ctx = OperationContext(std::move(ctx));
  auto decoded = json::Read<FilesystemTransaction>(request.arguments.text);
  if (!decoded) co_return Fail(FilesystemError(Code::kInvalid, "invalid filesystem transaction"));
  const FilesystemTransaction txn = std::move(*decoded);

  // The wait for the lock ends with the operation's deadline: a request still queued then fails
  // "unavailable" and never runs.
  auto guard = co_await lock_.Lock(ctx);
  if (!guard) co_return Fail(guard.error());

  if (auto valid = record::Validate(request); !valid) co_return Fail(valid.error());
  const std::size_t count = txn.records ? txn.records->size() : 0;
  if ((count == 0 && !txn.noop && !txn.import_records) || count > record::kMaxFilesystemRecords ||
      txn.heads.size() > record::kMaxFilesystemRecords) {
    co_return Fail(
        FilesystemError(Code::kLimit, "filesystem transaction has an invalid record count"));
  }
  if (txn.noop &&
      (txn.import_records || count != 0 || !txn.heads.empty() || !txn.receipts.empty())) {
    co_return Fail(
        FilesystemError(Code::kInvalid, "no-op receipt cannot change canonical records"));
  }

  // The request's receipt, the space's certificate and the catch-up are independent reads: they
  // run at once, and their outcomes are judged in this order (a replay answers before anything
  // else is looked at; a catch-up of a space that turns out not to fit changes nothing that
  // another catch-up would not).
  const std::string space = request.capability.Space();
  auto [replay, certified, synced] =
      co_await (Receipt(ctx, request) && Space(ctx, space) && Sync(ctx, space));
  if (!replay) co_return Fail(replay.error());
  if (*replay) co_return std::move(**replay);
  if (!certified) co_return Fail(certified.error());
  const bool owner = request.capability.Chain().empty();
  const bool fits = txn.import_records ? certified->value.status == kStatusImporting && owner
                                       : certified->value.status == kStatusReady;
  if (!fits) {
    co_return Fail(
        FilesystemError(Code::kMigration, "filesystem migration is not ready for this operation"));
  }
  if (!synced) co_return Fail(synced.error());
  co_await RunHook(hooks_.after_catch_up, space);

  store::Store* store = host_.store;
  const record::FilesystemDescriptor& descriptor = certified->value.spec.descriptor;
  const std::uint64_t generation = synced->generation;
  auto checked = co_await RunBlocking(*host_.blocking, [&]() {
    return CheckAgainstStore(*store, request, txn, generation, descriptor);
  });
  if (!checked) co_return Fail(checked.error());

  FilesystemCommit commit;
  commit.space = space;
  commit.generation = generation + 1;
  commit.request_id = request.id;
  commit.request_hash = RequestHash(request);
  commit.records = txn.records;
  commit.heads = std::move(checked->heads);
  commit.result = txn.result;
  std::string text = json::Write(commit);
  if (text.size() > store::kMaxCommitBytes) {
    co_return Fail(
        FilesystemError(Code::kLimit, "filesystem transaction exceeds its bounded size"));
  }
  // Whatever enters the log must apply on every node, or every node's catch-up of the space
  // stops there for good. The journal's own checks decide (an import's heads are taken as sent,
  // so only these checks see a head that names another item's revision).
  // A catch-up running beside this commit (a "sync", another commit's) may have moved the
  // journal past the generation this commit builds on; its check then fails for that reason
  // alone, and the answer is the conflict the transaction's compare would have found.
  auto applicable = co_await RunBlocking(*host_.blocking, [store, &commit, &space, generation] {
    Result<> verdict = store->CheckCanonical(commit);
    if (!verdict && store->CanonicalGeneration(space) != generation) {
      return Result<>(Fail(
          FilesystemError(Code::kConflict, "filesystem generation changed during this operation")));
    }
    if (!verdict) return Result<>(Fail(FilesystemError(Code::kInvalid, verdict.error().message)));
    return Result<>{};
  });
  if (!applicable) co_return Fail(applicable.error());
  StoredReceipt receipt{commit.request_hash, request.input_hash, commit};

  const std::string request_key = RequestKey(space, request.capability.Public(), request.id);
  std::vector<fsmeta::Compare> compares = std::move(checked->compares);
  compares.push_back(fsmeta::Compare{ToBytes(GenerationKey(space)), "MOD", {}, synced->revision});
  compares.push_back(fsmeta::Compare{ToBytes(request_key), "VERSION", {}, 0});
  std::vector<fsmeta::Put> puts = {
      fsmeta::Put{ToBytes(LogKey(space, commit.generation)), ToBytes(text), 0},
      fsmeta::Put{ToBytes(GenerationKey(space)), ToBytes(GenerationText(commit.generation)), 0},
      fsmeta::Put{ToBytes(request_key), ToBytes(json::Write(receipt)), 0},
  };
  auto done = co_await client_->Txn(ctx, std::move(compares), std::move(puts), {});
  co_await RunHook(hooks_.after_txn, space);
  if (!done || !done->succeeded) {
    std::optional<Error> txn_error;
    if (!done) txn_error = done.error();
    co_return co_await ConfirmAfterTxn(
        ctx, request, std::move(txn_error),
        FilesystemError(Code::kConflict,
                        "filesystem transaction changed or a durable receipt expired"));
  }

  // The commit stands in the log whatever happens here; the next catch-up applies it. The lock
  // is released first: the catch-up, checks and transaction of this commit saw no other local
  // commit in between, which is what the lock is for, and the journal write (the slowest step on
  // a loaded disk) then overlaps the next operation's metadata calls. That operation's own
  // catch-up applies this same generation from the log if it gets there first; the journal takes
  // an identical commit again, so both applies succeed.
  guard->Unlock();
  auto applied = co_await RunBlocking(*host_.blocking,
                                      [store, &commit] { return store->ApplyCanonical(commit); });
  if (!applied) {
    co_return Fail(
        FilesystemError(Code::kUnavailable, "accepted transaction needs local metadata recovery"));
  }
  co_return commit;
}

}  // namespace qtb::authority
