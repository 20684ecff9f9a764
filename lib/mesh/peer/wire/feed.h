#pragma once

// The change feed and the inventory delta on the wire: the pages a peer serves on
// "/api/mesh/v2/ledger" and the checks a follower runs on what comes back. Pure functions over
// the store's reader view and plain values; the Peer's handlers and its follower (feed.cc) call
// them, and so do the fuzz target and the benchmark.
//
// Hash sets that come from outside are sorted std::vector<std::string> of the hash texts, in byte
// order, searched by merging or binary search.
//
// Thread safety: pure functions. Blocking: the delta page runs inside Store::WithRead.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mesh/record/record.h"
#include "mesh/store/store.h"

namespace qtb::peer {

// The largest inventory a delta carries: 16 MiB of request over about 70 bytes per hash.
inline constexpr std::size_t kLedgerInventoryLimit = 239'674;
inline constexpr std::size_t kMaxDeltaBody = 16'777'216;
inline constexpr std::int64_t kMaxFeedPage = 1024;
inline constexpr std::size_t kMaxDeltaPage = 1024;
inline constexpr std::size_t kMaxDeltaPageBytes = 8'388'608;

// ---- Serving ----------------------------------------------------------------------------------

// The query of a feed request, checked: after and limit as numbers, epoch as given.
struct FeedQuery {
  std::string epoch;
  std::int64_t after = 0;
  std::int64_t limit = kMaxFeedPage;
};
// Failures: "invalid change cursor" (after not a decimal integer of at least 0), "invalid page
// size" (limit not an integer from 0 to 1024). Absent or empty values take the defaults.
Result<FeedQuery> ParseFeedQuery(std::optional<std::string> after, std::optional<std::string> limit,
                                 std::string epoch);

// A feed page's JSON: {"epoch","head","next","reset" (only when true),"records"}.
std::string FeedPageText(const store::ChangesPage& page);
// A page of the full ledger: {"next": ..., "records": [...]}, the records' stored texts as they
// stand.
std::string LedgerPageText(const store::LedgerPage& page);

// A delta request, checked: every known hash 64 hex digits and present once, after empty or a
// hash, at most kLedgerInventoryLimit hashes. known is sorted (byte order).
struct DeltaRequest {
  std::vector<std::string> known;
  std::string after;
};
// "invalid metadata inventory" for anything else (the body limit is the route's).
Result<DeltaRequest> ParseDeltaRequest(std::string_view body);

// One delta page as computed under the store's reader lock.
struct DeltaPage {
  std::vector<store::RecordRef> records;  // Ascending by hash.
  std::vector<std::string> want;          // Known hashes the store lacks (first page only).
  std::string next;                       // The last record's hash when more remain.
};
// Computes the page from the store's maps alone; call inside Store::WithRead.
DeltaPage ComputeDeltaPage(const store::Store::ReadView& view, const DeltaRequest& request);
// {"records":[...],"want":[...] (omitted when empty),"next":"..." (omitted when empty)}.
std::string DeltaPageText(const DeltaPage& page);

// ---- Following --------------------------------------------------------------------------------

// A feed page as a follower reads it: "next" stays raw JSON until the page is known not to be a
// reset.
struct FeedReply {
  std::string epoch;
  std::int64_t head = 0;
  json::Raw next;
  bool reset = false;
  std::vector<record::Record> records;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("epoch", self.epoch);
    v("head", self.head);
    v("next", self.next);
    v("reset", self.reset, json::kOmitEmpty);
    v("records", self.records);
  }
};

// The feed page's advance after a cursor position: "next" an integer, at least from, equal to
// from plus the record count, at most "head", and at most 1024 records. Else "invalid metadata
// change feed".
Result<std::int64_t> CheckFeedPage(const FeedReply& reply, std::int64_t from);
// A reset page's "head", which becomes the follower's cursor: not negative. Else "invalid
// metadata change feed".
Result<std::int64_t> CheckFeedReset(const FeedReply& reply);

// A delta answer as the asking side reads it.
struct DeltaReply {
  std::vector<record::Record> records;
  std::vector<std::string> want;
  std::string next;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("records", self.records);
    v("want", self.want, json::kOmitEmpty);
    v("next", self.next, json::kOmitEmpty);
  }
};

// Set operations on sorted hash lists (byte order).
bool SortedContains(const std::vector<std::string>& sorted, std::string_view hash);
// The union of two sorted lists.
std::vector<std::string> SortedUnion(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b);

}  // namespace qtb::peer
