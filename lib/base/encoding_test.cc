/*
 * Checks the encoders and decoders against fixed texts, and base64url also by round trips over
 * many lengths. The refusal cases matter as much as the accepted ones, because the decoders are
 * meant to accept a single spelling of each base64 value.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace qtb {
namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  Bytes bytes = {0x00, 0xab, 0xCD, 0xff};
  EXPECT_EQ(HexEncode(bytes), "00abcdff");
  EXPECT_EQ(HexDecode("00ABcdFF").value(), bytes);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_TRUE(IsHex32(std::string(64, 'A')));
  EXPECT_FALSE(IsHex32(std::string(62, 'a')));
  EXPECT_FALSE(IsHex32(std::string(66, 'a')));
  // The right length with one bad digit at the very end, so the whole text has to be examined.
  EXPECT_FALSE(IsHex32(std::string(63, 'a') + "g"));
}

TEST(Base64URL, RoundTripsEveryLength) {
  // Covers the empty input and many lengths with each remainder modulo 3, so every tail branch of
  // the encoder is used.
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + n);
    std::string text = Base64URLEncode(bytes);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos);
    auto back = Base64URLDecode(text);
    // Stops the test here on failure, because the next line dereferences the result.
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
}

TEST(Base64URL, DecodesStrictly) {
  // RFC 4648 vectors, unpadded.
  EXPECT_EQ(AsText(Base64URLDecode("Zm9vYmFy").value()), "foobar");
  EXPECT_EQ(AsText(Base64URLDecode("Zm9vYg").value()), "foob");
  EXPECT_EQ(Base64URLEncode(AsBytes("fo")), "Zm8");
  // The bits 111110 111111 111100 are the indexes 62, 63 and 60, so both characters that differ
  // from standard base64 appear.
  EXPECT_EQ(Base64URLEncode(Bytes{0xfb, 0xff}), "-_8");
  struct Case {
    const char* text;
    const char* why;
  } refused[] = {
      {"Zm8=", "padding"},
      {"+_8", "standard alphabet plus"},
      {"-/8", "standard slash"},
      {"Zm 8", "white space"},
      {"Zm8\n", "newline"},
      {"Z", "length 1 mod 4"},
      {"Zm9", "non-zero trailing bits"},
      {"Zh", "non-zero trailing bits in one byte"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Base64URLDecode(c.text));
  }
}

TEST(Base64Std, PaddedRoundTripAndStrictness) {
  EXPECT_EQ(Base64StdEncode(AsBytes("f")), "Zg==");
  EXPECT_EQ(Base64StdEncode(AsBytes("fo")), "Zm8=");
  EXPECT_EQ(Base64StdEncode(Bytes{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(AsText(Base64StdDecode("Zm9vYg==").value()), "foob");
  EXPECT_EQ(Base64StdDecode("+/8=").value(), (Bytes{0xfb, 0xff}));
  EXPECT_EQ(Base64StdDecode("").value(), Bytes{});
  // In order: missing padding, too little, too much, the wrong alphabet, stray bits (9 is 111101)
  // and padding in the middle.
  for (const char* bad : {"Zg", "Zg=", "Z===", "-_8=", "Zm9=", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64StdDecode(bad));
  }
}

TEST(TrimSpace, DropsAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \v\f\n"), "a b");
  EXPECT_EQ(TrimSpace("ab"), "ab");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xa0x\xa0"), "\xa0x\xa0");  // Only ASCII white space.
}

}  // namespace
}  // namespace qtb
