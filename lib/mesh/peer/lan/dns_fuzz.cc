// Fuzzes the DNS decoder: whatever the bytes, decoding refuses cleanly or yields a message that
// encodes and decodes again to the same message (names compared without regard to ASCII case,
// since compression may reuse a suffix written in another case).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "mesh/peer/lan/dns.h"

namespace {

using namespace qtb::peer::dns;

void Lower(Name& name) {
  for (auto& label : name.labels) {
    for (char& c : label) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
}

void Lower(Message& m) {
  for (auto& q : m.questions) Lower(q.name);
  for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (auto& r : *section) {
      Lower(r.name);
      if (auto* n = std::get_if<Name>(&r.data)) Lower(*n);
      if (auto* s = std::get_if<Srv>(&r.data)) Lower(s->target);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = Decode(qtb::ByteView(data, size));
  if (!first) return 0;
  auto wire = Encode(*first);
  // Re-encoding may grow a packet that pointed into data we keep raw; only size can fail.
  if (!wire) return 0;
  auto second = Decode(*wire);
  if (!second) std::abort();
  Lower(*first);
  Lower(*second);
  if (!(*first == *second)) std::abort();
  return 0;
}
