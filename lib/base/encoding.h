#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qtb {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view AsText(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Lowercase hexadecimal.
std::string HexEncode(ByteView bytes);
// Either case; an odd length or a non-hex digit fails.
Result<Bytes> HexDecode(std::string_view text);
// True when text is 64 hex digits of either case (32 bytes).
bool IsHex32(std::string_view text);

// Base64url without padding (RFC 4648 section 5).
std::string Base64URLEncode(ByteView bytes);
// Strict: refuses "=", "+", "/", white space, a length of 1 mod 4 and non-zero trailing bits.
Result<Bytes> Base64URLDecode(std::string_view text);

// Standard base64 with padding (RFC 4648 section 4), strict in the same way.
std::string Base64StdEncode(ByteView bytes);
Result<Bytes> Base64StdDecode(std::string_view text);

// text without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimSpace(std::string_view text);

}  // namespace qtb
