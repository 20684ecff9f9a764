#pragma once

// Internal to the server and the client: sending a body source over a stream, with
// Content-Length framing (the source's size) or chunked framing (size unknown).
// Run on the stream's executor. Blocking: never.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "http/body.h"
#include "http/stream.h"

namespace qtb::http::detail {

struct Sent {
  std::uint64_t bytes = 0;  // Body bytes the stream accepted (chunk framing not counted).
  // Why sending stopped early: the stream failed (stream_failed) or the source did (its error,
  // or a size it did not keep to).
  std::optional<Error> error;
  bool stream_failed = false;
};

// Writes the body of source; chunked adds the chunk framing and the last chunk. When not
// chunked, the source must yield exactly its Size() bytes.
Task<Sent> SendBody(ByteStream& stream, BodySource& source, bool chunked);

// Reads a body of known length (Content-Length) straight into the caller's buffer: first the
// bytes the head's read left in buffer, then from the stream in reads as large as the caller's
// buffer, never past the body's end (so a pipelined next request stays in buffer). Saves the
// parser's extra copy and its buffer-sized reads on large bodies.
class FixedBodyReader {
 public:
  FixedBodyReader(ByteStream& stream, boost::beast::flat_buffer& buffer, std::uint64_t length)
      : stream_(stream), buffer_(buffer), left_(length) {}
  std::uint64_t left() const { return left_; }
  // Bytes read into out (0 at the end of the body), or the stream's error (eof when the stream
  // ends before the body does).
  struct Got {
    boost::system::error_code ec;
    std::size_t n = 0;
  };
  Task<Got> Read(std::span<char> out);

 private:
  ByteStream& stream_;
  boost::beast::flat_buffer& buffer_;
  std::uint64_t left_;
};

// Reads a body of known length into out (replacing its contents) through a FixedBodyReader: one
// copy, from the socket into the string. A large string is backed by huge pages where the kernel
// offers them on request, so filling it costs a few page faults rather than one per 4 KiB.
// Returns the stream's error (eof when the stream ends before the body does).
Task<boost::system::error_code> ReadBodyInto(ByteStream& stream, boost::beast::flat_buffer& buffer,
                                             std::size_t length, std::string& out);

}  // namespace qtb::http::detail
