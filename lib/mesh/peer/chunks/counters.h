#pragma once

// The chunk transfer counters: bytes fetched from peers (by source), bytes of chunks sent, reads
// answered from the local store. Counted since the peer opened.
//
// Thread safety: any method, any thread; the lock is held for one update or one copy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/sync.h"

namespace qtb::peer {

// Uploads, fetches and confirmations open at once.
inline constexpr std::size_t kTransferWidth = 8;

// The transfer report: the counters, and the width of chunk transfers.
struct TransferReport {
  std::int64_t received_bytes = 0;
  std::int64_t sent_bytes = 0;
  std::int64_t cache_hits = 0;
  std::map<std::string, std::int64_t> sources;
  std::int64_t parallel_chunks = static_cast<std::int64_t>(kTransferWidth);

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("received_bytes", self.received_bytes);
    v("sent_bytes", self.sent_bytes);
    v("cache_hits", self.cache_hits);
    v("sources", self.sources);
    v("parallel_chunks", self.parallel_chunks);
  }
};

class TransferCounters {
 public:
  // length bytes fetched from the peer at url.
  void Received(const std::string& url, std::int64_t length) EXCLUDES(mu_);
  // Body bytes of chunks written to clients.
  void Sent(std::uint64_t bytes) { sent_.fetch_add(bytes); }
  // A read answered from the local store.
  void CacheHit() { cache_hits_.fetch_add(1); }
  std::uint64_t sent() const { return sent_.load(); }
  // The report, built fresh.
  TransferReport Report() const EXCLUDES(mu_);

 private:
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> cache_hits_{0};
  mutable Mutex mu_;
  std::map<std::string, std::int64_t> sources_ GUARDED_BY(mu_);
};

}  // namespace qtb::peer
