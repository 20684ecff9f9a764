// Fuzzes the readers of outside bytes behind the local API's space stage, as pure functions: the
// route match with its identifier cut, If-None-Match, the first query value, the space item URI
// the folder copy's destination, the release query without its credentials, and the hop-by-hop
// fields a Connection header names. The first byte picks the reader; the rest is split at the
// first line feed into two texts. Whatever the bytes, each refuses cleanly or gives a value that
// keeps its stated shape.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/proxy.h"
#include "mesh/api/local_api.h"
#include "mesh/api/route_table.h"
#include "mesh/peer/http/response.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = all.find('\n');
  const std::string_view a = all.substr(0, split);
  const std::string_view b = split == std::string_view::npos ? "" : all.substr(split + 1);
  using namespace qtb::api;
  switch (data[0] % 7) {
    case 0: {  // a: method, b: path.
      auto match = MatchRoute(a, b);
      if (!match) break;
      Check(match->row != nullptr);
      // The identifier is a piece of the path, after the row's prefix.
      Check(match->identifier.size() <= b.size());
      Check(match->identifier.empty() || b.find(match->identifier) != std::string_view::npos);
      // The same request matches the same row again.
      auto again = MatchRoute(a, b);
      Check(again && again->row == match->row && again->identifier == match->identifier);
      break;
    }
    case 1: {  // a: If-None-Match, b: the tag.
      const bool hit = NoneMatch(a, b);
      if (a.find('*') == std::string_view::npos && !b.empty() &&
          a.find(b) == std::string_view::npos) {
        Check(!hit);
      }
      break;
    }
    case 2: {  // a: raw query, b: a name.
      auto value = qtb::peer::QueryValue(a, b);
      if (value) Check(value->size() <= a.size());
      break;
    }
    case 3: {  // a: URI, b: space.
      std::string normal;
      auto target = ResolveTarget(a, b, &normal);
      if (target) {
        Check(target->size() <= a.size());
        Check(ResolveTarget(normal, b).has_value());
      } else {
        Check(target.error().message == "URI not found");
      }
      break;
    }
    case 4: {  // a: folder, b: name.
      auto destination = CopyDestination(a, b);
      if (destination) {
        Check(!destination->empty());
        Check(CleanPath(*destination) == *destination);
      } else {
        Check(destination.error().message == "invalid folder name");
      }
      break;
    }
    case 5: {  // a: a release query.
      const std::string kept = WithoutCredentials(a);
      Check(kept.size() <= a.size());
      // Removing credentials twice removes nothing more.
      Check(WithoutCredentials(kept) == kept);
      break;
    }
    case 6: {  // a: a Connection value, b: a field name.
      qtb::http::Headers headers;
      headers.Add("Connection", std::string(a));
      headers.Add(std::string(b), "v");
      headers.Add("X-Kept-Field", "v");
      qtb::http::RemoveHopByHop(headers);
      Check(!headers.Has("Connection"));
      std::string lower(a);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.find("x-kept-field") == std::string::npos &&
          !qtb::http::EqualFold(b, "X-Kept-Field")) {
        Check(headers.Has("X-Kept-Field"));
      }
      break;
    }
  }
  return 0;
}
