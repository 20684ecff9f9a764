/*
 * Tallies fetched bytes in total and per source, and copies the counters into a report.
 */
#include "mesh/peer/chunks/counters.h"

namespace qtb::peer {

void TransferCounters::Received(const std::string& url, std::int64_t length) {
  received_.fetch_add(length);
  MutexLock lock(&mu_);
  sources_[url] += length;
}

TransferReport TransferCounters::Report() const {
  TransferReport report;
  {
    MutexLock lock(&mu_);
    report.sources = sources_;
  }
  // Received raises this total before the map, and it is loaded after the map's copy, so with
  // non-negative lengths it is at least the sum of sources.
  report.received_bytes = received_.load();
  report.sent_bytes = static_cast<std::int64_t>(sent_.load());
  report.cache_hits = cache_hits_.load();
  report.parallel_chunks = static_cast<std::int64_t>(kTransferWidth);
  return report;
}

}  // namespace qtb::peer
