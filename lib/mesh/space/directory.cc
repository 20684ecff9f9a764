// Directory moves and removals: planned on the attempt's view, committed through the write frame.

#include "mesh/space/directory.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "mesh/record/filesystem_types.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

// Room left in a commit's arguments for everything but the records (base, result, the snapshot
// flag and the framing): far more than they take.
constexpr std::size_t kTransactionMargin = 65'536;

// The item's distance from the space root for removal order: a folder's identity path length, a
// file one more than its folder's, so that the contents of a folder always rank deeper than it.
std::size_t RemovalDepth(const Item& item) {
  const std::size_t length = record::Elements(item.rec().path).size();
  return item.folder() ? length : length + 1;
}

// The secret of the folder whose joined identity path is joined.
Result<crypto::Key32> SecretAt(const View& view, std::string_view joined) {
  auto at = view.keys.find(joined);
  if (at == view.keys.end()) {
    return Fail(FilesystemError(Code::kNotFound, "parent directory inode not found"));
  }
  return at->second;
}

// The next revision of item at path with plain sealed under secret (name tag from the entry
// name), its chunks kept, signed.
Result<record::Record> MovedRevision(const Client& client, const Item& item,
                                     std::vector<std::string> path, const crypto::Key32& secret,
                                     const record::Plain& plain) {
  record::Record r =
      client.MakeRecord(item.rec().kind, record::kActionUpdate, std::move(path), &item.rec());
  r.blobs = item.rec().blobs;
  r.name_tag = record::nameTag(ByteView(secret), plain.entry.name);
  // Encrypted anew even where key and name stay: the additional data holds path, clock and
  // action.
  if (auto sealed = record::Encrypt(r, ByteView(secret), plain); !sealed) {
    return Fail(sealed.error());
  }
  if (auto signed_ok = client.SignRecord(r); !signed_ok) return Fail(signed_ok.error());
  return r;
}

// The delete revision of a subtree item: a file's unlinked revision, a folder's bare one.
Result<record::Record> DeletedItem(const Client& client, const View& view, const Item& item) {
  return item.folder() ? DeletedFolder(client, item) : client.DeletedFile(view, item);
}

}  // namespace

bool Within(const std::vector<std::string>& path, const std::vector<std::string>& scope) {
  return record::IsPrefix(scope, path);
}

std::vector<const Item*> SubtreeDeepestFirst(const View& view, const Item& folder) {
  const std::vector<std::string>& scope = record::Elements(folder.rec().path);
  std::vector<const Item*> out;
  for (const auto& [id, item] : view.items) {
    if (item.plain == nullptr) continue;
    if (Within(record::Elements(item.rec().path), scope)) out.push_back(&item);
  }
  std::sort(out.begin(), out.end(), [&folder](const Item* a, const Item* b) {
    // The folder itself last, whatever its siblings' depths.
    if ((a->id() == folder.id()) != (b->id() == folder.id())) return b->id() == folder.id();
    const std::size_t da = RemovalDepth(*a), db = RemovalDepth(*b);
    if (da != db) return da > db;
    return a->id() < b->id();
  });
  return out;
}

bool FitsOneCommit(std::size_t records, std::size_t encoded_bytes) {
  return records <= record::kMaxFilesystemRecords &&
         encoded_bytes + kTransactionMargin <= record::kMaxFilesystemArguments;
}

std::size_t EncodedSize(const record::Record& record) { return json::Write(record).size() + 1; }

Result<record::Record> DeletedFolder(const Client& client, const Item& folder) {
  record::Record r = client.MakeRecord(record::kKindFolder, record::kActionDelete,
                                       record::Elements(folder.rec().path), &folder.rec());
  if (auto signed_ok = client.SignRecord(r); !signed_ok) return Fail(signed_ok.error());
  return r;
}

Result<PlannedMove> PlanDirectoryMove(const Client& client, const View& view,
                                      const DirectoryMove& move, const CallValues& values) {
  // 1. The folder; the root and an inode naming no folder get the same answer.
  const Item* folder = nullptr;
  if (!move.inode.empty()) {
    if (auto found = FolderByID(view, move.inode)) folder = *found;
  }
  if (folder == nullptr) {
    return Fail(FilesystemError(Code::kPermission, "the mounted root cannot be renamed"));
  }
  // 2. The expected binding.
  if (auto bound = CheckFilesystemBinding(values, view, *folder); !bound) {
    return Fail(bound.error());
  }
  // 3. The destination parent.
  auto parent_found = FolderByID(view, move.parent);
  if (!parent_found) return Fail(parent_found.error());
  const Item& parent = **parent_found;
  const std::vector<std::string>& old_path = record::Elements(folder->rec().path);
  const std::vector<std::string>& parent_path = record::Elements(parent.rec().path);
  // 4. A cycle: the destination is the folder or lies inside it.
  if (Within(parent_path, old_path)) {
    return Fail(FilesystemError(Code::kInvalid, "directory move would create a cycle"));
  }
  // 5. The name.
  if (!ValidEntryName(move.name)) {
    return Fail(FilesystemError(Code::kInvalid, "one destination name is required"));
  }
  // 6. The entry of that name among the destination parent's own children (by identity).
  const std::string parent_joined = record::JoinPath(parent_path);
  const Item* target = nullptr;
  for (const auto& [id, other] : view.items) {
    if (other.plain != nullptr && other.entry().name == move.name &&
        ParentIdentity(other.rec()) == parent_joined) {
      target = &other;
      break;
    }
  }
  PlannedMove out;
  out.plan.result = json::Raw{json::Write(IdResult{folder->id()})};
  // 7. and 8.
  if (target != nullptr && move.no_replace) {
    return Fail(FilesystemError(Code::kExists, "rename destination already exists"));
  }
  if (target != nullptr && target->id() == folder->id()) {
    out.plan.noop = true;
    out.moved = *folder;
    return out;
  }
  // 9. Another entry there.
  std::size_t encoded = 0;
  if (target != nullptr) {
    if (!target->folder()) {
      return Fail(FilesystemError(Code::kNotDir, "directory cannot replace a file"));
    }
    if (!move.replace) {
      return Fail(FilesystemError(Code::kExists, "rename destination already exists"));
    }
    const std::vector<std::string>& target_path = record::Elements(target->rec().path);
    for (const auto& [id, other] : view.items) {
      if (id != target->id() && Within(record::Elements(other.rec().path), target_path)) {
        return Fail(FilesystemError(Code::kNotEmpty, "destination directory is not empty"));
      }
    }
    auto deleted = DeletedFolder(client, *target);
    if (!deleted) return Fail(deleted.error());
    encoded += EncodedSize(*deleted);
    out.plan.records.push_back(std::move(*deleted));
  }

  auto parent_secret = SecretAt(view, parent_joined);
  if (!parent_secret) return Fail(parent_secret.error());
  std::vector<std::string> new_path = parent_path;
  new_path.push_back(old_path.back());
  record::Plain renamed = *folder->plain;
  renamed.entry.name = move.name;
  const bool in_place = ParentIdentity(folder->rec()) == parent_joined;

  // 10. to 12. The moving set. In place only the folder's own revision: nothing below it
  // changes its identity path.
  std::vector<const Item*> moving;
  if (in_place) {
    moving.push_back(folder);
  } else {
    moving = SubtreeDeepestFirst(view, *folder);
  }
  if (!FitsOneCommit(moving.size() + out.plan.records.size(), 0)) {
    return Fail(FilesystemError(Code::kLimit, std::string(kMoveLimit)));
  }
  for (const Item* item : moving) {
    if (item->id() == folder->id()) {
      auto r = MovedRevision(client, *item, new_path, *parent_secret, renamed);
      if (!r) return Fail(r.error());
      encoded += EncodedSize(*r);
      out.moved.record = store::MakeStored(*r);
      out.plan.records.push_back(std::move(*r));
      continue;
    }
    const std::vector<std::string>& path = record::Elements(item->rec().path);
    std::vector<std::string> moved_path = new_path;
    moved_path.insert(moved_path.end(), path.begin() + static_cast<std::ptrdiff_t>(old_path.size()),
                      path.end());
    auto secret = SecretAt(view, ParentIdentity(item->rec()));
    if (!secret) return Fail(secret.error());
    auto r = MovedRevision(client, *item, std::move(moved_path), *secret, *item->plain);
    if (!r) return Fail(r.error());
    encoded += EncodedSize(*r);
    out.plan.records.push_back(std::move(*r));
  }
  // The encoded size, before anything is journaled.
  if (!FitsOneCommit(out.plan.records.size(), encoded)) {
    return Fail(FilesystemError(Code::kLimit, std::string(kMoveLimit)));
  }
  // 14. The moved folder as it will be.
  out.moved.plain = std::make_shared<const record::Plain>(std::move(renamed));
  out.moved.path = parent.path.empty() ? move.name : parent.path + "/" + move.name;
  out.moved.parent = parent.path;
  out.moved.secret = folder->secret;
  return out;
}

Result<WritePlan> PlanDirectoryRemoval(const Client& client, const View& view,
                                       const std::string& inode, bool recursive,
                                       const CallValues& values) {
  auto found = FolderByID(view, inode);
  if (!found) return Fail(found.error());
  const Item& folder = **found;
  if (folder.root()) {
    return Fail(FilesystemError(Code::kPermission, "the mounted root cannot be removed"));
  }
  if (auto bound = CheckFilesystemBinding(values, view, folder); !bound) {
    return Fail(bound.error());
  }
  const std::vector<const Item*> subtree = SubtreeDeepestFirst(view, folder);
  if (!recursive && subtree.size() > 1) {
    return Fail(FilesystemError(Code::kNotEmpty, "directory is not empty"));
  }
  if (!FitsOneCommit(subtree.size(), 0)) {
    return Fail(FilesystemError(Code::kLimit, std::string(kRemovalLimit)));
  }
  WritePlan plan;
  std::size_t encoded = 0;
  for (const Item* item : subtree) {
    auto r = DeletedItem(client, view, *item);
    if (!r) return Fail(r.error());
    encoded += EncodedSize(*r);
    plan.records.push_back(std::move(*r));
  }
  if (!FitsOneCommit(plan.records.size(), encoded)) {
    return Fail(FilesystemError(Code::kLimit, std::string(kRemovalLimit)));
  }
  return plan;  // No result object: null.
}

Result<WritePlan> PlanRemovalBatch(const Client& client, const View& view, const std::string& inode,
                                   bool* last) {
  *last = false;
  const Item* folder = inode.empty() ? nullptr : view.Find(inode);
  if (folder == nullptr || !folder->folder()) return Fail("folder not found");
  const std::vector<const Item*> subtree = SubtreeDeepestFirst(view, *folder);
  WritePlan plan;
  std::size_t encoded = 0;
  for (const Item* item : subtree) {
    auto r = DeletedItem(client, view, *item);
    if (!r) return Fail(r.error());
    const std::size_t size = EncodedSize(*r);
    if (!FitsOneCommit(plan.records.size() + 1, encoded + size)) break;
    encoded += size;
    plan.records.push_back(std::move(*r));
  }
  if (plan.records.empty()) {
    return Fail(FilesystemError(Code::kLimit, std::string(kRemovalLimit)));
  }
  *last = plan.records.size() == subtree.size();
  return plan;
}

// ---- The client's operations ----------------------------------------------------------------

Task<Result<Item>> Client::MoveDirectory(Context ctx, std::string inode, std::string name,
                                         std::string parent, bool replace, bool no_replace,
                                         CallValues values) {
  auto lock = co_await LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  const DirectoryMove move{std::move(inode), std::move(name), std::move(parent), replace,
                           no_replace};
  const CallValues expected = values;  // The frame takes values with it.
  std::optional<Item> moved;
  WriteFrame frame;
  frame.build = [&, this](const space::View& v) -> Result<WritePlan> {
    moved.reset();
    auto planned = PlanDirectoryMove(*this, v, move, expected);
    if (!planned) return Fail(planned.error());
    moved = std::move(planned->moved);
    return std::move(planned->plan);
  };
  frame.max_commits = kMaxWriteCommits;
  frame.busy = std::string(kMoveBusy);
  frame.values = std::move(values);
  auto written = co_await Write(ctx, *lock, std::move(frame));
  if (!written) co_return Fail(written.error());
  if (!moved)
    co_return Fail(FilesystemError(Code::kPermission, "the mounted root cannot be renamed"));
  co_return std::move(*moved);
}

Task<Result<>> Client::RemoveDirectory(Context ctx, std::string inode, bool recursive,
                                       CallValues values) {
  auto lock = co_await LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  const CallValues expected = values;
  WriteFrame frame;
  frame.build = [&, this](const space::View& v) -> Result<WritePlan> {
    return PlanDirectoryRemoval(*this, v, inode, recursive, expected);
  };
  frame.max_commits = kMaxWriteCommits;
  frame.busy = std::string(kRemovalBusy);
  frame.values = std::move(values);
  auto written = co_await Write(ctx, *lock, std::move(frame));
  if (!written) co_return Fail(written.error());
  co_return Result<>{};
}

Task<Result<>> Client::RemoveDirectoryInBatches(Context ctx, std::string inode) {
  std::size_t batches = 0;
  for (;;) {
    // The lock is taken per batch: other writes of this client may run between batches.
    auto lock = co_await LockWrites(ctx);
    if (!lock) co_return Fail(lock.error());
    bool last = false;
    WriteFrame frame;
    frame.build = [&, this](const space::View& v) -> Result<WritePlan> {
      return PlanRemovalBatch(*this, v, inode, &last);
    };
    frame.max_commits = kMaxWriteCommits;
    frame.busy = std::string(kRemovalBusy);
    auto written = co_await Write(ctx, *lock, std::move(frame));
    if (!written) co_return Fail(written.error());
    ++batches;
    if (env_->hooks.after_removal_batch) env_->hooks.after_removal_batch(batches);
    if (last) co_return Result<>{};
  }
}

}  // namespace qtb::space
