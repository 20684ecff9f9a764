#pragma once

// multipart/form-data, streamed both ways: a reader that yields one part at a time from a body
// source and hands each part's body out as a source of its own, and a writer that makes a
// request body source from fields and file sources.
//
// Thread safety: one coroutine at a time per object. Blocking: never.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/message.h"

namespace qtb::http {

// The boundary of a multipart Content-Type value (token or quoted, 1 to 70 characters).
// Fails with kInvalid when the type is not multipart or the boundary is missing or malformed.
Result<std::string> MultipartBoundary(std::string_view content_type);

struct MultipartLimits {
  std::size_t header_bytes = 16 << 10;  // One part's header block.
  std::size_t max_parts = 10000;
};

// One part: its header fields and the parameters of its Content-Disposition.
struct Part {
  Headers headers;
  std::string name;
  std::string filename;  // filename* decoded when given; see has_filename.
  bool has_filename = false;
  std::string content_type;  // "" when absent.
  // The part's body; readable until the next Next() call.
  std::shared_ptr<BodySource> body;
};

// Reads parts from a body. The delimiter is found across read edges, and bytes of a body that
// merely resemble it stay body. A body that ends without the final delimiter, a part header
// block over the limit, or a malformed part fails (kInvalid, or kLimit for sizes), as does every
// call after a failure.
class MultipartReader {
 public:
  MultipartReader(std::shared_ptr<BodySource> body, std::string boundary,
                  MultipartLimits limits = {});
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;
  ~MultipartReader();

  // The next part (skipping what is left of the current one), or nullopt after the final
  // delimiter. Bytes after the final delimiter are not read.
  Task<Result<std::optional<Part>>> Next();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Makes a multipart/form-data body. Names and file names are written as quoted strings with '"',
// CR and LF escaped as %22, %0D and %0A (the browsers' form encoding).
class MultipartWriter {
 public:
  explicit MultipartWriter(std::string boundary = "");  // "" picks a random boundary.
  void AddField(std::string_view name, std::string value);
  void AddFile(std::string_view name, std::string_view filename, std::string_view content_type,
               std::shared_ptr<BodySource> body);
  // "multipart/form-data; boundary=...".
  std::string ContentType() const;
  // The body: every part and the final delimiter; its size is known when every file's is.
  std::shared_ptr<BodySource> Finish();

 private:
  std::string Head(std::string_view name, const std::string_view* filename,
                   std::string_view content_type);
  std::string boundary_;
  std::vector<std::shared_ptr<BodySource>> parts_;
};

}  // namespace qtb::http
