// Revocation: the "revoke" record committed alone first, then the secrets of the revoked scope
// rotated folder by folder, top-down, one transaction per folder.
//
// Why this order: one transaction of the whole scope would be refused past 256 records, so a
// large scope could never be revoked and the key would stay valid. Once the "revoke" record is in,
// every node and coordinator refuses the key and what was delegated from it; the rotations then
// only take away the secrets it knew. Between two rotations every folder still decodes for every
// remaining holder: a folder's new secret travels in its own rewrap (under its parent's current
// secret) and in its "keys" envelopes, and its children are rewrapped under it in the same
// transaction; a child folder keeps its own key until its turn.

#include <algorithm>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "mesh/record/validate.h"
#include "mesh/space/client.h"
#include "mesh/space/transaction.h"
#include "mesh/space/write.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

constexpr std::string_view kRevokeBusy = "revocation remains busy after bounded retries";
constexpr std::string_view kRotateBusy = "key rotation remains busy after bounded retries";
// The most records of one commit.
constexpr std::size_t kMaxRecords = 256;

// A folder to rotate, by identity: its identity path (elements and joined).
struct Planned {
  std::vector<std::string> path;
  std::string joined;
};

bool IsLimit(const Error& error) { return record::filesystemErrorCode(error) == "limit"; }

}  // namespace

Result<record::Record> Client::RevocationRecord(const std::vector<store::RecordRef>& heads,
                                                std::string_view id) const {
  const record::Capability* target = nullptr;
  for (const store::RecordRef& head : heads) {
    const record::Record& r = head->record;
    if (r.kind == record::kKindGrant && r.target && r.target->ID() == id) {
      target = &*r.target;
      break;
    }
  }
  if (target == nullptr) return Fail(FilesystemError(Code::kNotFound, "shared key not found"));
  record::Record revoke;
  revoke.version = record::kFilesystemVersion;
  revoke.capability = key_.capability;
  revoke.kind = std::string(record::kKindRevoke);
  revoke.action = std::string(record::kActionRevoke);
  revoke.id = record::managementID(record::kKindRevoke, Space(), target->Scope(), id);
  revoke.path = target->Scope();
  revoke.clock = 1;
  revoke.target = *target;
  // The revisions signed through the revoked chain stay valid as they are: heads are ordered by
  // record ID, and so is this list.
  for (const store::RecordRef& head : heads) {
    if (ChainHolds(head->record.capability, id)) revoke.frozen.push_back(head->record.Hash());
  }
  if (auto ok = SignRecord(revoke); !ok) return Fail(ok.error());
  if (auto ok = record::Validate(nullptr, revoke); !ok) return Fail(ok.error());
  return revoke;
}

Task<Result<bool>> Client::CommitRevocation(Context ctx, const WriteLock& lock, std::string id) {
  if (auto refreshed = co_await Refresh(ctx); !refreshed) co_return Fail(refreshed.error());
  store::Store& store = peer_.store();
  if (auto allowed = store.Authorized(key_.capability, record::kShare); !allowed) {
    co_return Fail(allowed.error());
  }
  bool already = false;
  WriteFrame frame;
  // Built from the store's heads on every attempt: a retry after a conflict recomputes frozen
  // from the fresh journal.
  frame.build = [this, &store, &id, &already](const space::View&) -> Result<WritePlan> {
    const std::vector<store::RecordRef> heads = store.Active(Space());
    auto revoke = RevocationRecord(heads, id);
    if (!revoke) return Fail(revoke.error());
    WritePlan plan;
    // An earlier call committed it and stopped before the rotation: nothing to write.
    already = store.Head(Space(), revoke->id) != nullptr;
    if (!already) plan.records.push_back(std::move(*revoke));
    return plan;
  };
  frame.max_commits = kMaxWriteCommits;
  frame.busy = std::string(kRevokeBusy);
  frame.refresh = false;
  auto written = co_await Write(ctx, lock, std::move(frame));
  if (!written) co_return Fail(written.error());
  co_return written->committed;
}

Result<record::Record> Client::Rewrap(const Item& item, const crypto::Key32& parent_secret,
                                      const record::Plain& plain) const {
  record::Record r = MakeRecord(item.rec().kind, record::kActionRewrap,
                                record::Elements(item.rec().path), &item.rec());
  r.blobs = item.rec().blobs;
  r.name_tag = record::nameTag(ByteView(parent_secret), plain.entry.name);
  if (auto sealed = record::Encrypt(r, ByteView(parent_secret), plain); !sealed) {
    return Fail(sealed.error());
  }
  if (auto ok = SignRecord(r); !ok) return Fail(ok.error());
  return r;
}

Result<std::vector<record::Record>> Client::RotationRecords(const space::View& view,
                                                            std::string_view joined,
                                                            std::string_view revoked) const {
  const Item* folder = view.FolderByIdentity(joined);
  std::vector<record::Record> records;
  if (folder == nullptr || !folder->secret) return records;  // Gone meanwhile: nothing to do.
  const std::vector<std::string> path = record::Elements(folder->rec().path);
  const store::Store& store = peer_.store();
  const crypto::Key32 secret = crypto::RandomKey();

  // 1. The "keys" record: the new secret for every holder that keeps access.
  record::Record keys;
  keys.version = record::kFilesystemVersion;
  keys.capability = key_.capability;
  keys.kind = std::string(record::kKindKeys);
  keys.action = std::string(record::kActionRotate);
  keys.id = KeysRecordID(path);
  keys.path = path;
  keys.clock = 1;
  if (store::RecordRef head = store.Head(Space(), keys.id)) {
    keys.clock = head->record.clock + 1;
    keys.previous = head->record.Hash();
  }
  auto seal = [&](const std::string& recipient, const std::string& box) -> Result<> {
    auto sealed = crypto::sealKey(ByteView(secret), box, crypto::keyAAD(Space(), path, recipient));
    if (!sealed) return Fail(sealed.error());
    keys.envelopes.insert_or_assign(recipient, std::move(*sealed));
    return {};
  };
  const record::Root& root = key_.capability.root;
  if (auto ok = seal(root.public_key, root.box); !ok) return Fail(ok.error());
  for (const store::RecordRef& head : store.Active(Space())) {
    const record::Record& r = head->record;
    if (r.kind != record::kKindGrant || !r.target) continue;
    if (ChainHolds(*r.target, revoked)) continue;
    if (!record::IsPrefix(r.target->Scope(), path)) continue;
    if (!store.Authorized(*r.target, record::kRead)) continue;
    if (auto ok = seal(r.target->ID(), r.target->Box()); !ok) return Fail(ok.error());
  }
  if (auto ok = SignRecord(keys); !ok) return Fail(ok.error());
  records.push_back(std::move(keys));

  // 2. The folder's own rewrap under its parent's current secret, carrying the new folder key.
  // The client's own scope folder has no record in its view: its holders get the envelopes.
  if (!folder->root()) {
    auto parent = view.keys.find(ParentIdentity(folder->rec()));
    if (parent == view.keys.end()) return Fail("folder not found");
    record::Plain plain = *folder->plain;
    plain.folder_key = Base64URLEncode(ByteView(secret));
    auto rewrap = Rewrap(*folder, parent->second, plain);
    if (!rewrap) return Fail(rewrap.error());
    records.push_back(std::move(*rewrap));
  }

  // 3. Its direct children under the new secret (a child folder keeps its own key), by identity.
  std::vector<const Item*> children;
  for (const auto& [id, item] : view.items) {
    if (ParentIdentity(item.rec()) == joined) children.push_back(&item);
  }
  std::sort(children.begin(), children.end(),
            [](const Item* a, const Item* b) { return a->id() < b->id(); });
  if (records.size() + children.size() > kMaxRecords) {
    return Fail(FilesystemError(Code::kLimit, "too many items in one folder"));
  }
  for (const Item* child : children) {
    auto rewrap = Rewrap(*child, secret, *child->plain);
    if (!rewrap) return Fail(rewrap.error());
    records.push_back(std::move(*rewrap));
  }
  return records;
}

Task<Result<>> Client::Revoke(Context ctx, std::string id) {
  auto lock = co_await LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  auto revoked = co_await CommitRevocation(ctx, *lock, id);
  if (!revoked) co_return Fail(revoked.error());
  store::RecordRef grant;
  for (const store::RecordRef& head : peer_.store().Active(Space())) {
    if (head->record.kind == record::kKindGrant && head->record.target &&
        head->record.target->ID() == id) {
      grant = head;
      break;
    }
  }
  if (grant == nullptr) co_return Fail(FilesystemError(Code::kNotFound, "shared key not found"));
  const std::vector<std::string> scope = grant->record.target->Scope();

  // The folders of the scope, by identity (items of kind "folder" and the scope root), top-down:
  // a parent's turn comes before its children's.
  auto first = co_await View(ctx, false);
  if (!first) co_return Fail(first.error());
  std::vector<Planned> plan;
  for (const auto& [joined, secret] : first->keys) {
    const Item* folder = first->FolderByIdentity(joined);
    if (folder == nullptr) continue;
    std::vector<std::string> path = record::Elements(folder->rec().path);
    if (!record::IsPrefix(scope, path)) continue;
    plan.push_back(Planned{std::move(path), joined});
  }
  std::sort(plan.begin(), plan.end(), [](const Planned& a, const Planned& b) {
    return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.joined < b.joined;
  });

  // Folders that keep their old secret: too large for one transaction, and everything below one
  // (their new keys would travel under the old one).
  std::vector<std::vector<std::string>> kept;
  int kept_count = 0;
  int rotations = 0;
  for (const Planned& folder : plan) {
    const bool below_kept = std::any_of(
        kept.begin(), kept.end(), [&](const auto& k) { return record::IsPrefix(k, folder.path); });
    if (below_kept) {
      ++kept_count;
      continue;
    }
    WriteFrame frame;
    const std::string joined = folder.joined;
    frame.build = [this, joined, &id](const space::View& v) -> Result<WritePlan> {
      auto records = RotationRecords(v, joined, id);
      if (!records) return Fail(records.error());
      WritePlan p;
      p.records = std::move(*records);
      return p;
    };
    frame.max_commits = kMaxWriteCommits;
    frame.busy = std::string(kRotateBusy);
    // Every commit ends with a refresh, and the write lock keeps this client's other changes out:
    // the store is as fresh as a new refresh would make it. A commit landed elsewhere meanwhile
    // makes this one conflict, and the retry refreshes.
    frame.refresh = false;
    auto written = co_await Write(ctx, *lock, std::move(frame));
    if (!written) {
      if (!IsLimit(written.error())) co_return Fail(written.error());
      kept.push_back(folder.path);
      ++kept_count;
      continue;
    }
    if (written->committed) {
      ++rotations;
      if (env_->hooks.after_rotation) env_->hooks.after_rotation(rotations);
    }
  }
  if (kept_count > 0) {
    co_return Fail(FilesystemError(
        Code::kLimit, "shared key revoked, but " + std::to_string(kept_count) +
                          " folders keep their old keys (too many items in one folder)"));
  }
  co_return Result<>{};
}

}  // namespace qtb::space
