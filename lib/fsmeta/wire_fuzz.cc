// Fuzzes the etcd gateway reply decoders: every decoder reads the same bytes. Each must refuse
// cleanly or decode; a range reply that decodes keeps only what it was sent.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fsmeta/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace wire = qtb::fsmeta::wire;
  (void)wire::DecodeHeader(body);
  (void)wire::DecodeTxn(body);
  (void)wire::DecodeGrant(body);
  (void)wire::DecodeMemberList(body);
  if (auto range = wire::DecodeRange(body)) {
    std::size_t bytes = 0;
    for (const auto& kv : range->kvs) bytes += kv.key.size() + kv.value.size();
    if (bytes > size) std::abort();  // Base64 only shrinks what arrived.
  }
  return 0;
}
