#pragma once

// Byte ranges of stored bytes: the "Range" header read against a body's size, and the answer
// to a GET or HEAD of a seekable body (whole, one range, several as multipart/byteranges, or
// 416), served piece by piece from the body, never assembled in memory.
//
// Thread safety: pure functions. Blocking: never.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/message.h"

namespace qtb::http {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// What a "Range" header asks of a body of a given size.
struct RangeAsk {
  enum class Kind {
    kWhole,          // No usable range (absent, another unit, or a set we choose to ignore).
    kPartial,        // ranges holds the satisfiable ranges, in the order asked, clipped.
    kUnsatisfiable,  // A malformed set, or none of its ranges is satisfiable.
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;
};

// Most ranges one header may ask for; a larger set is answered whole.
inline constexpr std::size_t kMaxRanges = 64;

// Reads a "Range" header value for a body of size bytes. Units other than "bytes" are ignored
// (kWhole). Several ranges that overlap are answered whole (kWhole) rather than sending bytes
// twice; more than kMaxRanges likewise.
RangeAsk ParseRange(std::string_view header, std::uint64_t size);
// The "Content-Range" value of one range of a body of size bytes: "bytes a-b/size" (length >= 1).
std::string ContentRange(std::uint64_t offset, std::uint64_t length, std::uint64_t size);

// How a seekable body is described in its answer.
struct BodyInfo {
  std::string content_type = "application/octet-stream";
  // The body's entity tag with its quotes (e.g. "\"abc\""), "" when it has none. Sent as ETag;
  // "If-Range" is honoured only when it equals this strong tag, so with none a range request
  // carrying "If-Range" gets the whole body.
  std::string etag;
};

// The answer to a GET or HEAD of body: "Accept-Ranges: bytes" always; 200 with the whole body;
// 206 with "Content-Range" for one range; 206 multipart/byteranges (random boundary) for
// several; 416 with "Content-Range: bytes */N" when unsatisfiable. Other methods get the whole
// body. The answer's body is Response::source; the server sends no body for HEAD.
Response ServeBody(const Request& request, std::shared_ptr<SeekableBody> body,
                   const BodyInfo& info = {});

// A fresh random multipart boundary (hex, 32 characters).
std::string RandomBoundary();

}  // namespace qtb::http
