/*
 * Checks the message helpers with plain values: the mapping from codes to statuses, the JSON made
 * from an error, header lookup across letter case, and which names may be written.
 */
#include "http/message.h"

#include <gtest/gtest.h>

namespace qtb::http {
namespace {

TEST(Message, StatusTableAndDetailAnswers) {
  struct Case {
    Code code;
    int status;
  } cases[] = {
      {Code::kBadFd, 410},       {Code::kLimit, 413},
      {Code::kQuota, 507},       {Code::kExists, 409},
      {Code::kConflict, 409},    {Code::kNotEmpty, 409},
      {Code::kNotFound, 404},    {Code::kDurability, 503},
      {Code::kUnavailable, 503}, {Code::kPermission, 403},
      {Code::kInvalid, 400},     {Code::kFailed, 500},
      {Code::kCancelled, 503},   {Code::kMetadataUnavailable, 503},
  };
  for (const auto& c : cases) {
    // Adds the numeric code to a failure message, as the loop covers many codes with one
    // expectation.
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(StatusForCode(c.code), c.status);
  }
  Response r = Response::FromError(Error::Of(Code::kPermission, "say \"no\"\n"));
  EXPECT_EQ(r.status, 403);
  // In the raw string \n is a backslash and an n, the escaped form of the line break.
  EXPECT_EQ(r.body, R"({"detail":"say \"no\"\n"})");
  EXPECT_EQ(r.headers.Get("content-type"), "application/json");
  Headers h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Add("B", "3");
  EXPECT_EQ(h.Values("X-a"), (std::vector<std::string>{"1", "2"}));
  // Set drops both "X-A" and "x-a" and appends the new field, which leaves "B" first.
  h.Set("X-A", "9");
  EXPECT_EQ(h.Values("x-A"), (std::vector<std::string>{"9"}));
  EXPECT_EQ(h.fields().front().first, "B");
}

// Header names are tokens; a name with a separator, a space or a byte above 0x7F would be written
// as something else than the caller meant.
TEST(Message, OnlyTokenNamesAreWritable) {
  for (std::string_view name : {"X-Ok", "a!#$%&'*+-.^_`|~9"}) {
    EXPECT_TRUE(FieldWritable(name, "v")) << name;
  }
  for (std::string_view name : {"", "Bad Name", "a:b", "a\"b", "x(y)", "caf\xC3\xA9", "a/b"}) {
    EXPECT_FALSE(FieldWritable(name, "v")) << name;
  }
  // The counter is an int because an unsigned char would wrap from 0xFF to 0 and never end the
  // loop.
  for (int c = 0x80; c <= 0xFF; ++c) EXPECT_FALSE(IsTokenChar(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace qtb::http
