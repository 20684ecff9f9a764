// The change feed and the inventory delta on the wire: query parsing, the page texts and the
// follower's checks.

#include "mesh/peer/wire/feed.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/encoding.h"
#include "mesh/peer/wire/query.h"

namespace qtb::peer {
namespace {

void AppendRecords(std::string& out, const std::vector<store::RecordRef>& records) {
  out.push_back('[');
  bool first = true;
  for (const auto& stored : records) {
    if (!first) out.push_back(',');
    first = false;
    out.append(stored->json);
  }
  out.push_back(']');
}

// Two brackets plus one comma per record, which is one byte too many for a non-empty list: texts
// of 10 and 20 bytes give 34 where 33 are written. It only sizes the reserve.
std::size_t RecordsSize(const std::vector<store::RecordRef>& records) {
  std::size_t size = 2;
  for (const auto& stored : records) size += stored->json.size() + 1;
  return size;
}

}  // namespace

// ---- Wire forms ---------------------------------------------------------------------------------

Result<FeedQuery> ParseFeedQuery(std::optional<std::string> after, std::optional<std::string> limit,
                                 std::string epoch) {
  FeedQuery query;
  query.epoch = std::move(epoch);
  // An empty value is treated like an absent one and leaves the default in place.
  if (after && !after->empty()) {
    auto value = ParseDecimal(*after);
    if (!value) return Fail(Code::kInvalid, "invalid change cursor");
    query.after = *value;
  }
  if (limit && !limit->empty()) {
    auto value = ParseDecimal(*limit);
    // The upper bound is inclusive, and a limit of 0 passes through as 0 rather than turning into
    // the default.
    if (!value || *value > kMaxFeedPage) return Fail(Code::kInvalid, "invalid page size");
    query.limit = *value;
  }
  return query;
}

// The keys are written by hand so that the records' stored JSON can be copied in without decoding
// it. The epoch goes through AppendString for quoting.
std::string FeedPageText(const store::ChangesPage& page) {
  std::string out;
  out.reserve(RecordsSize(page.records) + page.current.size() + 96);
  out.append("{\"epoch\":");
  json::AppendString(out, page.current);
  out.append(",\"head\":");
  json::AppendInt(out, page.head);
  out.append(",\"next\":");
  json::AppendInt(out, page.next);
  if (page.reset) out.append(",\"reset\":true");
  out.append(",\"records\":");
  AppendRecords(out, page.records);
  out.push_back('}');
  return out;
}

std::string LedgerPageText(const store::LedgerPage& page) {
  std::string out;
  out.reserve(RecordsSize(page.records) + page.next.size() + 32);
  // Written even when empty, unlike the delta page's next, which is left out.
  out.append("{\"next\":");
  json::AppendString(out, page.next);
  out.append(",\"records\":");
  AppendRecords(out, page.records);
  out.push_back('}');
  return out;
}

namespace {

// The request as it arrives; checked by ParseDeltaRequest.
struct DeltaRequestWire {
  std::vector<std::string> known;
  std::string after;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("known", self.known);
    v("after", self.after, json::kOmitEmpty);
  }
};

}  // namespace

Result<DeltaRequest> ParseDeltaRequest(std::string_view body) {
  auto invalid = [] { return Fail(Code::kInvalid, "invalid metadata inventory"); };
  // The size and count limits come before the per-hash checks and the sort, so an oversized
  // inventory is refused before that work is spent on it.
  if (body.size() > kMaxDeltaBody) return invalid();
  DeltaRequestWire wire;
  if (!json::ReadInto(body, wire, json::Limits{kMaxDeltaBody, 8})) return invalid();
  if (wire.known.size() > kLedgerInventoryLimit) return invalid();
  if (!wire.after.empty() && !IsHex32(wire.after)) return invalid();
  for (const auto& hash : wire.known) {
    if (!IsHex32(hash)) return invalid();
  }
  // Inventories arrive sorted from our own nodes; sorting is only needed for others.
  if (!std::is_sorted(wire.known.begin(), wire.known.end())) {
    std::sort(wire.known.begin(), wire.known.end());
  }
  // Finds duplicates only because the list is sorted by now. A repeated hash would mislead the
  // merge in ComputeDeltaPage: the first copy pairs with the stored record, and the second would
  // then be named in want although the store holds it.
  if (std::adjacent_find(wire.known.begin(), wire.known.end()) != wire.known.end()) {
    return invalid();
  }
  DeltaRequest request;
  request.known = std::move(wire.known);
  request.after = std::move(wire.after);
  return request;
}

// Example: the store holds a, c, d and the asker knows b, c. a is taken, b goes to want, c
// advances both sides, d is taken; next stays empty because nothing was left over.
DeltaPage ComputeDeltaPage(const store::Store::ReadView& view, const DeltaRequest& request) {
  const auto& records = view.records();
  const std::vector<std::string>& known = request.known;
  DeltaPage page;
  std::size_t bytes = 0;
  bool full = false;
  // Takes a stored record the asker lacks into the page, or ends the page before it.
  auto take = [&](const store::RecordRef& stored) {
    const std::size_t length = stored->json.size();
    // The byte limit applies only once the page holds a record. A single record larger than the
    // limit still goes out alone; otherwise the cursor could never pass it.
    if (page.records.size() >= kMaxDeltaPage ||
        (!page.records.empty() && bytes + length > kMaxDeltaPageBytes)) {
      // Reached only when a further missing record turns up, so a page that is exactly full with
      // nothing after it has no next. The record left out is found again from this cursor.
      page.next = page.records.back()->hash;
      full = true;
      return;
    }
    page.records.push_back(stored);
    // The extra byte is the comma between records.
    bytes += length + 1;
  };
  // One merge walk of the two sorted sequences from the cursor on. want (what the asker holds
  // and this store lacks) is named on the first page only; once the page is full, the walk goes
  // on only while want still needs it.
  const bool first = request.after.empty();
  // Both sides start strictly after the cursor, so the last record of the previous page is not
  // sent twice.
  auto stored = first ? records.begin() : records.upper_bound(request.after);
  auto asker = first ? known.begin() : std::upper_bound(known.begin(), known.end(), request.after);
  while (stored != records.end() || asker != known.end()) {
    if (full && !first) break;
    // An exhausted side counts as greater than anything on the other, so the remaining hashes
    // drain through the same two branches.
    if (stored == records.end() || (asker != known.end() && *asker < stored->first)) {
      if (first) page.want.push_back(*asker);
      ++asker;
    } else if (asker == known.end() || stored->first < *asker) {
      // On a full first page the stored side still has to advance, or the later known hashes could
      // not be compared for want.
      if (!full) take(stored->second);
      ++stored;
    } else {
      ++asker;
      ++stored;
    }
  }
  return page;
}

std::string DeltaPageText(const DeltaPage& page) {
  std::string out;
  // 67 bytes per wanted hash: 64 hex digits, two quotes and a comma.
  out.reserve(RecordsSize(page.records) + page.want.size() * 67 + 128);
  out.append("{\"records\":");
  AppendRecords(out, page.records);
  if (!page.want.empty()) {
    out.append(",\"want\":[");
    bool first = true;
    for (const auto& hash : page.want) {
      if (!first) out.push_back(',');
      first = false;
      json::AppendString(out, hash);
    }
    out.push_back(']');
  }
  if (!page.next.empty()) {
    out.append(",\"next\":");
    json::AppendString(out, page.next);
  }
  out.push_back('}');
  return out;
}

Result<std::int64_t> CheckFeedPage(const FeedReply& reply, std::int64_t from) {
  auto invalid = [] { return Fail(Code::kInvalid, "invalid metadata change feed"); };
  // Refused before the integer read, so a missing position cannot pass for a number.
  if (reply.next.text.empty() || reply.next.text == "null") return invalid();
  auto next = json::Read<std::int64_t>(reply.next.text);
  if (!next) return invalid();
  const auto count = static_cast<std::int64_t>(reply.records.size());
  // The sign and order tests come first, so the subtraction works on two non-negative numbers and
  // cannot overflow. From 10 with 3 records, next must be 13 and head at least 13; an empty page
  // must leave next at 10.
  if (from < 0 || *next < from || count > kMaxFeedPage || *next - from != count || reply.head < *next) {
    return invalid();
  }
  return *next;
}

// Only head is looked at; next and the records of a reset page play no part here.
Result<std::int64_t> CheckFeedReset(const FeedReply& reply) {
  // A negative head taken as the cursor would overflow the next page's check.
  if (reply.head < 0) return Fail(Code::kInvalid, "invalid metadata change feed");
  return reply.head;
}

bool SortedContains(const std::vector<std::string>& sorted, std::string_view hash) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), hash,
                             [](const std::string& a, std::string_view b) { return a < b; });
  // lower_bound may stop at the end or at a greater hash, so a hit needs both tests. An unsorted
  // list would give wrong answers.
  return it != sorted.end() && *it == hash;
}

// A hash in both lists appears once: a, c and b, c give a, b, c. Both inputs must be sorted; the
// result is too, so it can go straight to SortedContains.
std::vector<std::string> SortedUnion(const std::vector<std::string>& a,
                                     const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace qtb::peer
