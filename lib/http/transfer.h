#pragma once

// Internal to the server and the client: sending a body source over a stream, with
// Content-Length framing (the source's size) or chunked framing (size unknown).
// Run on the stream's executor. Blocking: never.

#include <cstdint>
#include <optional>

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

}  // namespace qtb::http::detail
