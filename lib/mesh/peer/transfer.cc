// Chunk transfer between peers: verified downloads, uploads that first ask for proof, the
// replication of new writes to durable peers, and reads that may come from the mesh.
//
// A remote copy counts only when the peer proves it: a ranged GET of a window of the chunk, at
// an offset drawn fresh from the secure random source, must come back byte for byte. A peer that
// only claims a chunk (a right HEAD, a right hash header) never releases an upload pin.

#include "mesh/peer/transfer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "http/range.h"
#include "mesh/peer/meta/apply.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/placement/rendezvous.h"
#include "runtime/bounded_tasks.h"

namespace qtb::peer {
namespace {

constexpr std::string_view kObjectsPath = "/api/mesh/v2/objects/";
// An upload's answer is a small JSON object.
constexpr std::size_t kMaxUploadReply = 65'536;

std::string ObjectURL(const std::string& base, const std::string& hash) {
  return base + std::string(kObjectsPath) + hash;
}

// The stored records the batch continues ("previous", transitively), oldest first: a peer
// that lacks them could not accept the batch.
std::vector<record::Record> HistoryOf(store::Store& store,
                                      const std::vector<record::Record>& batch) {
  std::set<std::string> in_batch;
  std::set<std::string> seen;
  std::vector<record::Record> work;
  for (const auto& r : batch) {
    in_batch.insert(r.Hash());
    work.push_back(r);
  }
  std::vector<record::Record> history;
  while (!work.empty()) {
    record::Record r = std::move(work.back());
    work.pop_back();
    std::string hash = r.Hash();
    if (!seen.insert(hash).second) continue;
    if (!r.previous.empty()) {
      if (store::RecordRef prior = store.FindRecord(r.previous)) work.push_back(prior->record);
    }
    if (in_batch.count(hash) == 0) history.push_back(std::move(r));
  }
  SortByClock(history);
  return history;
}

// One upload-pinned chunk of a record and the peers placement gives it, in order.
struct ChunkJob {
  std::size_t record = 0;
  record::Record authorising;
  record::Blob chunk;
  std::vector<PeerInfo> candidates;
};

// The outcome of the jobs, shared by them.
struct Tallies {
  Mutex mu;  // Guards everything below (the jobs may run on several threads).
  // Per record index: chunk hash to the durable copies proven in this call.
  std::map<std::size_t, std::map<std::string, int>> copies GUARDED_BY(mu);
  std::vector<record::Blob> release GUARDED_BY(mu);
};

Task<void> RunChunkJob(Peer* self, Context ctx, ChunkJob job, int metadata_copies,
                       std::shared_ptr<Tallies> tallies) {
  int accepted = 0;
  for (const auto& candidate : job.candidates) {
    if (accepted >= kReplicationTarget || ctx.Done()) break;
    if (!candidate.durable) continue;
    Result<> pushed = co_await self->PushBlob(ctx, candidate, job.authorising, job.chunk);
    if (pushed) ++accepted;
  }
  MutexLock lock(&tallies->mu);
  tallies->copies[job.record][job.chunk.hash] = accepted;
  if (accepted >= kReplicationTarget && metadata_copies >= kReplicationTarget) {
    tallies->release.push_back(job.chunk);
  }
}

}  // namespace

ChunkWindow RandomWindow(std::int64_t size) {
  ChunkWindow window;
  window.length = std::min(kWindowBytes, std::max<std::int64_t>(size, 0));
  const std::uint64_t span = static_cast<std::uint64_t>(size - window.length) + 1;
  std::uint8_t raw[8];
  crypto::RandomBytes(raw);
  std::uint64_t r = 0;
  for (std::uint8_t b : raw) r = (r << 8) | b;
  window.offset = static_cast<std::int64_t>(r % span);
  return window;
}

std::string RangeHeader(const ChunkWindow& window) {
  return "bytes=" + std::to_string(window.offset) + "-" +
         std::to_string(window.offset + window.length - 1);
}

bool WindowAnswerHolds(const http::ClientResponse& answer, const record::Blob& chunk,
                       const ChunkWindow& window, ByteView ours) {
  if (answer.status != 206 || window.length < 1) return false;
  if (answer.headers.Get("X-QTB-SHA256") != chunk.hash) return false;
  if (answer.headers.Get("Content-Range") !=
      http::ContentRange(static_cast<std::uint64_t>(window.offset),
                         static_cast<std::uint64_t>(window.length),
                         static_cast<std::uint64_t>(chunk.size))) {
    return false;
  }
  return ours.size() == static_cast<std::size_t>(window.length) &&
         answer.body.size() == ours.size() &&
         std::memcmp(answer.body.data(), ours.data(), ours.size()) == 0;
}

Task<Result<Bytes>> Peer::FetchBlob(Context ctx, std::string url, std::string peer_id,
                                    record::Blob chunk) {
  if (!ValidChunk(chunk)) co_return Fail(Code::kInvalid, "invalid encrypted chunk request");
  http::ClientRequest request;
  request.method = "GET";
  request.url = ObjectURL(url, chunk.hash);
  RoundTripOptions options;
  options.peer_id = std::move(peer_id);
  // One byte more than the chunk tells a longer answer from an exact one.
  options.max_response_body = static_cast<std::size_t>(chunk.size) + 1;
  auto answer = co_await transport().RoundTrip(ctx.WithTimeout(kFetchTimeout), std::move(request),
                                               std::move(options));
  const Error invalid{Code::kInvalid, "peer returned an invalid ciphertext chunk"};
  if (!answer) {
    if (answer.error().code == Code::kLimit) co_return Fail(invalid);
    co_return Fail(answer.error());
  }
  if (answer->status != 200 || answer->body.size() != static_cast<std::size_t>(chunk.size)) {
    co_return Fail(invalid);
  }
  std::string body = std::move(answer->body);
  const bool matches = co_await RunBlocking(*env_.blocking, [&body, &chunk] {
    return crypto::digest(std::string_view(body)) == chunk.hash;
  });
  if (!matches) co_return Fail(invalid);
  const ByteView bytes = AsBytes(body);
  co_return Bytes(bytes.begin(), bytes.end());
}

Task<bool> Peer::HoldsWindow(Context ctx, PeerInfo peer, record::Blob chunk, ChunkWindow window,
                             Bytes ours, Duration timeout) {
  if (window.length < 1) co_return false;
  http::ClientRequest request;
  request.method = "GET";
  request.url = ObjectURL(peer.url, chunk.hash);
  request.headers.Set("Range", RangeHeader(window));
  RoundTripOptions options;
  options.peer_id = peer.id;
  options.max_response_body = static_cast<std::size_t>(window.length);
  auto answer = co_await transport().RoundTrip(ctx.WithTimeout(timeout), std::move(request),
                                               std::move(options));
  co_return answer&& WindowAnswerHolds(*answer, chunk, window, ours);
}

Task<bool> Peer::ProvesHolding(Context ctx, PeerInfo peer, record::Blob chunk, Duration timeout) {
  if (!ValidChunk(chunk)) co_return false;
  const ChunkWindow window = RandomWindow(chunk.size);
  Result<Bytes> ours = co_await RunBlocking(*env_.blocking, [this, &chunk, &window] {
    return store_->BlobRange(chunk.hash, chunk.size, window.offset, window.length);
  });
  if (!ours) co_return false;
  co_return co_await HoldsWindow(std::move(ctx), std::move(peer), std::move(chunk), window,
                                 std::move(*ours), timeout);
}

Task<Result<>> Peer::PushBlob(Context ctx, PeerInfo peer, record::Record record,
                              record::Blob chunk) {
  if (!ValidChunk(chunk)) co_return Fail(Code::kInvalid, "invalid encrypted chunk request");
  const bool held = co_await ProvesHolding(ctx, peer, chunk, kPushCheckTimeout);
  if (held) co_return Result<>{};

  Result<Bytes> bytes =
      co_await RunBlocking(*env_.blocking, [this, &chunk] { return store_->Blob(chunk.hash); });
  if (!bytes) co_return Fail(bytes.error());
  if (static_cast<std::int64_t>(bytes->size()) != chunk.size) {
    co_return Fail(Code::kInvalid, "stored chunk does not have the size its record names");
  }
  http::ClientRequest request;
  request.method = "POST";
  request.url = ObjectURL(peer.url, chunk.hash);
  request.headers.Set("X-QTB-Record", record.Hash());
  request.body.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  RoundTripOptions options;
  options.peer_id = peer.id;
  options.max_response_body = kMaxUploadReply;
  auto answer = co_await transport().RoundTrip(ctx.WithTimeout(kUploadTimeout), std::move(request),
                                               std::move(options));
  if (!answer) co_return Fail(answer.error());
  if (answer->status != 200) {
    co_return Fail(Code::kUnavailable, "peer could not store encrypted chunk");
  }
  counters_.Sent(static_cast<std::uint64_t>(chunk.size));
  // Accepting an upload is a claim too: the copy counts once the peer serves it back.
  const ChunkWindow window = RandomWindow(chunk.size);
  Bytes ours(bytes->begin() + window.offset, bytes->begin() + window.offset + window.length);
  const bool proven = co_await HoldsWindow(std::move(ctx), std::move(peer), std::move(chunk),
                                           window, std::move(ours), kPushCheckTimeout);
  if (!proven) co_return Fail(Code::kUnavailable, "peer did not prove it holds the uploaded chunk");
  co_return Result<>{};
}

Task<int> Peer::ReplicateBatch(Context ctx, std::vector<record::Record> batch) {
  std::vector<PeerInfo> peers = co_await DiscoverWith(ctx, false);
  Offers offers = co_await LearnOffers(ctx, peers);
  co_return co_await ReplicateWith(std::move(ctx), std::move(batch), std::move(peers),
                                   std::move(offers));
}

Task<int> Peer::ReplicateWith(Context ctx, std::vector<record::Record> batch,
                              std::vector<PeerInfo> peers, Offers offers) {
  std::string state;  // This store's state digest.
  std::vector<record::Record> history =
      co_await RunBlocking(*env_.blocking, [this, &batch, &state] {
        state = store_->Summary().digest;
        return HistoryOf(*store_, batch);
      });

  // Metadata copies: final before any chunk moves. A peer whose announced state is this store's
  // holds every record it does: nothing is pushed to it (each cycle would otherwise send it the
  // whole history of every pinned record again).
  int metadata_copies = 0;
  for (const auto& peer : peers) {
    bool pushed = true;
    const bool level = !state.empty() && peer.state == state;
    if (!level && !history.empty()) pushed = co_await PushRecords(ctx, peer.url, history);
    if (!level && pushed) pushed = co_await PushRecords(ctx, peer.url, batch);
    if (pushed && peer.durable) ++metadata_copies;
  }

  int result = kReplicationTarget;
  std::vector<record::Blob> release;
  std::vector<ChunkJob> jobs;
  std::map<std::size_t, std::vector<std::string>> pinned_chunks;  // Per tallied record.
  std::vector<std::size_t> tallied;
  co_await RunBlocking(*env_.blocking, [&] {
    const auto everyone = static_cast<std::int64_t>(peers.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const record::Record& r = batch[i];
      if (r.action == record::kActionDelete) {
        release.insert(release.end(), r.blobs.begin(), r.blobs.end());
        result = std::min(result, metadata_copies);
        continue;
      }
      tallied.push_back(i);
      for (const auto& chunk : r.blobs) {
        if (!store_->Pinned({chunk})) continue;  // Not pinned: tallied as fully replicated.
        pinned_chunks[i].push_back(chunk.hash);
        jobs.push_back(ChunkJob{i, r, chunk, Placement(r, chunk, peers, offers, everyone)});
      }
    }
  });

  auto tallies = std::make_shared<Tallies>();
  std::vector<BoundedJob> work;
  work.reserve(jobs.size());
  for (auto& job : jobs) {
    work.push_back([this, ctx, job = std::move(job), metadata_copies, tallies] {
      return RunChunkJob(this, ctx, job, metadata_copies, tallies);
    });
  }
  co_await RunBoundedTasks(std::move(work), kTransferWidth);

  {
    MutexLock lock(&tallies->mu);
    release.insert(release.end(), tallies->release.begin(), tallies->release.end());
    for (std::size_t i : tallied) {
      int copies = std::min(metadata_copies, kReplicationTarget);
      const auto& counts = tallies->copies[i];
      for (const auto& hash : pinned_chunks[i]) {
        auto it = counts.find(hash);
        copies = std::min(copies, it == counts.end() ? 0 : it->second);
      }
      result = std::min(result, copies);
    }
  }
  if (!release.empty()) {
    // A failed write of the pin file keeps the change in memory; the next change rewrites it.
    (void)co_await RunBlocking(*env_.blocking,
                               [this, &release] { return store_->Pin(release, false); });
  }
  co_return std::min(result, kReplicationTarget);
}

Task<Result<Bytes>> Peer::ReadBlob(Context ctx, record::Blob chunk) {
  Result<Bytes> local =
      co_await RunBlocking(*env_.blocking, [this, &chunk] { return store_->Blob(chunk.hash); });
  if (local && static_cast<std::int64_t>(local->size()) == chunk.size) {
    counters_.CacheHit();
    co_return std::move(*local);
  }
  std::vector<PeerInfo> peers = co_await DiscoverWith(ctx, false);
  std::set<std::string> tried;
  for (const auto& peer : peers) tried.insert(peer.url);
  Result<Bytes> read = co_await ReadRemoteBlob(ctx, chunk, std::move(peers));
  if (!read && !ctx.Done()) {
    // Peers the sweep left out: in back-off, just failed a probe, or a second URL of a peer.
    std::vector<PeerInfo> fallback;
    {
      ReaderLock lock(&mu_);
      for (const auto& [url, entry] : known_) {
        if (entry.id.empty() || entry.id == id_ || tried.count(url) != 0) continue;
        PeerInfo peer = entry;
        peer.url = url;
        fallback.push_back(std::move(peer));
      }
    }
    SortDurableFirst(fallback);
    if (!fallback.empty()) read = co_await ReadRemoteBlob(ctx, chunk, std::move(fallback));
  }
  if (!read) co_return Fail(read.error());
  // A full quota only means the chunk is not kept; the caller has its bytes.
  (void)co_await RunBlocking(*env_.blocking, [this, &chunk, &read] {
    return store_->PutBlob(chunk.hash, chunk.size, *read);
  });
  co_return std::move(*read);
}

}  // namespace qtb::peer
