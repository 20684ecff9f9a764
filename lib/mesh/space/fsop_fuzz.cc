// Fuzzes the decoder of local filesystem operation bodies: whatever the bytes, it refuses cleanly
// or gives an operation whose request identity is 64 lowercase hexadecimal digits and whose data
// is no longer than the body that carried it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh/space/fsop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = qtb::space::DecodeFilesystemOperation(body);
  if (!decoded) {
    if (decoded.error().message != "a valid filesystem operation identity is required" &&
        decoded.error().message != "request body too large") {
      std::abort();
    }
    return 0;
  }
  const std::string& id = decoded->request_id;
  if (id.size() != 64) std::abort();
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  if (decoded->data.size() > size) std::abort();
  return 0;
}
