// Fuzzes the JSON reader: whatever the bytes, reading refuses cleanly or yields a value that
// writes back to text reading to the same value (the writer's exactness is what hashes rely on);
// the first-value and strict reads agree with the whole read where both accept.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

struct Inner {
  std::string s;
  std::int64_t i = 0;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("s", self.s);
    v("i", self.i, qtb::json::kOmitEmpty);
  }
};

struct Doc {
  std::string name;
  std::int64_t n = 0;
  std::uint64_t u = 0;
  bool flag = false;
  double d = 0;
  std::optional<std::vector<std::string>> list;
  std::map<std::string, Inner> map;
  std::optional<Inner> inner;
  qtb::json::Raw raw;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("name", self.name);
    v("n", self.n);
    v("u", self.u);
    v("flag", self.flag);
    v("d", self.d);
    v("list", self.list);
    v("map", self.map);
    v("inner", self.inner);
    v("raw", self.raw);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qtb::json::Limits limits;
  limits.max_bytes = 1 << 16;
  limits.max_depth = 32;

  bool valid = qtb::json::Validate(text, limits).has_value();
  auto members = qtb::json::ObjectMembers(text, limits);
  if (members && !valid) std::abort();  // An object's members imply a valid value.
  if (valid) (void)qtb::json::CanonicalText(text);

  auto doc = qtb::json::Read<Doc>(text, limits);
  // The first-value read accepts whatever the whole read accepts, to the same value; a strict
  // read accepts no more than the lenient one, and to the same value.
  Doc first;
  const bool first_ok = qtb::json::ReadFirstInto(text, first, limits).has_value();
  if (doc && (!first_ok || qtb::json::Write(first) != qtb::json::Write(*doc))) std::abort();
  qtb::json::Limits strict_limits = limits;
  strict_limits.refuse_unknown_members = true;
  Doc strict;
  if (qtb::json::ReadFirstInto(text, strict, strict_limits) &&
      (!first_ok || qtb::json::Write(strict) != qtb::json::Write(first))) {
    std::abort();
  }
  if (doc) {
    // Doubles need not survive text exactly; compare the rewritten texts instead.
    std::string once = qtb::json::Write(*doc);
    auto again = qtb::json::Read<Doc>(once, limits);
    if (!again) std::abort();
    if (qtb::json::Write(*again) != once) std::abort();
  }
  return 0;
}
