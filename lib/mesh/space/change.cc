// Changes by name: a file moved, renamed or removed, a folder renamed, copied, moved or removed.
// Each reads the tree with a refresh outside the write lock and hands record IDs to the inode
// operations, which take the lock and read the tree again for their own attempts.

#include <algorithm>
#include <set>
#include <utility>

#include "http/body.h"
#include "mesh/space/directory.h"
#include "mesh/space/file_reader.h"
#include "runtime/bounded_tasks.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

// Files a copy stores at once.
constexpr std::size_t kCopiesInFlight = 8;

// The record ID of the folder holding item ("" for the space root and its direct items).
std::string ParentID(const View& view, const Item& item) {
  const Item* parent = ParentFolder(view, item.rec());
  return parent == nullptr ? std::string() : parent->id();
}

}  // namespace

Task<Result<Item>> Client::Change(Context ctx, std::string id, std::optional<std::string> name,
                                  std::optional<std::string> folder, bool remove) {
  CallValues none;
  if (remove) {
    auto removed = co_await UnlinkFile(std::move(ctx), std::move(id), std::move(none));
    // Callers of Change name files by record ID, not inode: a missing one is the file, as the
    // move and rename paths below say it.
    if (!removed && removed.error().code == Code::kNotFound) {
      co_return Fail(FilesystemError(Code::kNotFound, "file not found"));
    }
    co_return removed;
  }
  auto view = co_await View(ctx, true);
  if (!view) co_return Fail(view.error());
  const Item* file = id.empty() ? nullptr : view->Find(id);
  if (file == nullptr || file->folder() || file->plain == nullptr) {
    co_return Fail(FilesystemError(Code::kNotFound, "file not found"));
  }
  std::string destination_name = name ? std::move(*name) : file->entry().name;
  // The file's own folder by identity; another by its display path as given.
  const Item* parent = folder ? view->Folder(*folder) : ParentFolder(*view, file->rec());
  if (parent == nullptr) {
    co_return Fail(FilesystemError(Code::kNotFound, "parent directory not found"));
  }
  std::string parent_id = parent->id();
  co_return co_await MoveFile(std::move(ctx), std::move(id), std::move(destination_name),
                              std::move(parent_id), false, false, std::move(none));
}

Task<Result<>> Client::RenameFolder(Context ctx, std::string path, std::string name) {
  auto view = co_await View(ctx, true);
  if (!view) co_return Fail(view.error());
  const Item* folder = view->Folder(path);
  if (folder == nullptr) co_return Fail(FilesystemError(Code::kNotFound, "folder not found"));
  std::string inode = folder->id();
  // The root has no parent; MoveDirectory refuses it.
  std::string parent = folder->root() ? std::string() : ParentID(*view, *folder);
  CallValues none;
  auto moved = co_await MoveDirectory(std::move(ctx), std::move(inode), std::move(name),
                                      std::move(parent), false, false, std::move(none));
  if (!moved) co_return Fail(moved.error());
  co_return Result<>{};
}

Task<Result<>> Client::RemoveFolder(Context ctx, std::string path) {
  auto view = co_await View(ctx, true);
  if (!view) co_return Fail(view.error());
  const Item* folder = view->Folder(path);
  if (folder == nullptr) co_return Fail(FilesystemError(Code::kNotFound, "folder not found"));
  std::string inode = folder->id();
  const bool large =
      !folder->root() && !FitsOneCommit(SubtreeDeepestFirst(*view, *folder).size(), 0);
  if (!large) {
    CallValues none;
    auto removed = co_await RemoveDirectory(ctx, inode, true, std::move(none));
    // Too large by its encoded size: removed in batches below.
    if (removed || record::filesystemErrorCode(removed.error()) != "limit") co_return removed;
  }
  co_return co_await RemoveDirectoryInBatches(std::move(ctx), std::move(inode));
}

Task<Result<>> Client::CopyFolder(Context ctx, std::string source, std::string destination,
                                  bool move) {
  auto from_path = Normalize(source);
  if (!from_path) co_return Fail(from_path.error());
  auto to_path = Normalize(destination);
  if (!to_path) co_return Fail(to_path.error());
  const std::string& from = *from_path;
  const std::string& to = *to_path;
  if (from.empty() || to == from || to.starts_with(from + "/")) {
    co_return Fail("cannot copy a folder into itself");
  }
  auto view = co_await View(ctx, true);
  if (!view) co_return Fail(view.error());
  const Item* folder = view->Folder(from);
  if (folder == nullptr) co_return Fail("folder not found");
  if (view->Folder(to) != nullptr) co_return Fail("destination folder already exists");
  const std::size_t slash = to.rfind('/');
  const std::string to_parent = slash == std::string::npos ? std::string() : to.substr(0, slash);
  const std::string to_name = slash == std::string::npos ? to : to.substr(slash + 1);

  if (move) {
    const Item* parent = view->Folder(to_parent);
    if (parent == nullptr) {
      co_return Fail(FilesystemError(Code::kNotFound, "destination parent directory not found"));
    }
    std::string inode = folder->id(), name = to_name, parent_id = parent->id();
    CallValues none;
    auto moved = co_await MoveDirectory(std::move(ctx), std::move(inode), std::move(name),
                                        std::move(parent_id), false, false, std::move(none));
    if (!moved) co_return Fail(moved.error());
    co_return Result<>{};
  }

  // The source's items by identity: a folder that shares a display path with the source is not
  // copied with it.
  std::set<std::string> folders = {to};
  struct FileCopy {
    std::string id, name, folder, symlink;
  };
  std::vector<FileCopy> files;
  for (const Item* item : SubtreeDeepestFirst(*view, *folder)) {
    if (item->id() == folder->id()) continue;
    if (item->folder()) {
      folders.insert(to + item->path.substr(from.size()));
    } else {
      files.push_back(FileCopy{item->id(), item->entry().name,
                               to + item->parent.substr(from.size()), item->entry().symlink});
    }
  }
  // Parents before their children: shorter paths first.
  std::vector<std::string> order(folders.begin(), folders.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  for (std::string& path : order) {
    auto made = co_await Mkdir(ctx, std::move(path));
    if (!made) co_return Fail(made.error());
  }

  Mutex failed_mu;
  std::optional<Error> failed;  // The first failure; later files are not started.
  std::vector<BoundedJob> jobs;
  jobs.reserve(files.size());
  for (const FileCopy& file : files) {
    jobs.push_back([&, this, file]() -> Task<void> {
      {
        MutexLock lock(&failed_mu);
        if (failed) co_return;
      }
      Result<Item> stored = Fail("no copy");
      auto reader = co_await OpenFile(ctx, file.id);
      if (!reader) {
        stored = Fail(reader.error());
      } else {
        std::shared_ptr<http::BodySource> content =
            std::make_shared<FileReaderBody>(std::move(*reader));
        std::string name = file.name, at = file.folder, symlink = file.symlink;
        stored = co_await Put(ctx, std::move(name), std::move(at), std::move(content),
                              std::move(symlink));
      }
      if (!stored) {
        MutexLock lock(&failed_mu);
        if (!failed) failed = stored.error();
      }
    });
  }
  co_await RunBoundedTasks(std::move(jobs), kCopiesInFlight);
  MutexLock lock(&failed_mu);
  if (failed) co_return Fail(*failed);
  co_return Result<>{};
}

}  // namespace qtb::space
