// The asking side of the change feed and the inventory delta: following one peer's feed from the
// cursor this node keeps for it, and the delta that brings two stores level after a feed reset or
// as a periodic repair. Both run inside the metadata pass, one peer at a time.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/meta/apply.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/wire/feed.h"

namespace qtb::peer {
namespace {

inline constexpr Duration kNoFeedMark = std::chrono::minutes(10);
inline constexpr Duration kRepairInterval = std::chrono::minutes(10);
// A reset is normal once per restart of the peer; more within one follow means it restarts
// faster than it can be read.
inline constexpr int kMaxResets = 2;
inline constexpr std::size_t kApplySlice = 1024;

Error LimitExceeded() { return Error::Of(Code::kLimit, "peer metadata limit exceeded"); }

}  // namespace

// ---- The follower's memory ----------------------------------------------------------------------

Peer::ChangeCursor Peer::GetChangeCursor(const std::string& peer_id) const {
  ReaderLock lock(&mu_);
  auto it = cursors_.find(peer_id);
  return it == cursors_.end() ? ChangeCursor{} : it->second;
}

void Peer::SetChangeCursor(const std::string& peer_id, ChangeCursor cursor) {
  WriterLock lock(&mu_);
  cursors_[peer_id] = std::move(cursor);
}

bool Peer::LacksFeed(const std::string& peer_id) const {
  const MonoTime now = env_.clock->Now();
  ReaderLock lock(&mu_);
  auto it = no_feed_until_.find(peer_id);
  return it != no_feed_until_.end() && now < it->second;
}

void Peer::MarkLacksFeed(const std::string& peer_id) {
  const MonoTime until = env_.clock->Now() + kNoFeedMark;
  WriterLock lock(&mu_);
  no_feed_until_[peer_id] = until;
}

std::size_t Peer::RecordCount() const {
  return store_->WithRead([](const store::Store::ReadView& view) { return view.records().size(); });
}

bool Peer::InventoryRepairDue(const std::string& peer_id) {
  if (RecordCount() > kLedgerInventoryLimit) return false;
  const MonoTime now = env_.clock->Now();
  WriterLock lock(&mu_);
  auto it = inventory_at_.find(peer_id);
  if (it != inventory_at_.end() && now - it->second < kRepairInterval) return false;
  inventory_at_[peer_id] = now;
  return true;
}

// ---- Following a feed ---------------------------------------------------------------------------

Task<Result<Peer::FollowResult>> Peer::FollowChanges(Context ctx, PeerInfo peer) {
  if (LacksFeed(peer.id)) co_return FollowResult{};
  ChangeCursor cursor = GetChangeCursor(peer.id);
  FollowResult result;
  result.supported = true;
  int resets = 0;
  int stale = 0;  // Pages in a row that brought nothing new.
  for (;;) {
    // Without an epoch the request is a probe: a page without records, which a feed answers
    // with a reset (no store's epoch is empty) and a plain ledger page refuses.
    const bool probe = cursor.epoch.empty();
    std::string url = peer.url + "/api/mesh/v2/ledger?after=" + std::to_string(cursor.next) +
                      "&epoch=" + QueryEscape(cursor.epoch) + "&limit=" + (probe ? "0" : "1024");
    RoundTripOptions options;
    options.peer_id = peer.id;
    Result<std::string> answer =
        co_await RequestJSON(ctx, "GET", std::move(url), "", std::move(options));
    if (!answer) {
      // Only the probe's refusal says "no feed"; a refused page of a feed we already follow is
      // a failure like any other.
      if (probe && answer.error().http_status == 400) {
        MarkLacksFeed(peer.id);
        co_return FollowResult{};
      }
      co_return Fail(std::move(answer.error()));
    }
    Result<FeedReply> reply = json::Read<FeedReply>(*answer);
    if (!reply) co_return Fail(std::move(reply.error()));
    if (reply->epoch.empty()) {
      MarkLacksFeed(peer.id);
      co_return FollowResult{};
    }

    if (reply->reset) {
      Result<std::int64_t> head = CheckFeedReset(*reply);
      if (!head) co_return Fail(std::move(head.error()));
      if (++resets > kMaxResets) {
        co_return Fail(Code::kUnavailable, "peer change feed keeps restarting");
      }
      // Level the stores with a delta, then read the new feed from its head; a store too large
      // to send its inventory reads the whole new feed instead.
      std::int64_t position = 0;
      const std::size_t count =
          co_await RunBlocking(*env_.blocking, [this] { return RecordCount(); });
      if (count <= kLedgerInventoryLimit) {
        Result<std::vector<std::string>> known = co_await PullChangedRecords(ctx, peer.url);
        if (!known) co_return Fail(std::move(known.error()));
        const MonoTime now = env_.clock->Now();
        {
          WriterLock lock(&mu_);
          inventory_at_[peer.id] = now;
        }
        result.known = std::move(*known);
        position = *head;
      }
      cursor = ChangeCursor{reply->epoch, position};
      SetChangeCursor(peer.id, cursor);
      continue;
    }

    // A bad page leaves the cursor where it was, so the next pass asks for the same records.
    Result<std::int64_t> next = CheckFeedPage(*reply, cursor.next);
    if (!next) co_return Fail(std::move(next.error()));
    const bool empty = reply->records.empty();
    if (!empty) {
      // Applied as it arrives: what is stored stays stored if a later page fails. After a delta,
      // the page's records are records the peer holds too: they join its known set, so that the
      // pass does not push them straight back.
      const bool track = result.known.has_value();
      std::vector<std::string> arrived;
      bool fresh = false;
      Result<> applied =
          co_await RunBlocking(*env_.blocking, [this, &reply, &arrived, &fresh, track] {
            // A batch of records all held already leaves the store's revision as it was.
            const std::uint64_t before = store_->Revision();
            Result<> ok = store_->ApplyBatch(reply->records, true);
            fresh = ok && store_->Revision() != before;
            if (ok && track) {
              arrived.reserve(reply->records.size());
              for (const auto& r : reply->records) arrived.push_back(r.Hash());
              std::sort(arrived.begin(), arrived.end());
            }
            return ok;
          });
      if (!applied) co_return Fail(std::move(applied.error()));
      if (track) result.known = SortedUnion(*result.known, arrived);
      stale = fresh ? 0 : stale + 1;
    }
    cursor.next = *next;
    SetChangeCursor(peer.id, cursor);
    // The page's arithmetic can be right forever while it repeats what we hold: an endless feed
    // gets a bounded run per pass, and an honest one goes on from the cursor in the next.
    if (stale >= kStaleFeedPages && !(empty || *next >= reply->head)) {
      co_return Fail(Code::kUnavailable, "peer change feed brings nothing new");
    }
    if (empty || *next >= reply->head) co_return result;
    if (Result<> live = ctx.Check(); !live) co_return Fail(std::move(live.error()));
  }
}

// ---- The inventory delta ------------------------------------------------------------------------

Task<Result<std::vector<std::string>>> Peer::PullChangedRecords(Context ctx, std::string url) {
  std::vector<std::string> known =
      co_await RunBlocking(*env_.blocking, [this] { return store_->Inventory(); });
  if (known.size() > kLedgerInventoryLimit) co_return co_await PullRecords(ctx, url);

  // The whole inventory goes with every page (the server keeps no state between pages): its
  // text is written once.
  std::string inventory = "{\"known\":[";
  inventory.reserve(known.size() * 67 + 96);
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (i > 0) inventory.push_back(',');
    json::AppendString(inventory, known[i]);
  }
  inventory.push_back(']');

  const PullLimits limits = config_.pull_limits;
  // Hashes received so far, sorted; the records themselves wait in collected until the last page.
  std::vector<std::string> received;
  std::vector<record::Record> collected;
  std::size_t collected_bytes = 0;
  std::string after;
  for (;;) {
    std::string body = inventory;
    if (!after.empty()) {
      body.append(",\"after\":");
      json::AppendString(body, after);
    }
    body.push_back('}');
    Result<std::string> answer =
        co_await RequestJSON(ctx, "POST", url + "/api/mesh/v2/ledger", std::move(body));
    if (!answer) {
      // A node without the delta refuses the first page; a refusal later is a real failure, as
      // the pages already received would otherwise be dropped silently.
      const int status = answer.error().http_status;
      if (after.empty() && (status == 404 || status == 405)) {
        co_return co_await PullRecords(ctx, url);
      }
      co_return Fail(std::move(answer.error()));
    }
    Result<DeltaReply> reply = json::Read<DeltaReply>(*answer);
    if (!reply) co_return Fail(std::move(reply.error()));

    if (!reply->want.empty()) {
      // The peer may name only hashes this node sent, once each, and only on the first page.
      std::vector<std::string> want = std::move(reply->want);
      std::sort(want.begin(), want.end());
      if (!after.empty() || std::adjacent_find(want.begin(), want.end()) != want.end() ||
          !std::includes(known.begin(), known.end(), want.begin(), want.end())) {
        co_return Fail(Code::kInvalid, "invalid metadata request");
      }
      std::vector<std::string> rest;
      rest.reserve(known.size() - want.size());
      std::set_difference(known.begin(), known.end(), want.begin(), want.end(),
                          std::back_inserter(rest));
      known = std::move(rest);
    }

    std::vector<std::string> page;
    page.reserve(reply->records.size());
    for (const auto& record : reply->records) {
      const std::string text = json::Write(record);
      std::string hash = crypto::digest(text);
      if (hash <= after || SortedContains(known, hash) || SortedContains(received, hash)) {
        co_return Fail(Code::kInvalid, "invalid metadata delta");
      }
      collected_bytes += text.size();
      page.push_back(std::move(hash));
    }
    const std::string last = page.empty() ? std::string() : page.back();
    std::sort(page.begin(), page.end());
    if (std::adjacent_find(page.begin(), page.end()) != page.end()) {
      co_return Fail(Code::kInvalid, "invalid metadata delta");
    }
    // Pages in hash order (as a well-behaved server sends them) only append; anything else is
    // merged.
    const std::size_t before = received.size();
    received.insert(received.end(), page.begin(), page.end());
    if (before > 0 && !page.empty() && page.front() < received[before - 1]) {
      std::inplace_merge(received.begin(), received.begin() + before, received.end());
    }
    const std::size_t count = reply->records.size();
    collected.insert(collected.end(), std::make_move_iterator(reply->records.begin()),
                     std::make_move_iterator(reply->records.end()));
    if (count > kMaxDeltaPage || collected.size() > limits.records ||
        collected_bytes > limits.bytes) {
      co_return Fail(LimitExceeded());
    }

    if (reply->next.empty()) break;
    if (!IsHex32(reply->next) || reply->next <= after || reply->next != last) {
      co_return Fail(Code::kInvalid, "invalid metadata cursor");
    }
    after = std::move(reply->next);
  }

  // Nothing is applied before the last page: a delta cut short leaves the store as it was.
  Result<> applied = co_await ApplyInClockOrder(ctx, store_.get(), env_.blocking,
                                                std::move(collected), kApplySlice);
  if (!applied) co_return Fail(std::move(applied.error()));
  co_return SortedUnion(known, received);
}

}  // namespace qtb::peer
