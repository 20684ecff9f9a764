#pragma once

// The space client: one space opened on one node with one space key. This file holds what every
// operation of a client rests on: opening (NewClient), the environment the node's clients share
// (ClientEnv), the values an operation carries beside its context (CallValues), the write lock,
// the folder path rules (Normalize), the choice of a folder secret among key envelopes
// (Client::SecretFor), and the client end of the filesystem RPC: which authority a space uses,
// signed requests, sealed round trips with one coordinator and calls that fail over from
// coordinator to coordinator.
//
// The filesystem error code "unavailable" means that no coordinator gave an answer that can be
// trusted: a call moves on to the next coordinator. Every other code is the authority's answer
// and final for that request.
//
// Thread safety: every method, any thread, concurrently. The certified spec (Spec) is read and
// replaced atomically; an operation keeps the one it loaded. Writers take the write lock
// (LockWrites) for a whole change; inner operations take the lock they were given and never lock.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "mesh/peer/peer.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/record/record.h"
#include "mesh/space/namespace.h"
#include "mesh/space/upload.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace qtb::space {

// ---- Bounds -----------------------------------------------------------------------------------

// One exchange with a coordinator: connect, send and read the whole reply.
inline constexpr Duration kExchangeTimeout = std::chrono::seconds(25);
// The whole of certificate discovery.
inline constexpr Duration kDiscoveryTimeout = std::chrono::seconds(10);
// The largest reply body believed; one byte more is refused unread.
inline constexpr std::size_t kMaxReplyBody = 67'108'864;
// The coordinator connection pool.
inline constexpr std::size_t kIdlePerHost = 16;
inline constexpr Duration kIdleTimeout = std::chrono::seconds(60);

// The path under a coordinator's address; the route follows.
inline constexpr std::string_view kFilesystemPath = "/api/mesh/v3/fs";

// The most parts of a folder path, and the longest part in bytes.
inline constexpr std::size_t kMaxFolderDepth = 24;
inline constexpr std::size_t kMaxFolderPart = 128;

// ---- Environment ------------------------------------------------------------------------------

// The most file handles one client holds open at once.
inline constexpr std::size_t kMaxOpenHandles = 65'536;

// Bounds of a ClientEnv; the defaults are the production values, tests shorten them.
struct ClientEnvOptions {
  Duration exchange_timeout = kExchangeTimeout;
  Duration discovery_timeout = kDiscoveryTimeout;
  // An open beyond this many handles of one client fails with "limit".
  std::size_t max_open_handles = kMaxOpenHandles;
};

// Points where tests watch a client's exchanges. Empty in production.
struct ClientHooks {
  // Called before each exchange with a coordinator, with the node addressed, the route and the
  // request's operation.
  std::function<void(const record::FilesystemNode& node, std::string_view route,
                     std::string_view operation)>
      before_exchange;
  // Awaited by the write frame (and by a byte-range write) after it has read an attempt's view
  // and before it builds the records, so that a test can land another writer's commit exactly
  // between the two.
  std::function<Task<void>()> after_view;
  // Called after each rotation commit of a revocation with the count so far (a test ends the
  // process there to leave a revocation part-way).
  std::function<void(int rotations)> after_rotation;
  // Replaces Peer::ReadBlob for the file reader's fetches (chunks held elsewhere, counted).
  std::function<Task<Result<Bytes>>(Context ctx, record::Blob chunk)> read_blob;
  // Called after each committed batch of a removal too large for one transaction, with the
  // count of batches so far (a test ends the process there).
  std::function<void(std::size_t batches)> after_removal_batch;
};

// What the clients of one node share: the one HTTP client for coordinator exchanges that do not
// go through the peer's network layer (16 idle connections per host kept 60 s, redirects
// refused, replies capped), the bounds, a logger and the test hooks.
class ClientEnv {
 public:
  // Fails only when the HTTP client cannot be made.
  static Result<std::shared_ptr<ClientEnv>> Make(Executor ex, ClientEnvOptions options = {});

  http::Client& http() const { return *http_; }
  const ClientEnvOptions& options() const { return options_; }

  // Writes one line to standard error, prefixed with the local date and time
  // ("2006/01/02 15:04:05 "). Tests may replace the sink.
  void Log(std::string_view line) const;
  std::function<void(std::string_view line)> log_sink;

  ClientHooks hooks;

 private:
  ClientEnv(std::shared_ptr<http::Client> http, ClientEnvOptions options)
      : http_(std::move(http)), options_(options) {}
  std::shared_ptr<http::Client> http_;
  ClientEnvOptions options_;
};

// ---- Values carried beside a context ------------------------------------------------------------

// The persistent identity of one local operation: every filesystem request sent for it carries
// id and input_hash (64 hexadecimal digits each).
struct OperationIdentity {
  std::string id;
  std::string input_hash;
};

// The expected source of a rename, unlink or directory removal: the parent folder's inode and
// the name, tested before the change.
struct FilesystemBinding {
  std::string parent;
  std::string name;
};

// An open file of a mount client (handles.cc): the file's inode, whether it may be written, a
// copy of its folder's secret when it was opened (it still opens the file's metadata after the
// folder is gone or rotated) and the input digest of the operation that opened it.
struct FilesystemHandle {
  std::string id;
  bool writable = false;
  crypto::Key32 parent_secret{};
  std::string open_hash;
};

// What an operation carries beside its context, passed down by value: the operation's identity
// (none: requests get fresh IDs; a nested step that must not reuse it passes an empty one), the
// expected binding, the parent inode, the expected revision and the handle a write belongs to.
struct CallValues {
  std::optional<OperationIdentity> identity;
  std::optional<FilesystemBinding> binding;
  std::optional<std::string> parent;
  std::optional<std::string> expected_revision;
  std::string handle;
  // The open handle an input or output operation runs through; null outside one. Shared: a close
  // during the operation does not take it away.
  std::shared_ptr<const FilesystemHandle> file_handle;
  // When given, a commit bound to the identity that the authority answers with the stored commit
  // of another request of the same input (a replay: the two raced past the receipt) is put here;
  // the caller then answers that commit's result instead of its own, never committed, records.
  std::shared_ptr<std::optional<record::FilesystemCommit>> replayed;

  // The same values without the identity.
  CallValues WithoutIdentity() const {
    CallValues copy = *this;
    copy.identity.reset();
    return copy;
  }
};

// What a commit's caller adds to its records.
struct CommitOptions {
  // Manifest receipts the caller already holds (an upload stages while it prepares): a record
  // for which these give enough acceptable receipts is not attested again; the coordinators not
  // yet covered are asked for the rest.
  std::vector<record::FilesystemReceipt> receipts;
  // The caller retries a conflict with the same chunks: the upload pins stay after a conflict,
  // and the caller releases them when it gives up (ReleaseUploadPins).
  bool retry_conflict = false;
};

// ---- Folder paths -----------------------------------------------------------------------------

// The folder path rules: white space at both ends of the whole text (Unicode White_Space, in
// UTF-8), then every "/" at both ends, are removed; empty parts and "." parts are dropped; a part
// that is "..", longer than 128 bytes, or holding a backslash, NUL, line feed, carriage return,
// tab, '<', '>', ':', '"', '|', '?' or '*' fails with "invalid folder path" (the first bad part
// decides); more than 24 parts fail with "folder nesting exceeds 24 levels". The parts are joined
// with "/"; "" is the space root. Nothing else is changed: inner white space, case and any other
// byte stay.
Result<std::string> Normalize(std::string_view path);

// ---- The client -------------------------------------------------------------------------------

class Client;
struct DecodeStats;
class FileReader;
struct Item;
struct NamespaceSnapshot;
struct View;
struct WriteFrame;
struct WriteOutcome;

// The client's write lock, held for the whole of one namespace change. Only Client::LockWrites
// makes one; operations that need the lock take it by const reference and never lock again.
class WriteLock {
 public:
  WriteLock(WriteLock&&) noexcept = default;
  WriteLock& operator=(WriteLock&&) noexcept = default;
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

  // The client whose lock this is.
  const Client* client() const { return client_; }

 private:
  friend class Client;
  WriteLock(AsyncMutex::Guard guard, const Client* client)
      : guard_(std::move(guard)), client_(client) {}
  AsyncMutex::Guard guard_;
  const Client* client_ = nullptr;
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  peer::Peer& peer() const { return peer_; }
  const record::Key& key() const { return key_; }
  const std::shared_ptr<ClientEnv>& env() const { return env_; }
  // The space ID.
  const std::string& Space() const { return key_.capability.Space(); }

  // The certified filesystem authority of the space, or null. An operation loads it once.
  std::shared_ptr<const record::FilesystemSpec> Spec() const { return spec_.load(); }
  // Replaces it whole (refresh and discovery).
  void SetSpec(std::shared_ptr<const record::FilesystemSpec> spec) { spec_.store(std::move(spec)); }

  // The file handles this client holds open; the local API never drops a client that holds one.
  std::size_t OpenHandleCount() const;

  // Waits for the write lock in arrival order; a wait ends with ctx's error (code
  // "unavailable").
  Task<Result<WriteLock>> LockWrites(Context ctx);

  // The secret of the folder at scope: the newest (greatest clock, then greatest record hash)
  // "keys" record of that path holding an envelope for this key's recipient identifier is
  // opened; when it opens to 32 bytes that is the secret, else (none, not opening, another size)
  // initial is kept. Never fails.
  crypto::Key32 SecretFor(const std::vector<std::string>& scope, const crypto::Key32& initial,
                          const std::vector<const record::Record*>& records) const;

  // ---- The filesystem RPC ----

  // The descriptor this client's requests go to: the cached spec's, else the node's own
  // coordinator's or its trusted authority (not remembered), else one found by certificate
  // discovery (remembered). Fails "unavailable" when nothing is found.
  Task<Result<record::FilesystemDescriptor>> FilesystemDescriptor(Context ctx);

  // Asks the authorities that known peers announce for the owner's certificate of this space,
  // within the discovery bound: none when nobody has one; "conflict" when two differ.
  Task<Result<std::optional<record::FilesystemSpace>>> DiscoverFilesystemCertificate(Context ctx);

  // A new request signed by this key: a fresh ID, no input hash.
  record::FilesystemRequest FilesystemRequest(std::string_view operation,
                                              json::Raw arguments) const;
  template <class T>
  record::FilesystemRequest FilesystemRequestOf(std::string_view operation, const T& value) const {
    return FilesystemRequest(operation, json::Raw{json::Write(value)});
  }

  // One exchange with one coordinator on route, carrying body (for "/rpc" the request sealed
  // afresh for the node, or body when it already holds the request sealed for this node; for
  // "/stage" the caller's body as given). The reply's result, or a
  // filesystem error: the coordinator's code, or "unavailable" for anything that cannot be
  // trusted.
  Task<Result<json::Raw>> FilesystemRoundTrip(Context ctx, const record::FilesystemNode& node,
                                              const record::FilesystemRequest& request,
                                              std::string_view route, std::string_view content_type,
                                              std::string body);

  // FilesystemRoundTrip on the "/stage" route with a streamed body (the multipart form carrying
  // the request sealed for this node and the chunk).
  Task<Result<json::Raw>> FilesystemStageRoundTrip(Context ctx, const record::FilesystemNode& node,
                                                   const record::FilesystemRequest& request,
                                                   std::string content_type,
                                                   std::shared_ptr<http::BodySource> body);

  // One request to the space's authority: each node of the descriptor in turn until one gives
  // an answer that is not "unavailable". The result's raw JSON.
  // The request is taken by value: the call's frame owns it while it runs.
  Task<Result<json::Raw>> FilesystemCall(Context ctx, record::FilesystemRequest request);
  // The same, with the result decoded.
  template <class T>
  Task<Result<T>> FilesystemCallFor(Context ctx, record::FilesystemRequest request) {
    auto raw = co_await FilesystemCall(std::move(ctx), std::move(request));
    if (!raw) co_return Fail(raw.error());
    auto value = json::Read<T>(raw->text);
    if (!value) co_return Fail(value.error());
    co_return std::move(*value);
  }

  // ---- Records (records.cc) ----

  // A new record of this key, unsigned, without name tag, payload or chunks. Without previous: a
  // new item of kind at the folder-identity path (for a file, its folder's; [] is the space
  // root), clock 1, a fresh nonce and the item ID of the space, path, actor and nonce. With
  // previous: its next revision (same ID, previous = its hash, signature included, clock + 1)
  // at path, which a move changes. Never fails.
  record::Record MakeRecord(std::string_view kind, std::string_view action,
                            const std::vector<std::string>& path,
                            const record::Record* previous = nullptr) const;
  // Signs r with this key: the last change to a record before it is committed.
  Result<> SignRecord(record::Record& r) const;

  // ---- Staging and commit (commit.cc) ----

  // Commits records (1 to 256, signed, built against generation base) as one transaction: the
  // durability receipts they need (StageFilesystem, after the caller's own), the transaction
  // with result (null when none), bound to the identity of values, submitted through the
  // pending-request journal, then the journal refreshed to the new generation. Fails with "limit"
  // for a record count out of range, nothing sent; otherwise with the first failing step's error
  // (after an accepted commit, the refresh's: the next refresh pulls it). The upload pins of the
  // records' chunks are released after every outcome except "unavailable" once the request was
  // journaled (it may still commit; the journal's recovery releases them) and, with
  // options.retry_conflict, a conflict.
  Task<Result<record::FilesystemCommit>> CommitFilesystem(Context ctx, const WriteLock& lock,
                                                          std::vector<record::Record> records,
                                                          std::uint64_t base,
                                                          std::optional<json::Raw> result,
                                                          CallValues values, CommitOptions options);
  // A commit without records at base that stores result under the identity of values, then a
  // refresh.
  Task<Result<>> CommitFilesystemNoop(Context ctx, const WriteLock& lock, std::uint64_t base,
                                      json::Raw result, CallValues values);
  // The manifest receipts records need, record after record: each file record (not a deletion)
  // with chunks its previous revision (Store::FindRecord) does not list gets receipts from
  // `copies` coordinators, taken in descriptor order. The first `copies` nodes are asked at once
  // (attest, stage what the node lacks with 8 uploads at a time, attest again); a node that fails
  // in any way is passed over and the next one brought in. held: receipts the caller already has;
  // the acceptable ones count first. Fails with the descriptor's error (also when nothing needs a
  // receipt), or "durability" when the nodes run out. staged: a directory holding chunks under
  // their names, read first (an upload stages while its chunks are still being stored here).
  Task<Result<std::vector<record::FilesystemReceipt>>> StageFilesystem(
      Context ctx, std::vector<record::Record> records, std::vector<record::FilesystemReceipt> held,
      std::string staged);
  // (No default arguments on coroutines: g++ 12 mishandles such temporaries in an awaited call.)
  Task<Result<std::vector<record::FilesystemReceipt>>> StageFilesystem(
      Context ctx, std::vector<record::Record> records,
      std::vector<record::FilesystemReceipt> held) {
    return StageFilesystem(std::move(ctx), std::move(records), std::move(held), std::string());
  }
  // Uploads one chunk of record to one coordinator: the chunk streamed from this node's store, or
  // read through the peer (Peer::ReadBlob) when the store lacks it.
  Task<Result<>> StageFilesystemBlob(Context ctx, record::FilesystemNode node,
                                     record::Record record, record::Blob blob);
  // Clears the upload pins of the chunks of records' file records; a failure to save the pins is
  // ignored (the pins changed in memory).
  Task<void> ReleaseUploadPins(std::vector<record::Record> records);

  // What Commit returns: the signed record whatever the outcome, and the outcome.
  struct Committed {
    record::Record record;
    Result<record::FilesystemCommit> outcome;
  };
  // Signs record and commits it alone against the node's canonical generation of the space, with
  // no result object.
  Task<Committed> Commit(Context ctx, const WriteLock& lock, record::Record record,
                         CallValues values);

  // ---- The write frame and folder creation (write.cc, write.h) ----

  // Runs one write: the attempt's private view (read with a refresh unless the frame says
  // otherwise or brings one), the test hook, the frame's checks and records (built on the
  // blocking pool), and their commit against the view's generation; a conflict is tried again on
  // a view read with a refresh while the frame allows more commits, after the last one the
  // frame's busy text (code "conflict"). Every other outcome ends the write.
  Task<Result<WriteOutcome>> Write(Context ctx, const WriteLock& lock, WriteFrame frame);
  // Creates every missing folder of path (normalised) under the write lock after a refresh and
  // returns the folder's item; an existing path (or "", the space root) commits nothing.
  Task<Result<Item>> Mkdir(Context ctx, std::string path);
  // The same for a caller that holds the write lock and has refreshed: one commit per missing
  // folder (each retried on conflict up to 32 commits; a folder that another writer made
  // meanwhile is taken as it is), each new folder entered into the private view for the next.
  Task<Result<Item>> MkdirLocked(Context ctx, const WriteLock& lock, std::string path);

  // ---- Inode operations (write.cc, inode.cc) ----

  // A new folder name (the entry name rule: "one directory name is required") in the folder of
  // the parent inode ("" the space root; "parent directory inode not found"); "exists" when an
  // entry of that parent carries the name. Under the write lock, each attempt on a view with a
  // refresh, at most 32 commits, with the result {"id"}.
  Task<Result<Item>> MkdirAt(Context ctx, std::string parent, std::string name, CallValues values);
  // The delete revision that unlinks file (its chunk list and name tag kept, its plaintext
  // encrypted anew under the secret of its parent, found by identity in view), signed.
  Result<record::Record> DeletedFile(const space::View& view, const Item& file) const;
  // Renames or moves the file of inode to name in the folder of the parent inode; replace lets
  // it take the place of another file (whose delete revision goes first), no_replace refuses any
  // existing entry. The file itself at the destination commits a no-op. Checks in order: the
  // file ("file inode not found"), the expected binding, the parent, the name ("one destination
  // name is required"), the destination.
  Task<Result<Item>> MoveFile(Context ctx, std::string inode, std::string name, std::string parent,
                              bool replace, bool no_replace, CallValues values);
  // Unlinks the file of inode (after the expected binding); returns its item as it was.
  Task<Result<Item>> UnlinkFile(Context ctx, std::string inode, CallValues values);
  // Stores a file named name in the folder of the parent inode ("" the space root): PutFile with
  // values.parent set and no folder path; exclusive refuses a name that holds a file.
  Task<Result<Item>> PutAt(Context ctx, std::string parent, std::string name,
                           std::shared_ptr<http::BodySource> content, bool exclusive,
                           std::string symlink, CallValues values);

  // ---- Directory moves and removal (directory.cc, directory.h) ----

  // Renames or moves the folder of inode to name in the folder of the parent inode, with
  // everything below it, in one transaction; replace lets it take the place of an empty folder
  // (whose delete revision goes first), no_replace refuses any existing entry; the folder itself
  // at the destination commits a no-op. A rename in place commits the folder's revision alone; a
  // move to another parent rewrites the subtree, and one beyond a transaction (256 records or the
  // request's size bound) fails "limit" with nothing journaled. Under the write lock, at most 32
  // commits, with the result {"id"}. Returns the moved folder.
  Task<Result<Item>> MoveDirectory(Context ctx, std::string inode, std::string name,
                                   std::string parent, bool replace, bool no_replace,
                                   CallValues values);
  // Removes the folder of inode: empty only, or with everything below it when recursive, in one
  // transaction of delete revisions (files unlinked, their chunks kept); "limit" beyond one
  // transaction. Under the write lock, at most 32 commits, with no result object.
  Task<Result<>> RemoveDirectory(Context ctx, std::string inode, bool recursive, CallValues values);
  // Removes the folder of inode and everything below it in batches that each fit one
  // transaction, the deepest items first and the folder last; each batch takes the write lock and
  // retries conflicts (at most 32 commits). Every state between batches is a valid tree; a failure
  // stops, and what was removed stays removed.
  Task<Result<>> RemoveDirectoryInBatches(Context ctx, std::string inode);

  // ---- Changes by name (change.cc) ----

  // Moves, renames or removes the file with record ID id: with remove, UnlinkFile; otherwise to
  // name (none: its own) in the folder at folder (none: its own; the tree's form, not
  // normalised), through MoveFile without replacing. "notfound": "file not found" (removal
  // included), "parent directory not found". Takes no write lock.
  Task<Result<Item>> Change(Context ctx, std::string id, std::optional<std::string> name,
                            std::optional<std::string> folder, bool remove);
  // Renames the folder at path (the tree's form) in place: MoveDirectory without replacing.
  // "notfound", "folder not found". Takes no write lock.
  Task<Result<>> RenameFolder(Context ctx, std::string path, std::string name);
  // Copies the folder at source (normalised) to the new folder at destination (normalised, its
  // full path), or with move moves it there in one transaction (MoveDirectory). Plain errors
  // "cannot copy a folder into itself", "folder not found", "destination folder already exists";
  // a move whose destination parent is missing fails "notfound", "destination parent directory
  // not found". A copy makes the folders with Mkdir, then stores every file anew (up to 8 at
  // once), each read with OpenFile and stored by its own Put; it is not atomic, and what was
  // copied before a failure stays. Takes no write lock.
  Task<Result<>> CopyFolder(Context ctx, std::string source, std::string destination, bool move);
  // Removes the folder at path (the tree's form) with everything below it: one transaction when it
  // fits (RemoveDirectory), else in batches (RemoveDirectoryInBatches). "notfound", "folder not
  // found"; the space root is refused. Takes no write lock.
  Task<Result<>> RemoveFolder(Context ctx, std::string path);

  // ---- File handles and byte-range writes (handles.cc, range.cc) ----

  // An open handle: its ID, the file as it is now, and values carrying the handle.
  struct OpenedHandle {
    std::string handle;
    Item file;
    CallValues values;
  };
  // Opens the live file of inode under the operation identity of values (required): the handle
  // ID is digest(actor public key + ":" + request ID), so the same operation opened again gives
  // the same handle (another inode, flag or input digest: "invalid", "open request identity was
  // reused for different input"). Refreshes first. "notfound", "file inode not found" for an
  // inode that is no live file; writable needs the "update" right ("permission"); "limit", "too
  // many open file handles" past the environment's bound. Takes no write lock.
  Task<Result<OpenedHandle>> OpenHandle(Context ctx, CallValues values, std::string inode,
                                        bool writable);
  // values carrying the open handle and its inode: "badfd", "file handle is no longer open" when
  // the table lacks it, "file handle is read only" when writing through a read-only one.
  Result<std::pair<CallValues, std::string>> HandleContext(CallValues values,
                                                           std::string_view handle,
                                                           bool writing) const;
  // Forgets the handle; an absent one is no error.
  void CloseHandle(std::string_view handle);
  // What a read through a handle gives.
  struct HandleRead {
    std::string data;
    Item file;
  };
  // Up to size bytes (0 to 1 MiB, else "invalid", "invalid read range") from offset of the
  // handle's file, found in a snapshot read with a refresh (live, or retained while unlinked);
  // fewer at the end of the file. Takes no lock.
  Task<Result<HandleRead>> ReadHandle(Context ctx, std::string handle, std::int64_t offset,
                                      std::int64_t size);
  // The file an input or output operation works on, and its folder (with the secret the file's
  // metadata is sealed under): the live file of inode with its parent by identity, else, when
  // values carry a handle of this inode, the retained inode from its head record, opened by the
  // first secret that works of: its folder's detached secret, the key envelopes of its folder,
  // newest first, and the handle's saved secret. Blocking (store and decryption).
  Result<std::pair<Item, Item>> FileForIO(const CallValues& values, const space::View& view,
                                          std::string_view inode) const;
  // The secret of the folder at the identity path, also when it is gone from the namespace: from
  // the view, else from its last revision among heads that still had a payload, under its
  // parent's secret (recursively), a newer key envelope winning. Blocking.
  Result<crypto::Key32> DetachedParentSecret(const space::View& view,
                                             const std::vector<std::string>& path,
                                             const std::vector<store::RecordRef>& heads) const;

  // What a byte-range write gives: the file's new item (its current one when nothing changed)
  // and the effective start.
  struct RangeWritten {
    Item file;
    std::int64_t offset = 0;
  };
  // Writes data (at most 1 MiB) into the file of inode through the handle values carry: at
  // offset, or with append at truncate (when given) or the end; truncate, when given, is the new
  // size before the data is laid in. Holes read as zeros. Only the 1 MiB chunks the write
  // touches, cuts or resizes are written again (all of them when the folder's secret changed
  // since the file key was made). Under the write lock; conflicts are planned again (at most 32
  // attempts) unless expected (a record hash) is given: then a stale revision fails "conflict",
  // "file generation changed" and a commit conflict comes back as it is. The commit's result is
  // {"id","offset"}.
  Task<Result<RangeWritten>> WriteAt(Context ctx, CallValues values, std::string inode,
                                     std::string data, std::int64_t offset, bool append,
                                     std::optional<std::int64_t> truncate, std::string expected);
  // The next revision of file (in folder, both from FileForIO) with data laid in at start and the
  // size new_size (or the file's), signed, with its rewritten chunks stored and upload-pinned on
  // this node; nothing committed. On failure the pins of chunks it stored are released.
  Task<Result<Item>> PrepareRange(Context ctx, Item folder, Item file, std::string data,
                                  std::int64_t start, std::optional<std::int64_t> new_size);

  // ---- Sharing (share.cc) ----

  // A new key and the signed grant record that put it in the space.
  struct Shared {
    record::Key key;
    record::Record grant;
  };
  // Shares the folder at path (normalised; "" the key's own scope), made first when missing by
  // commits of its own: a key delegated from this one (record::Share; permissions absent: those
  // of "create", "delete", "read" and "update" this key holds; an empty list stays empty and is
  // refused) holding the folder's current secret, the address hints of Peer::Bootstrap then this
  // key's own (cleaned), and the certified spec. One commit on the view's generation carries the
  // grant record and, for every folder at or below the scope (by identity) with a "keys" head, its
  // next revision with one envelope added for the new key. No retry; the key is returned only
  // once the commit succeeded. Under the write lock, after a refresh; this key must allow
  // "share".
  Task<Result<Shared>> Share(Context ctx, std::string path,
                             std::optional<std::vector<std::string>> permissions);
  // The grant records this key may manage, in record ID order: heads of kind "grant" whose
  // target's scope lies inside this key's scope and, for a key that is not the owner's, whose
  // target chain holds this key's own grant. Revoked grants are listed while their record is a
  // head. After a refresh; this key must allow "share". Takes no write lock.
  Task<Result<std::vector<record::Record>>> Grants(Context ctx);
  // The ID of the "keys" record of the folder at an identity path.
  std::string KeysRecordID(const std::vector<std::string>& path) const;
  // The next revision of a "keys" head, signed by this key: clock + 1, previous its hash, and
  // secret sealed to recipient added under recipient's ID.
  Result<record::Record> AddEnvelope(const record::Record& head,
                                     const std::vector<std::string>& path,
                                     const crypto::Key32& secret,
                                     const record::Capability& recipient) const;
  // The signed "revoke" record of the grant whose target has recipient identifier id, from the
  // space's heads (ordered by record ID): frozen lists the hashes of the heads signed through the
  // revoked chain. Checked as a record without a previous revision. "shared key not found" when no
  // grant head carries id.
  Result<record::Record> RevocationRecord(const std::vector<store::RecordRef>& heads,
                                          std::string_view id) const;
  // Revokes the shared key whose grant ID is id: the "revoke" record first, alone
  // (CommitRevocation; already there, the rotation goes on), then every folder of the revoked
  // scope, found by identity, gets a new secret top-down, one transaction per folder on a fresh
  // view (retrying conflicts, at most 32 commits each): its "keys" record with an envelope for
  // every remaining holder (the owner; grant heads outside the revoked chain whose scope holds the
  // folder and that may still read), its rewrap under its parent's current secret carrying the
  // new key (not for this key's own scope folder), and the rewraps of its direct children under
  // the new secret. A folder whose transaction is too large (more than 256 records, or refused
  // with "limit") keeps its secret, and so does everything below it; the rest is rotated and the
  // call fails with "limit", "shared key revoked, but N folders keep their old keys (too many items
  // in one folder)". Calling again rotates the scope again. File contents are not re-encrypted.
  Task<Result<>> Revoke(Context ctx, std::string id);
  // The next revision of item ("rewrap") with plain encrypted under parent_secret, its chunks
  // kept, signed.
  Result<record::Record> Rewrap(const Item& item, const crypto::Key32& parent_secret,
                                const record::Plain& plain) const;
  // One folder's rotation on view (the folder by joined identity path; nothing when gone): its
  // "keys" record, its own rewrap and its children's, in that order, signed. "limit" when they
  // pass 256 records.
  Result<std::vector<record::Record>> RotationRecords(const space::View& view,
                                                      std::string_view joined,
                                                      std::string_view revoked) const;
  // Commits the "revoke" record of id alone, after a refresh, retrying conflicts (at most 32
  // commits) with frozen recomputed from the fresh journal. From then on the store refuses the
  // revoked key and every key derived from it. False when the record was already committed (an
  // earlier revocation stopped part-way). This key must allow "share".
  Task<Result<bool>> CommitRevocation(Context ctx, const WriteLock& lock, std::string id);

  // ---- Journal refresh (refresh.cc) ----

  // Brings the node's canonical journal of the space up to the authority's generation: pins the
  // certificate (registering a brand-new owner space) when the space is not yet pulled, sends
  // again the requests left pending (RecoverFilesystem), then applies the authority's commits one
  // by one. Commits applied before a failure stay. Takes no write lock.
  //
  // Concurrent refreshes of one client share one run: a caller takes the outcome of a run that
  // started after it called, and otherwise waits for the running one to end and runs the next
  // (which later callers then share). A run already in flight when the caller came may predate a
  // commit the caller must see, so it is never shared with that caller. A run that ended because
  // its own caller's context ended is not shared either. The wait ends with ctx.
  Task<Result<>> RefreshFilesystem(Context ctx);
  // The refresh every operation of a space uses.
  Task<Result<>> Refresh(Context ctx) { return RefreshFilesystem(std::move(ctx)); }
  // For diagnostics and tests: refreshes of this client waiting for the running one.
  std::size_t RefreshesWaiting() const { return refresh_mu_.Waiting(); }

  // ---- The namespace (namespace.cc, namespace.h) ----

  // The client's current snapshot of the namespace, shared and read-only. Refreshes the journal
  // first when refresh is set, then checks the context and that the key may read (on every
  // call, a cached snapshot included: "this key has been revoked", "this key does not allow
  // read"). Decodes at most once per store revision: concurrent callers wait for one decode, whose
  // snapshot they share; a failed decode keeps the previous snapshot. Never takes the write lock.
  Task<Result<std::shared_ptr<const NamespaceSnapshot>>> Namespace(Context ctx, bool refresh);
  // A private copy of the snapshot's view (CloneView), for a writer to build on.
  Task<Result<space::View>> View(Context ctx, bool refresh);
  // Decodes the space's head records (any kinds, any order) into a tree seen from this key's
  // scope, reusing the plaintexts of previous (when given) whose record signature and parent
  // secret are unchanged. The view's generation is 0. A record that does not decrypt, a bad name,
  // a name tag that differs or a bad folder key fails the whole decode. Blocking: CPU-bound.
  Result<space::View> DecodeView(const std::vector<store::RecordRef>& heads,
                                 const space::View* previous, DecodeStats* stats = nullptr) const;
  // How many decodes Namespace has made (for tests and benchmarks).
  std::uint64_t NamespaceDecodes() const { return view_decodes_.load(); }

  // ---- Pending commit requests (pending.cc) ----

  // storage root / "filesystem-pending" / space ID / actor: shared by every client of this key on
  // the node.
  std::string PendingDirectory() const;
  // The request bound to the operation identity of values (its ID and input hash, signed again),
  // or the request unchanged.
  record::FilesystemRequest OperationRequest(const CallValues& values,
                                             record::FilesystemRequest request) const;
  // Whether the operation of values was already committed, and its commit. Without an identity:
  // not found, and nothing is sent.
  Task<Result<record::ReceiptResult>> OperationReceipt(Context ctx, CallValues values);
  // Journals one "commit" request under the node's pending lock, sends it with failover and
  // settles it: the entry is removed after any answer of the authority and kept when the outcome
  // is "unavailable". A request the coordinators' own check refuses is neither journaled nor sent
  // ("limit" for its size, "invalid" otherwise). Called with the write lock held.
  Task<Result<record::FilesystemCommit>> SubmitFilesystem(Context ctx,
                                                          record::FilesystemRequest request);
  // Sends again every pending entry of this space and actor, in name order: answered entries are
  // removed, refused ones renamed with ".rejected", entries that cannot be this client's renamed
  // with ".invalid"; "unavailable" stops at once. Settled entries release the upload pins of their
  // file records' chunks.
  Task<Result<>> RecoverFilesystem(Context ctx);

  // ---- Files (upload.cc, file_reader.cc) ----

  // Turns content into a signed file record held in folder (a folder item or the space root),
  // continuing previous when given (its created_at kept, action "update"), with every chunk stored,
  // verified and upload-pinned in this node's store. Checks the key's right first ("create" or
  // "update"); fails with "upload exceeds this client's storage limit" once the plaintext read
  // passes the store's quota; nothing reaches the store before the record is signed. options.stage
  // runs beside the stores. Every failure after pinning releases the pins. The caller has checked
  // the name; no lock is needed.
  Task<Result<Item>> PrepareFile(Context ctx, Item folder, std::optional<Item> previous,
                                 std::string name, std::shared_ptr<http::BodySource> content,
                                 std::string symlink, PrepareOptions options);
  Task<Result<Item>> PrepareFile(Context ctx, Item folder, std::optional<Item> previous,
                                 std::string name, std::shared_ptr<http::BodySource> content,
                                 std::string symlink) {
    return PrepareFile(std::move(ctx), std::move(folder), std::move(previous), std::move(name),
                       std::move(content), std::move(symlink), PrepareOptions());
  }

  // Stores a file by name into the folder at folder_path (missing folders are made), or into the
  // folder of values.parent (an inode) when given: a new file, or the next revision of the file of
  // that name in that folder (found by folder identity). Exclusive: "exists", "file already
  // exists" when the name holds a file. The content is prepared and staged to the coordinators
  // without the write lock; the commit retries conflicts (at most 32 commits) while the target is
  // unchanged: the folder still at the identity path the record was built under, the name free or
  // held by the head the record continues. A folder with a new secret rebuilds the record. Two
  // writes of one target through this client run one after the other.
  // timings, when given, gets the upload's phases.
  Task<Result<Item>> PutFile(Context ctx, std::string name, std::string folder_path,
                             std::shared_ptr<http::BodySource> content, std::string symlink,
                             bool exclusive, CallValues values, UploadTimings* timings);
  Task<Result<Item>> Put(Context ctx, std::string name, std::string folder_path,
                         std::shared_ptr<http::BodySource> content, std::string symlink) {
    return PutFile(std::move(ctx), std::move(name), std::move(folder_path), std::move(content),
                   std::move(symlink), false, CallValues(), nullptr);
  }
  Task<Result<Item>> Put(Context ctx, std::string name, std::string folder_path,
                         std::shared_ptr<http::BodySource> content) {
    return Put(std::move(ctx), std::move(name), std::move(folder_path), std::move(content),
               std::string());
  }
  Task<Result<Item>> Create(Context ctx, std::string name, std::string folder_path,
                            std::shared_ptr<http::BodySource> content, std::string symlink) {
    return PutFile(std::move(ctx), std::move(name), std::move(folder_path), std::move(content),
                   std::move(symlink), true, CallValues(), nullptr);
  }
  Task<Result<Item>> Create(Context ctx, std::string name, std::string folder_path,
                            std::shared_ptr<http::BodySource> content) {
    return Create(std::move(ctx), std::move(name), std::move(folder_path), std::move(content),
                  std::string());
  }
  // Replaces the content of the file with record ID id, keeping its name, symlink, folder and
  // creation time. With values.expected_revision (not empty) the file's current record hash must
  // equal it ("conflict", "file generation changed; the saved draft has been retained"). Retries
  // conflicts like PutFile while the file's head is still the one the new revision continues.
  Task<Result<Item>> Replace(Context ctx, std::string id, std::shared_ptr<http::BodySource> content,
                             CallValues values);
  Task<Result<Item>> Replace(Context ctx, std::string id,
                             std::shared_ptr<http::BodySource> content) {
    return Replace(std::move(ctx), std::move(id), std::move(content), CallValues());
  }
  // The folder that is to hold a file: the folder of the inode values.parent when given (no
  // refresh), else the folder at folder_path, its missing folders made (their commits carry no
  // operation identity). The caller holds the write lock and has refreshed.
  Task<Result<Item>> ParentForWrite(Context ctx, const WriteLock& lock, std::string folder_path,
                                    CallValues values);

  // A reader on the file with that record ID in the namespace (not refreshed), and its item: "file
  // not found" when absent or a folder; the namespace's error; "invalid encrypted file manifest".
  // The client must outlive the reader.
  Task<Result<std::unique_ptr<FileReader>>> OpenFile(Context ctx, std::string id);
  // A reader on item after the manifest check.
  Result<std::unique_ptr<FileReader>> NewFileReader(Context ctx, Item item) const;

 private:
  friend Task<Result<std::shared_ptr<Client>>> NewClient(peer::Peer& peer, std::string key_text,
                                                         std::shared_ptr<ClientEnv> env);
  Client(peer::Peer& peer, record::Key key, std::shared_ptr<ClientEnv> env);

  // Waits for this client's claim on one write target (a folder and a name); released when the
  // returned guard goes.
  struct ClaimEntry;
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&&) noexcept = default;
    Claim& operator=(Claim&&) noexcept = default;
    ~Claim();

   private:
    friend class Client;
    Client* client_ = nullptr;
    std::string key_;
    std::shared_ptr<ClaimEntry> entry_;
    AsyncMutex::Guard guard_;
  };
  Task<Result<Claim>> ClaimTarget(Context ctx, std::string key);
  // Prepares and commits one file revision (PutFile and Replace after their first checks).
  struct FileWrite;
  Task<Result<Item>> CommitFileWrite(Context ctx, std::shared_ptr<FileWrite> write);

  // PrepareFile's piece loop: content read once into staged chunks; the content's digest and
  // plaintext length come back through content_hash and total.
  Task<Result<std::vector<record::Blob>>> StagePieces(Context ctx,
                                                      std::shared_ptr<http::BodySource> content,
                                                      crypto::Key32 file_key, std::string record_id,
                                                      std::string staging,
                                                      std::shared_ptr<crypto::Key32> content_hash,
                                                      std::int64_t* total);
  // PrepareFile inside its staging directory.
  Task<Result<Item>> PrepareStaged(Context ctx, Item folder, std::optional<Item> previous,
                                   std::string name, std::shared_ptr<http::BodySource> content,
                                   std::string symlink, PrepareOptions options, record::Record r,
                                   crypto::Key32 file_key, crypto::Key32 secret,
                                   std::string staging);
  // A submission's outcome and whether its pending entry is still on disk (the request may then
  // still commit).
  struct Submitted {
    Result<record::FilesystemCommit> outcome;
    bool kept = false;
  };
  Task<Submitted> Submit(Context ctx, record::FilesystemRequest request);

  // One round trip carrying either body or, on "/stage", source.
  Task<Result<json::Raw>> Exchange(Context ctx, const record::FilesystemNode& node,
                                   const record::FilesystemRequest& request, std::string_view route,
                                   std::string_view content_type, std::string body,
                                   std::shared_ptr<http::BodySource> source);

  // One run of the refresh, unshared.
  Task<Result<>> RefreshRun(Context ctx);

  // FilesystemCall whose exchange with the node first_node_id sends first_sealed, the request
  // already sealed for that node, when it is not empty.
  Task<Result<json::Raw>> FilesystemCallSealed(Context ctx, record::FilesystemRequest request,
                                               std::string first_node_id, std::string first_sealed);

  // A "sync" request signed and sealed for a node while the previous refresh waited for its
  // answer; used once, by the next refresh that asks that node from the same cursor.
  struct PreparedSync {
    std::uint64_t since = 0;
    record::FilesystemNode node;
    record::FilesystemRequest request;
    std::string sealed;
  };

  // Blocking: whether the pending directory holds a ".json" entry (false when it is missing).
  Result<bool> PendingEntriesPresent() const;
  // Recovery after PendingEntriesPresent gave present: under the pending lock, listing again.
  Task<Result<>> RecoverLocked(Context ctx);

  // The reply of the first node of descriptor that answers a "spec" request; none when every
  // node fails.
  Task<Result<std::optional<json::Raw>>> AskSpec(Context ctx,
                                                 const record::FilesystemDescriptor& descriptor);

  peer::Peer& peer_;
  const record::Key key_;
  const crypto::Key32 seed_;         // The key's seed, decoded.
  const crypto::SigningKey signer_;  // Made from it once: every request is signed with it.
  const std::shared_ptr<ClientEnv> env_;
  AsyncMutex mu_;  // The write lock.
  // Held by the running refresh. Taken after the write lock and before the node's pending lock.
  AsyncMutex refresh_mu_;
  Mutex refresh_state_mu_;  // Guards the three below; never held across a wait.
  std::uint64_t refresh_runs_ GUARDED_BY(refresh_state_mu_) = 0;    // Runs started.
  std::uint64_t refresh_shared_ GUARDED_BY(refresh_state_mu_) = 0;  // Last run others may take.
  Result<> refresh_outcome_ GUARDED_BY(refresh_state_mu_);          // Its outcome.
  // Touched only by the running refresh, under refresh_mu_.
  std::optional<PreparedSync> prepared_sync_;
  // Set once this process has flushed the directories from the pending directory up to the
  // storage root; later submissions then flush only the pending directory while it stays.
  std::atomic<bool> pending_walked_{false};
  std::atomic<std::shared_ptr<const record::FilesystemSpec>> spec_;
  // The last pinned spec whose owner signatures the refresh checked; held, so that its address
  // is never reused by another spec while it is remembered.
  std::atomic<std::shared_ptr<const record::FilesystemSpec>> checked_spec_;
  // Held from the cache check to the replacement of the cache, so that concurrent readers wait
  // for one decode; taken after the write lock, never before it.
  AsyncMutex view_mu_;
  std::shared_ptr<const NamespaceSnapshot> view_cache_;  // Guarded by view_mu_.
  std::atomic<std::uint64_t> view_decodes_{0};
  mutable Mutex handles_mu_;  // Guards handles_; never held across a wait.
  std::map<std::string, std::shared_ptr<const FilesystemHandle>, std::less<>> handles_
      GUARDED_BY(handles_mu_);
  Mutex claims_mu_;  // Guards claims_; never held across a wait.
  std::map<std::string, std::shared_ptr<ClaimEntry>> claims_ GUARDED_BY(claims_mu_);
};

// True when a grant of capability's chain has the ID id: the capability is that grant's key or
// was delegated from it.
bool ChainHolds(const record::Capability& capability, std::string_view id);

// Opens the space of key_text on the peer: parses the key (its error unchanged), adds its address
// hints as bootstrap peers, adds its space and scope to the node's storage workspaces, then takes
// the certified spec from the key or else from the node's canonical journal ("space key disagrees
// with the durable certified authority" when both hold one and they differ) and adds the URLs of
// its descriptor's nodes as bootstrap peers, one at a time in descriptor order. Checks no
// permission and no revocation.
Task<Result<std::shared_ptr<Client>>> NewClient(peer::Peer& peer, std::string key_text,
                                                std::shared_ptr<ClientEnv> env);

// The names in the storage root of what uploads leave while they run: the staging directory of a
// file's chunks, and a body spooled for the local filesystem operation route.
inline constexpr std::string_view kUploadStagingPrefix = ".upload-";
inline constexpr std::string_view kOperationSpoolPrefix = ".filesystem-api-";

// What a crashed upload leaves behind, cleared at start by a process that alone uses the storage
// directory: the spools above (they hold plaintext), and the upload pins of chunks that no stored
// record and no request waiting in a pending-request journal lists. The first failure is
// returned after everything else was tried. Blocking.
Result<> SweepLeftovers(peer::Peer& peer);

}  // namespace qtb::space
