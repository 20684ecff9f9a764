/*
 * Writes the peer table in the background and caches the latest signature. Submit replaces the
 * pending text and posts Drain only if none is running. Drain loops until nothing is pending, so
 * of several texts submitted during one write, only the last is written.
 */
#include "mesh/peer/known/peers_file.h"

#include <boost/asio/post.hpp>
#include <mutex>
#include <utility>

#include "base/encoding.h"

namespace qtb::peer {

void PeersFile::Submit(std::string text) {
  MutexLock lock(&mu_);
  pending_ = std::move(text);
  if (running_) return;
  running_ = true;
  boost::asio::post(pool_.executor(), [this] { Drain(); });
}

void PeersFile::Flush() {
  std::unique_lock<Mutex> lock(mu_);
  idle_.wait(lock, [this]() NO_THREAD_SAFETY_ANALYSIS { return !running_; });
}

void PeersFile::Drain() {
  for (;;) {
    std::string text;
    {
      MutexLock lock(&mu_);
      if (!pending_) {
        // Cleared under the same lock that saw pending_ empty; otherwise a Submit in between would
        // leave its text with no writer.
        running_ = false;
        idle_.notify_all();
        return;
      }
      text = std::move(*pending_);
      pending_.reset();
    }
    (void)store::atomicFile(disk_, path_, text);
    writes_.fetch_add(1);
  }
}

std::string SignatureCache::Sign(std::string canonical) {
  {
    MutexLock lock(&mu_);
    if (canonical == text_) return signature_;
  }
  std::string signature = Base64URLEncode(identity_.Sign(canonical));
  MutexLock lock(&mu_);
  text_ = std::move(canonical);
  signature_ = signature;
  return signature;
}

}  // namespace qtb::peer
