// Known peers: verification of announced URLs, the probe sweep over the table, and the bootstrap
// hints built from it.

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mesh/peer/peer.h"
#include "mesh/record/key.h"

namespace qtb::peer {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Probes and verifications read "/info" within this, whatever the caller's own deadline.
constexpr Duration kProbeTimeout = std::chrono::milliseconds(1200);
// A failed probe keeps the URL out of sweeps for this long; an announced URL is not verified
// again within it.
constexpr Duration kBackoff = std::chrono::seconds(15);
// A URL that failed this many probes in a row and was not verified within kForgetAge is forgotten
// (unless it is a bootstrap peer).
constexpr int kForgetFailures = 3;
constexpr Duration kForgetAge = std::chrono::hours(1);
// A sweep's result serves callers that ask again within this, while the table is unchanged.
constexpr Duration kSweepReuse = std::chrono::seconds(1);
constexpr std::size_t kProbeBatch = 8;  // The batch's join below names eight places.
constexpr int kMaxVerifications = 8;
constexpr std::size_t kMaxAdvertisements = 128;

constexpr std::string_view kInfoPath = "/api/mesh/v2/info";

// Fills a batch's unused places.
Task<void> NoProbe() { co_return; }

}  // namespace

// What the probes of one sweep hand back: good answers in their order of arrival, and whether a
// failing URL was forgotten.
struct Peer::Sweep {
  Mutex mu;
  std::vector<PeerInfo> answers GUARDED_BY(mu);
  std::atomic<bool> shrank{false};
};

std::optional<PeerInfo> Peer::Accept(const std::string& address, const Result<std::string>& answer,
                                     const std::string& claimed_id) const {
  if (!answer) return std::nullopt;
  auto info = json::Read<PeerInfo>(*answer);
  if (!info || !Valid(*info) || info->id == id_) return std::nullopt;
  if (!claimed_id.empty() && info->id != claimed_id) return std::nullopt;
  if (!AcceptNetworkInfo(address, *info)) return std::nullopt;
  // The table keys an entry by the address this node reached; the peer's own claim is kept apart.
  info->advertised = std::exchange(info->url, address);
  return std::move(*info);
}

// ---- Verification of announced URLs -------------------------------------------------------------

void Peer::VerifyAdvertisement(const PeerInfo& claim) {
  std::vector<std::string> cleaned = record::cleanHints({claim.url});
  if (cleaned.size() != 1 || claim.id == id_) return;
  std::string address = std::move(cleaned.front());
  if (address == net_.url()) return;
  {
    WriterLock lock(&mu_);
    const MonoTime now = env_.clock->Now();
    if (closed_ || advertising_ >= kMaxVerifications) return;
    auto blocked = advertisements_.find(address);
    if (blocked != advertisements_.end() && blocked->second > now) return;
    // A known, healthy peer is not checked again at every announcement; one in back-off is, so
    // that an announcement can bring it back before its back-off ends.
    auto entry = known_.find(address);
    if (entry != known_.end() && !entry->second.id.empty() &&
        (claim.id.empty() || claim.id == entry->second.id)) {
      auto failed = failures_.find(address);
      if (failed == failures_.end() || failed->second <= now) return;
    }
    std::erase_if(advertisements_, [now](const auto& item) { return item.second < now; });
    if (advertisements_.size() >= kMaxAdvertisements) return;
    advertisements_[address] = now + kBackoff;
    ++advertising_;
  }
  if (!tasks_.Spawn(env_.executor, Verify(address, claim.id))) {
    WriterLock lock(&mu_);
    --advertising_;
  }
}

Task<void> Peer::Verify(std::string address, std::string claimed_id) {
  // Its own deadline, not the announcer's request: the answer to "/peers" does not wait for it.
  Context ctx = tasks_.context().WithTimeout(kProbeTimeout);
  RoundTripOptions options;
  options.peer_id = claimed_id;
  // An announcement is small: read with the bound of a posted one, not the JSON cap.
  options.max_response_body = kMaxAnnouncementBytes;
  Result<std::string> answer =
      co_await RequestJSON(ctx, "GET", address + std::string(kInfoPath), "", std::move(options));
  ctx.Cancel();
  std::optional<PeerInfo> info = Accept(address, answer, claimed_id);
  WriterLock lock(&mu_);
  --advertising_;
  // A rejected answer records no failure: the address stays blocked only by its 15 seconds.
  if (!info || closed_) co_return;
  // A verification never evicts: a full table takes only addresses it already holds.
  if (!known_.contains(address) && known_.size() >= kMaxKnownPeers) co_return;
  known_[address] = std::move(*info);
  last_verified_[address] = env_.clock->Now();
  failed_probes_[address] = 0;
  failures_.erase(address);
  probe_dirty_.store(true);
  SavePeersLocked();
}

// ---- The probe sweep ----------------------------------------------------------------------------

Task<std::vector<PeerInfo>> Peer::DiscoverWith(Context ctx, bool fresh) {
  // Held across the sweep's requests: a caller waits for a sweep in progress and then usually
  // gets its result from the cache.
  Result<AsyncMutex::Guard> guard = co_await probe_mu_.Lock(ctx);
  if (!guard) co_return std::vector<PeerInfo>{};
  std::vector<PeerInfo> result = co_await SweepLocked(ctx, fresh);
  co_return result;
}

Task<std::vector<PeerInfo>> Peer::SweepLocked(Context ctx, bool fresh) {
  // Cleared as the sweep starts: a table change during the sweep makes the next caller sweep
  // again.
  const bool dirty = probe_dirty_.exchange(false);
  if (!fresh && !dirty) {
    ReaderLock lock(&mu_);
    if (probe_at_ && env_.clock->Now() - *probe_at_ < kSweepReuse) co_return probed_;
  }

  std::vector<std::pair<std::string, std::string>> targets;  // URL and the ID known for it.
  {
    ReaderLock lock(&mu_);
    targets.reserve(known_.size());
    for (const auto& [url, entry] : known_) targets.emplace_back(url, entry.id);
  }

  auto sweep = std::make_shared<Sweep>();
  for (std::size_t start = 0; start < targets.size() && !ctx.Done(); start += kProbeBatch) {
    // Each batch is awaited whole before the next starts, so at most 8 probes run at once. The
    // wait ends only when every probe of the batch has ended, also when the sweep is cancelled:
    // no probe outlives its sweep.
    std::array<Task<void>, kProbeBatch> batch;
    for (std::size_t i = 0; i < kProbeBatch; ++i) {
      const std::size_t at = start + i;
      batch[i] = at < targets.size() ? Probe(ctx, targets[at].first, targets[at].second, sweep)
                                     : NoProbe();
    }
    co_await (std::move(batch[0]) && std::move(batch[1]) && std::move(batch[2]) &&
              std::move(batch[3]) && std::move(batch[4]) && std::move(batch[5]) &&
              std::move(batch[6]) && std::move(batch[7]));
  }

  std::vector<PeerInfo> answers;
  {
    MutexLock lock(&sweep->mu);
    answers = std::move(sweep->answers);
  }
  std::vector<PeerInfo> result;
  for (auto& answer : answers) {
    if (!config_.disable_gossip && answer.peers) {
      // The address a peer announced for itself is not learned from its own list: it is either
      // the URL just probed or one this node does not reach it by.
      for (const auto& vouched : *answer.peers) {
        if (vouched == answer.advertised) continue;
        PeerInfo claim;
        claim.url = vouched;
        VerifyAdvertisement(claim);
      }
    }
    {
      WriterLock lock(&mu_);
      // The URL may have been evicted meanwhile; a full table does not take it back.
      if (known_.contains(answer.url) || known_.size() < kMaxKnownPeers) {
        known_[answer.url] = answer;
        failed_probes_[answer.url] = 0;
        last_verified_[answer.url] = env_.clock->Now();
      }
    }
    // A peer reached under two URLs is listed once, by the answer that arrived first.
    const bool listed = std::any_of(result.begin(), result.end(),
                                    [&](const PeerInfo& other) { return other.id == answer.id; });
    if (!listed) result.push_back(std::move(answer));
  }
  SortDurableFirst(result);

  WriterLock lock(&mu_);
  if (sweep->shrank.load()) SavePeersLocked();
  if (ctx.Done()) {
    // A sweep cut short is no answer for the next second's callers.
    probe_dirty_.store(true);
    co_return result;
  }
  probe_at_ = env_.clock->Now();
  probed_ = result;
  co_return result;
}

Task<void> Peer::Probe(Context ctx, std::string url, std::string expected_id,
                       std::shared_ptr<Sweep> sweep) {
  {
    ReaderLock lock(&mu_);
    auto failed = failures_.find(url);
    if (failed != failures_.end() && failed->second > env_.clock->Now()) co_return;
  }
  Context probe = ctx.WithTimeout(kProbeTimeout);
  RoundTripOptions options;
  options.peer_id = expected_id;
  options.max_response_body = kMaxAnnouncementBytes;
  Result<std::string> answer =
      co_await RequestJSON(probe, "GET", url + std::string(kInfoPath), "", std::move(options));
  probe.Cancel();
  // Any ID is accepted here: a URL may come to serve another peer.
  std::optional<PeerInfo> info = Accept(url, answer, "");
  if (info) {
    MutexLock lock(&sweep->mu);
    sweep->answers.push_back(std::move(*info));
    co_return;
  }
  // A probe cut short by its caller says nothing about the URL.
  if (ctx.Done()) co_return;
  WriterLock lock(&mu_);
  if (!known_.contains(url)) co_return;
  const MonoTime now = env_.clock->Now();
  failures_[url] = now + kBackoff;
  const int failed = ++failed_probes_[url];
  if (bootstrap_.contains(url) || failed < kForgetFailures) co_return;
  auto verified = last_verified_.find(url);
  if (verified != last_verified_.end() && now - verified->second < kForgetAge) co_return;
  known_.erase(url);
  failures_.erase(url);
  failed_probes_.erase(url);
  last_verified_.erase(url);
  sweep->shrank.store(true);
}

// ---- Bootstrap hints ----------------------------------------------------------------------------

Task<std::vector<std::string>> Peer::Bootstrap(Context ctx) {
  std::vector<std::string> all;
  std::vector<std::string> durable;
  for (int round = 0; round < 2; ++round) {
    std::vector<PeerInfo> peers = co_await DiscoverWith(ctx, false);
    for (const auto& peer : peers) {
      all.push_back(peer.url);
      if (peer.durable) durable.push_back(peer.url);
    }
    // A second look only when no durable peer answered: one may have been in back-off.
    if (!durable.empty()) break;
  }
  co_return record::cleanHints(durable.empty() ? all : durable);
}

}  // namespace qtb::peer
