// Fuzzes the space-key text reader. The input is read twice: as a key text, and as the JSON inside
// one (so that mutations reach the JSON and the chain checks, not only the base64 layer). A key
// that reads writes back to text that reads to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "mesh/record/key.h"

namespace {

void Check(std::string_view text) {
  auto key = qtb::record::ParseKey(text);
  if (!key) return;
  std::string again = qtb::record::Encode(*key);
  auto reread = qtb::record::ParseKey(again);
  if (!reread || qtb::record::Encode(*reread) != again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  Check(std::string(qtb::record::kKeyPrefix) + qtb::Base64URLEncode(qtb::ByteView(data, size)));
  return 0;
}
