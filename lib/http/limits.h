#pragma once

// Bounds on what one HTTP connection holds in memory before any route or body limit applies.
// Every reader of HTTP/1.1 bytes in this project (the server, the client, and any code that runs a
// Beast parser itself) uses them.
//
// Beast 1.81 keeps each header field's name and value length in 16 bits and throws when a field
// of 65,534 bytes or more is added, inside the read operation, where nothing can catch it. It also
// bounds neither a chunk-size line with its extensions nor the trailer fields: those are read
// until their line or block ends, as long as the read buffer grows. So a head is capped below the
// 16-bit bound, and every read buffer has a maximum that both bounds chunk lines and trailers and
// keeps a trailer field below the same 16-bit bound.

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstddef>

namespace qtb::http {

// Largest head (start line and header fields) any reader accepts; larger settings are lowered
// to it.
inline constexpr std::size_t kHeaderLimitMax = 60u << 10;

// Largest read buffer of a connection (a last chunk with its trailer must fit in it whole, so no
// trailer field can reach the 16-bit bound); larger settings are lowered to it.
inline constexpr std::size_t kReadBufferMax = 64u << 10;
// Smallest read buffer a setting may ask for (a first read is 4 KiB).
inline constexpr std::size_t kReadBufferMin = 4u << 10;

// A head limit within the bound.
constexpr std::size_t ClampHeaderLimit(std::size_t limit) {
  return std::min(limit, kHeaderLimitMax);
}

// A read buffer that never holds more than `limit` bytes (clamped to [kReadBufferMin,
// kReadBufferMax]). A parser that needs more than that for one line or block fails with
// boost::beast::http::error::buffer_overflow.
inline boost::beast::flat_buffer MakeReadBuffer(std::size_t limit = kReadBufferMax) {
  return boost::beast::flat_buffer(std::clamp(limit, kReadBufferMin, kReadBufferMax));
}

// True when Beast can hold the field: name and value each below its 16-bit bound.
constexpr bool FieldFits(std::size_t name_size, std::size_t value_size) {
  return name_size + 2 <= 0xffff && value_size + 2 <= 0xffff;
}

}  // namespace qtb::http
