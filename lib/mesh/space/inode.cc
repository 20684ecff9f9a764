// Inode namespace operations on files: rename or move, and unlink. Every record is sealed under
// the secret of its parent found by identity (View::keys of the parent's joined identity path),
// never under a folder reached by display path.

#include <utility>

#include "mesh/space/write.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

// The secret of the folder whose joined identity path is joined.
Result<crypto::Key32> KeyOf(const View& view, std::string_view joined) {
  // A parent missing from the view ends in an error here, so no record is sealed under another
  // folder's secret. The key is returned by value and does not depend on the view afterwards.
  auto at = view.keys.find(joined);
  if (at == view.keys.end()) {
    return Fail(FilesystemError(Code::kNotFound, "parent directory inode not found"));
  }
  return at->second;
}

// The live file of inode, or "file inode not found" (a folder inode and the root included).
Result<const Item*> FileOf(const View& view, std::string_view inode) {
  // An empty inode skips the lookup. The check on plain lets callers dereference it without
  // testing again. The pointer refers into the view and is valid only as long as the view's item
  // is.
  const Item* item = inode.empty() ? nullptr : view.Find(inode);
  if (item == nullptr || item->folder() || item->plain == nullptr) {
    return Fail(FilesystemError(Code::kNotFound, "file inode not found"));
  }
  return item;
}

}  // namespace

// Builds the record that deletes a file, for UnlinkFile and for the entry that MoveFile replaces.
// It only returns the record; the caller puts it in a plan. file.plain must be set, as it is
// encrypted again here.
Result<record::Record> Client::DeletedFile(const space::View& view, const Item& file) const {
  auto secret = KeyOf(view, ParentIdentity(file.rec()));
  if (!secret) return Fail(secret.error());
  record::Record r = MakeRecord(record::kKindFile, record::kActionDelete,
                                record::Elements(file.rec().path), &file.rec());
  r.unlinked = true;
  r.blobs = file.rec().blobs;  // The content stays readable through open handles.
  // Neither the name nor the parent changes, so the old tag still holds. MoveFile has to compute a
  // new one.
  r.name_tag = file.rec().name_tag;
  // Encrypted anew: the additional data holds the path, clock and action.
  if (auto sealed = record::Encrypt(r, ByteView(*secret), *file.plain); !sealed) {
    return Fail(sealed.error());
  }
  // Signing comes last, when the blobs, the tag and the sealed content are all in place.
  if (auto signed_ok = SignRecord(r); !signed_ok) return Fail(signed_ok.error());
  return r;
}

// Renaming and moving are one operation: parent is the destination folder's ID and name the
// entry's name there. The returned item is put together while planning and handed out only once
// Write has succeeded.
Task<Result<Item>> Client::MoveFile(Context ctx, std::string inode, std::string name,
                                    std::string parent, bool replace, bool no_replace,
                                    CallValues values) {
  auto lock = co_await LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  std::optional<Item> moved;
  const CallValues expected = values;  // The frame takes values with it.
  WriteFrame frame;
  // The lambda holds references to this coroutine's locals, which live on while Write is awaited.
  // It works from the view it is given, so it can be run again on a newer one.
  frame.build = [&, this](const space::View& v) -> Result<WritePlan> {
    // A result from an earlier run must not survive if this run fails.
    moved.reset();
    auto file = FileOf(v, inode);
    if (!file) return Fail(file.error());
    const Item& item = **file;
    if (auto bound = CheckFilesystemBinding(expected, v, item); !bound) {
      return Fail(bound.error());
    }
    auto folder = FolderByID(v, parent);
    if (!folder) return Fail(folder.error());
    const Item& destination = **folder;
    if (!ValidEntryName(name)) {
      return Fail(FilesystemError(Code::kInvalid, "one destination name is required"));
    }
    const std::string joined = record::JoinPath(record::Elements(destination.rec().path));
    // The entry of that name among the destination's own children (by identity).
    const Item* target = nullptr;
    // Display paths would not do here: two folders can both be shown as "dup", yet an entry in one
    // must not block the same name in the other.
    for (const auto& [id, other] : v.items) {
      if (other.entry().name == name && ParentIdentity(other.rec()) == joined) {
        target = &other;
        break;
      }
    }
    WritePlan plan;
    plan.result = json::Raw{json::Write(IdResult{item.id()})};
    // This test comes before the one for the same file, so with no_replace even a rename to the
    // file's present name fails with kExists.
    if (target != nullptr && no_replace) {
      return Fail(FilesystemError(Code::kExists, "rename destination already exists"));
    }
    // Must precede the replacement below, which would otherwise delete the very file being moved.
    if (target != nullptr && target->id() == item.id()) {
      plan.noop = true;  // Already there: only the result is stored.
      moved = item;
      return plan;
    }
    if (target != nullptr) {
      // A folder is refused whatever replace says, so the caller gets kIsDir rather than kExists.
      if (target->folder()) {
        return Fail(FilesystemError(Code::kIsDir, "file cannot replace a directory"));
      }
      if (!replace) {
        return Fail(FilesystemError(Code::kExists, "rename destination already exists"));
      }
      // The deletion goes into the same plan, ahead of the update: moving a over b gives two
      // records, first b deleted, then a updated.
      auto deleted = DeletedFile(v, *target);
      if (!deleted) return Fail(deleted.error());
      plan.records.push_back(std::move(*deleted));
    }
    // This is the destination's secret, not the old parent's, because the destination is the
    // file's parent once the record is written.
    auto secret = KeyOf(v, joined);
    if (!secret) return Fail(secret.error());
    record::Record r = MakeRecord(record::kKindFile, record::kActionUpdate,
                                  record::Elements(destination.rec().path), &item.rec());
    r.blobs = item.rec().blobs;
    // The tag depends on both the secret and the name, so a change of either one calls for a new
    // tag.
    r.name_tag = record::nameTag(ByteView(*secret), name);
    // The view's Plain is const and shared, so the new name is set on a copy.
    record::Plain plain = *item.plain;
    plain.entry.name = name;  // The file key, sizes and times stay.
    if (auto sealed = record::Encrypt(r, ByteView(*secret), plain); !sealed) {
      return Fail(sealed.error());
    }
    if (auto signed_ok = SignRecord(r); !signed_ok) return Fail(signed_ok.error());
    Item next;
    // Taken from r before r is moved into the plan below.
    next.record = store::MakeStored(r);
    next.plain = std::make_shared<const record::Plain>(std::move(plain));
    // The root's display path is empty and gets no slash: "a.txt" in the root stays "a.txt", and
    // in "docs" it becomes "docs/a.txt".
    next.path = destination.path.empty() ? name : destination.path + "/" + name;
    next.parent = destination.path;
    moved = std::move(next);
    plan.records.push_back(std::move(r));
    return plan;
  };
  frame.max_commits = kMaxWriteCommits;
  frame.busy = "rename remains busy after bounded retries";
  frame.values = std::move(values);
  auto written = co_await Write(ctx, *lock, std::move(frame));
  if (!written) co_return Fail(written.error());
  // Guards the dereference below in case Write succeeds without build having left an item.
  if (!moved) co_return Fail(FilesystemError(Code::kNotFound, "file inode not found"));
  co_return std::move(*moved);
}

// Follows the same pattern as MoveFile with a single deletion record, and returns the file as it
// was before the deletion.
Task<Result<Item>> Client::UnlinkFile(Context ctx, std::string inode, CallValues values) {
  auto lock = co_await LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  std::optional<Item> before;
  const CallValues expected = values;  // The frame takes values with it.
  WriteFrame frame;
  frame.build = [&, this](const space::View& v) -> Result<WritePlan> {
    before.reset();
    auto file = FileOf(v, inode);
    if (!file) return Fail(file.error());
    if (auto bound = CheckFilesystemBinding(expected, v, **file); !bound) {
      return Fail(bound.error());
    }
    auto deleted = DeletedFile(v, **file);
    if (!deleted) return Fail(deleted.error());
    // Copied out because the item must outlast the view passed to this run, and set only after the
    // deletion record was made.
    before = **file;
    WritePlan plan;
    plan.records.push_back(std::move(*deleted));
    plan.result = json::Raw{json::Write(IdResult{(*file)->id()})};
    return plan;
  };
  frame.max_commits = kMaxWriteCommits;
  frame.busy = "unlink remains busy after bounded retries";
  frame.values = std::move(values);
  auto written = co_await Write(ctx, *lock, std::move(frame));
  if (!written) co_return Fail(written.error());
  if (!before) co_return Fail(FilesystemError(Code::kNotFound, "file inode not found"));
  co_return std::move(*before);
}

Task<Result<Item>> Client::PutAt(Context ctx, std::string parent, std::string name,
                                 std::shared_ptr<http::BodySource> content, bool exclusive,
                                 std::string symlink, CallValues values) {
  // The parent travels inside the call values and overwrites one already set there. It has to be
  // stored before values is moved into PutFile.
  values.parent = std::move(parent);
  co_return co_await PutFile(std::move(ctx), std::move(name), std::string(), std::move(content),
                             std::move(symlink), exclusive, std::move(values), nullptr);
}

}  // namespace qtb::space
