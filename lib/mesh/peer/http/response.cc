/*
 * Builds the peer's JSON answers and reads and writes query strings. DetailAnswer assembles its
 * object and hands it to JsonAnswer, which adds the closing line feed. QueryValue walks a raw
 * query pair by pair and decodes through QueryUnescape. It splits on "&" and "=" before decoding,
 * so an escaped %26 or %3D stays part of its name or value.
 */
#include "mesh/peer/http/response.h"

#include <memory>
#include <utility>

#include "base/url.h"

namespace qtb::peer {

http::Response JsonAnswer(int status, std::string json) {
  json.push_back('\n');
  return http::Response::Json(status, std::move(json));
}

http::Route Fixed(http::Response response) {
  // The handler and too_large share this one constant response; the handler's lambda holds its own
  // reference and copies the response for each request.
  auto shared = std::make_shared<const http::Response>(std::move(response));
  http::Route route;
  route.handler = std::make_shared<const http::Handler>(
      [shared](http::Request) -> Task<http::Response> { co_return *shared; });
  route.body_limit = 0;
  route.too_large = shared;
  return route;
}

http::Response DetailAnswer(int status, std::string_view detail) {
  std::string json = "{\"detail\":";
  json::AppendString(json, detail);
  json.push_back('}');
  return JsonAnswer(status, std::move(json));
}

namespace {

// Decodes one query component: "+" is a space, then %XX escapes.
std::optional<std::string> QueryUnescape(std::string_view text) {
  // Plus signs are replaced before the percent escapes are decoded, so %2B still comes out as a
  // literal plus.
  std::string plus(text);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  auto decoded = PercentDecode(plus);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : QueryUnescape(pair.substr(eq + 1));
    // A value that does not decode does not end the search: a later pair with the same key can
    // still answer.
    if (value) return value;
  }
  return std::nullopt;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // As unsigned char, a byte from 0x80 up stays positive, so c >> 4 is a valid index into kHex:
  // 0xE9 becomes %E9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace qtb::peer
