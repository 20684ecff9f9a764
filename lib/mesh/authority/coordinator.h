#pragma once

// The filesystem coordinator: the role of a durable node listed in a filesystem authority. It
// keeps every certified space's commit log, request receipts and durability receipts in the
// metadata cluster (fsmeta::Client) under the keys of layout.h, and mirrors each log into the
// node's canonical journal (store::Store::ApplyCanonical).
//
// Coordinators of one authority never talk to each other; the compares of their metadata
// transactions keep them consistent. On one node, the operations that read or change a space's
// state (registration, commits, attestation, the migration audit, verification and cut-over,
// and the "sync" page) take one awaitable lock for their whole run, across metadata calls; a
// commit releases it once its transaction has succeeded, before its journal write (commit.cc),
// and a stage holds it only for the revision check, so a client's parallel uploads overlap
// (staging.cc). A wait for the lock ends with the operation's context. The lock is not
// re-entrant: a locked operation calls Space, Receipt and Sync directly, never another locked
// operation. Space, Receipt and Sync take no lock: Sync may run for one space on several tasks at
// once (a locked operation and the peer's placement refresh), which is safe because the journal
// accepts an identical commit again.
//
// Thread safety: every method, any thread, concurrently. Store calls run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "crypto/crypto.h"
#include "fsmeta/etcd.h"
#include "http/body.h"
#include "mesh/authority/config.h"
#include "mesh/authority/layout.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/store/store.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace qtb::authority {

// What the coordinator uses of the node that hosts it. The store, the executor and the pool
// outlive the coordinator.
struct Host {
  store::Store* store = nullptr;
  std::string id;        // The node's peer ID (its signing public key, lowercase hex).
  crypto::Key32 seed{};  // The node's identity seed.
  bool durable = false;
  Executor executor;
  BlockingPool* blocking = nullptr;
  // Admits a chunk received for a record: checks the chunk's form, size and digest against the
  // bytes, applies the node's storage admission and stores it (the peer's StoreReceived).
  // Blocking; called on the blocking pool. Staging fails while it is empty.
  std::function<Result<>(const record::Record&, const record::Blob&, ByteView)> store_received;
};

// A space's certified value as read, with its stored bytes (which a cut-over compares against).
struct SpaceRead {
  FilesystemSpace value;
  std::string stored;
  std::int64_t revision = 0;  // The modification revision of the certificate's key.
};

// Where a catch-up ended: the space's generation in the metadata cluster (now applied locally),
// the modification revision of its generation key (which a commit compares), and the cluster
// revision the generation was read at (every log page of the catch-up was read there, and so
// are the reply pages of the "sync" operation).
struct SyncResult {
  std::uint64_t generation = 0;
  std::int64_t revision = 0;
  std::int64_t snapshot = 0;
};

// The answer to "attest": a signed manifest receipt, or the new chunks this node still lacks.
using record::Attestation;

// The owner's view of a migrating space: digests of the local store's history and heads.
struct MigrationAudit {
  std::string heads;
  std::string history;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("heads", self.heads);
    v("history", self.history);
  }
};

// The answer to "migration-verify".
struct MigrationVerified {
  bool verified = true;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("verified", self.verified);
  }
};

// The local store's digests of a space for its migration: the history (every stored revision's
// hash, ascending; the digest of "null" when none) and the heads (item ID -> head revision hash,
// deletions and unlinked files included).
MigrationAudit MigrationDigests(const store::Store& store, const std::string& space);

// Settings of a coordinator that are not part of its configuration file.
struct CoordinatorOptions {
  // How long one filesystem operation may take from its arrival, the wait for the coordinator's
  // lock included: a request still queued at its deadline fails "unavailable" and never runs.
  std::chrono::milliseconds operation_deadline{std::chrono::seconds(20)};
  // Receipts written within this time of a lease's grant share that lease, so a receipt expires
  // at most this much (plus its write's round trip) before its full hour, never after it. Zero
  // grants a lease per receipt.
  std::chrono::milliseconds receipt_lease_window{std::chrono::seconds(5)};
  // Whether a stage may rely on a passed check of the same record revision under the same
  // capability (shared by concurrent stages, and kept while the certificate and the log stay
  // unmoved). Off: every stage checks under the lock. For measurements.
  bool reuse_stage_checks = true;
};

// How many stages ran the full revision check, and how many relied on a kept one after one
// metadata read that showed nothing moved. For tests.
struct StageCheckCounts {
  std::int64_t full = 0;
  std::int64_t confirmed = 0;
};

// Points where tests pause an operation to change the world under it. Empty in production.
struct TestHooks {
  // Awaited after the catch-up of a state-changing operation.
  std::function<Task<void>(std::string space)> after_catch_up;
  // Awaited right after a state-changing operation's metadata transaction returned.
  std::function<Task<void>(std::string space)> after_txn;
};

class FilesystemCoordinator {
 public:
  // Checks the node (durable, listed in the descriptor with its own box key), makes the metadata
  // client and checks the cluster (at least three voters) within 20 seconds.
  static Task<Result<std::unique_ptr<FilesystemCoordinator>>> Create(
      Host host, FilesystemConfig config, CoordinatorOptions options = {});
  ~FilesystemCoordinator();
  FilesystemCoordinator(const FilesystemCoordinator&) = delete;
  FilesystemCoordinator& operator=(const FilesystemCoordinator&) = delete;

  const record::FilesystemDescriptor& descriptor() const { return config_.descriptor; }
  const FilesystemConfig& config() const { return config_; }
  fsmeta::Client& client() { return *client_; }
  const Host& host() const { return host_; }
  const CoordinatorOptions& options() const { return options_; }

  // The context of one operation that arrives now: parent bounded by the operation deadline.
  Context OperationContext(Context parent = Context()) const;

  // Reads and checks a space's certified spec: "unregistered" when absent; "invalid or
  // mismatched filesystem authority certificate" unless it is owner-signed, for this space and
  // for this coordinator's authority. The status is returned as stored.
  Task<Result<SpaceRead>> Space(Context ctx, std::string space);

  // Registers a space at generation 1 (the owner's request), or returns the commit an earlier
  // registration of the same request produced. Holds the lock.
  Task<Result<record::FilesystemCommit>> Initialize(Context ctx, record::FilesystemRequest request,
                                                    record::FilesystemSpec spec, bool importing);

  // Appends a signed "commit" request (validated by the caller; its arguments a
  // FilesystemTransaction) to its space's log as the next generation, or returns the commit the
  // same request produced before. Errors carry their filesystem code. Holds the lock; the wait
  // for it ends with ctx (callers pass OperationContext).
  Task<Result<record::FilesystemCommit>> Commit(Context ctx, record::FilesystemRequest request);

  // Catches the local journal of the space up with the commit log. No lock.
  Task<Result<SyncResult>> Sync(Context ctx, std::string space);

  // The commit a request already produced, or none when it is new. The request has been
  // validated by the caller. No lock.
  Task<Result<std::optional<record::FilesystemCommit>>> Receipt(Context ctx,
                                                                record::FilesystemRequest request);

  // ---- Staging and attestation (staging.cc; requests validated by the caller) ------------------

  // Stores one staged chunk of a file revision and publishes this node's signed chunk receipt
  // under a one-hour lease. The checks (space, catch-up, actor, status, permission, record) run
  // under the lock; the payload is read, stored, pinned for good and receipted without it, so
  // several stages overlap. Reads at most the staged size plus one byte of payload; the caller
  // discards the rest. A failure after the store leaves the chunk stored (and pinned).
  Task<Result<record::FilesystemReceipt>> Stage(Context ctx,
                                                std::shared_ptr<http::BodySource> payload,
                                                record::FilesystemRequest request);

  // Vouches for a file revision: the new chunks this node lacks, writing nothing; or, holding them
  // all, pins them for good and publishes a signed manifest receipt under a one-hour lease.
  // Holds the lock.
  Task<Result<Attestation>> Attest(Context ctx, record::FilesystemRequest request);

  // ---- Owner migration of a legacy space (each holds the lock) --------------------------------

  // The digests of the space's history and heads after a catch-up, whatever its status.
  Task<Result<MigrationAudit>> AuditMigration(Context ctx, record::FilesystemRequest request);
  // Turns the leased manifest receipts of 1 to 128 current file revisions into permanent
  // verification markers, all or none, in one transaction that compares the generation and
  // every receipt it relies on.
  Task<Result<MigrationVerified>> VerifyMigration(Context ctx, record::FilesystemRequest request);
  // Checks that nothing moved since the audit and that every live file has a fitting marker,
  // then cuts the space over to "ready" with one more generation of its log.
  Task<Result<record::FilesystemCommit>> FinishMigration(Context ctx,
                                                         record::FilesystemRequest request);

  // ---- The dispatcher of the filesystem endpoint (dispatch.cc) ----
  // Runs one opened request of the rpc route by its operation name (matched exactly): the
  // result's JSON, or the error its reply carries. "stage" here, and any other name, fails with
  // "unsupported filesystem request" (code invalid). The context carries the operation deadline;
  // every metadata call and every wait for the lock ends with it.
  Task<Result<json::Raw>> Execute(Context ctx, record::FilesystemRequest request);
  // Runs an opened "stage" request with the chunk's bytes: the payload part of the stage body,
  // which the route bounds.
  Task<Result<json::Raw>> ExecuteStage(Context ctx, record::FilesystemRequest request,
                                       std::shared_ptr<http::BodySource> payload);

  // Closes the idle connections of the metadata client.
  void CloseIdleConnections();

  StageCheckCounts StageChecksForTesting() const EXCLUDES(checks_mu_);

  // Installs test hooks; before the coordinator is shared.
  void SetTestHooks(TestHooks hooks) { hooks_ = std::move(hooks); }

 private:
  FilesystemCoordinator(Host host, FilesystemConfig config, CoordinatorOptions options,
                        std::unique_ptr<fsmeta::Client> client);

  // After a transaction that failed (txn_error) or whose compare did not hold: whether the
  // request committed anyway (a retry, another coordinator, or a reply lost after the write).
  // The stored commit when its receipt is found; the lookup's own error when the lookup fails
  // (then nobody knows whether it committed, so `refused` would be a lie); else txn_error when
  // there was one, else `refused`.
  Task<Result<record::FilesystemCommit>> ConfirmAfterTxn(Context ctx,
                                                         const record::FilesystemRequest& request,
                                                         std::optional<Error> txn_error,
                                                         Error refused);

  // Space, catch-up, actor, status, permission and record checks of staging and attestation,
  // under the lock. Yields the space and the previous revision when the store holds it.
  struct Checked;
  Task<Result<Checked>> CheckRevision(Context ctx, const record::FilesystemRequest& request,
                                      const record::Record& record, bool staging);
  // The prologue every migration operation shares: the lock, the owner check ("only the owner
  // may <what>"), for a finish the receipt of a request already answered (then nothing else is
  // read), the space's certified value (which must be "importing" when importing is set) and a
  // catch-up of its journal.
  struct MigrationStep;
  Task<Result<MigrationStep>> BeginMigration(Context ctx, const record::FilesystemRequest& request,
                                             std::string_view what, bool importing, bool replay);
  // The namespace rules of the space's current heads with no new records.
  Task<Result<>> CheckNamespace(Context ctx, const std::string& space);
  // Signs a receipt as this node, leases it for an hour and writes it under key.
  Task<Result<record::FilesystemReceipt>> Publish(Context ctx, record::FilesystemReceipt receipt,
                                                  std::string key);
  // A lease of an hour for a receipt written now: a fresh one, or one granted within the window.
  Task<Result<std::int64_t>> ReceiptLease(Context ctx) EXCLUDES(lease_mu_);

  // Staging's revision check: a kept check when one holds (see StageCheck), else the full check
  // under the lock, one at a time for all stages, so that concurrent stages of one record share
  // it.
  Task<Result<>> CheckStage(Context ctx, const record::FilesystemRequest& request,
                            const record::Record& record) EXCLUDES(checks_mu_);
  // True when the certificate's and the generation's keys still have these modification
  // revisions: one metadata transaction of two compares, which writes nothing.
  Task<Result<bool>> Unmoved(Context ctx, const std::string& space, std::int64_t spec_revision,
                             std::int64_t generation_revision);

  // "sync": the certified spec, the generation after a catch-up, and the next log page after
  // the caller's generation, read at the catch-up's snapshot. Holds the lock.
  Task<Result<json::Raw>> SyncOperation(Context ctx, const record::FilesystemRequest& request);
  // "spec": the certificate, or for a space without one the count of its stored records. No lock.
  Task<Result<json::Raw>> SpecOperation(Context ctx, const record::FilesystemRequest& request);

  Task<void> RunHook(const std::function<Task<void>(std::string)>& hook, std::string space);

  const Host host_;
  const FilesystemConfig config_;
  const CoordinatorOptions options_;
  const std::unique_ptr<fsmeta::Client> client_;
  TestHooks hooks_;  // Set before use; read-only afterwards.
  // Serialises this node's state-changing operations; held across metadata calls.
  AsyncMutex lock_;

  // A passed staging check of one record revision under one capability. It stays true while the
  // certificate's key (authority, signature, status) and the generation's key (every commit by
  // any coordinator, which alone changes the journal's heads and revocations the check read)
  // keep the modification revisions the check saw. Kept only when the check found the previous
  // revision the record names (or it names none): a previous revision arriving later would
  // change the verdict without moving either key.
  struct StageCheck {
    std::int64_t spec_revision = 0;
    std::int64_t generation_revision = 0;
    std::uint64_t started = 0;  // The check's number among full checks, counted at its start.
  };
  // Taken one full staging check at a time; a stage that waited for it finds the check of a
  // stage of the same record that started after it arrived, and relies on it.
  AsyncMutex stage_flight_;
  mutable Mutex checks_mu_;
  std::map<std::string, StageCheck> checks_ GUARDED_BY(checks_mu_);  // Bounded; see staging.cc.
  std::uint64_t checks_started_ GUARDED_BY(checks_mu_) = 0;
  bool check_running_ GUARDED_BY(checks_mu_) = false;
  StageCheckCounts check_counts_ GUARDED_BY(checks_mu_);

  // The receipt lease shared within the window, and when its grant was asked for.
  Mutex lease_mu_;
  std::int64_t lease_ GUARDED_BY(lease_mu_) = 0;
  std::chrono::steady_clock::time_point lease_asked_ GUARDED_BY(lease_mu_);
};

}  // namespace qtb::authority
