// Fuzzes the readers of outside bytes of the transfer routes, as pure functions: the If-Match
// revision, a form part's file name, the operation identity header and the media type of a
// name. The first byte picks the reader; the rest is the text. Whatever the bytes, each refuses
// cleanly or gives a value of its stated shape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "http/media_types.h"
#include "mesh/api/transfer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace qtb::api;
  switch (data[0] % 4) {
    case 0: {
      auto revision = ExpectedRevision(text);
      if (!revision) break;
      // "" or 64 lower-case hexadecimal digits.
      Check(revision->empty() || qtb::IsHex32(*revision));
      for (char c : *revision) Check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      break;
    }
    case 1: {
      const std::string_view name = PartFileName(text);
      Check(name.find('/') == std::string_view::npos);
      Check(text.ends_with(name));
      break;
    }
    case 2: {
      auto values = qtb::space::FilesystemIdentity(qtb::space::CallValues(), text, text);
      if (!values || !values->identity) break;
      Check(qtb::IsHex32(values->identity->id) && qtb::IsHex32(values->identity->input_hash));
      break;
    }
    case 3:
      Check(!qtb::http::MediaTypeFor(text).empty());
      break;
  }
  return 0;
}
