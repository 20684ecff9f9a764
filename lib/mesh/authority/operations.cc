// The dispatcher of opened filesystem requests, and the operations it carries out itself:
// "sync" (the log page a client reads) and "spec" (the certificate a client checks first).

#include "mesh/authority/operations.h"

#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "mesh/authority/coordinator.h"

namespace qtb::authority {

namespace {

using record::FilesystemCommit;
using record::FilesystemError;
using record::FilesystemRequest;

Error Unsupported() { return FilesystemError(Code::kInvalid, "unsupported filesystem request"); }

template <class T>
json::Raw RawOf(const T& value) {
  return json::Raw{json::Write(value)};
}

}  // namespace

Task<Result<json::Raw>> FilesystemCoordinator::Execute(Context ctx, FilesystemRequest request) {
  const std::string& op = request.operation;
  if (op == kOpSpec) co_return co_await SpecOperation(ctx, request);
  if (op == kOpSync) co_return co_await SyncOperation(ctx, request);
  if (op == kOpReceipt) {
    auto found = co_await Receipt(ctx, request);
    if (!found) co_return Fail(found.error());
    ReceiptResult result;
    if (*found) {
      result.commit = std::move(**found);
      result.found = true;
    }
    co_return RawOf(result);
  }
  if (op == kOpInitialize) {
    auto args = json::Read<InitializeArguments>(request.arguments.text);
    if (!args) co_return Fail("invalid filesystem initialization");
    auto commit = co_await Initialize(ctx, request, std::move(args->spec), args->importing);
    if (!commit) co_return Fail(commit.error());
    co_return RawOf(*commit);
  }
  if (op == kOpCommit) {
    auto args = json::Read<record::FilesystemTransaction>(request.arguments.text);
    if (!args) co_return Fail("invalid filesystem transaction");
    auto commit = co_await Commit(ctx, std::move(request));
    if (!commit) co_return Fail(commit.error());
    co_return RawOf(*commit);
  }
  if (op == kOpAttest) {
    auto attested = co_await Attest(ctx, std::move(request));
    if (!attested) co_return Fail(attested.error());
    co_return RawOf(*attested);
  }
  if (op == kOpMigrationAudit) {
    auto audit = co_await AuditMigration(ctx, std::move(request));
    if (!audit) co_return Fail(audit.error());
    co_return RawOf(*audit);
  }
  if (op == kOpMigrationVerify) {
    auto verified = co_await VerifyMigration(ctx, std::move(request));
    if (!verified) co_return Fail(verified.error());
    co_return RawOf(*verified);
  }
  if (op == kOpMigrationFinish) {
    auto commit = co_await FinishMigration(ctx, std::move(request));
    if (!commit) co_return Fail(commit.error());
    co_return RawOf(*commit);
  }
  // "stage" belongs to the stage route only.
  co_return Fail(Unsupported());
}

Task<Result<json::Raw>> FilesystemCoordinator::ExecuteStage(
    Context ctx, FilesystemRequest request, std::shared_ptr<http::BodySource> payload) {
  auto receipt = co_await Stage(ctx, std::move(payload), std::move(request));
  if (!receipt) co_return Fail(receipt.error());
  co_return RawOf(*receipt);
}

Task<Result<json::Raw>> FilesystemCoordinator::SpecOperation(Context ctx,
                                                             const FilesystemRequest& request) {
  const std::string space = request.capability.Space();
  auto read = co_await Space(ctx, space);
  if (!read && read.error().code == Code::kUnregistered) {
    store::Store* store = host_.store;
    std::int64_t count = co_await RunBlocking(*host_.blocking, [store, &space] {
      return store->WithRead([&](const store::Store::ReadView& view) {
        std::int64_t n = 0;
        for (const auto& [hash, ref] : view.records()) {
          if (ref->space() == space) ++n;
        }
        return n;
      });
    });
    co_return RawOf(LegacySpecResult{config_.descriptor, count});
  }
  if (!read) co_return Fail(read.error());
  co_return RawOf(SpecResult{config_.descriptor, std::move(read->value)});
}

Task<Result<json::Raw>> FilesystemCoordinator::SyncOperation(Context ctx,
                                                             const FilesystemRequest& request) {
  auto args = json::Read<SyncArguments>(request.arguments.text);
  if (!args) co_return Fail("invalid filesystem cursor");
  auto guard = co_await lock_.Lock(ctx);
  if (!guard) co_return Fail(guard.error());

  const std::string space = request.capability.Space();
  auto read = co_await Space(ctx, space);
  if (!read) co_return Fail(read.error());
  if (read->value.status != kStatusReady && !request.capability.Chain().empty()) {
    co_return Fail(FilesystemError(Code::kMigration, "filesystem migration is in progress"));
  }
  auto synced = co_await Sync(ctx, space);
  if (!synced) co_return Fail(synced.error());

  store::Store* store = host_.store;
  const record::Capability& capability = request.capability;
  auto allowed = co_await RunBlocking(
      *host_.blocking, [store, &capability] { return store->Authorized(capability, "read"); });
  if (!allowed) co_return Fail(FilesystemError(Code::kPermission, allowed.error().message));

  const std::uint64_t generation = synced->generation;
  if (args->since > generation) {
    co_return Fail(
        FilesystemError(Code::kConflict, "client cursor is ahead of this certified authority"));
  }
  FilesystemSync result;
  result.spec = std::move(read->value.spec);
  result.generation = generation;
  result.commits.emplace();
  if (args->since < generation) {
    // The page is read at the revision the catch-up read the generation at, not at the
    // generation key's own modification revision: both show the log up to G and nothing
    // beyond, but the older one is lost once the cluster is compacted past it, and an idle
    // space would then fail every "sync" until its next commit.
    auto page = co_await client_->Range(ctx, ToBytes(LogKey(space, args->since + 1)),
                                        ToBytes(LogEnd(space)), kSyncPage, synced->snapshot);
    if (!page) co_return Fail(page.error());
    for (const auto& entry : page->kvs) {
      auto commit = json::Read<FilesystemCommit>(AsText(entry.value));
      if (!commit) co_return Fail("invalid filesystem log page");
      result.commits->push_back(std::move(*commit));
    }
    result.more = page->more;
  }
  co_return RawOf(result);
}

}  // namespace qtb::authority
