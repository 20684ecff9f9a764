#pragma once

// Bodies that are not held whole in memory: a source read in pieces (a request body arriving on
// a streamed route, a file, an async producer) and a seekable body that ranges are served from.
//
// Thread safety: one coroutine at a time per object. Blocking: never (file reads run on the
// blocking pool given at construction).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtime/runtime.h"

namespace qtb::http {

// Bytes read front to back in pieces. Implement it to produce an answer or a request body on
// the fly.
class BodySource {
 public:
  BodySource() = default;
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;
  virtual ~BodySource() = default;

  // The body's length when known up front (sent with Content-Length; a source that then ends
  // early fails the transfer, and bytes past it are never read), else nullopt (sent chunked).
  virtual std::optional<std::uint64_t> Size() const = 0;
  // Reads the next bytes into buffer: at least one byte unless the body has ended (then 0) or
  // buffer is empty.
  virtual Task<Result<std::size_t>> Read(std::span<char> buffer) = 0;
  // The rest of the body when the source already holds it in memory, so that it can be written
  // from where it lies instead of copied piece by piece; empty otherwise (the default). The view
  // stays valid until the next call on the source. Skip(n) then moves past n of those bytes.
  virtual std::string_view Held() const { return {}; }
  virtual void Skip(std::size_t n) { (void)n; }
};

// Stored bytes readable from any offset; answers with ranges are served from one.
class SeekableBody {
 public:
  SeekableBody() = default;
  SeekableBody(const SeekableBody&) = delete;
  SeekableBody& operator=(const SeekableBody&) = delete;
  virtual ~SeekableBody() = default;

  virtual std::uint64_t Size() const = 0;
  // Reads up to buffer.size() bytes at offset (< Size()); at least one byte unless buffer is
  // empty. A body that shrank under us fails with kFailed.
  virtual Task<Result<std::size_t>> ReadAt(std::uint64_t offset, std::span<char> buffer) = 0;
  // All of the body when it is held in memory (for writing without a copy), else empty.
  virtual std::string_view Held() const { return {}; }
};

// A source over text held in memory.
std::shared_ptr<BodySource> StringSource(std::string text);
// A seekable body over text held in memory.
std::shared_ptr<SeekableBody> StringBody(std::string text);
// The bytes [offset, offset + length) of body as a source of known size; the range must lie
// within body->Size().
std::shared_ptr<BodySource> SliceSource(std::shared_ptr<SeekableBody> body, std::uint64_t offset,
                                        std::uint64_t length);
// Opens a regular file for reading, on the pool; its size is taken at opening. The pool must
// outlive the body. Fails with the system error (Error::IsNotExist() for a missing file), or
// kInvalid for a file that is not regular.
Task<Result<std::shared_ptr<SeekableBody>>> OpenFileBody(BlockingPool& pool, std::string path);
// A seekable body over [offset, offset + length) of the open descriptor fd, which it owns and
// closes; reads run on the pool.
std::shared_ptr<SeekableBody> FileBody(BlockingPool& pool, int fd, std::uint64_t offset,
                                       std::uint64_t length);

// The sources one after another; the size is known when every part's size is.
std::shared_ptr<BodySource> ConcatSource(std::vector<std::shared_ptr<BodySource>> parts);

// Reads a source to its end into memory; fails with kLimit once more than limit bytes arrive.
Task<Result<std::string>> ReadAll(BodySource& source, std::size_t limit);
// Reads and drops the rest of a source; returns how many bytes it dropped.
Task<Result<std::uint64_t>> Discard(BodySource& source);

}  // namespace qtb::http
