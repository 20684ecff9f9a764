/*
 * Checks range parsing on its own and then the complete answers built from it. Show and Render
 * flatten a parse result and a response into text, so the table tests can compare everything
 * relevant with one string per case. Get builds the requests, and the bodies are short strings
 * whose bytes reveal their own positions. Multipart boundaries are random, so Render replaces them
 * before comparing, while the last two tests handle them separately.
 */
#include "http/range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/testing/body_testing.h"

namespace qtb::http {
namespace {

using Kind = RangeAsk::Kind;

// Writes each range as offset+length, not first-last: "bytes=2-5" shows as "partial 2+4". Ranges
// are printed for every kind, so a refused or whole result that still carried some would fail its
// case.
std::string Show(const RangeAsk& ask) {
  std::string out = ask.kind == Kind::kWhole     ? "whole"
                    : ask.kind == Kind::kPartial ? "partial"
                                                 : "416";
  for (const auto& r : ask.ranges)
    out += " " + std::to_string(r.offset) + "+" + std::to_string(r.length);
  return out;
}

// Covers each way out of the parser: clipping, dropping, ignoring and refusing. Note that "0-,-1"
// is an overlap only once resolved against size 10, as 0+10 and 9+1.
TEST(ParseRangeTest, Table) {
  struct Case {
    std::string header;
    std::uint64_t size;
    std::string want;
  } cases[] = {
      {"bytes=0-0", 10, "partial 0+1"},
      {"bytes=2-5", 10, "partial 2+4"},
      {"bytes=5-", 10, "partial 5+5"},
      {"bytes=-3", 10, "partial 7+3"},
      {"bytes=-30", 10, "partial 0+10"},   // Suffix longer than the body: the whole body.
      {"bytes=8-100", 10, "partial 8+2"},  // Last position past the end is clipped.
      {"BYTES = 1-2", 10, "partial 1+2"},  // The unit is case-insensitive.
      {"bytes=0-1, 4-5,,8-", 10, "partial 0+2 4+2 8+2"},
      {"bytes=4-5,0-1", 10, "partial 4+2 0+2"},  // Order as asked.
      {"bytes=0-1,20-30", 10, "partial 0+2"},    // Unsatisfiable members are dropped.
      {"bytes=0-99999999999999999999999", 10, "partial 0+10"},  // Saturating digits.
      {"bytes=0-5,3-8", 10, "whole"},                           // Overlap: answered whole.
      {"bytes=0-,-1", 10, "whole"},
      {"items=0-5", 10, "whole"},  // Another unit is ignored.
      {"bytes=10-", 10, "416"},
      {"bytes=-0", 10, "416"},
      {"bytes=99999999999999999999999-", 10, "416"},
      {"bytes=0-", 0, "416"},    // Nothing to serve of an empty body.
      {"bytes=5-2", 10, "416"},  // Malformed sets: 416 too.
      {"bytes=", 10, "416"},
      {"bytes=,", 10, "416"},
      {"bytes=a-b", 10, "416"},
      {"bytes=1", 10, "416"},
      {"bytes=1-2-3", 10, "416"},
      {"bytes=--1", 10, "416"},
      {"bytes 0-1", 10, "416"},
      {"=0-1", 10, "416"},
  };
  // The trace names the header and size, since all cases fail at the same line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " size " + std::to_string(c.size));
    EXPECT_EQ(Show(ParseRange(c.header, c.size)), c.want);
  }
}

// Pins the limit from both sides. The loop with <= writes 65 ranges and the later one exactly 64.
// Positions go up in steps of two, so no ranges overlap and the whole answer can come only from
// the count; size 1000 keeps them all satisfiable. The trailing comma is an empty element and is
// not counted.
TEST(ParseRangeTest, TooManyRangesAreAnsweredWhole) {
  std::string header = "bytes=";
  for (std::size_t i = 0; i <= kMaxRanges; ++i)
    header += std::to_string(2 * i) + "-" + std::to_string(2 * i) + ",";
  EXPECT_EQ(ParseRange(header, 1000).kind, Kind::kWhole);
  header = "bytes=";
  for (std::size_t i = 0; i < kMaxRanges; ++i)
    header += std::to_string(2 * i) + "-" + std::to_string(2 * i) + ",";
  EXPECT_EQ(ParseRange(header, 1000).ranges.size(), kMaxRanges);
}

// The answer as text: status, the headers that matter, and the body drained from its source,
// with the random multipart boundary replaced by "B".
std::string Render(const Response& res) {
  std::string out = std::to_string(res.status);
  // This fixed order is the order the expected strings must follow, whatever order the headers
  // were set in. Absent headers leave no line, so an unexpected one shows up as a difference.
  for (const char* name : {"Accept-Ranges", "Content-Type", "Content-Range", "ETag"}) {
    if (res.headers.Has(name)) out += "\n" + std::string(name) + ": " + res.headers.Get(name);
  }
  std::string body = res.body;
  if (res.source) {
    // Asked before draining, so that it is the size declared for the full source that is compared
    // with the bytes read.
    auto size = res.source->Size();
    auto all = testing::RunTask(ReadAll(*res.source, 1 << 20));
    EXPECT_TRUE(all.has_value());
    if (all) body = *all;
    if (size) {
      EXPECT_EQ(*size, body.size()) << "declared size differs from the bytes read";
    }
  }
  out += "\n\n" + body;
  auto b = res.headers.Get("Content-Type").find("boundary=");
  if (b != std::string::npos) {
    // The 9 skips "boundary=", leaving the rest of the header value as the boundary.
    std::string boundary = res.headers.Get("Content-Type").substr(b + 9);
    // The search covers the rendered header as well as the body, so the boundary must be the same
    // in both to come out as B everywhere.
    for (std::size_t at; (at = out.find(boundary)) != std::string::npos;)
      out.replace(at, boundary.size(), "B");
  }
  return out;
}

// An empty argument means the header is not sent at all. To send an empty entity tag, a case
// passes the two quote characters, as "if-range without validator" does.
Request Get(std::string range, std::string if_range = "", std::string method = "GET") {
  Request req;
  req.method = std::move(method);
  if (!range.empty()) req.headers.Add("Range", std::move(range));
  if (!if_range.empty()) req.headers.Add("If-Range", std::move(if_range));
  return req;
}

// The suffix case traces the usual path: "-2" of 10 bytes resolves to offset 8, length 2, giving
// Content-Range 8-9/10 and the body "89". The If-Range failures expect a 200 with the full body
// rather than an error.
TEST(ServeBodyTest, Answers) {
  const std::string body = "0123456789";
  BodyInfo tagged{"text/plain", "\"v1\""};
  BodyInfo untagged{"text/plain", ""};
  struct Case {
    std::string name;
    Request req;
    BodyInfo info;
    std::string want;
  } cases[] = {
      {"no range", Get(""), untagged,
       "200\nAccept-Ranges: bytes\nContent-Type: text/plain\n\n0123456789"},
      {"one range", Get("bytes=2-4"), untagged,
       "206\nAccept-Ranges: bytes\nContent-Type: text/plain\nContent-Range: bytes 2-4/10\n\n234"},
      {"suffix", Get("bytes=-2"), tagged,
       "206\nAccept-Ranges: bytes\nContent-Type: text/plain\nContent-Range: bytes 8-9/10\n"
       "ETag: \"v1\"\n\n89"},
      {"several", Get("bytes=0-1,5-"), untagged,
       "206\nAccept-Ranges: bytes\nContent-Type: multipart/byteranges; boundary=B\n\n"
       "--B\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
       "\r\n--B\r\nContent-Type: text/plain\r\nContent-Range: bytes 5-9/10\r\n\r\n56789"
       "\r\n--B--\r\n"},
      {"overlapping", Get("bytes=0-5,4-6"), untagged,
       "200\nAccept-Ranges: bytes\nContent-Type: text/plain\n\n0123456789"},
      {"unsatisfiable", Get("bytes=10-"), untagged,
       "416\nAccept-Ranges: bytes\nContent-Range: bytes */10\n\n"},
      {"malformed", Get("bytes=x"), untagged,
       "416\nAccept-Ranges: bytes\nContent-Range: bytes */10\n\n"},
      {"other unit", Get("lines=1-2"), untagged,
       "200\nAccept-Ranges: bytes\nContent-Type: text/plain\n\n0123456789"},
      {"if-range match", Get("bytes=1-1", "\"v1\""), tagged,
       "206\nAccept-Ranges: bytes\nContent-Type: text/plain\nContent-Range: bytes 1-1/10\n"
       "ETag: \"v1\"\n\n1"},
      {"if-range mismatch", Get("bytes=1-1", "\"v0\""), tagged,
       "200\nAccept-Ranges: bytes\nContent-Type: text/plain\nETag: \"v1\"\n\n0123456789"},
      {"if-range weak never matches", Get("bytes=1-1", "W/\"v1\""), tagged,
       "200\nAccept-Ranges: bytes\nContent-Type: text/plain\nETag: \"v1\"\n\n0123456789"},
      {"if-range without validator", Get("bytes=1-1", "\"\""), untagged,
       "200\nAccept-Ranges: bytes\nContent-Type: text/plain\n\n0123456789"},
      {"if-range date", Get("bytes=1-1", "Thu, 01 Jan 2026 00:00:00 GMT"), tagged,
       "200\nAccept-Ranges: bytes\nContent-Type: text/plain\nETag: \"v1\"\n\n0123456789"},
      {"POST ignores range", Get("bytes=1-1", "", "POST"), untagged,
       "200\nAccept-Ranges: bytes\nContent-Type: text/plain\n\n0123456789"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(ServeBody(c.req, StringBody(body), c.info)), c.want);
  }
}

TEST(ServeBodyTest, HeadHasTheHeadersOfGet) {
  // One range for each outcome: whole, single part, multipart and 416.
  for (std::string range : {"", "bytes=1-2", "bytes=0-0,3-4", "bytes=50-"}) {
    SCOPED_TRACE(range);
    Response get = ServeBody(Get(range), StringBody("0123456789"));
    Response head = ServeBody(Get(range, "", "HEAD"), StringBody("0123456789"));
    EXPECT_EQ(get.status, head.status);
    // Cuts off the random boundary, which differs between the two answers. Without a boundary,
    // find gives npos and the whole value is kept.
    auto strip = [](std::string ct) { return ct.substr(0, ct.find("boundary=")); };
    EXPECT_EQ(strip(get.headers.Get("Content-Type")), strip(head.headers.Get("Content-Type")));
    EXPECT_EQ(get.headers.Get("Content-Range"), head.headers.Get("Content-Range"));
    // Must be an ASSERT, since the block below dereferences head.source after testing only
    // get.source.
    ASSERT_EQ(get.source == nullptr, head.source == nullptr);
    if (get.source) {
      // Holds for multipart too, because every boundary has the same length.
      EXPECT_EQ(get.source->Size(), head.source->Size());
    }
  }
}

TEST(ServeBodyTest, MultipartBoundaryIsFreshEachTime) {
  auto a = ServeBody(Get("bytes=0-0,2-2"), StringBody("abc")).headers.Get("Content-Type");
  auto b = ServeBody(Get("bytes=0-0,2-2"), StringBody("abc")).headers.Get("Content-Type");
  EXPECT_NE(a, b);
  // Sixteen random bytes written as hex make the 32 characters.
  EXPECT_EQ(a.size(), std::string("multipart/byteranges; boundary=").size() + 32);
}

}  // namespace
}  // namespace qtb::http
