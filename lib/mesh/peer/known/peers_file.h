#pragma once

// The known peers' file and the announcement's signature.
//
// "peers.json" is written by one writer on the blocking pool, which always writes the latest
// table handed to it: the table changes under the peer's lock without waiting for a disk flush, and
// a newer table is never overwritten by an older one. Failed writes are dropped; the table in
// memory stays authoritative.
//
// Thread safety: any method, any thread. Each class holds its own lock for one hand-over, one
// copy or one update, never across a file write or a signature.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include "base/sync.h"
#include "crypto/crypto.h"
#include "mesh/store/disk_unix.h"
#include "runtime/runtime.h"

namespace qtb::peer {

// The writer of "peers.json".
class PeersFile {
 public:
  PeersFile(store::Disk& disk, std::string path, BlockingPool& pool)
      : disk_(disk), path_(std::move(path)), pool_(pool) {}
  PeersFile(const PeersFile&) = delete;
  PeersFile& operator=(const PeersFile&) = delete;
  ~PeersFile() { Flush(); }

  // Hands over the newest text; returns at once.
  void Submit(std::string text) EXCLUDES(mu_);
  // Blocks until what was submitted so far has been written (or has failed).
  void Flush() EXCLUDES(mu_);
  // How many times the file was written.
  std::uint64_t writes() const { return writes_.load(); }

 private:
  void Drain() EXCLUDES(mu_);

  store::Disk& disk_;
  const std::string path_;
  BlockingPool& pool_;
  Mutex mu_;  // Guards the two members below.
  std::optional<std::string> pending_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  std::condition_variable_any idle_;
  std::atomic<std::uint64_t> writes_{0};
};

// The last announcement signed: most announcements repeat the previous one, and signing is the
// dearest part, so the signature is kept for its exact canonical text.
class SignatureCache {
 public:
  // identity: must outlive the cache.
  explicit SignatureCache(const crypto::SigningKey& identity) : identity_(identity) {}

  // The identity's signature of canonical, base64url.
  std::string Sign(std::string canonical) EXCLUDES(mu_);

 private:
  const crypto::SigningKey& identity_;
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
  std::string signature_ GUARDED_BY(mu_);
};

}  // namespace qtb::peer
