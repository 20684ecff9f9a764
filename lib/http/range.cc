/*
 * Turns a Range header into an answer that serves a stored body in whole or in part. ServeBody
 * decides whether the header counts at all, ParseRange turns its text into spans clipped to the
 * body, and the resulting kind picks status 200, 206 or 416. The spans then become slices of the
 * shared body, joined by generated part headers when there are several. ParseRange yields only
 * non-empty spans inside the body, which the later offset arithmetic relies on.
 */
#include "http/range.h"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>

#include "base/encoding.h"

namespace qtb::http {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

bool IsSpace(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
}

// Decimal digits at i; saturates at kMax (a position past any body). False when none.
bool Number(std::string_view s, std::size_t& i, std::uint64_t& out) {
  std::size_t start = i;
  out = 0;
  while (i < s.size() && IsDigit(s[i])) {
    std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // Tested before multiplying, since out * 10 + d could wrap. Once at kMax, out stays there
    // whatever digits follow, so an overlong number cannot become a small, valid position.
    out = out > (kMax - d) / 10 ? kMax : out * 10 + d;
    ++i;
  }
  return i > start;
}

// An entity tag compared strongly: both strong (no W/ prefix) and the same text.
bool StrongMatch(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
    while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
    return v;
  };
  a = trim(a);
  b = trim(b);
  // Requiring the opening quote is what rejects a weak tag, as W/"v1" starts with W, and a date.
  // Checking a alone is enough because b must then equal it.
  if (a.size() < 2 || a.front() != '"' || a.back() != '"') return false;
  return a == b;
}

}  // namespace

std::string ContentRange(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" +
         std::to_string(size);
}

RangeAsk ParseRange(std::string_view header, std::uint64_t size) {
  RangeAsk whole;
  RangeAsk refused{RangeAsk::Kind::kUnsatisfiable, {}};
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos) return refused;
  std::string_view unit = header.substr(0, eq);
  while (!unit.empty() && IsSpace(unit.front())) unit.remove_prefix(1);
  while (!unit.empty() && IsSpace(unit.back())) unit.remove_suffix(1);
  // An empty unit ("=0-1") is malformed, while an unknown one only makes the header ignored.
  if (!EqualFold(unit, "bytes")) return unit.empty() ? refused : whole;

  std::string_view set = header.substr(eq + 1);
  std::vector<ByteRange> ranges;
  std::size_t specs = 0;
  std::size_t i = 0;
  for (;;) {
    SkipSpace(set, i);
    if (i == set.size()) break;
    if (set[i] == ',') {  // Empty list elements are allowed and count for nothing.
      ++i;
      continue;
    }
    // Counted before parsing, so unsatisfiable elements use up the limit too, and nothing past the
    // limit is checked for syntax.
    if (++specs > kMaxRanges) return whole;
    std::uint64_t first = 0, last = kMax;
    if (set[i] == '-') {
      ++i;
      std::uint64_t suffix = 0;
      if (!Number(set, i, suffix)) return refused;
      // A zero suffix or an empty body adds no range but does not spoil the rest of the set. With
      // size 10, "-3" gives offset 7, length 3.
      if (suffix > 0 && size > 0) {
        std::uint64_t n = std::min(suffix, size);
        ranges.push_back({size - n, n});
      }
    } else {
      if (!Number(set, i, first)) return refused;
      if (i == set.size() || set[i] != '-') return refused;
      ++i;
      // Without a digit, last stays kMax: "5-" of 10 bytes is clipped to end 9, length 5.
      if (i < set.size() && IsDigit(set[i])) {
        Number(set, i, last);
        if (last < first) return refused;
      }
      // Passing this test also means size is at least 1, so size - 1 cannot wrap.
      if (first < size) {
        std::uint64_t end = std::min(last, size - 1);
        ranges.push_back({first, end - first + 1});
      }
    }
    SkipSpace(set, i);
    if (i == set.size()) break;
    if (set[i] != ',') return refused;
    ++i;
  }
  if (specs == 0) return refused;
  if (ranges.empty()) return refused;
  if (ranges.size() > 1) {
    // Sorts a copy because the parts must go out in the order asked. After sorting, comparing
    // neighbours finds any overlap; ranges that merely touch, such as 0-1 and 2-3, stay separate.
    auto sorted = ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.offset < b.offset; });
    for (std::size_t k = 1; k < sorted.size(); ++k) {
      if (sorted[k].offset < sorted[k - 1].offset + sorted[k - 1].length) return whole;
    }
  }
  return RangeAsk{RangeAsk::Kind::kPartial, std::move(ranges)};
}

std::string RandomBoundary() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) Fatal("no random bytes for a multipart boundary");
  return HexEncode(ByteView(raw, sizeof raw));
}

Response ServeBody(const Request& request, std::shared_ptr<SeekableBody> body,
                   const BodyInfo& info) {
  const std::uint64_t size = body->Size();
  Response res;
  res.headers.Set("Accept-Ranges", "bytes");
  if (!info.etag.empty()) res.headers.Set("ETag", info.etag);

  RangeAsk ask;
  bool ranged_method = request.method == "GET" || request.method == "HEAD";
  auto range_values = request.headers.Values("Range");
  // Repeated Range fields leave ask at its default, the whole body.
  if (ranged_method && range_values.size() == 1) {
    std::string if_range = request.headers.Get("If-Range");
    bool honoured = !request.headers.Has("If-Range") ||
                    (!info.etag.empty() && StrongMatch(if_range, info.etag));
    if (honoured) ask = ParseRange(range_values.front(), size);
  }

  switch (ask.kind) {
    case RangeAsk::Kind::kWhole:
      res.status = 200;
      res.headers.Set("Content-Type", info.content_type);
      res.source = SliceSource(std::move(body), 0, size);
      return res;
    case RangeAsk::Kind::kUnsatisfiable:
      res.status = 416;
      res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
      return res;
    case RangeAsk::Kind::kPartial:
      break;
  }
  res.status = 206;
  if (ask.ranges.size() == 1) {
    const ByteRange& r = ask.ranges.front();
    res.headers.Set("Content-Type", info.content_type);
    res.headers.Set("Content-Range", ContentRange(r.offset, r.length, size));
    res.source = SliceSource(std::move(body), r.offset, r.length);
    return res;
  }
  std::string boundary = RandomBoundary();
  res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  std::vector<std::shared_ptr<BodySource>> parts;
  for (std::size_t k = 0; k < ask.ranges.size(); ++k) {
    const ByteRange& r = ask.ranges[k];
    // The line break before a later delimiter belongs to the delimiter, not to the preceding
    // part's bytes.
    std::string head = k == 0 ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Type: " + info.content_type;
    head += "\r\nContent-Range: " + ContentRange(r.offset, r.length, size) + "\r\n\r\n";
    parts.push_back(StringSource(std::move(head)));
    // Copied, not moved: each slice shares the one body.
    parts.push_back(SliceSource(body, r.offset, r.length));
  }
  parts.push_back(StringSource("\r\n--" + boundary + "--\r\n"));
  res.source = ConcatSource(std::move(parts));
  return res;
}

}  // namespace qtb::http
