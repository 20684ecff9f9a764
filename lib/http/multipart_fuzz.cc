// Fuzzes the multipart reader, and the header-parameter readers it uses. The first byte picks the
// read size (so delimiters fall across read edges); the rest is a body with boundary "b0und".
// The reader must end (parts, or a clean refusal) and never hand out more body than it got.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/disposition.h"
#include "http/multipart.h"
#include "http/testing/body_testing.h"

namespace {

qtb::Task<int> ReadEverything(std::string body, std::size_t piece) {
  std::size_t total = body.size();
  qtb::http::MultipartReader reader(
      std::make_shared<qtb::http::testing::ChoppedSource>(std::move(body), piece), "b0und",
      qtb::http::MultipartLimits{.header_bytes = 1024, .max_parts = 64});
  std::size_t handed_out = 0;
  for (;;) {
    auto part = co_await reader.Next();
    if (!part || !*part) break;
    auto text = co_await qtb::http::ReadAll(*(*part)->body, 1 << 20);
    if (text) handed_out += text->size();
  }
  if (handed_out > total) std::abort();
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)qtb::http::ParseDisposition(text);
  (void)qtb::http::MultipartBoundary(text);
  std::size_t piece = data[0] % 16 + 1;
  if (data[0] >= 128) piece = 4096;
  qtb::http::testing::RunTask(ReadEverything(std::move(text), piece));
  return 0;
}
