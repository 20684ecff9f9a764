// Staging and commit: the durability receipts a commit's file records need (chunks uploaded to
// the coordinators that lack them), the signed commit sent through the pending-request journal,
// the refresh to the new generation, and the upload pins released once the request can no longer
// commit.

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "http/multipart.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/filesystem_transport.h"
#include "mesh/space/client.h"
#include "mesh/space/transaction.h"
#include "runtime/bounded_tasks.h"

namespace qtb::space {

namespace {

using record::FilesystemError;
using record::FilesystemReceipt;

// Uploads to one coordinator at a time.
constexpr std::size_t kUploadsPerNode = 8;
// Records of one transaction.
constexpr std::size_t kMaxCommitRecords = 256;

constexpr std::string_view kRecordLimit = "filesystem transaction record limit exceeded";
constexpr std::string_view kDurability =
    "encrypted payload lacks independent durable manifest acknowledgments";

// The arguments of "attest" and "stage" with the record's JSON written once: the same bytes as
// record::AttestArguments and record::StageArguments, without writing a large record again for
// every chunk of it.
struct AttestRaw {
  json::Raw record;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("record", self.record);
  }
};
struct StageRaw {
  json::Raw record;
  record::Blob blob;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("record", self.record);
    v("blob", self.blob);
  }
};

// A receipt the client counts for a record: valid for the descriptor (version, signature by its
// node, a member node) and vouching for this very revision.
bool Acceptable(const FilesystemReceipt& receipt, const record::FilesystemDescriptor& descriptor,
                std::string_view manifest) {
  return receipt.manifest == manifest && record::Validate(receipt, descriptor);
}

std::string_view Short(std::string_view id) { return id.substr(0, 12); }

// An accepted commit bound to an operation identity that names another request than the one sent
// is the stored commit of an earlier request with the same identity and input: the two raced past
// the receipt, and this request's records were never committed. The caller's slot gets it.
void NoteReplay(const CallValues& values, const record::FilesystemRequest& sent,
                const record::FilesystemCommit& commit) {
  if (!values.identity || values.identity->id.empty() || !values.replayed) return;
  if (commit.request_hash != record::RequestHash(sent)) *values.replayed = commit;
}

// The bytes of chunks this node does not hold, read through the peer once for every coordinator
// a record is staged to. Reads are serialised: they are the rare case (a copy of content that
// lives elsewhere), and one read at a time keeps a chunk from being fetched twice.
struct ChunkReads {
  // A directory holding chunks under their names (an upload's staging, while its chunks are
  // still being stored here); empty: none.
  std::string staged;
  AsyncMutex mu;
  std::map<std::string, std::shared_ptr<const Bytes>> held;  // Guarded by mu.
};

// One record's walk over the coordinators: the next node to ask and what was gathered, shared by
// the walkers under mu.
struct RecordWalk {
  Mutex mu;
  std::size_t next GUARDED_BY(mu) = 0;
  std::size_t got GUARDED_BY(mu) = 0;
  std::vector<std::optional<FilesystemReceipt>> by_node GUARDED_BY(mu);
};

// A body source over shared bytes.
class SharedBytesSource final : public http::BodySource {
 public:
  explicit SharedBytesSource(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}
  std::optional<std::uint64_t> Size() const override { return bytes_->size(); }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_->size() - at_);
    std::copy_n(reinterpret_cast<const char*>(bytes_->data()) + at_, n, buffer.data());
    at_ += n;
    co_return n;
  }
  std::string_view Held() const override {
    return std::string_view(reinterpret_cast<const char*>(bytes_->data()) + at_,
                            bytes_->size() - at_);
  }
  void Skip(std::size_t n) override { at_ += std::min(n, bytes_->size() - at_); }

 private:
  std::shared_ptr<const Bytes> bytes_;
  std::size_t at_ = 0;
};

// The chunk's ciphertext as a body: streamed from this node's verified file, else the peers'
// copy read once (reads).
Task<Result<std::shared_ptr<http::BodySource>>> ChunkBody(peer::Peer& peer, Context ctx,
                                                          record::Blob blob, ChunkReads& reads) {
  if (!reads.staged.empty()) {
    auto body = co_await http::OpenFileBody(peer.blocking(), reads.staged + "/" + blob.hash);
    if (body && (*body)->Size() == static_cast<std::uint64_t>(blob.size)) {
      co_return http::SliceSource(std::move(*body), 0, static_cast<std::uint64_t>(blob.size));
    }
  }
  store::Store& store = peer.store();
  auto file = co_await RunBlocking(peer.blocking(),
                                   [&store, &blob] { return store.VerifiedChunkFile(blob.hash); });
  if (file && file->size == blob.size) {
    auto body = co_await http::OpenFileBody(peer.blocking(), file->path);
    // A file removed or replaced since it was verified falls through to the peers' copy.
    if (body && (*body)->Size() == static_cast<std::uint64_t>(blob.size)) {
      co_return http::SliceSource(std::move(*body), 0, static_cast<std::uint64_t>(blob.size));
    }
  }
  auto guard = co_await reads.mu.Lock(ctx);
  if (!guard) co_return Fail(guard.error());
  auto at = reads.held.find(blob.hash);
  if (at == reads.held.end()) {
    auto bytes = co_await peer.ReadBlob(ctx, blob);
    if (!bytes) co_return Fail(bytes.error());
    at = reads.held.emplace(blob.hash, std::make_shared<const Bytes>(std::move(*bytes))).first;
  }
  co_return std::make_shared<SharedBytesSource>(at->second);
}

// Uploads one chunk of the record (its JSON given) to node.
Task<Result<>> StageChunk(Client& client, Context ctx, const record::FilesystemNode& node,
                          const json::Raw& record_json, record::Blob blob, ChunkReads& reads) {
  auto body = co_await ChunkBody(client.peer(), ctx, blob, reads);
  if (!body) co_return Fail(body.error());
  const record::FilesystemRequest request =
      client.FilesystemRequestOf(record::kOpStage, StageRaw{record_json, blob});
  auto sealed = record::filesystemSealRequest(node, record::kRouteStage, request);
  if (!sealed) co_return Fail(sealed.error());
  http::MultipartWriter form;
  form.AddField("request", std::move(*sealed));
  form.AddFile("payload", "ciphertext", "application/octet-stream", std::move(*body));
  std::string content_type = form.ContentType();
  std::shared_ptr<http::BodySource> source = form.Finish();
  // Only the error matters: the node's staging receipt is not used.
  auto answer = co_await client.FilesystemStageRoundTrip(
      ctx, node, request, std::move(content_type), std::move(source));
  if (!answer) co_return Fail(answer.error());
  co_return Result<>{};
}

// Asks node to attest the record; the attestation, or why not.
Task<Result<record::Attestation>> Attest(Client& client, Context ctx,
                                         const record::FilesystemNode& node,
                                         const json::Raw& record_json) {
  const record::FilesystemRequest request =
      client.FilesystemRequestOf(record::kOpAttest, AttestRaw{record_json});
  std::string unsealed;  // Sealed for the node by the round trip.
  auto answer = co_await client.FilesystemRoundTrip(ctx, node, request, record::kRouteRPC,
                                                    "application/json", std::move(unsealed));
  if (!answer) co_return Fail(answer.error());
  auto attestation = json::Read<record::Attestation>(answer->text);
  if (!attestation) co_return Fail("unreadable attestation: " + attestation.error().message);
  co_return std::move(*attestation);
}

// One node's turn for a record: attest; when it lacks chunks of the delta, upload them (8 at a
// time) and attest again; its receipt when acceptable.
Task<Result<FilesystemReceipt>> StageAtNode(
    Client& client, Context ctx, record::FilesystemNode node,
    const record::FilesystemDescriptor& descriptor, const json::Raw& record_json,
    const std::string& manifest, const std::vector<record::Blob>& delta, ChunkReads& reads) {
  auto attested = co_await Attest(client, ctx, node, record_json);
  if (!attested) co_return Fail(attested.error());
  if (!attested->missing.empty()) {
    // Only chunks of the delta, each once: the node has no business asking for others.
    std::vector<record::Blob> wanted;
    std::set<std::string> taken;
    for (const record::Blob& m : attested->missing) {
      const bool ours = std::any_of(delta.begin(), delta.end(), [&m](const record::Blob& b) {
        return b.hash == m.hash && b.size == m.size;
      });
      if (ours && taken.insert(m.hash).second) wanted.push_back(m);
    }
    Mutex failed_mu;
    std::optional<Error> failed;  // The node's failure slot; the last failure stays.
    std::vector<BoundedJob> jobs;
    jobs.reserve(wanted.size());
    for (const record::Blob& blob : wanted) {
      jobs.push_back([&, blob]() -> Task<void> {
        auto staged = co_await StageChunk(client, ctx, node, record_json, blob, reads);
        if (!staged) {
          MutexLock lock(&failed_mu);
          failed = staged.error();
        }
      });
    }
    co_await RunBoundedTasks(std::move(jobs), kUploadsPerNode);
    {
      MutexLock lock(&failed_mu);
      if (failed) co_return Fail(*failed);
    }
    attested = co_await Attest(client, ctx, node, record_json);
    if (!attested) co_return Fail(attested.error());
  }
  if (!attested->receipt || attested->receipt->node_id != node.id ||
      !Acceptable(*attested->receipt, descriptor, manifest)) {
    co_return Fail("coordinator gave no acceptable manifest receipt");
  }
  co_return std::move(*attested->receipt);
}

}  // namespace

Task<Result<std::vector<FilesystemReceipt>>> Client::StageFilesystem(
    Context ctx, std::vector<record::Record> records, std::vector<FilesystemReceipt> held,
    std::string staged) {
  auto descriptor = co_await FilesystemDescriptor(ctx);
  if (!descriptor) co_return Fail(descriptor.error());
  const std::vector<record::FilesystemNode>& nodes = descriptor->Nodes();
  const std::size_t copies =
      descriptor->copies > 0 ? static_cast<std::size_t>(descriptor->copies) : std::size_t{0};
  store::Store& store = peer_.store();
  std::vector<FilesystemReceipt> receipts;
  for (const record::Record& r : records) {
    if (r.kind != record::kKindFile || r.action == record::kActionDelete) continue;
    // The delta against the previous revision this node holds; without it every chunk is new.
    auto delta = co_await RunBlocking(peer_.blocking(), [&store, &r] {
      store::RecordRef previous = r.previous.empty() ? nullptr : store.FindRecord(r.previous);
      return record::NewChunks(previous ? &previous->record : nullptr, r);
    });
    if (delta.empty()) continue;
    const std::string manifest = r.Hash();

    // The caller's receipts first, one per node.
    std::vector<FilesystemReceipt> mine;
    std::set<std::string> covered;
    for (const FilesystemReceipt& receipt : held) {
      if (mine.size() >= copies) break;
      if (!Acceptable(receipt, *descriptor, manifest)) continue;
      if (!covered.insert(receipt.node_id).second) continue;
      mine.push_back(receipt);
    }

    if (mine.size() < copies) {
      // The first nodes not yet covered are asked at once, one walker per receipt still needed;
      // a walker whose node fails takes the next node in descriptor order, and one that got a
      // receipt stops. The nodes that answer are those a walk one node at a time would reach.
      const json::Raw record_json{json::Write(r)};
      ChunkReads reads;
      reads.staged = staged;
      RecordWalk walk;
      {
        MutexLock lock(&walk.mu);
        walk.by_node.resize(nodes.size());
      }
      const std::size_t need = copies - mine.size();
      std::vector<BoundedJob> walkers;
      for (std::size_t w = 0; w < need; ++w) {
        walkers.push_back([&]() -> Task<void> {
          for (;;) {
            std::size_t i = 0;
            {
              MutexLock lock(&walk.mu);
              if (walk.got >= need || walk.next >= nodes.size()) co_return;
              i = walk.next++;
            }
            const record::FilesystemNode& node = nodes[i];
            if (covered.count(node.id) != 0) continue;
            auto receipt = co_await StageAtNode(*this, ctx, node, *descriptor, record_json,
                                                manifest, delta, reads);
            if (receipt) {
              MutexLock lock(&walk.mu);
              walk.by_node[i] = std::move(*receipt);
              ++walk.got;
              co_return;
            }
            env_->Log("filesystem coordinator " + std::string(Short(node.id)) +
                      " passed over for durability: " +
                      std::string(record::filesystemErrorCode(receipt.error())) + " " +
                      receipt.error().message);
          }
        });
      }
      co_await RunBoundedTasks(std::move(walkers), need);
      MutexLock lock(&walk.mu);
      for (auto& receipt : walk.by_node) {
        if (receipt) mine.push_back(std::move(*receipt));
      }
    }
    if (mine.size() < copies) {
      co_return Fail(FilesystemError(Code::kDurability, std::string(kDurability)));
    }
    receipts.insert(receipts.end(), mine.begin(), mine.end());
  }
  co_return receipts;
}

Task<Result<>> Client::StageFilesystemBlob(Context ctx, record::FilesystemNode node,
                                           record::Record record, record::Blob blob) {
  ChunkReads reads;
  const json::Raw record_json{json::Write(record)};
  co_return co_await StageChunk(*this, std::move(ctx), node, record_json, std::move(blob), reads);
}

Task<void> Client::ReleaseUploadPins(std::vector<record::Record> records) {
  const std::vector<record::Blob> chunks = FileChunks(records);
  if (chunks.empty()) co_return;
  store::Store& store = peer_.store();
  // A failure to save the pin set is not the commit's: the pins changed in memory.
  (void)co_await RunBlocking(peer_.blocking(),
                             [&store, &chunks] { return store.Pin(chunks, false); });
}

Task<Result<record::FilesystemCommit>> Client::CommitFilesystem(
    Context ctx, const WriteLock& lock, std::vector<record::Record> records, std::uint64_t base,
    std::optional<json::Raw> result, CallValues values, CommitOptions options) {
  // The request may still commit while its journal entry stays; then the recovery that settles
  // it releases the pins.
  bool may_commit = false;
  Result<record::FilesystemCommit> outcome = Fail("no commit");
  if (lock.client() != this) {
    outcome = Fail(FilesystemError(Code::kInvalid, "commit without this client's write lock"));
  } else if (records.empty() || records.size() > kMaxCommitRecords) {
    // 1. Nothing is sent.
    outcome = Fail(FilesystemError(Code::kLimit, std::string(kRecordLimit)));
  } else {
    // 2. The receipts.
    auto receipts = co_await StageFilesystem(ctx, records, std::move(options.receipts));
    if (!receipts) {
      outcome = Fail(receipts.error());
    } else {
      // 3. and 4. The transaction, signed and bound to the operation's identity.
      const record::FilesystemRequest request = OperationRequest(
          values, FilesystemRequestOf(
                      record::kOpCommit,
                      CommitTransaction(records, base, std::move(*receipts), std::move(result))));
      // 5. Through the pending-request journal.
      Submitted submitted = co_await Submit(ctx, request);
      may_commit = submitted.kept;
      if (submitted.outcome) NoteReplay(values, request, *submitted.outcome);
      if (!submitted.outcome) {
        outcome = Fail(submitted.outcome.error());
      } else {
        // 6. The new generation into the node's journal; its failure is returned although the
        // authority accepted the commit (the next refresh pulls it).
        auto refreshed = co_await Refresh(ctx);
        if (!refreshed) {
          outcome = Fail(refreshed.error());
        } else {
          outcome = std::move(submitted.outcome);
        }
      }
    }
  }
  // 7. The pins held the chunks for this request; a conflict the caller retries with the same
  // chunks keeps them.
  const bool retrying = !outcome && options.retry_conflict && IsFilesystemConflict(outcome.error());
  if (!may_commit && !retrying) co_await ReleaseUploadPins(std::move(records));
  co_return outcome;
}

Task<Result<>> Client::CommitFilesystemNoop(Context ctx, const WriteLock& lock, std::uint64_t base,
                                            json::Raw result, CallValues values) {
  if (lock.client() != this) {
    co_return Fail(FilesystemError(Code::kInvalid, "commit without this client's write lock"));
  }
  const record::FilesystemRequest request = OperationRequest(
      values, FilesystemRequestOf(record::kOpCommit, NoopTransaction(base, std::move(result))));
  Submitted submitted = co_await Submit(ctx, request);
  if (!submitted.outcome) co_return Fail(submitted.outcome.error());
  NoteReplay(values, request, *submitted.outcome);
  co_return co_await Refresh(ctx);
}

Task<Client::Committed> Client::Commit(Context ctx, const WriteLock& lock, record::Record record,
                                       CallValues values) {
  Committed committed;
  if (auto signed_ok = SignRecord(record); !signed_ok) {
    committed.record = std::move(record);
    committed.outcome = Fail(signed_ok.error());
    co_return committed;
  }
  store::Store& store = peer_.store();
  const std::string space = Space();
  const std::uint64_t base = co_await RunBlocking(
      peer_.blocking(), [&store, &space] { return store.CanonicalGeneration(space); });
  committed.record = record;
  // Built before the await: temporaries inside an awaited expression are not safe with g++ 12.
  std::vector<record::Record> records;
  records.push_back(std::move(record));
  CommitOptions options;
  committed.outcome = co_await CommitFilesystem(ctx, lock, std::move(records), base, std::nullopt,
                                                std::move(values), std::move(options));
  co_return committed;
}

}  // namespace qtb::space
