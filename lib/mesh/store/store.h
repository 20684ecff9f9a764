#pragma once

// The node's local store of signed metadata records and encrypted content chunks, kept under the
// node's storage directory, with the state derived from them: the visible head revision of every
// item, revoked grants, frozen revisions, upload pins, durability pins, the canonical filesystem
// state of each space and the change feed.
//
// Every record lives in memory as a shared immutable value (the record, its JSON text and its
// hash); chunks stay on disk. OpenStore replays a journaled record batch and the canonical journal
// before it returns.
//
// Storage directory (directories mode 0700, files 0600):
//   "records/<hash>.json"   one file per stored record, its exact JSON text
//   "objects/<hash>"        one file per chunk, named by the digest of its bytes
//   "batch.json"            the journal of a batch being written (or one that failed)
//   "pins.json"             upload pins: {"<chunk hash>": true, ...}, keys ascending
//   "filesystem-pins.log"   durability pins (pinlog.h), with the optional "filesystem-pins.json"
//   "canonical/<space>/<generation %020d>.json"   the canonical filesystem journal
// Other entries of the directory are left alone.
//
// Thread safety: any method, any thread. Lock order: pin_log_mu_ (the pin-log lock) before mu_
// (the reader-writer lock over everything else); no code takes pin_log_mu_ while holding mu_.
// A record batch, a canonical commit and a chunk store hold mu_ for writing across their disk
// writes, so they are serialised with each other.
// Blocking: every method may touch the disk; call through the blocking pool, never on an I/O
// thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/record/record.h"
#include "mesh/store/disk_unix.h"
#include "mesh/store/store_files.h"

namespace qtb::store {

inline constexpr std::int64_t kDefaultQuota = 1'099'511'627'776;  // 1 TiB
inline constexpr std::size_t kMaxBatchRecords = 1024;
inline constexpr std::size_t kMaxStoredRecords = 1'000'000;
inline constexpr std::size_t kMaxRecordJSON = 1'048'576;
inline constexpr std::size_t kMaxFeedPageBytes = 8'388'608;
inline constexpr std::size_t kMaxCommitBytes = 4'194'304;
inline constexpr int kBatchWorkers = 8;

// One stored record. Immutable once made; shared by the store's maps and its readers.
struct StoredRecord {
  record::Record record;
  std::string json;  // The record's exact JSON text.
  std::string hash;  // digest of json: the record hash.

  // The record's space: the public key of its capability's root.
  const std::string& space() const { return record.capability.Space(); }
};
using RecordRef = std::shared_ptr<const StoredRecord>;

// Writes the record's JSON once and derives its hash.
RecordRef MakeStored(record::Record record);

// "<space>:<id>": the key of an item in heads.
std::string ItemKey(std::string_view space, std::string_view id);

// True for a space ID in its one accepted spelling: 64 lowercase hexadecimal digits. Space IDs
// become directory names and metadata keys; on a file system that ignores case, two spellings of
// one ID would share a directory.
bool IsSpaceID(std::string_view space);

// The canonical filesystem state of one space.
struct CanonicalState {
  record::FilesystemSpec spec;               // The owner's certificate, from generation 1.
  std::uint64_t generation = 0;              // Generations 1 to this one are applied.
  std::map<std::string, std::string> heads;  // Item ID -> record hash.
  std::set<std::string> accepted;            // Every record hash an applied commit carried.
};

// Folder key -> head record of every item of kind "folder", whatever its action.
using FolderHeads = std::map<std::string, RecordRef>;

// True when every ancestor folder of the record has a live head at exactly that path. Records
// that are neither files nor folders are always visible.
bool visiblePath(const FolderHeads& folders, const record::Record& record);

// One page of the change feed.
struct ChangesPage {
  std::vector<RecordRef> records;
  std::int64_t next = 0;
  std::int64_t head = 0;
  std::string current;  // The feed's epoch.
  bool reset = false;   // The caller's cursor is void: adopt current and start over.
};

struct LedgerPage {
  std::vector<RecordRef> records;
  std::string next;  // The last hash returned; empty when none.
};

struct StoreSummary {
  std::string digest;  // digest of the JSON array of all record hashes, ascending.
  std::int64_t records = 0;
  std::int64_t used = 0;
};

class Store;

// A type that co_await accepts: the result of calling a coroutine.
template <class T>
concept Awaitable = requires(T& t) {
  t.await_ready();
}
|| requires(T&& t) { std::forward<T>(t).operator co_await(); }
|| requires(T&& t) { operator co_await(std::forward<T>(t)); };

// Opens the store under root (created when missing). A quota below 1 becomes 1 TiB. The store
// starts with canonical-only mode off; the peer switches it on and calls RebuildDerived().
// disk outlives the store.
Result<std::unique_ptr<Store>> OpenStore(Disk& disk, std::string root, std::int64_t quota);
Result<std::unique_ptr<Store>> OpenStore(std::string root, std::int64_t quota);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Mode switches, used by the peer right after opening --------------------------------------

  // Canonical-only mode: only spaces with canonical state have heads, and only their accepted
  // revocations count. Set before the store is shared; does not change afterwards.
  void SetRequireCanonical(bool on) { require_canonical_.store(on); }
  bool requireCanonical() const { return require_canonical_.load(); }
  // The node is not durable: unpinned chunks may be evicted to make room.
  void SetEvict(bool on);
  // Recomputes the derived state under the writer lock (after a mode switch).
  void RebuildDerived();

  // ---- Record batches and queries ---------------------------------------------------------------

  // Applies a replication batch (at most 1024 records) durably: all its new records or none. A
  // failure after the journal was written latches the store: every later batch and canonical
  // publication fails until the process restarts, and the next opening completes the batch.
  Result<> ApplyBatch(const std::vector<record::Record>& batch, bool replication);

  // A page of the change feed after the cursor (epoch, after), at most limit records and 8 MiB of
  // record JSON (counting one byte more per record); the first record is always taken.
  ChangesPage Changes(std::string_view epoch, std::int64_t after, std::int64_t limit) const;
  // Records with hashes greater than after (byte order), ascending, at most limit.
  LedgerPage Ledger(std::string_view after, std::int64_t limit) const;
  // Every stored record hash, ascending.
  std::vector<std::string> Inventory() const;
  StoreSummary Summary();
  // The stored record, or nullptr.
  RecordRef FindRecord(std::string_view hash) const;
  // The head record of an item, or nullptr.
  RecordRef Head(std::string_view space, std::string_view id) const;
  // The head records of a space, ordered by id.
  std::vector<RecordRef> Active(std::string_view space) const;
  std::uint64_t Revision() const;
  // Every stored revision of the space's records, in ascending order of their hashes, and the
  // digest of the JSON array of those hashes (of "null" when there are none).
  struct FilesystemHistory {
    std::vector<RecordRef> records;
    std::string digest;
  };
  FilesystemHistory filesystemHistory(std::string_view space) const;
  // Nothing when the capability is valid, none of its grants is revoked and its actor has the
  // permission; else "this key has been revoked" or "this key does not allow <permission>".
  Result<> Authorized(const record::Capability& capability, std::string_view permission) const;
  // The visible records of all spaces (not deleted, not unlinked, all ancestors live), in no
  // fixed order; computed once per revision.
  std::vector<RecordRef> ActiveRecords();
  // Removes upload pins of chunks of deleted files and files in deleted folders.
  Result<> releaseDeletedPins();

  // ---- Chunks, quota and upload pins
  // -------------------------------------------------------------

  // Stores a chunk (28 to 1 MiB + 28 bytes) that the caller has read whole. A chunk already
  // stored (a file of its name and size whose last store here did not fail to flush) is neither
  // hashed nor written again; readers verify what they read. Otherwise the length and digest are
  // checked before anything else, so unverified bytes never evict a good chunk. On a node that is
  // not durable, unretained chunks are evicted in ascending name order to make room. The write
  // lock covers the room reservation and the accounting, not the file write; concurrent stores
  // of one chunk wait for each other. The objects version advances once per chunk written.
  Result<> PutBlob(std::string_view hash, std::int64_t expected, ByteView data);
  // PutBlob for a caller that keeps its own account of the chunks (chunk admission): true when
  // this call put the chunk in place where none was counted before. Such a write advances
  // ObjectsVersion but not UnclaimedObjectsVersion, which the caller's account then follows.
  Result<bool> PutClaimedBlob(std::string_view hash, std::int64_t expected, ByteView data);
  // The chunk's bytes, checked against its name ("ciphertext integrity failure").
  Result<Bytes> Blob(std::string_view hash);
  // True when the chunk is stored with this size and its content matches its name; a chunk
  // verified before is trusted while its file keeps its modification time.
  bool HasBlob(std::string_view hash, std::int64_t size);
  // length bytes of the stored chunk from offset, read in place: the chunk must be held with this
  // size and verified as HasBlob verifies it (a stamped chunk is not hashed again). Fails with
  // "chunk range out of bounds" for a range outside the chunk and "chunk is not held" otherwise.
  Result<Bytes> BlobRange(std::string_view hash, std::int64_t size, std::int64_t offset,
                          std::int64_t length);
  // The stored chunk's bytes read in place without checking them against its name, for a reader
  // that authenticates them itself (a file chunk's AES-GCM tag and additional data) and fetches a
  // good copy when they fail. "chunk is not held" unless a file of its name has exactly size
  // bytes.
  Result<Bytes> UncheckedChunk(std::string_view hash, std::int64_t size);
  // The stored chunk's file, verified as HasBlob does, and its size; none when the chunk is not
  // held or fails verification. For serving the file in pieces: the file may be replaced (with
  // the same bytes) or removed afterwards, so open it once and read from the open file.
  struct ChunkFile {
    std::string path;
    std::int64_t size = 0;
  };
  std::optional<ChunkFile> VerifiedChunkFile(std::string_view hash);
  // The size of the chunk hash among the chunks of the stored record recordHash.
  std::optional<std::int64_t> BlobPermission(std::string_view record_hash,
                                             std::string_view hash) const;
  // Adds (enabled) or removes upload pins and makes "pins.json" hold them, also when nothing
  // changed; returns once the change is durable. Concurrent calls share one write of the file,
  // made outside the store's lock. The pins change in memory even when the write fails.
  Result<> Pin(const std::vector<record::Blob>& blobs, bool enabled);
  // True when any of the chunks has an upload pin.
  bool Pinned(const std::vector<record::Blob>& blobs) const;
  bool hasUploadPins() const;
  // The upload-pinned chunks that no stored record lists (with the size 0: Pin ignores it when
  // clearing), in name order: after a crash, what uploads left pinned before their records.
  std::vector<record::Blob> UnlistedUploadPins() const;
  // The chunk has an upload pin or a durability pin.
  bool retained(std::string_view hash) const;
  // Removes an unretained chunk ("pending upload retained" otherwise).
  Result<> removeBlob(std::string_view hash);
  // objects holds the chunk with exactly this size.
  bool hasObject(std::string_view hash, std::int64_t size) const;
  // The byte limit set at opening (a quota below 1 became 1 TiB).
  std::int64_t Quota() const;
  // The quota minus the bytes used (negative when over quota).
  std::int64_t Free() const;
  std::int64_t ObjectCount() const;
  std::vector<std::string> objectHashes() const;
  std::uint64_t ObjectsVersion() const;
  // Advances with every change of the chunks except the new chunks PutClaimedBlob put in place
  // (removals, evictions, replaced chunks and every other store count).
  std::uint64_t UnclaimedObjectsVersion() const;
  std::uint64_t ObjectRemovals() const;

  // ---- Canonical filesystem journal -------------------------------------------------------------

  // Applies one certified commit of a space's log and writes it to the journal. Commits carry no
  // signature of their own: callers feed only commits from a verified source (the authority's
  // signed reply, or a coordinator's own metadata transaction). Repeating an applied commit with
  // identical content succeeds without effect.
  Result<> ApplyCanonical(const record::FilesystemCommit& commit);
  // Runs every check ApplyCanonical runs before it writes, with the same outcome, under the
  // reader lock and writing nothing; the commit's records are always validated. For a coordinator
  // to refuse a commit before it reaches the metadata cluster, where no node could apply it.
  Result<> CheckCanonical(const record::FilesystemCommit& commit) const;
  // A copy of the space's certificate.
  std::optional<record::FilesystemSpec> CanonicalSpec(std::string_view space) const;
  // The descriptor every certified space shares; none when they differ or none is certified.
  std::optional<record::FilesystemDescriptor> DefaultCertifiedAuthority() const;
  bool CanonicalAccepted(std::string_view space, std::string_view hash) const;
  std::uint64_t CanonicalGeneration(std::string_view space) const;
  struct FilesystemSnapshot {
    std::vector<RecordRef> heads;  // Visible head records of the space, in no order.
    std::uint64_t revision = 0;
    std::uint64_t generation = 0;
  };
  FilesystemSnapshot filesystemSnapshot(std::string_view space) const;
  // Gives durability pins to the chunks (never evicted or removed afterwards).
  Result<> protectFilesystem(const std::vector<record::Blob>& blobs);
  // Durability pins for every stored chunk.
  Result<> protectExistingFilesystem();

  // ---- Direct reads for the peer ----------------------------------------------------------------

  // The store's maps, readable only inside WithRead's callback, under the reader lock.
  class ReadView {
   public:
    ReadView(const ReadView&) = delete;
    ReadView& operator=(const ReadView&) = delete;

    // A view exists only inside WithRead, which holds the reader lock for its whole life; the
    // analysis cannot see that across the callback, hence the opt-outs.
    const std::map<std::string, RecordRef>& records() const NO_THREAD_SAFETY_ANALYSIS {
      return store_.records_;
    }
    const std::map<std::string, std::string>& heads() const NO_THREAD_SAFETY_ANALYSIS {
      return store_.heads_;
    }
    const std::map<std::string, CanonicalState>& canonical() const NO_THREAD_SAFETY_ANALYSIS {
      return store_.canonical_;
    }
    const std::map<std::string, std::int64_t>& objects() const NO_THREAD_SAFETY_ANALYSIS {
      return store_.objects_;
    }
    std::uint64_t revision() const NO_THREAD_SAFETY_ANALYSIS { return store_.revision_; }
    std::int64_t quota() const NO_THREAD_SAFETY_ANALYSIS { return store_.quota_; }
    FolderHeads folderHeads() const NO_THREAD_SAFETY_ANALYSIS { return store_.folderHeads(); }

   private:
    friend class Store;
    explicit ReadView(const Store& store) : store_(store) {}
    const Store& store_;
  };

  // Runs fn(const ReadView&) under the reader lock and returns what fn returns. The lock lives
  // exactly as long as the call, so it cannot outlive a scope. fn must not call the store (the
  // lock is not re-entrant; doing so is a fatal error, not a deadlock), must not be a coroutine
  // (the lock would be gone when it resumes) and must not keep references into the view: copy
  // what it needs (RecordRefs are shared and safe to keep).
  template <class Fn>
  auto WithRead(Fn&& fn) const -> std::invoke_result_t<Fn, const ReadView&> {
    using R = std::invoke_result_t<Fn, const ReadView&>;
    static_assert(!Awaitable<R>, "WithRead takes a plain function: a coroutine would outlive it");
    Reading lock(this);
    const ReadView view(*this);
    return std::forward<Fn>(fn)(view);
  }

  const std::string& root() const { return root_; }
  const std::string& epoch() const { return epoch_; }  // Constant after opening.

 private:
  friend Result<std::unique_ptr<Store>> OpenStore(Disk&, std::string, std::int64_t);
  Store(Disk& disk, std::string root, std::int64_t quota);

  // The holds on mu_ that every method takes. Each hold is linked into a list of the holds of
  // its thread, so that asking again for a lock the thread already holds (a store call inside
  // WithRead's callback) is a fatal error instead of a deadlock: the lock is not re-entrant, and
  // a writer queued between the two acquisitions would block the thread on itself.
  struct HoldLink {
    const Store* store;
    const HoldLink* outer;
  };
  static const HoldLink*& HeldOnThisThread();
  static void CheckNotHeld(const Store* store);

  class SCOPED_CAPABILITY Reading {
   public:
    explicit Reading(const Store* store) ACQUIRE_SHARED(store->mu_);
    ~Reading() RELEASE();
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    HoldLink link_;
  };
  class SCOPED_CAPABILITY Writing {
   public:
    explicit Writing(const Store* store) ACQUIRE(store->mu_);
    ~Writing() RELEASE();
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    HoldLink link_;
  };

  // The opening's steps: the pins, the journaled batch, the records and the canonical journal,
  // then the chunk files (after the release of deleted files' pins, which locks by itself).
  Result<> Load() EXCLUDES(mu_);
  Result<> CountObjects() EXCLUDES(mu_);

  std::string Path(std::string_view name) const { return root_ + "/" + std::string(name); }
  std::string RecordPath(std::string_view hash) const;

  // Recomputes revision, the caches, revoked, frozen and heads. Caller holds mu_ for writing or
  // owns the store alone.
  void rebuildDerivedLocked() REQUIRES(mu_);
  // No grant of the chain is revoked. Caller holds mu_.
  bool allowed(const record::Capability& capability) const REQUIRES_SHARED(mu_);
  // Caller holds mu_.
  FolderHeads folderHeads() const REQUIRES_SHARED(mu_);
  // The upload pins as "pins.json" content.
  std::string PinsJSON() const REQUIRES_SHARED(mu_);
  std::string ObjectPath(std::string_view hash) const;
  bool retainedLocked(const std::string& hash) const REQUIRES_SHARED(mu_);
  // objects_ counts the chunk with this size, its file has that size, and no flush of it failed.
  bool storedLocked(const std::string& hash, std::int64_t expected) const REQUIRES_SHARED(mu_);
  // PutBlob and PutClaimedBlob: whether this call put a chunk in place that was not counted.
  Result<bool> putBlob(std::string_view hash, std::int64_t expected, ByteView data, bool claimed);
  // Evicts unretained chunks in name order until `needed` more bytes fit. Caller holds mu_ for
  // writing.
  void evictFor(const std::string& keep, std::int64_t needed) REQUIRES(mu_);
  // Removes the given hashes from records_ (a failed batch). Caller holds mu_ for writing.
  void Unstore(const std::vector<std::string>& added) REQUIRES(mu_);

  // The journal's commits in order: by space directory, then generation.
  Result<std::vector<record::FilesystemCommit>> readCanonical() const;
  // What applying a commit takes, found by its checks.
  struct CanonicalPlan {
    bool repeat = false;                    // Applied already, identically: nothing to do.
    std::optional<CanonicalState> genesis;  // The state a genesis commit creates.
    std::vector<RecordRef> sorted;          // The commit's records in clock order.
    std::string text;                       // The commit's JSON, as the journal keeps it.
  };
  // The checks of a commit against the current state, in order, the first failure returned; the
  // disk is only read (a repeat is compared with its journal file). Record signatures and rules
  // are checked when validate_records is set.
  Result<CanonicalPlan> checkCanonicalLocked(const record::FilesystemCommit& commit,
                                             bool validate_records) const REQUIRES_SHARED(mu_);
  // Caller holds mu_ for writing (or owns the store alone).
  Result<> applyCanonicalLocked(bool persist, const record::FilesystemCommit& commit) REQUIRES(mu_);
  std::string CanonicalPath(std::string_view space, std::uint64_t generation) const;

  Disk& disk_;
  const std::string root_;

  // Serialises appends to the durability pin log. Taken before mu_, never while holding it.
  Mutex pin_log_mu_ ACQUIRED_BEFORE(mu_);

  // Makes the upload pins durable at least up to change version (pins_version_): writes
  // "pins.json" from the pins as they are then, unless a write that began after that change has
  // succeeded meanwhile. Writers queue on pins_file_mu_, so a burst of changes shares one write.
  Result<> SavePins(std::uint64_t version) EXCLUDES(mu_);
  Mutex pins_file_mu_ ACQUIRED_BEFORE(mu_);
  std::uint64_t pins_saved_ GUARDED_BY(pins_file_mu_) = 0;  // The last version written.

  // Guards every field below (except epoch_, set once while opening, and require_canonical_).
  mutable SharedMutex mu_;
  std::int64_t quota_ GUARDED_BY(mu_) = 0;
  std::int64_t used_ GUARDED_BY(mu_) = 0;
  std::map<std::string, RecordRef> records_ GUARDED_BY(mu_);  // Record hash -> record.
  std::map<std::string, std::string> heads_ GUARDED_BY(mu_);  // Item key -> hash (derived).
  std::set<std::string> revoked_ GUARDED_BY(mu_);             // Grant IDs (derived).
  std::set<std::string> frozen_ GUARDED_BY(mu_);    // Revision keys "<space>:<hash>" (derived).
  std::set<std::string> pins_ GUARDED_BY(mu_);      // Upload pins.
  std::uint64_t pins_version_ GUARDED_BY(mu_) = 0;  // Changes of pins_ (and Pin calls).
  bool evict_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::int64_t> verified_ GUARDED_BY(mu_);  // Chunk hash -> mtime (ns).
  std::uint64_t revision_ GUARDED_BY(mu_) = 0;
  std::string state_digest_ GUARDED_BY(mu_);                     // Cached; empty when not computed.
  std::map<std::string, std::int64_t> objects_ GUARDED_BY(mu_);  // Chunk hash -> size.
  std::optional<std::vector<RecordRef>> active_records_ GUARDED_BY(mu_);  // For revision_.
  std::map<std::string, CanonicalState> canonical_ GUARDED_BY(mu_);       // Space -> state.
  std::map<std::string, bool> filesystem_pins_ GUARDED_BY(mu_);           // Chunk hash -> pinned.
  std::uint64_t objects_version_ GUARDED_BY(mu_) = 0;
  std::uint64_t unclaimed_version_ GUARDED_BY(mu_) = 0;
  std::uint64_t object_removals_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> arrivals_ GUARDED_BY(mu_);  // The change feed.
  // Chunks whose file PutBlob is writing outside the lock; their bytes are counted in used_
  // already. They are neither evicted nor removed, and a second store of one waits.
  std::set<std::string> writing_ GUARDED_BY(mu_);
  // Chunks in place whose directory flush failed: stored again in full by the next PutBlob.
  std::set<std::string> unflushed_ GUARDED_BY(mu_);
  std::condition_variable_any written_;  // Signalled when writing_ loses a member.
  SharedDirectorySync objects_sync_;     // Makes chunk renames durable; has its own lock.

  std::string epoch_;  // Set while opening, before the store is shared; constant afterwards.
  std::atomic<bool> require_canonical_{false};
};

}  // namespace qtb::store
