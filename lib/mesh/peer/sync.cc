// The metadata pass: bring this node's records level with each reachable peer and announce this
// node to them; the full ledger pull and the batched record push it uses.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/peer/meta/apply.h"
#include "mesh/peer/peer.h"

namespace qtb::peer {

namespace {

// A request that has just refreshed this peer does not start another pass within this.
constexpr Duration kRefreshReuse = std::chrono::seconds(1);
constexpr std::int64_t kPullPage = 128;
constexpr std::size_t kApplySlice = 256;
constexpr std::size_t kPushRecords = 128;
constexpr std::size_t kPushBytes = 8'388'608;

// A ledger page as the pulling side reads it.
struct LedgerReply {
  std::string next;
  std::vector<record::Record> records;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("next", self.next);
    v("records", self.records);
  }
};

// The digest the pass announces under: the known URLs, ascending, one per line.
std::string TopologyDigest(const std::vector<std::string>& urls) {
  std::string text;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) text += '\n';
    text += urls[i];
  }
  return crypto::digest(std::string_view(text));
}

}  // namespace

Task<Result<>> Peer::Refresh(Context ctx) {
  Result<> passed = co_await MetadataPass(ctx);
  co_return passed;
}

Task<Result<>> Peer::Refresh(Context ctx, MonoTime refreshed_at) {
  if (env_.clock->Now() - refreshed_at < kRefreshReuse) co_return ctx.Check();
  Result<> passed = co_await MetadataPass(ctx);
  co_return passed;
}

Task<Result<>> Peer::MetadataPass(Context ctx) {
  // Passes never overlap; the token is held to the end, on every way out.
  Result<AsyncMutex::Guard> token = co_await sync_gate_.Lock(ctx);
  if (!token) co_return Fail(std::move(token.error()));
  if (auto live = ctx.Check(); !live) co_return live;

  std::vector<PeerInfo> peers = co_await DiscoverWith(ctx, true);

  // One announce decision for the whole pass.
  const std::string topology = TopologyDigest(URLs());
  bool announce = false;
  if (!config_.disable_gossip) {
    const Duration interval =
        config_.interval > Duration::zero() ? config_.interval : kDefaultInterval;
    ReaderLock lock(&mu_);
    announce = topology != announce_topology_ || !announce_at_ ||
               env_.clock->Now() - *announce_at_ >= interval;
  }

  // Every peer gets a bounded slice, in an order no peer's own claims decide: by URL, those
  // that failed or ran out of their slice last time after the rest.
  std::set<std::string> lagging;
  {
    ReaderLock lock(&mu_);
    lagging = lagging_;
  }
  std::sort(peers.begin(), peers.end(),
            [](const PeerInfo& a, const PeerInfo& b) { return a.url < b.url; });
  std::stable_partition(peers.begin(), peers.end(),
                        [&lagging](const PeerInfo& p) { return lagging.count(p.id) == 0; });
  std::set<std::string> lagged;
  for (auto& peer : peers) {
    if (ctx.Done()) break;
    const std::string id = peer.id;
    Context slice = TimedContext(ctx, kPeerSyncSlice);
    const bool done = co_await SyncWith(slice, std::move(peer), announce);
    slice.Cancel();
    if (!done) lagged.insert(id);
  }
  if (!ctx.Done()) {
    WriterLock lock(&mu_);
    lagging_ = std::move(lagged);
  }

  if (!ctx.Done() && announce) {
    WriterLock lock(&mu_);
    announce_at_ = env_.clock->Now();
    announce_topology_ = topology;
  }
  co_return ctx.Check();
}

Task<bool> Peer::SyncWith(Context ctx, PeerInfo peer, bool announce) {
  auto state = [this] { return store_->Summary().digest; };
  std::string local = co_await RunBlocking(*env_.blocking, state);
  if (local != peer.state) {
    Result<FollowResult> followed = co_await Follow(ctx, peer);
    // Any failure with a peer ends the work with it: no push and no announcement.
    if (!followed) co_return false;
    std::optional<std::vector<std::string>> known = std::move(followed->known);
    if (!followed->supported) {
      Result<std::vector<std::string>> delta = co_await Delta(ctx, peer.url);
      if (!delta) co_return false;
      known = std::move(*delta);
    }
    local = co_await RunBlocking(*env_.blocking, state);
    bool repair = false;
    if (local != peer.state && followed->supported && !known) {
      // It reads the store's record count: off the I/O threads, like every store read.
      repair = co_await RunBlocking(*env_.blocking,
                                    [this, &peer] { return InventoryRepairDue(peer.id); });
    }
    if (repair) {
      Result<std::vector<std::string>> delta = co_await Delta(ctx, peer.url);
      if (!delta) co_return false;
      known = std::move(*delta);
    }
    if (local != peer.state && known) {
      auto missing = co_await RunBlocking(*env_.blocking, [this, &known] {
        std::vector<record::Record> records;
        for (const auto& hash : store_->Inventory()) {
          if (std::binary_search(known->begin(), known->end(), hash)) continue;
          if (auto stored = store_->FindRecord(hash)) records.push_back(stored->record);
        }
        return records;
      });
      // What the peer refuses it can still pull later; the pass goes on either way.
      (void)co_await PushRecords(ctx, peer.url, std::move(missing));
    }
  }
  if (!announce) co_return !ctx.Done();
  std::string info = co_await RunBlocking(*env_.blocking, [this] { return json::Write(Info()); });
  RoundTripOptions options;
  options.peer_id = peer.id;
  (void)co_await RequestJSON(ctx, "POST", peer.url + "/api/mesh/v2/peers", std::move(info),
                             std::move(options));
  co_return !ctx.Done();
}

Task<Result<Peer::FollowResult>> Peer::Follow(Context ctx, PeerInfo peer) {
  if (follower_.follow) {
    Result<FollowResult> followed = co_await follower_.follow(ctx, std::move(peer));
    co_return followed;
  }
  Result<FollowResult> followed = co_await FollowChanges(ctx, std::move(peer));
  co_return followed;
}

Task<Result<std::vector<std::string>>> Peer::Delta(Context ctx, std::string url) {
  if (follower_.delta) {
    Result<std::vector<std::string>> known = co_await follower_.delta(ctx, std::move(url));
    co_return known;
  }
  Result<std::vector<std::string>> known = co_await PullChangedRecords(ctx, std::move(url));
  co_return known;
}

// ---- The full ledger pull -----------------------------------------------------------------------

Task<Result<std::vector<std::string>>> Peer::PullRecords(Context ctx, std::string url) {
  const PullLimits limits = config_.pull_limits;
  std::string cursor;
  std::vector<record::Record> records;
  std::vector<std::string> hashes;
  std::size_t bytes = 0;
  bool ended = false;
  for (std::size_t page = 0; page < limits.pages; ++page) {
    Result<std::string> answer = co_await RequestJSON(
        ctx, "GET",
        url + "/api/mesh/v2/ledger?limit=" + std::to_string(kPullPage) + "&after=" + cursor, "");
    if (!answer) co_return Fail(std::move(answer.error()));
    auto reply = json::Read<LedgerReply>(*answer);
    if (!reply) co_return Fail(reply.error().Wrap("invalid metadata page"));
    if (reply->records.empty()) {
      ended = true;
      break;
    }
    for (auto& record : reply->records) {
      store::RecordRef stored = store::MakeStored(std::move(record));
      bytes += stored->json.size();
      hashes.push_back(stored->hash);
      records.push_back(stored->record);
    }
    // Nothing is applied before the walk ends, so what it gathers is bounded in count and bytes.
    if (records.size() > limits.records || bytes > limits.bytes) {
      co_return Fail(Code::kLimit, "peer metadata limit exceeded");
    }
    if (reply->next <= cursor) co_return Fail(Code::kInvalid, "invalid metadata cursor");
    cursor = std::move(reply->next);
  }
  // A walk cut at its page limit would pass a partial inventory off as the whole.
  if (!ended) co_return Fail(Code::kLimit, "peer metadata limit exceeded");

  // Everything the walk gathered is applied, whatever ctx says meanwhile.
  Result<> applied = co_await ApplyInClockOrder(Context::Background(), store_.get(), env_.blocking,
                                                std::move(records), kApplySlice);
  if (!applied) co_return Fail(std::move(applied.error()));
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  co_return hashes;
}

// ---- The batched record push --------------------------------------------------------------------

Task<bool> Peer::PushRecords(Context ctx, std::string url, std::vector<record::Record> records) {
  SortByClock(records);
  const std::string target = url + "/api/mesh/v2/records";
  std::string batch;
  std::size_t count = 0;
  std::size_t size = 0;
  for (const auto& record : records) {
    std::string text = json::Write(record);
    if (count == kPushRecords || (count > 0 && size + text.size() > kPushBytes)) {
      Result<std::string> sent = co_await RequestJSON(ctx, "POST", target, "[" + batch + "]");
      if (!sent) co_return false;
      batch.clear();
      count = 0;
      size = 0;
    }
    if (count > 0) batch += ',';
    batch += text;
    ++count;
    size += text.size() + 1;
  }
  if (count == 0) co_return true;
  Result<std::string> sent = co_await RequestJSON(ctx, "POST", target, "[" + batch + "]");
  co_return sent.has_value();
}

}  // namespace qtb::peer
