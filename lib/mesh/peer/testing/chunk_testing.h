#pragma once

// Test helpers for chunk movement: random chunks, file records that list them, and fake peers
// that hold chunks honestly or lie about them in one chosen way.

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/sync.h"
#include "crypto/crypto.h"
#include "http/range.h"
#include "http/router.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/testing/record_testing.h"

namespace qtb::peer::testing {

struct Chunk {
  record::Blob blob;
  Bytes bytes;
};

// A chunk of random bytes whose hash starts with first_digits.
inline Chunk NewChunk(std::int64_t size, std::string_view first_digits = "") {
  for (;;) {
    Chunk chunk;
    chunk.bytes.resize(static_cast<std::size_t>(size));
    crypto::RandomBytes(chunk.bytes);
    chunk.blob.hash = crypto::digest(ByteView(chunk.bytes));
    chunk.blob.size = size;
    if (chunk.blob.hash.starts_with(first_digits)) return chunk;
  }
}

// A new file record of key listing exactly the chunks.
inline record::Record FileWith(const record::Key& key, const std::vector<Chunk>& chunks,
                               std::string action = "create") {
  record::Record r = record::testing::NewFile(key, {});
  r.action = std::move(action);
  r.blobs.clear();
  for (const auto& chunk : chunks) r.blobs.push_back(chunk.blob);
  record::testing::Resign(r, key);
  return r;
}

inline std::string NewPeerID() { return HexEncode(crypto::RandomKey()); }

// How a fake peer answers for chunks.
enum class Holder {
  kHonest,        // Stores uploads; serves what it holds, ranges included.
  kLiar,          // Accepts uploads and stores nothing; answers every GET with the right
                  // headers and wrong bytes (and HEAD rightly).
  kWrongRange,    // Honest bytes under a Content-Range of another total size.
  kWrongHash,     // Honest bytes under an "X-QTB-SHA256" of another chunk.
  kRefuseUpload,  // Honest, but answers uploads with 507.
};

// A fake peer on 127.0.0.1 serving the chunk routes (GET with ranges, HEAD as GET, uploads) and
// accepting record pushes, with its own random peer ID.
class FakeHolder {
 public:
  FakeHolder(PeerHarness& h, Holder kind, bool durable) : kind_(kind), server_(h, MakeRouter()) {
    info_.id = NewPeerID();
    info_.url = server_.url();
    info_.durable = durable;
  }
  const PeerInfo& info() const { return info_; }
  // The store state its announcement claims.
  void SetState(std::string state) { info_.state = std::move(state); }
  // Record batches posted to it.
  int record_posts() const { return record_posts_.load(); }
  void Hold(const Chunk& c) {
    MutexLock lock(&mu_);
    held_[c.blob.hash] = std::string(c.bytes.begin(), c.bytes.end());
  }
  bool Holds(const Chunk& c) const {
    MutexLock lock(&mu_);
    auto it = held_.find(c.blob.hash);
    return it != held_.end() && it->second == std::string(c.bytes.begin(), c.bytes.end());
  }
  int uploads() const {
    MutexLock lock(&mu_);
    return uploads_;
  }
  int gets() const {
    MutexLock lock(&mu_);
    return gets_;
  }
  // Every chunk request it was sent: GETs (HEADs are served as GETs) and uploads.
  int requests() const {
    MutexLock lock(&mu_);
    return gets_ + uploads_;
  }

  // The total size a liar reports in its Content-Range.
  std::int64_t claimed_size_ = 0;

 private:
  std::atomic<int> record_posts_{0};

 private:
  http::Router MakeRouter() {
    http::Router router;
    router.HandlePrefix("GET", "/api/mesh/v2/objects/",
                        [this](http::Request r) { return Serve(std::move(r)); });
    http::RouteOptions upload;
    upload.body_limit = kMaxChunkUpload;
    router.HandlePrefix(
        "POST", "/api/mesh/v2/objects/", [this](http::Request r) { return Upload(std::move(r)); },
        upload);
    http::RouteOptions records;
    records.body_limit = kMaxRecordsBody;
    router.Handle(
        "POST", "/api/mesh/v2/records",
        [this](http::Request) -> Task<http::Response> {
          ++record_posts_;
          co_return http::Response::Json(200, "{\"stored\":true}");
        },
        records);
    return router;
  }

  static std::string HashOf(const http::Request& r) {
    return r.decoded_path.substr(r.decoded_path.rfind('/') + 1);
  }

  Task<http::Response> Serve(http::Request r) {
    const std::string hash = HashOf(r);
    std::string bytes;
    {
      MutexLock lock(&mu_);
      ++gets_;
      auto it = held_.find(hash);
      if (it != held_.end()) bytes = it->second;
    }
    if (kind_ == Holder::kLiar) {
      // The size it claims: whatever the asker's range implies, so only the bytes are wrong.
      bytes.assign(1'000'000, 'x');
    }
    if (bytes.empty()) co_return http::Response::Detail(404, "missing");
    http::Response out;
    out.headers.Set("X-QTB-SHA256",
                    kind_ == Holder::kWrongHash ? crypto::digest(std::string_view(hash)) : hash);
    const std::string range = r.headers.Get("Range");
    http::RangeAsk ask = http::ParseRange(range, bytes.size());
    if (range.empty() || ask.kind != http::RangeAsk::Kind::kPartial || ask.ranges.size() != 1) {
      out.status = 200;
      out.body = bytes;
      co_return out;
    }
    const http::ByteRange b = ask.ranges[0];
    out.status = 206;
    std::uint64_t total = bytes.size();
    if (kind_ == Holder::kWrongRange) ++total;
    out.headers.Set("Content-Range", http::ContentRange(b.offset, b.length, total));
    out.body = bytes.substr(b.offset, b.length);
    if (kind_ == Holder::kLiar) {
      // Report the asker's own total size, so that only the bytes give it away.
      out.headers.Set("Content-Range", "bytes " + std::to_string(b.offset) + "-" +
                                           std::to_string(b.offset + b.length - 1) + "/" +
                                           std::to_string(claimed_size_));
    }
    co_return out;
  }

  Task<http::Response> Upload(http::Request r) {
    const std::string hash = HashOf(r);
    MutexLock lock(&mu_);
    ++uploads_;
    if (kind_ == Holder::kRefuseUpload) co_return http::Response::Detail(507, "full");
    if (kind_ != Holder::kLiar) held_[hash] = r.body;
    co_return http::Response::Json(200, "{\"stored\":true}");
  }

  const Holder kind_;
  mutable Mutex mu_;
  std::map<std::string, std::string> held_ GUARDED_BY(mu_);
  int uploads_ GUARDED_BY(mu_) = 0;
  int gets_ GUARDED_BY(mu_) = 0;
  PeerInfo info_;
  FakeServer server_;
};

}  // namespace qtb::peer::testing
