#include "mesh/authority/coordinator.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace qtb::authority {

namespace {

using record::FilesystemCommit;
using record::FilesystemError;
using record::FilesystemRequest;
using record::FilesystemSpec;

constexpr std::chrono::seconds kCreateCheckTimeout{20};
// Log entries read per metadata request: two commits of at most 4 MiB each stay below the
// client's 16 MiB reply bound once base64-encoded.
constexpr std::int64_t kLogPage = 2;

Error Mismatched() {
  return Error::Plain("invalid or mismatched filesystem authority certificate");
}
Error Unregistered() {
  return FilesystemError(Code::kUnregistered,
                         "space requires an owner-certified filesystem migration");
}
Error NotRegistered() {
  return FilesystemError(Code::kUnregistered, "filesystem space is not registered");
}
Error InvalidLog() { return FilesystemError(Code::kInvalid, "invalid committed filesystem log"); }

// True when the store holds any revision of a file or folder of the space, visible or not: a
// node that enforces canonical state shows no heads for a space without a journal, so its heads
// cannot tell whether files exist.
bool HoldsFiles(const store::Store& store, const std::string& space) {
  return store.WithRead([&](const store::Store::ReadView& view) {
    for (const auto& [hash, ref] : view.records()) {
      const auto& r = ref->record;
      if ((r.kind == "file" || r.kind == "folder") && ref->space() == space) return true;
    }
    return false;
  });
}

}  // namespace

FilesystemCoordinator::FilesystemCoordinator(Host host, FilesystemConfig config,
                                             CoordinatorOptions options,
                                             std::unique_ptr<fsmeta::Client> client)
    : host_(std::move(host)),
      config_(std::move(config)),
      options_(options),
      client_(std::move(client)) {}

FilesystemCoordinator::~FilesystemCoordinator() { client_->Close(); }

Task<Result<std::unique_ptr<FilesystemCoordinator>>> FilesystemCoordinator::Create(
    Host host, FilesystemConfig config, CoordinatorOptions options) {
  if (!host.durable) co_return Fail("filesystem coordinators require durable storage");
  if (auto valid = record::Validate(config.descriptor); !valid) co_return Fail(valid.error());
  bool listed = false;
  for (const auto& node : config.descriptor.Nodes()) {
    if (node.id != host.id) continue;
    if (node.box != crypto::boxPublic(host.seed)) {
      co_return Fail("configured filesystem encryption identity does not match this node");
    }
    listed = true;
    break;
  }
  if (!listed) co_return Fail("this node is not an approved filesystem coordinator");
  auto client = fsmeta::Client::New(config.metadata, host.executor);
  if (!client) co_return Fail(client.error());
  auto checked = co_await (*client)->ValidateAuthority(Context().WithTimeout(kCreateCheckTimeout));
  if (!checked) {
    (*client)->Close();
    co_return Fail(checked.error());
  }
  co_return std::unique_ptr<FilesystemCoordinator>(
      new FilesystemCoordinator(std::move(host), std::move(config), options, std::move(*client)));
}

void FilesystemCoordinator::CloseIdleConnections() { client_->Close(); }

Context FilesystemCoordinator::OperationContext(Context parent) const {
  return parent.WithTimeout(options_.operation_deadline);
}

Task<void> FilesystemCoordinator::RunHook(const std::function<Task<void>(std::string)>& hook,
                                          std::string space) {
  if (hook) co_await hook(std::move(space));
}

// ---- Space ------------------------------------------------------------------------------------

Task<Result<SpaceRead>> FilesystemCoordinator::Space(Context ctx, std::string space) {
  // Keys are built from the ID: anything but a well-formed ID could name other keys.
  if (!IsSpaceID(space)) co_return Fail(Unregistered());
  auto got = co_await client_->Range(ctx, ToBytes(SpecKey(space)), {}, 0, 0);
  if (!got) co_return Fail(got.error());
  if (got->kvs.empty()) co_return Fail(Unregistered());
  SpaceRead read;
  read.stored.assign(AsText(got->kvs.front().value));
  read.revision = got->kvs.front().mod_revision;
  auto value = json::Read<FilesystemSpace>(read.stored);
  if (!value || !record::Validate(value->spec) || value->spec.root.public_key != space ||
      !json::Same(value->spec.descriptor, config_.descriptor)) {
    co_return Fail(Mismatched());
  }
  read.value = std::move(*value);
  co_return read;
}

// ---- Receipt ----------------------------------------------------------------------------------

Task<Result<std::optional<FilesystemCommit>>> FilesystemCoordinator::Receipt(
    Context ctx, FilesystemRequest request) {
  const auto& capability = request.capability;
  const std::string key = RequestKey(capability.Space(), capability.Public(), request.id);
  auto got = co_await client_->Range(ctx, ToBytes(key), {}, 0, 0);
  if (!got) co_return Fail(got.error());
  if (got->kvs.empty()) co_return std::optional<FilesystemCommit>();
  auto stored = got->kvs.size() == 1 ? json::Read<StoredReceipt>(AsText(got->kvs.front().value))
                                     : Result<StoredReceipt>(Fail("more than one entry"));
  if (!stored) {
    co_return Fail(FilesystemError(Code::kInvalid, "damaged filesystem request receipt"));
  }
  if (stored->request_hash == RequestHash(request) ||
      (!request.input_hash.empty() && request.input_hash == stored->input_hash)) {
    co_return std::optional<FilesystemCommit>(std::move(stored->commit));
  }
  co_return Fail(
      FilesystemError(Code::kInvalid, "request identity was reused for different input"));
}

Task<Result<FilesystemCommit>> FilesystemCoordinator::ConfirmAfterTxn(
    Context ctx, const FilesystemRequest& request, std::optional<Error> txn_error, Error refused) {
  auto found = co_await Receipt(ctx, request);
  if (!found) co_return Fail(found.error());
  if (*found) co_return std::move(**found);
  if (txn_error) co_return Fail(std::move(*txn_error));
  co_return Fail(std::move(refused));
}

// ---- Initialize -------------------------------------------------------------------------------

Task<Result<FilesystemCommit>> FilesystemCoordinator::Initialize(Context ctx,
                                                                 FilesystemRequest request,
                                                                 FilesystemSpec spec,
                                                                 bool importing) {
  auto guard = co_await lock_.Lock(ctx);
  if (!guard) co_return Fail(guard.error());

  if (auto valid = record::Validate(request); !valid) co_return Fail(valid.error());
  if (!request.capability.Chain().empty() ||
      request.capability.root.public_key != spec.root.public_key || !record::Validate(spec) ||
      !json::Same(spec.descriptor, config_.descriptor)) {
    co_return Fail(FilesystemError(Code::kPermission,
                                   "only the space owner may certify its filesystem authority"));
  }
  const std::string space = spec.root.public_key;

  auto replay = co_await Receipt(ctx, request);
  if (!replay) co_return Fail(replay.error());
  if (*replay) co_return std::move(**replay);

  store::Store* store = host_.store;
  struct Local {
    std::uint64_t generation = 0;
    bool files = false;
  };
  // The lambdas below capture frame locals by reference: the frame outlives each wait (and g++ 12
  // destroys a by-value capture of a lambda temporary in a co_await expression twice).
  Local local = co_await RunBlocking(*host_.blocking, [store, &space] {
    return Local{store->CanonicalGeneration(space), HoldsFiles(*store, space)};
  });
  if (local.generation != 0) {
    auto registered = co_await Space(ctx, space);
    if (registered) {
      co_return Fail(FilesystemError(Code::kExists, "filesystem space already registered"));
    }
    if (registered.error().code == Code::kUnregistered) {
      co_return Fail(FilesystemError(Code::kConflict,
                                     "durable canonical history already exists; restore its "
                                     "authority instead of initializing again"));
    }
    co_return Fail(registered.error());
  }
  if (!importing) {
    if (spec.root.filesystem_protocol != record::kFilesystemVersion) {
      co_return Fail(FilesystemError(
          Code::kMigration,
          "legacy roots require owner-verified migration, including on an empty coordinator"));
    }
    if (local.files) {
      co_return Fail(
          FilesystemError(Code::kMigration, "existing files require a verified owner migration"));
    }
  }

  FilesystemSpace value{spec, std::string(importing ? kStatusImporting : kStatusReady)};
  FilesystemCommit commit;
  commit.spec = spec;
  commit.space = space;
  commit.generation = 1;
  commit.request_id = request.id;
  commit.request_hash = RequestHash(request);
  commit.records.emplace();
  commit.heads.emplace();
  StoredReceipt receipt{commit.request_hash, request.input_hash, commit};

  // Every node must be able to apply what enters the log: run the journal's own checks on the
  // genesis commit first. (An upper-case root key passes the request and spec checks, but no
  // journal takes it; registered, it would be a space no node could ever load.)
  auto applicable = co_await RunBlocking(
      *host_.blocking, [store, &commit] { return store->CheckCanonical(commit); });
  if (!applicable) co_return Fail(applicable.error());

  std::vector<fsmeta::Compare> compares = {
      fsmeta::Compare{ToBytes(SpecKey(space)), "VERSION", {}, 0}};
  std::vector<fsmeta::Put> puts = {
      fsmeta::Put{ToBytes(SpecKey(space)), ToBytes(json::Write(value)), 0},
      fsmeta::Put{ToBytes(GenerationKey(space)), ToBytes(GenerationText(1)), 0},
      fsmeta::Put{ToBytes(LogKey(space, 1)), ToBytes(json::Write(commit)), 0},
      fsmeta::Put{ToBytes(RequestKey(space, request.capability.Public(), request.id)),
                  ToBytes(json::Write(receipt)), 0},
  };
  auto txn = co_await client_->Txn(ctx, std::move(compares), std::move(puts), {});
  co_await RunHook(hooks_.after_txn, space);
  if (!txn || !txn->succeeded) {
    std::optional<Error> txn_error;
    if (!txn) txn_error = txn.error();
    co_return co_await ConfirmAfterTxn(
        ctx, request, std::move(txn_error),
        FilesystemError(Code::kExists, "filesystem space already registered"));
  }

  // The space is registered whatever happens here; a failed apply is mended by the next
  // catch-up, which brings generation 1 in from the log.
  auto applied = co_await RunBlocking(*host_.blocking,
                                      [store, &commit] { return store->ApplyCanonical(commit); });
  if (!applied) {
    co_return Fail(
        FilesystemError(Code::kUnavailable, "accepted transaction needs local metadata recovery"));
  }
  co_return commit;
}

// ---- Sync -------------------------------------------------------------------------------------

Task<Result<SyncResult>> FilesystemCoordinator::Sync(Context ctx, std::string space) {
  if (!IsSpaceID(space)) co_return Fail(NotRegistered());
  // The local generation is read first. Every generation a journal holds was committed before it
  // was applied, so the cluster's answer read afterwards is at least as far; read the other way
  // round, a commit of this node landing and applying in between (catch-ups take no lock) would
  // look like a cluster behind its own history.
  store::Store* store = host_.store;
  std::uint64_t local = co_await RunBlocking(
      *host_.blocking, [store, &space] { return store->CanonicalGeneration(space); });
  auto head = co_await client_->Range(ctx, ToBytes(GenerationKey(space)), {}, 0, 0);
  if (!head) co_return Fail(head.error());
  if (head->kvs.empty()) co_return Fail(NotRegistered());
  const auto& kv = head->kvs.front();
  auto parsed = ParseGeneration(AsText(kv.value));
  if (!parsed) {
    co_return Fail(FilesystemError(Code::kInvalid, "invalid committed filesystem generation"));
  }
  // Every page is read at the revision of this answer, so the catch-up sees one snapshot.
  const SyncResult result{*parsed, kv.mod_revision, head->header.revision};
  const std::uint64_t target = result.generation;
  const std::int64_t snapshot = result.snapshot;

  if (target < local) {
    co_return Fail(FilesystemError(Code::kConflict,
                                   "metadata authority is behind durable canonical history; "
                                   "restore a current quorum snapshot"));
  }
  const Bytes end = ToBytes(LogEnd(space));
  while (local < target) {
    auto page =
        co_await client_->Range(ctx, ToBytes(LogKey(space, local + 1)), end, kLogPage, snapshot);
    if (!page) co_return Fail(page.error());
    if (page->kvs.empty()) {
      co_return Fail(
          FilesystemError(Code::kInvalid, "filesystem authority log has a generation gap"));
    }
    std::vector<FilesystemCommit> commits;
    commits.reserve(page->kvs.size());
    for (const auto& entry : page->kvs) {
      auto commit = json::Read<FilesystemCommit>(AsText(entry.value));
      // An entry must hold the generation its key names: a copy of an applied generation under a
      // later key would pass the journal as a repeat and the catch-up would never advance.
      auto keyed = LogKeyGeneration(space, AsText(entry.key));
      if (!commit || commit->space != space || commit->generation > target || !keyed ||
          *keyed != commit->generation) {
        co_return Fail(InvalidLog());
      }
      commits.push_back(std::move(*commit));
    }
    // Apply the page in key order, then read the local generation again: concurrent catch-ups of
    // the same space advance it too.
    auto applied =
        co_await RunBlocking(*host_.blocking, [store, &space, &commits]() -> Result<std::uint64_t> {
          for (const auto& commit : commits) {
            if (auto r = store->ApplyCanonical(commit); !r) return Fail(r.error());
          }
          return store->CanonicalGeneration(space);
        });
    if (!applied) co_return Fail(applied.error());
    local = *applied;
  }
  co_return result;
}

}  // namespace qtb::authority
