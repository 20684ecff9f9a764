// Fuzz target: what the peer reads from outside as JSON: an announcement (the "/peers" body, the
// served "/info" of another peer) and a storage policy. Whatever decodes must write back to text
// that decodes to the same value, and the acceptance tests must not fail on any input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "mesh/peer/wire/info.h"
#include "mesh/peer/wire/storage_policy.h"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  auto value = qtb::json::Read<T>(text, qtb::json::Limits{65'536, 64});
  if (!value) return;
  const std::string written = qtb::json::Write(*value);
  auto again = qtb::json::Read<T>(written);
  if (!again || qtb::json::Write(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<qtb::peer::PeerInfo>(text);
  RoundTrip<qtb::peer::StoragePolicy>(text);
  if (auto info = qtb::json::Read<qtb::peer::PeerInfo>(text, qtb::json::Limits{65'536, 64})) {
    (void)qtb::peer::Valid(*info);
  }
  if (auto policy = qtb::json::Read<qtb::peer::StoragePolicy>(text)) {
    (void)qtb::peer::Valid(*policy);
  }
  return 0;
}
