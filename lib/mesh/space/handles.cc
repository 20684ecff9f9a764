// File handles of a mount client: the client's table of open files, opening and looking up a
// handle, finding the file an input or output operation addresses (a live file, or one that is
// unlinked but still held open: a retained inode), and reads through a handle.
//
// A handle outlives its file's name: the delete revision of an unlinked file keeps its chunk list,
// so the file stays readable from its head record for as long as some secret still opens that
// record's metadata. Its folder may be gone or rotated by then, hence the several candidates.
//
// Every folder is reached by identity (the record's path), never by display path: two folders can
// share a display path, and a secret taken from the wrong one would not open the file.

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "mesh/space/chunks.h"
#include "mesh/space/client.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/namespace.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

// The most bytes one read through a handle returns.
constexpr std::int64_t kMaxHandleRead = 1'048'576;

Error FileNotFound() { return FilesystemError(Code::kNotFound, "file inode not found"); }

// The live file of inode in view, or null.
const Item* LiveFile(const View& view, std::string_view inode) {
  const Item* item = inode.empty() ? nullptr : view.Find(inode);
  if (item == nullptr || item->folder() || item->plain == nullptr) return nullptr;
  return item;
}

// True when path lies at or below scope, element by element.
bool WithinScope(const std::vector<std::string>& path, const std::vector<std::string>& scope) {
  return path.size() >= scope.size() && std::equal(scope.begin(), scope.end(), path.begin());
}

crypto::Key32 ToKey(const Bytes& bytes) {
  crypto::Key32 key{};
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

}  // namespace

std::size_t Client::OpenHandleCount() const {
  MutexLock lock(&handles_mu_);
  return handles_.size();
}

Task<Result<Client::OpenedHandle>> Client::OpenHandle(Context ctx, CallValues values,
                                                      std::string inode, bool writable) {
  // 1. The handle ID from the operation's identity.
  if (!values.identity || values.identity->id.empty()) {
    co_return Fail(
        FilesystemError(Code::kInvalid, "a valid filesystem operation identity is required"));
  }
  const std::string id = crypto::digest(key_.capability.Public() + ":" + values.identity->id);
  const std::string open_hash = values.identity->input_hash;
  // 2. The namespace, refreshed.
  auto snapshot = co_await Namespace(ctx, true);
  if (!snapshot) co_return Fail(snapshot.error());
  const space::View& view = (*snapshot)->view;

  // 3. The same operation opened again gives its handle back, unchanged.
  auto reopened = [&](const std::shared_ptr<const FilesystemHandle>& held) -> Result<OpenedHandle> {
    if (held->id != inode || held->writable != writable || held->open_hash != open_hash) {
      return Fail(
          FilesystemError(Code::kInvalid, "open request identity was reused for different input"));
    }
    CallValues with = values;
    with.file_handle = held;
    with.handle = id;
    auto found = FileForIO(with, view, inode);
    if (!found) return Fail(found.error());
    return OpenedHandle{id, std::move(found->first), std::move(with)};
  };
  std::shared_ptr<const FilesystemHandle> held;
  {
    MutexLock lock(&handles_mu_);
    auto at = handles_.find(id);
    if (at != handles_.end()) held = at->second;
  }
  if (held) {
    // A retained inode's lookup reads the store.
    co_return co_await RunBlocking(peer_.blocking(), [&] { return reopened(held); });
  }

  // 4. A new handle names a live file; a retained inode cannot be opened anew.
  const Item* file = LiveFile(view, inode);
  if (file == nullptr) co_return Fail(FileNotFound());
  // 5. Writing needs the right to update.
  if (writable) {
    store::Store& store = peer_.store();
    auto allowed = co_await RunBlocking(
        peer_.blocking(), [this, &store] { return store.Authorized(key_.capability, "update"); });
    if (!allowed) co_return Fail(FilesystemError(Code::kPermission, allowed.error().message));
  }
  // 6. The folder's secret by the file's identity path.
  auto secret = view.keys.find(ParentIdentity(file->rec()));
  if (secret == view.keys.end()) co_return Fail(FileNotFound());
  auto handle = std::make_shared<FilesystemHandle>();
  handle->id = inode;
  handle->writable = writable;
  handle->parent_secret = secret->second;
  handle->open_hash = open_hash;
  {
    MutexLock lock(&handles_mu_);
    auto at = handles_.find(id);
    if (at != handles_.end()) {
      held = at->second;  // A concurrent open of the same operation won.
    } else {
      if (handles_.size() >= env_->options().max_open_handles) {
        co_return Fail(FilesystemError(Code::kLimit, "too many open file handles"));
      }
      handles_.emplace(id, handle);
    }
  }
  if (held) {
    co_return co_await RunBlocking(peer_.blocking(), [&] { return reopened(held); });
  }
  CallValues with = std::move(values);
  with.file_handle = std::move(handle);
  with.handle = id;
  co_return OpenedHandle{id, *file, std::move(with)};
}

Result<std::pair<CallValues, std::string>> Client::HandleContext(CallValues values,
                                                                 std::string_view handle,
                                                                 bool writing) const {
  std::shared_ptr<const FilesystemHandle> held;
  {
    MutexLock lock(&handles_mu_);
    auto at = handles_.find(handle);
    if (at != handles_.end()) held = at->second;
  }
  if (!held) return Fail(FilesystemError(Code::kBadFd, "file handle is no longer open"));
  if (writing && !held->writable) {
    return Fail(FilesystemError(Code::kBadFd, "file handle is read only"));
  }
  std::string inode = held->id;
  values.file_handle = std::move(held);
  values.handle = std::string(handle);
  return std::pair<CallValues, std::string>{std::move(values), std::move(inode)};
}

void Client::CloseHandle(std::string_view handle) {
  std::shared_ptr<const FilesystemHandle> gone;  // Freed outside the lock.
  MutexLock lock(&handles_mu_);
  auto at = handles_.find(handle);
  if (at == handles_.end()) return;
  gone = std::move(at->second);
  handles_.erase(at);
}

Task<Result<Client::HandleRead>> Client::ReadHandle(Context ctx, std::string handle,
                                                    std::int64_t offset, std::int64_t size) {
  auto with = HandleContext(CallValues(), handle, false);
  if (!with) co_return Fail(with.error());
  if (offset < 0 || size < 0 || size > kMaxHandleRead) {
    co_return Fail(FilesystemError(Code::kInvalid, "invalid read range"));
  }
  auto snapshot = co_await Namespace(ctx, true);
  if (!snapshot) co_return Fail(snapshot.error());
  const std::shared_ptr<const NamespaceSnapshot> held = *snapshot;
  const CallValues& values = with->first;
  const std::string& inode = with->second;
  auto found =
      co_await RunBlocking(peer_.blocking(), [&] { return FileForIO(values, held->view, inode); });
  if (!found) co_return Fail(found.error());
  HandleRead out;
  out.file = std::move(found->first);
  const std::int64_t length = out.file.entry().size;
  if (size == 0 || offset >= length) co_return out;
  auto reader = NewFileReader(ctx, out.file);
  if (!reader) co_return Fail(reader.error());
  // Only the chunks the range spans (one or two) are fetched ahead.
  const std::int64_t last = std::min(length, offset + size) - 1;
  (*reader)->set_read_ahead(static_cast<int>(last / kPieceSize - offset / kPieceSize + 1));
  if (auto placed = (*reader)->Seek(offset, 0); !placed) {
    (*reader)->Close();
    co_return Fail(placed.error());
  }
  const std::int64_t want = std::min(size, length - offset);
  out.data.resize(static_cast<std::size_t>(want));
  std::size_t got = 0;
  Result<> failed;
  while (got < out.data.size()) {
    auto n =
        co_await (*reader)->Read(std::span<char>(out.data.data() + got, out.data.size() - got));
    if (!n) {
      failed = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  (*reader)->Close();
  out.data.resize(got);
  if (!failed) co_return Fail(failed.error());
  co_return out;
}

Result<std::pair<Item, Item>> Client::FileForIO(const CallValues& values, const space::View& view,
                                                std::string_view inode) const {
  // 1. A live file, with the folder that holds it by identity.
  if (const Item* file = LiveFile(view, inode)) {
    const Item* folder = ParentFolder(view, file->rec());
    if (folder == nullptr || !folder->secret) return Fail(FileNotFound());
    return std::pair<Item, Item>{*file, *folder};
  }
  // 2. Anything else only through a handle of this very inode.
  const FilesystemHandle* handle = values.file_handle.get();
  if (handle == nullptr || handle->id != inode) return Fail(FileNotFound());
  // 3. The retained inode's head, unlinked and within this key's scope.
  const store::Store& store = peer_.store();
  const std::string& space = Space();
  store::RecordRef head = store.Head(space, inode);
  if (!head || !head->record.unlinked || head->record.kind != record::kKindFile ||
      !WithinScope(record::Elements(head->record.path), key_.capability.Scope())) {
    return Fail(FilesystemError(Code::kNotFound, "retained inode not found in this scope"));
  }
  const std::vector<std::string>& path = record::Elements(head->record.path);
  // 4. The candidate secrets, in order.
  std::vector<crypto::Key32> candidates;
  if (auto detached = DetachedParentSecret(view, path, store.Active(space))) {
    candidates.push_back(*detached);
  }
  const std::string& recipient = key_.capability.ID();
  const std::string keys_id = record::managementID(record::kKindKeys, space, path, "");
  store::RecordRef keys = store.Head(space, keys_id);
  // Bounded by the history the store holds; a cycle cannot occur (each revision names the hash
  // of an earlier one), but a bound keeps a damaged store from looping.
  for (std::size_t steps = 0; keys && steps < 100'000; ++steps) {
    auto envelope = keys->record.envelopes.find(recipient);
    if (envelope != keys->record.envelopes.end()) {
      auto opened =
          crypto::openKey(envelope->second, seed_, crypto::keyAAD(space, path, recipient));
      if (opened && opened->size() == 32) candidates.push_back(ToKey(*opened));
    }
    if (keys->record.previous.empty()) break;
    keys = store.FindRecord(keys->record.previous);
  }
  candidates.push_back(handle->parent_secret);
  // 5. The first candidate that opens the metadata.
  for (const crypto::Key32& secret : candidates) {
    auto plain = record::Decrypt(head->record, ByteView(secret));
    if (!plain) continue;
    Item file;
    file.record = head;
    file.plain = std::make_shared<const record::Plain>(std::move(*plain));
    // 6. The folder as far as a writer needs it: its identity path and secret.
    record::Record folder_record;
    folder_record.kind = record::kKindFolder;
    folder_record.path = head->record.path;
    Item folder;
    folder.record = store::MakeStored(std::move(folder_record));
    folder.plain = std::make_shared<const record::Plain>();
    folder.secret = candidates.front();
    return std::pair<Item, Item>{std::move(file), std::move(folder)};
  }
  // 7.
  return Fail("retained inode encryption history could not be recovered");
}

Result<crypto::Key32> Client::DetachedParentSecret(
    const space::View& view, const std::vector<std::string>& path,
    const std::vector<store::RecordRef>& heads) const {
  // 1. A folder of the view.
  auto known = view.keys.find(record::JoinPath(path));
  if (known != view.keys.end()) return known->second;
  // 2. Within reach of this key.
  if (path.empty() || path.size() > kMaxFolderDepth ||
      !WithinScope(path, key_.capability.Scope())) {
    return Fail(FilesystemError(Code::kPermission, "detached inode is outside this capability"));
  }
  // 3. The folder's head, compared by the JSON text of its path.
  const std::string wanted = json::Write(record::Path(path));
  store::RecordRef folder;
  for (const store::RecordRef& r : heads) {
    if (r && r->record.kind == record::kKindFolder && json::Write(r->record.path) == wanted) {
      folder = r;
      break;
    }
  }
  if (!folder) {
    return Fail(FilesystemError(Code::kNotFound, "detached parent identity is missing"));
  }
  // 4. Back to the last revision that still had its plaintext.
  const store::Store& store = peer_.store();
  while (folder->record.payload.empty() && !folder->record.previous.empty()) {
    store::RecordRef earlier = store.FindRecord(folder->record.previous);
    if (!earlier) return Fail("detached folder history is incomplete");
    folder = std::move(earlier);
  }
  // 5. The parent's secret; the recursion ends at a folder of the view or at the scope.
  const std::vector<std::string> parent_path(path.begin(), path.end() - 1);
  auto parent = DetachedParentSecret(view, parent_path, heads);
  if (!parent) return Fail(parent.error());
  // 6. The folder key.
  auto plain = record::Decrypt(folder->record, ByteView(*parent));
  if (!plain) return Fail(plain.error());
  auto key = Base64URLDecode(plain->folder_key);
  if (!key || key->size() != 32) return Fail("invalid detached folder key");
  // 7. A newer key envelope wins.
  std::vector<const record::Record*> records;
  records.reserve(heads.size());
  for (const store::RecordRef& r : heads) {
    if (r) records.push_back(&r->record);
  }
  return SecretFor(path, ToKey(*key), records);
}

}  // namespace qtb::space
