// Sharing a folder as a new space key, and the grants a key may manage.

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "mesh/record/key.h"
#include "mesh/space/client.h"
#include "mesh/space/transaction.h"

namespace qtb::space {

bool ChainHolds(const record::Capability& capability, std::string_view id) {
  const auto& chain = capability.Chain();
  return std::any_of(chain.begin(), chain.end(),
                     [id](const record::Grant& g) { return g.id == id; });
}

std::string Client::KeysRecordID(const std::vector<std::string>& path) const {
  return record::managementID(record::kKindKeys, Space(), path, "");
}

Result<record::Record> Client::AddEnvelope(const record::Record& head,
                                           const std::vector<std::string>& path,
                                           const crypto::Key32& secret,
                                           const record::Capability& recipient) const {
  record::Record next = head;
  next.version = record::kFilesystemVersion;
  next.capability = key_.capability;
  next.clock = head.clock + 1;
  next.previous = head.Hash();
  next.signature.clear();
  auto sealed = crypto::sealKey(ByteView(secret), recipient.Box(),
                                crypto::keyAAD(Space(), path, recipient.ID()));
  if (!sealed) return Fail(sealed.error());
  next.envelopes.insert_or_assign(recipient.ID(), std::move(*sealed));
  if (auto ok = SignRecord(next); !ok) return Fail(ok.error());
  return next;
}

Task<Result<Client::Shared>> Client::Share(Context ctx, std::string path,
                                           std::optional<std::vector<std::string>> permissions) {
  auto lock = co_await LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  if (auto refreshed = co_await Refresh(ctx); !refreshed) co_return Fail(refreshed.error());
  if (auto allowed = peer_.store().Authorized(key_.capability, record::kShare); !allowed) {
    co_return Fail(allowed.error());
  }
  // The folder, made first when missing (by commits of its own, which stay when a later step
  // fails).
  auto folder = co_await MkdirLocked(ctx, *lock, std::move(path));
  if (!folder) co_return Fail(folder.error());
  if (!folder->secret) co_return Fail("folder not found");
  const std::vector<std::string> scope = record::Elements(folder->rec().path);
  auto made = record::Share(key_, scope, ByteView(*folder->secret), permissions);
  if (!made) co_return Fail(made.error());
  Shared shared;
  shared.key = std::move(*made);

  // Hints: the peers this node would hand out now, then the key's own.
  std::vector<std::string> hints = co_await peer_.Bootstrap(ctx);
  hints.insert(hints.end(), key_.hints.begin(), key_.hints.end());
  shared.key.hints = record::cleanHints(hints);
  if (auto spec = Spec()) {
    shared.key.filesystem = json::Raw{json::Write(*spec)};
  } else {
    shared.key.filesystem = {};
  }

  record::Record grant;
  grant.version = record::kFilesystemVersion;
  grant.capability = key_.capability;
  grant.id = shared.key.capability.ID();
  grant.kind = std::string(record::kKindGrant);
  grant.action = std::string(record::kActionCreate);
  grant.path = scope;
  grant.clock = 1;
  grant.target = shared.key.capability;
  if (auto ok = SignRecord(grant); !ok) co_return Fail(ok.error());

  auto view = co_await View(ctx, false);
  if (!view) co_return Fail(view.error());
  std::vector<record::Record> records;
  records.push_back(grant);
  // Every folder at or below the scope, by identity (a folder whose display path another
  // folder shadows gets its envelope too), in identity-path order. Only folders whose secret was
  // rotated (a "keys" head) need an envelope: the others open through their parent's chain.
  store::Store& store = peer_.store();
  for (const auto& [joined, secret] : view->keys) {
    const Item* item = view->FolderByIdentity(joined);
    if (item == nullptr) continue;
    const std::vector<std::string> folder_path = record::Elements(item->rec().path);
    if (!record::IsPrefix(scope, folder_path)) continue;
    store::RecordRef head = store.Head(Space(), KeysRecordID(folder_path));
    if (head == nullptr) continue;
    auto next = AddEnvelope(head->record, folder_path, secret, shared.key.capability);
    if (!next) co_return Fail(next.error());
    records.push_back(std::move(*next));
  }
  auto committed = co_await CommitFilesystem(ctx, *lock, std::move(records), view->generation,
                                             std::nullopt, CallValues(), CommitOptions());
  // No retry: the key is handed out only once its grant is in the space.
  if (!committed) co_return Fail(committed.error());
  shared.grant = std::move(grant);
  co_return shared;
}

Task<Result<std::vector<record::Record>>> Client::Grants(Context ctx) {
  if (auto refreshed = co_await Refresh(ctx); !refreshed) co_return Fail(refreshed.error());
  store::Store& store = peer_.store();
  if (auto allowed = store.Authorized(key_.capability, record::kShare); !allowed) {
    co_return Fail(allowed.error());
  }
  const std::string space = Space();
  auto heads =
      co_await RunBlocking(peer_.blocking(), [&store, &space] { return store.Active(space); });
  const bool owner = key_.capability.Chain().empty();
  const std::string& own = key_.capability.ID();
  std::vector<record::Record> grants;
  for (const store::RecordRef& head : heads) {
    const record::Record& r = head->record;
    if (r.kind != record::kKindGrant || !r.target) continue;
    if (!record::IsPrefix(key_.capability.Scope(), r.target->Scope())) continue;
    if (!owner && !ChainHolds(*r.target, own)) continue;
    grants.push_back(r);
  }
  co_return grants;
}

}  // namespace qtb::space
