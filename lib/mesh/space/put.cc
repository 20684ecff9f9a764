// Files by name and content replacement: the target checked and the previous revision found under
// the write lock, the content prepared and staged to the coordinators without it, then the commit
// under the lock again, retried while the target is unchanged.
//
// The write lock covers namespace decisions and commits, not content: held through a large upload
// it would stall every other write of the client, and small uploads could never overlap. Two
// writes of one target (a folder and a name) through one client still run one after the other, on
// a claim taken before the write lock, so that the second Put of a name replaces the first.

#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "mesh/space/chunks.h"
#include "mesh/space/client.h"
#include "mesh/space/transaction.h"
#include "mesh/space/write.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

constexpr std::string_view kUploadBusy = "upload remains busy after bounded retries";
constexpr std::string_view kCreateBusy = "exclusive creation remains busy after bounded retries";
constexpr std::string_view kReplaceBusy = "replacement remains busy after bounded retries";
constexpr std::string_view kRevisionChanged = "filesystem revision changed; refresh before editing";
constexpr std::string_view kDraftRetained =
    "file generation changed; the saved draft has been retained";

bool ValidFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The items of view held directly by the folder of identity path joined and named name.
std::vector<const Item*> Named(const View& view, const std::string& joined,
                               const std::string& name) {
  std::vector<const Item*> out;
  for (const auto& [id, item] : view.items) {
    if (item.plain != nullptr && item.entry().name == name &&
        ParentIdentity(item.rec()) == joined) {
      out.push_back(&item);
    }
  }
  return out;
}

}  // namespace

// ---- Claims -------------------------------------------------------------------------------------

struct Client::ClaimEntry {
  AsyncMutex mu;
};

Client::Claim::~Claim() {
  if (client_ == nullptr) return;
  guard_.Unlock();
  MutexLock lock(&client_->claims_mu_);
  // The map's share and this one: nobody else waits for the target.
  if (entry_.use_count() == 2) client_->claims_.erase(key_);
}

Task<Result<Client::Claim>> Client::ClaimTarget(Context ctx, std::string key) {
  std::shared_ptr<ClaimEntry> entry;
  {
    MutexLock lock(&claims_mu_);
    auto& slot = claims_[key];
    if (!slot) slot = std::make_shared<ClaimEntry>();
    entry = slot;
  }
  Claim claim;
  claim.client_ = this;
  claim.key_ = std::move(key);
  claim.entry_ = entry;
  auto guard = co_await entry->mu.Lock(std::move(ctx));
  if (!guard) co_return Fail(guard.error());  // The claim's destructor drops the entry.
  claim.guard_ = std::move(*guard);
  co_return std::move(claim);
}

// ---- The holding folder ---------------------------------------------------------------------

Task<Result<Item>> Client::ParentForWrite(Context ctx, const WriteLock& lock,
                                          std::string folder_path, CallValues values) {
  if (values.parent) {
    auto view = co_await View(ctx, false);
    if (!view) co_return Fail(view.error());
    auto folder = FolderByID(*view, *values.parent);
    if (!folder) co_return Fail(folder.error());
    co_return **folder;
  }
  // The folders are transactions of their own, never under the caller's operation identity.
  co_return co_await MkdirLocked(std::move(ctx), lock, std::move(folder_path));
}

// ---- Prepare and commit ---------------------------------------------------------------------

struct Client::FileWrite {
  Item folder;                   // The holding folder when the write was decided.
  std::optional<Item> previous;  // The revision the new one continues.
  std::string name;
  std::string symlink;
  std::shared_ptr<http::BodySource> content;
  bool exclusive = false;
  bool replace = false;  // Replace: the target is the file's ID, not the folder's name.
  CallValues values;
  UploadTimings* timings = nullptr;
};

Task<Result<Item>> Client::CommitFileWrite(Context ctx, std::shared_ptr<FileWrite> write) {
  FileWrite& w = *write;
  // Staged to the coordinators beside the chunks' stores: the commit takes these receipts.
  std::vector<record::FilesystemReceipt> receipts;
  PrepareOptions options;
  options.timings = w.timings;
  options.stage = [this, &receipts](Context stage_ctx, PreparedFile prepared) -> Task<Result<>> {
    // Built before the await: g++ 12 mishandles braced temporaries inside an awaited call.
    std::vector<record::Record> records{prepared.item.rec()};
    std::vector<record::FilesystemReceipt> none;
    std::string staged = prepared.staging;
    auto got = co_await StageFilesystem(std::move(stage_ctx), std::move(records), std::move(none),
                                        std::move(staged));
    if (!got) co_return Fail(got.error());
    receipts = std::move(*got);
    co_return Result<>{};
  };
  auto prepared = co_await PrepareFile(ctx, w.folder, w.previous, w.name, std::move(w.content),
                                       w.symlink, options);
  if (!prepared) co_return Fail(prepared.error());

  auto lock = co_await LockWrites(ctx);
  if (!lock) {
    std::vector<record::Record> records{prepared->rec()};
    co_await ReleaseUploadPins(std::move(records));
    co_return Fail(lock.error());
  }
  record::Record record = prepared->rec();
  record::Plain plain = *prepared->plain;
  const std::string joined = record::JoinPath(record::Elements(record.path));
  Item result;

  WriteFrame frame;
  frame.max_commits = kMaxWriteCommits;
  frame.busy = std::string(w.replace ? kReplaceBusy : (w.exclusive ? kCreateBusy : kUploadBusy));
  frame.values = w.values;
  frame.commit.receipts = std::move(receipts);
  frame.commit.retry_conflict = true;
  frame.build = [&](const space::View& view) -> Result<WritePlan> {
    // The target must be the one the record was built for; a changed target ends the write.
    const Item* folder = nullptr;
    if (w.replace) {
      const Item* file = view.Find(record.id);
      if (file == nullptr || file->folder()) return Fail("file not found");
      if (file->rec().Hash() != record.previous) {
        if (w.values.expected_revision && !w.values.expected_revision->empty()) {
          return Fail(FilesystemError(Code::kConflict, std::string(kDraftRetained)));
        }
        return Fail(FilesystemError(Code::kConflict, std::string(kRevisionChanged)));
      }
      folder = ParentFolder(view, file->rec());
      if (folder == nullptr) return Fail("folder not found");
    } else {
      folder = w.folder.root() ? &view.root : view.Find(w.folder.id());
      if (folder == nullptr || !folder->folder()) {
        return Fail(FilesystemError(Code::kNotFound, "parent directory inode not found"));
      }
      if (record::Elements(folder->rec().path) != record::Elements(record.path)) {
        return Fail(
            FilesystemError(Code::kConflict, "parent directory moved while creating the file"));
      }
      bool continued = false;
      for (const Item* other : Named(view, joined, w.name)) {
        if (w.exclusive || other->id() != record.id) {
          return Fail(FilesystemError(Code::kExists, "filesystem name already exists"));
        }
        if (other->rec().Hash() != record.previous) {
          return Fail(FilesystemError(Code::kConflict, std::string(kRevisionChanged)));
        }
        continued = true;
      }
      // The revision it continues went away (removed or moved elsewhere).
      if (!continued && !record.previous.empty()) {
        return Fail(FilesystemError(Code::kConflict, std::string(kRevisionChanged)));
      }
    }
    auto key = view.keys.find(joined);
    if (key == view.keys.end()) return Fail("folder not found");
    const crypto::Key32& secret = key->second;
    if (plain.entry.key_epoch != ContentEpoch(secret)) {
      // The folder's secret changed: the same chunks under a record sealed with the new one.
      plain.entry.key_epoch = ContentEpoch(secret);
      record.name_tag = record::nameTag(ByteView(secret), w.name);
      if (auto sealed = record::Encrypt(record, ByteView(secret), plain); !sealed) {
        return Fail(sealed.error());
      }
      if (auto signed_ok = SignRecord(record); !signed_ok) return Fail(signed_ok.error());
    }
    result.parent = folder->path;
    result.path = folder->path.empty() ? w.name : folder->path + "/" + w.name;
    WritePlan plan;
    plan.records.push_back(record);
    plan.result = json::Raw{"{\"id\":" + json::Write(record.id) + "}"};
    return plan;
  };
  auto written = co_await Write(ctx, *lock, std::move(frame));
  if (!written) {
    // The pins stay only while the request may still commit (the journal's recovery, or the next
    // start's sweep, settles those).
    if (record::filesystemErrorCode(written.error()) != "unavailable") {
      std::vector<record::Record> records{record};
      co_await ReleaseUploadPins(std::move(records));
    }
    co_return Fail(written.error());
  }
  result.record = store::MakeStored(std::move(record));
  result.plain = std::make_shared<const record::Plain>(std::move(plain));
  co_return result;
}

// ---- Put and Replace ------------------------------------------------------------------------

Task<Result<Item>> Client::PutFile(Context ctx, std::string name, std::string folder_path,
                                   std::shared_ptr<http::BodySource> content, std::string symlink,
                                   bool exclusive, CallValues values, UploadTimings* timings) {
  if (!ValidFileName(name)) co_return Fail("a single file name is required");
  // The claim's target: the folder's ID when the snapshot already knows it, else the path.
  std::string target = values.parent ? "inode:" + *values.parent : "";
  if (target.empty()) {
    auto normal = Normalize(folder_path);
    if (!normal) co_return Fail(normal.error());
    target = "path:" + *normal;
    auto snapshot = co_await Namespace(ctx, false);
    if (snapshot) {
      if (const Item* folder = (*snapshot)->view.Folder(*normal)) target = "inode:" + folder->id();
    }
  }
  std::string claimed = target + "\n" + name;
  auto claim = co_await ClaimTarget(ctx, std::move(claimed));
  if (!claim) co_return Fail(claim.error());

  auto write = std::make_shared<FileWrite>();
  FileWrite& w = *write;
  {
    auto lock = co_await LockWrites(ctx);
    if (!lock) co_return Fail(lock.error());
    if (auto refreshed = co_await Refresh(ctx); !refreshed) co_return Fail(refreshed.error());
    auto folder = co_await ParentForWrite(ctx, *lock, folder_path, values);
    if (!folder) co_return Fail(folder.error());
    auto view = co_await View(ctx, false);
    if (!view) co_return Fail(view.error());
    // The previous revision lies in the holding folder's identity path.
    const std::string joined = record::JoinPath(record::Elements(folder->rec().path));
    for (const Item* other : Named(*view, joined, name)) {
      if (!other->folder()) w.previous = *other;
    }
    if (exclusive && w.previous) {
      co_return Fail(FilesystemError(Code::kExists, "file already exists"));
    }
    w.folder = std::move(*folder);
  }
  w.name = std::move(name);
  w.symlink = std::move(symlink);
  w.content = std::move(content);
  w.exclusive = exclusive;
  w.values = std::move(values);
  w.timings = timings;
  co_return co_await CommitFileWrite(std::move(ctx), std::move(write));
}

Task<Result<Item>> Client::Replace(Context ctx, std::string id,
                                   std::shared_ptr<http::BodySource> content, CallValues values) {
  std::string target = "file:" + id;
  if (auto snapshot = co_await Namespace(ctx, false); snapshot) {
    const Item* file = (*snapshot)->view.Find(id);
    const Item* folder = file == nullptr ? nullptr : ParentFolder((*snapshot)->view, file->rec());
    if (file != nullptr && folder != nullptr && file->plain != nullptr) {
      target = "inode:" + folder->id() + "\n" + file->entry().name;
    }
  }
  auto claim = co_await ClaimTarget(ctx, target);
  if (!claim) co_return Fail(claim.error());

  auto write = std::make_shared<FileWrite>();
  FileWrite& w = *write;
  {
    auto lock = co_await LockWrites(ctx);
    if (!lock) co_return Fail(lock.error());
    if (auto refreshed = co_await Refresh(ctx); !refreshed) co_return Fail(refreshed.error());
    auto view = co_await View(ctx, false);
    if (!view) co_return Fail(view.error());
    const Item* file = view->Find(id);
    if (id.empty() || file == nullptr || file->folder()) co_return Fail("file not found");
    if (values.expected_revision && !values.expected_revision->empty() &&
        *values.expected_revision != file->rec().Hash()) {
      co_return Fail(FilesystemError(Code::kConflict, std::string(kDraftRetained)));
    }
    // By identity: another folder may share the display path.
    const Item* folder = ParentFolder(*view, file->rec());
    if (folder == nullptr) co_return Fail("folder not found");
    w.folder = *folder;
    w.previous = *file;
    w.name = file->entry().name;
    w.symlink = file->entry().symlink;
  }
  w.content = std::move(content);
  w.replace = true;
  w.values = std::move(values);
  co_return co_await CommitFileWrite(std::move(ctx), std::move(write));
}

}  // namespace qtb::space
