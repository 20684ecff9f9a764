// The write frame and folder creation.

#include "mesh/space/write.h"

#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "mesh/space/transaction.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

constexpr std::string_view kFolderBusy = "folder creation remains busy after bounded retries";

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// A folder a mkdir attempt made, to be entered into the private view once committed.
struct NewFolder {
  record::Record record;
  record::Plain plain;
  crypto::Key32 secret{};
  std::string path;    // Display path.
  std::string parent;  // The parent's display path.
};

// A new folder named name in the folder parent (its secret and identity path), signed by the
// client's key: a fresh identity appended to the parent's identity path, a fresh secret and salt,
// the name tag and payload under the parent's secret. path and parent_path: the display paths of
// the new folder and of its parent.
Result<NewFolder> BuildFolder(const Client& client, const Item& parent, const std::string& name,
                              std::string path, std::string parent_path) {
  if (!parent.secret) return Fail("folder not found");
  const crypto::Key32& parent_secret = *parent.secret;
  std::vector<std::string> identity_path = record::Elements(parent.rec().path);
  const crypto::Key32 identity = crypto::RandomKey();
  identity_path.push_back(crypto::digest(ByteView(identity)));
  NewFolder folder;
  folder.secret = crypto::RandomKey();
  folder.plain.entry.name = name;
  folder.plain.entry.created_at = FormatTimestamp(RealClock()->Wall());
  folder.plain.entry.size = 0;
  folder.plain.entry.salt = Base64URLEncode(ByteView(crypto::RandomKey()));
  folder.plain.folder_key = Base64URLEncode(ByteView(folder.secret));
  folder.record = client.MakeRecord(record::kKindFolder, record::kActionCreate, identity_path);
  folder.record.name_tag = record::nameTag(ByteView(parent_secret), name);
  if (auto sealed = record::Encrypt(folder.record, ByteView(parent_secret), folder.plain);
      !sealed) {
    return Fail(sealed.error());
  }
  if (auto signed_ok = client.SignRecord(folder.record); !signed_ok) {
    return Fail(signed_ok.error());
  }
  folder.path = std::move(path);
  folder.parent = std::move(parent_path);
  return folder;
}

// The item of a folder once committed.
Item FolderItem(NewFolder made) {
  Item item;
  item.record = store::MakeStored(std::move(made.record));
  item.plain = std::make_shared<const record::Plain>(std::move(made.plain));
  item.path = std::move(made.path);
  item.parent = std::move(made.parent);
  item.secret = made.secret;
  return item;
}

}  // namespace

bool ValidEntryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<> CheckFilesystemBinding(const CallValues& values, const View& view, const Item& item) {
  if (!values.binding) return {};
  // The parent by identity: a folder sharing the parent's display path is not the parent.
  const Item* parent = ParentFolder(view, item.rec());
  if (parent != nullptr && item.plain != nullptr && item.entry().name == values.binding->name &&
      parent->id() == values.binding->parent) {
    return {};
  }
  return Fail(FilesystemError(Code::kNotFound, "source pathname no longer names this inode"));
}

Task<Result<WriteOutcome>> Client::Write(Context ctx, const WriteLock& lock, WriteFrame frame) {
  std::optional<space::View> given = std::move(frame.view);
  // The records of a commit that met a conflict the frame will retry: their upload pins stay
  // until the write ends without another commit of them.
  std::vector<record::Record> held;
  int commits = 0;
  for (;;) {
    space::View view;
    if (given) {
      view = std::move(*given);
      given.reset();
    } else {
      auto read = co_await View(ctx, commits > 0 || frame.refresh);
      if (!read) {
        co_await ReleaseUploadPins(std::move(held));
        co_return Fail(read.error());
      }
      view = std::move(*read);
    }
    if (env_->hooks.after_view) co_await env_->hooks.after_view();
    const space::View* at = &view;
    auto plan = co_await RunBlocking(peer_.blocking(), [&frame, at] { return frame.build(*at); });
    if (!plan || (plan->records.empty() && !plan->noop)) {
      co_await ReleaseUploadPins(std::move(held));
      if (!plan) co_return Fail(plan.error());
      co_return WriteOutcome{false, {}, std::move(*plan), std::move(view)};
    }
    held.clear();
    Result<record::FilesystemCommit> commit = Fail("no commit");
    if (plan->noop) {
      json::Raw result = plan->result ? *plan->result : json::Raw{};
      auto noop = co_await CommitFilesystemNoop(ctx, lock, view.generation, std::move(result),
                                                frame.values);
      if (noop) {
        commit = record::FilesystemCommit{};
      } else {
        commit = Fail(noop.error());
      }
    } else {
      commit = co_await CommitFilesystem(ctx, lock, plan->records, view.generation, plan->result,
                                         frame.values, frame.commit);
    }
    ++commits;
    if (commit) co_return WriteOutcome{true, std::move(*commit), std::move(*plan), std::move(view)};
    const bool conflict = IsFilesystemConflict(commit.error());
    if (conflict && frame.commit.retry_conflict) held = plan->records;
    if (!conflict || commits >= frame.max_commits) {
      co_await ReleaseUploadPins(std::move(held));
      if (conflict && frame.max_commits > 1) {
        co_return Fail(FilesystemError(Code::kConflict, frame.busy));
      }
      co_return Fail(commit.error());
    }
  }
}

Task<Result<Item>> Client::Mkdir(Context ctx, std::string path) {
  auto lock = co_await LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  if (auto refreshed = co_await Refresh(ctx); !refreshed) co_return Fail(refreshed.error());
  co_return co_await MkdirLocked(ctx, *lock, std::move(path));
}

Task<Result<Item>> Client::MkdirLocked(Context ctx, const WriteLock& lock, std::string path) {
  auto normal = Normalize(path);
  if (!normal) co_return Fail(normal.error());
  const std::vector<std::string> parts = Split(*normal);
  auto first = co_await View(ctx, false);
  if (!first) co_return Fail(first.error());
  std::optional<space::View> view = std::move(*first);
  for (;;) {
    // One folder per write: the first part of the path that the attempt's view lacks.
    std::optional<NewFolder> made;
    WriteFrame frame;
    frame.build = [this, &parts, &made](const space::View& v) -> Result<WritePlan> {
      made.reset();
      const Item* current = &v.root;
      std::string at;
      for (const std::string& part : parts) {
        std::string next = at.empty() ? part : at + "/" + part;
        if (const Item* folder = v.Folder(next)) {
          current = folder;
          at = std::move(next);
          continue;
        }
        if (!current->secret) return Fail("folder not found");
        auto folder = BuildFolder(*this, *current, part, std::move(next), at);
        if (!folder) return Fail(folder.error());
        WritePlan plan;
        plan.records.push_back(folder->record);
        made = std::move(*folder);
        return plan;
      }
      return WritePlan{};  // Every folder of the path is there.
    };
    frame.max_commits = kMaxWriteCommits;
    frame.busy = std::string(kFolderBusy);
    frame.refresh = false;
    frame.view = std::move(view);
    auto written = co_await Write(ctx, lock, std::move(frame));
    if (!written) co_return Fail(written.error());
    if (!written->committed || !made) {
      const Item* folder = written->view.Folder(*normal);
      if (folder == nullptr) co_return Fail("folder not found");
      co_return *folder;
    }
    // The committed folder enters the private view, so that the next part finds its parent
    // without decoding the space again.
    view = std::move(written->view);
    const std::string joined = record::JoinPath(record::Elements(made->record.path));
    const std::string id = made->record.id;
    view->keys.insert_or_assign(joined, made->secret);
    view->identities.insert_or_assign(joined, id);
    view->folders.insert_or_assign(made->path, id);
    view->items.insert_or_assign(id, FolderItem(std::move(*made)));
    view->generation = written->commit.generation;
  }
}

Task<Result<Item>> Client::MkdirAt(Context ctx, std::string parent, std::string name,
                                   CallValues values) {
  if (!ValidEntryName(name)) {
    co_return Fail(FilesystemError(Code::kInvalid, "one directory name is required"));
  }
  auto lock = co_await LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  std::optional<NewFolder> made;
  WriteFrame frame;
  frame.build = [this, &parent, &name, &made](const space::View& v) -> Result<WritePlan> {
    made.reset();
    auto folder = FolderByID(v, parent);
    if (!folder) return Fail(folder.error());
    // The destination is taken by any entry of that name in this very parent (by identity: a
    // folder sharing the parent's display path holds other entries).
    const std::string parent_identity = record::JoinPath(record::Elements((*folder)->rec().path));
    for (const auto& [id, item] : v.items) {
      if (item.entry().name == name && ParentIdentity(item.rec()) == parent_identity) {
        return Fail(FilesystemError(Code::kExists, "filesystem name already exists"));
      }
    }
    const std::string& at = (*folder)->path;
    auto built = BuildFolder(*this, **folder, name, at.empty() ? name : at + "/" + name, at);
    if (!built) return Fail(built.error());
    WritePlan plan;
    plan.records.push_back(built->record);
    plan.result = json::Raw{json::Write(IdResult{built->record.id})};
    made = std::move(*built);
    return plan;
  };
  frame.max_commits = kMaxWriteCommits;
  frame.busy = "directory creation remains busy after bounded retries";
  frame.values = std::move(values);
  auto written = co_await Write(ctx, *lock, std::move(frame));
  if (!written) co_return Fail(written.error());
  if (!made) co_return Fail("folder not found");
  co_return FolderItem(std::move(*made));
}

}  // namespace qtb::space
