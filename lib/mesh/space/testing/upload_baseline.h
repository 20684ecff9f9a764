// The upload benchmarks' in-process baseline: the same work as a file upload without the client,
// the record or staging: the content through SHA-256 on one thread while eight threads encrypt
// its pieces under one key, name them and hand them to Store::PutBlob. A failure ends the
// process (benchmarks only).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "mesh/space/chunks.h"
#include "mesh/store/store.h"

namespace qtb::space::testing {

// Seconds from start to the last chunk stored and the digest done.
inline double BaselineUpload(std::string_view content, store::Store& store, int writers = 8) {
  const auto start = std::chrono::steady_clock::now();
  std::thread digest([&] { (void)crypto::Sha256(AsBytes(content)); });
  const crypto::Key32 key = crypto::RandomKey();
  const std::int64_t pieces =
      (static_cast<std::int64_t>(content.size()) + kPieceSize - 1) / kPieceSize;
  std::atomic<std::int64_t> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&] {
      Bytes chunk;
      for (std::int64_t i; (i = next.fetch_add(1)) < pieces;) {
        const auto at = static_cast<std::size_t>(i * kPieceSize);
        const std::size_t n = std::min<std::size_t>(kPieceSize, content.size() - at);
        chunk.resize(n + kChunkOverhead);
        if (auto sealed = crypto::encryptInto(key, AsBytes(content.substr(at, n)),
                                              ChunkAAD("baseline", i), chunk);
            !sealed) {
          Fatal("baseline encrypt: " + sealed.error().message);
        }
        if (auto stored = store.PutBlob(crypto::digest(ByteView(chunk)),
                                        static_cast<std::int64_t>(chunk.size()), chunk);
            !stored) {
          Fatal("baseline store: " + stored.error().message);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  digest.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qtb::space::testing
