/*
 * Converts bytes to and from hexadecimal and two base64 alphabets, and trims white space. Both
 * base64 variants share one encoder and one decoder, which receive the alphabet or its reverse
 * table as a parameter. The decoder knows nothing of padding, so the standard variant strips it
 * first. Bad input comes back as a failed Result that names the problem, in several cases with the
 * offset.
 */
#include "base/encoding.h"

#include <array>

namespace qtb {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet at compile time: each of its 64 characters maps to its index, and every
// other byte to -1. As "=" and white space are in neither alphabet, the decoder refuses them
// without tests of their own.
constexpr DecodeTable MakeTable(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kURLTable = MakeTable(kURLAlphabet);
constexpr DecodeTable kStdTable = MakeTable(kStdAlphabet);

std::string Encode64(ByteView bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. That is exact
  // with padding and an upper bound without.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes. "foo" is 0x666f6f,
    // which gives 25, 38, 61, 47 and so "Zm9v".
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  // One byte fills two characters and leaves the low four bits of the second zero: "f" becomes
  // "Zg".
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    // Two bytes fill three characters and leave the low two bits of the last zero: "fo" becomes
    // "Zm8".
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded base64 text over a table; trailing bits must be zero.
Result<Bytes> Decode64(std::string_view text, const DecodeTable& table, std::string_view what) {
  // A single left-over character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail(std::string(what) + " text has an impossible length");
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return Fail(std::string(what) + " text has a character outside its alphabet at offset " +
                  std::to_string(i));
    }
    // Old bits are never masked off; they shift out at the top, which is well defined for an
    // unsigned type. At most 12 bits are pending at a time, so the byte taken below is unaffected.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // The unused low bits must be zero, so that each byte string has just one accepted text. After
  // "Zg" the last four bits are 0000, while "Zh" leaves 0001 and fails.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Fail(std::string(what) + " text has stray bits after its last byte");
  }
  return out;
}

}  // namespace

std::string HexEncode(ByteView bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 15];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Fail("invalid hex: odd length");
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    // The offset is that of the pair's first digit, even when the second one is bad.
    if (hi < 0 || lo < 0) return Fail("invalid hex byte at offset " + std::to_string(2 * i));
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {

// 1 for the bytes that are hexadecimal digits (either case).
constexpr std::array<std::uint8_t, 256> MakeHexDigits() {
  std::array<std::uint8_t, 256> table{};
  // Where char is signed, values from 128 up turn negative here; they match no digit range and get
  // 0.
  for (int c = 0; c < 256; ++c) table[c] = HexValue(static_cast<char>(c)) >= 0 ? 1 : 0;
  return table;
}
constexpr std::array<std::uint8_t, 256> kIsHexDigit = MakeHexDigits();

}  // namespace

bool IsHex32(std::string_view text) {
  if (text.size() != 64) return false;
  // Every hash of an inventory passes through here (hundreds of thousands per request): one
  // table look-up per byte and no branch inside the loop.
  std::uint8_t all = 1;
  // A single 0 clears the result, and no later byte can set it again.
  for (char c : text) all &= kIsHexDigit[static_cast<std::uint8_t>(c)];
  return all != 0;
}

std::string Base64URLEncode(ByteView bytes) { return Encode64(bytes, kURLAlphabet, false); }

Result<Bytes> Base64URLDecode(std::string_view text) {
  return Decode64(text, kURLTable, "base64url");
}

std::string Base64StdEncode(ByteView bytes) { return Encode64(bytes, kStdAlphabet, true); }

Result<Bytes> Base64StdDecode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("base64 text has an impossible length");
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  // At most two "=" are removed. Any other one, as in "Z===" or "Zg==Zg==", stays in the text and
  // fails the table look-up.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++pad;
  return Decode64(text.substr(0, text.size() - pad), kStdTable, "base64");
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  // Without this return, text of only white space would pass npos to substr, which throws.
  if (first == std::string_view::npos) return {};
  // The result points into the caller's text and is valid only as long as that is.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace qtb
