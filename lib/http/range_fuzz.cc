// Fuzzes the Range header reader: the first 8 bytes give the body size, the rest is the header.
// Whatever the text, every range served lies inside the body, is not empty, and several never
// overlap.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t body = 0;
  std::memcpy(&body, data, 8);
  // Small sizes most of the time, so that ranges are often satisfiable.
  if (data[0] & 1) body %= 1000;
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  auto ask = qtb::http::ParseRange(header, body);
  using Kind = qtb::http::RangeAsk::Kind;
  if (ask.kind != Kind::kPartial) {
    if (!ask.ranges.empty()) std::abort();
    return 0;
  }
  if (ask.ranges.empty() || ask.ranges.size() > qtb::http::kMaxRanges) std::abort();
  for (const auto& r : ask.ranges) {
    if (r.length == 0 || r.offset >= body || r.length > body - r.offset) std::abort();
  }
  auto sorted = ask.ranges;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.offset < b.offset; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i].offset < sorted[i - 1].offset + sorted[i - 1].length) std::abort();
  }
  return 0;
}
