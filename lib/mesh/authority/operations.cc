// The two read operations: "sync" (the log page a client reads, under the coordinator's lock)
// and "spec" (the certificate a client checks first).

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

}  // namespace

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
