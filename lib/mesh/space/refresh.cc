// The journal refresh: certification of the space (registering a new owner space), recovery of
// pending requests, then the authority's commits pulled page by page and applied one by one.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <tuple>
#include <utility>

#include "mesh/record/filesystem_transport.h"
#include "mesh/space/client.h"

namespace qtb::space {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using record::FilesystemError;

// The members of a "spec" answer the refresh reads; space is absent for an unregistered space.
struct SpecAnswer {
  record::FilesystemDescriptor descriptor;
  std::optional<record::FilesystemSpace> space;
  std::int64_t legacy_records = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("descriptor", self.descriptor);
    v("space", self.space);
    v("legacy_records", self.legacy_records);
  }
};

constexpr std::string_view kNeedsMigration =
    "space requires a verified owner migration before canonical filesystem use";
constexpr std::string_view kMigrationOpen = "filesystem migration has not completed";

}  // namespace

Task<Result<>> Client::RefreshFilesystem(Context ctx) {
  std::uint64_t before = 0;  // Runs started before this call.
  {
    MutexLock lock(&refresh_state_mu_);
    before = refresh_runs_;
  }
  auto guard = co_await refresh_mu_.Lock(ctx);
  if (!guard) co_return Fail(guard.error());
  std::uint64_t run = 0;
  std::optional<Result<>> shared;
  {
    MutexLock lock(&refresh_state_mu_);
    // Runs end before the next one starts: a shareable run numbered after this call has ended.
    if (refresh_shared_ > before) {
      shared = refresh_outcome_;
    } else {
      run = ++refresh_runs_;
    }
  }
  if (shared) co_return std::move(*shared);
  Result<> outcome = co_await RefreshRun(ctx);
  // A run cut short by its own caller's end says nothing about the space.
  if (outcome || !ctx.Done()) {
    MutexLock lock(&refresh_state_mu_);
    refresh_shared_ = run;
    refresh_outcome_ = outcome;
  }
  co_return outcome;
}

Task<Result<>> Client::RefreshRun(Context ctx) {
  store::Store& store = peer_.store();
  const std::string space = Space();
  // One trip to the pool for the local generation and the pending directory's listing: an
  // up-to-date space then costs that trip and one "sync".
  struct Local {
    std::uint64_t generation = 0;
    Result<bool> pending = false;
  };
  const Local local = co_await RunBlocking(peer_.blocking(), [this, &store, &space] {
    return Local{store.CanonicalGeneration(space), PendingEntriesPresent()};
  });

  // Certification: only for a space this node has not pulled or whose certificate is not pinned.
  if (Spec() == nullptr || local.generation == 0) {
    auto ask = [&]() -> Task<Result<SpecAnswer>> {
      return FilesystemCallFor<SpecAnswer>(ctx,
                                           FilesystemRequest(record::kOpSpec, json::Raw{"{}"}));
    };
    auto answer = co_await ask();
    if (!answer) co_return Fail(answer.error());
    if (!answer->space) {
      // A discovery failure only means nothing was found.
      auto found = co_await DiscoverFilesystemCertificate(ctx);
      if (found && *found) {
        SetSpec(std::make_shared<const record::FilesystemSpec>((*found)->spec));
        answer = co_await ask();
        if (!answer) co_return Fail(answer.error());
      }
    }
    if (!answer->space) {
      // Only a brand-new owner space may be registered.
      if (answer->legacy_records != 0 || !key_.capability.Chain().empty() ||
          key_.capability.root.filesystem_protocol != record::kFilesystemVersion) {
        co_return Fail(FilesystemError(Code::kMigration, std::string(kNeedsMigration)));
      }
      if (key_.filesystem.empty()) {
        co_return Fail(
            FilesystemError(Code::kUnavailable,
                            "new space needs an authority-bound owner key before initialization"));
      }
      auto own = json::Read<record::FilesystemSpec>(key_.filesystem.text);
      if (!own) co_return Fail("space key contains an invalid filesystem authority certificate");
      if (!crypto::same(own->descriptor, answer->descriptor)) {
        co_return Fail(FilesystemError(
            Code::kConflict, "new space authority disagrees with the owner-certified key"));
      }
      record::FilesystemRequest initialize =
          FilesystemRequestOf(record::kOpInitialize, record::InitializeArguments{*own, false});
      auto init = co_await FilesystemCall(ctx, std::move(initialize));
      // "exists": another node registered the space first.
      if (!init && init.error().code != Code::kExists) co_return Fail(init.error());
      answer = co_await ask();
      if (!answer) co_return Fail(answer.error());
    }
    if (!answer->space || !crypto::same(answer->space->spec.root, key_.capability.root) ||
        !record::Validate(answer->space->spec) || answer->space->status != record::kStatusReady) {
      co_return Fail(FilesystemError(Code::kMigration, std::string(kMigrationOpen)));
    }
    SetSpec(std::make_shared<const record::FilesystemSpec>(std::move(answer->space->spec)));
  }

  if (!local.pending) co_return Fail(local.pending.error());
  if (*local.pending) {
    if (auto recovered = co_await RecoverLocked(ctx); !recovered) {
      co_return Fail(recovered.error());
    }
  }

  // Pulling: one "sync" per page until the journal reaches the authority's generation.
  const std::shared_ptr<const record::FilesystemSpec> pinned = Spec();
  // Nothing before here changes the journal: the first cursor is the generation read above. A
  // concurrent refresh may have moved it on since; pulling commits already applied is harmless,
  // as the store accepts a commit identical to the one it holds.
  std::uint64_t cursor = local.generation;
  const record::FilesystemNode* head = pinned == nullptr || pinned->descriptor.Nodes().empty()
                                           ? nullptr
                                           : &pinned->descriptor.Nodes()[0];
  for (bool first_page = true;; first_page = false) {
    // The request made ahead by the previous refresh when it is for this cursor and this node;
    // otherwise a new one.
    std::optional<PreparedSync> ready = std::exchange(prepared_sync_, std::nullopt);
    if (ready && (head == nullptr || ready->since != cursor || ready->node.id != head->id ||
                  ready->node.box != head->box)) {
      ready.reset();
    }
    record::FilesystemRequest sync =
        ready ? std::move(ready->request)
              : FilesystemRequestOf(record::kOpSync, record::SyncArguments{cursor});
    Task<Result<json::Raw>> call =
        FilesystemCallSealed(ctx, sync, head != nullptr ? head->id : std::string(),
                             ready ? std::move(ready->sealed) : std::string());
    Result<json::Raw> raw = Fail("no exchange");
    if (first_page && head != nullptr) {
      // While the exchange is in flight, the blocking pool signs and seals the next refresh's
      // request: a space that is up to date is asked from the same cursor again, and the
      // request's signature and seal then cost the next refresh nothing. Made for nothing when
      // the cursor moves on or no refresh follows.
      Task<std::optional<PreparedSync>> prepare =
          RunBlocking(peer_.blocking(), [this, cursor, node = *head] {
            PreparedSync next;
            next.since = cursor;
            next.node = node;
            next.request = FilesystemRequestOf(record::kOpSync, record::SyncArguments{cursor});
            auto sealed = record::filesystemSealRequest(node, record::kRouteRPC, next.request);
            if (!sealed) return std::optional<PreparedSync>();
            next.sealed = std::move(*sealed);
            return std::optional<PreparedSync>(std::move(next));
          });
      auto both = co_await (std::move(call) && std::move(prepare));
      raw = std::move(std::get<0>(both));
      prepared_sync_ = std::move(std::get<1>(both));
    } else {
      raw = co_await std::move(call);
    }
    if (!raw) co_return Fail(raw.error());
    auto page = json::Read<record::FilesystemSync>(raw->text);
    if (!page) co_return Fail(page.error());
    // The answer's spec must be the pinned one, valid and of this space. Its signatures are
    // checked once per pinned spec: an identical text validates alike.
    if (pinned == nullptr || page->spec.root.public_key != space ||
        !crypto::same(page->spec, *pinned)) {
      co_return Fail("filesystem authority certificate changed unexpectedly");
    }
    if (checked_spec_.load() != pinned) {
      if (!record::Validate(page->spec)) {
        co_return Fail("filesystem authority certificate changed unexpectedly");
      }
      checked_spec_.store(pinned);
    }
    const bool empty = !page->commits || page->commits->empty();
    if (page->commits) {
      for (const record::FilesystemCommit& commit : *page->commits) {
        if (commit.spec && !crypto::same(*commit.spec, *pinned)) {
          co_return Fail("canonical genesis does not match the pinned authority");
        }
        auto applied = co_await RunBlocking(
            peer_.blocking(), [&store, &commit] { return store.ApplyCanonical(commit); });
        if (!applied) co_return Fail(applied.error());
      }
    }
    if (empty && cursor >= page->generation) co_return Result<>{};
    cursor = co_await RunBlocking(peer_.blocking(),
                                  [&store, &space] { return store.CanonicalGeneration(space); });
    if (cursor >= page->generation) co_return Result<>{};
    if (empty) co_return Fail("filesystem synchronization made no progress");
  }
}

}  // namespace qtb::space
