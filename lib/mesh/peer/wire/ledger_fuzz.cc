// Fuzz target: what the change feed and the inventory delta read from outside: a delta request
// (served), a feed page and a delta answer (followed). None may crash; an accepted request holds
// only well-formed, distinct hashes in order, and an accepted feed page advances by its records.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "mesh/peer/wire/feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qtb;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto request = peer::ParseDeltaRequest(text)) {
    const auto& known = request->known;
    if (known.size() > peer::kLedgerInventoryLimit) __builtin_trap();
    if (!std::is_sorted(known.begin(), known.end())) __builtin_trap();
    if (std::adjacent_find(known.begin(), known.end()) != known.end()) __builtin_trap();
    for (const auto& hash : known) {
      if (!IsHex32(hash)) __builtin_trap();
    }
    if (!request->after.empty() && !IsHex32(request->after)) __builtin_trap();
  }
  if (auto page = json::Read<peer::FeedReply>(text)) {
    for (std::int64_t from : {std::int64_t{0}, std::int64_t{3}}) {
      auto next = peer::CheckFeedPage(*page, from);
      if (next && *next - from != static_cast<std::int64_t>(page->records.size())) __builtin_trap();
    }
  }
  (void)json::Read<peer::DeltaReply>(text);
  return 0;
}
