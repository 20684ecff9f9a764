/*
 * Parses URLs with Boost.URL and copies the parts, still escaped, into a Url whose methods put
 * them together again. ParseUrl is the gate: ResolveReference sends its result through it and
 * ParseDialAddress adds stricter rules on top, so both share its lowercase scheme and its port
 * check. The loopback, host:port and escape functions work on bare text and need no Url.
 */
#include "base/url.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

namespace qtb {

namespace urls = boost::urls;

std::string Url::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::uint16_t Url::PortOrDefault() const {
  if (has_port && !port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec == std::errc() && end == port.data() + port.size() && value <= 65535) {
      return static_cast<std::uint16_t>(value);
    }
    return 0;
  }
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

std::string Url::Authority() const {
  std::string out = host;
  if (has_port) out += ":" + port;
  return out;
}

std::string Url::RequestTarget() const {
  std::string out = path.empty() ? "/" : path;
  if (has_query) out += "?" + query;
  return out;
}

std::string Url::String() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (has_userinfo) out += userinfo + "@";
    out += Authority();
  }
  out += path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Fail(Code::kInvalid, "invalid URL: " + parsed.error().message());
  const urls::url_view& v = *parsed;
  Url u;
  // The parsed view points into text, so the parts are copied and the Url may outlive it.
  u.scheme = std::string(v.scheme());
  for (char& c : u.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  u.has_authority = v.has_authority();
  u.has_userinfo = v.has_userinfo();
  u.userinfo = std::string(v.encoded_userinfo());
  u.host = std::string(v.encoded_host());
  u.has_port = v.has_port();
  u.port = std::string(v.port());
  // PortOrDefault gives 0 for 99999, which is refused here, as is "00"; "0" itself passes, and
  // "080" passes as 80.
  if (u.has_port && !u.port.empty() && u.PortOrDefault() == 0 && u.port != "0") {
    return Fail(Code::kInvalid, "invalid URL: invalid port \"" + u.port + "\"");
  }
  u.path = std::string(v.encoded_path());
  // After an authority the path is empty or starts with "/" (this guards "http://h:x/", which
  // the parser would otherwise read as an empty port followed by the path "x/").
  if (u.has_authority && !u.path.empty() && u.path.front() != '/') {
    return Fail(Code::kInvalid, "invalid URL: invalid port or path after host");
  }
  u.has_query = v.has_query();
  u.query = std::string(v.encoded_query());
  u.has_fragment = v.has_fragment();
  u.fragment = std::string(v.encoded_fragment());
  return u;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view reference) {
  auto b = urls::parse_uri(base);
  if (!b) return Fail(Code::kInvalid, "invalid URL: " + b.error().message());
  auto r = urls::parse_uri_reference(reference);
  if (!r) return Fail(Code::kInvalid, "invalid URL reference: " + r.error().message());
  urls::url dest;
  if (auto ok = urls::resolve(*b, *r, dest); !ok) {
    return Fail(Code::kInvalid, "invalid URL reference: " + ok.error().message());
  }
  // Parsing the resolved text again lowercases a scheme that came from the reference and applies
  // ParseUrl's port check to the result.
  auto u = ParseUrl(dest.buffer());
  if (!u) return Fail(u.error());
  return u->String();
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  // The whole text has to be an address, not just begin with "127.": "127.example" fails both
  // parsers and ends as false.
  if (auto v4 = urls::parse_ipv4_address(host)) return v4->to_bytes()[0] == 127;
  if (auto v6 = urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    // A mapped address is ten zero bytes, two of 0xff and then the four IPv4 bytes, so byte 12 is
    // the first octet: ::ffff:7f00:1 has 0x7f there, which is 127.
    if (v6->is_v4_mapped()) return v6->to_bytes()[12] == 127;
  }
  return false;
}

Result<Url> ParseDialAddress(std::string_view text) {
  auto u = ParseUrl(text);
  if (!u) return u;
  auto bad = [](std::string_view why) {
    return Fail(Code::kInvalid, "invalid address: " + std::string(why));
  };
  if (u->scheme != "http" && u->scheme != "https") return bad("the scheme must be http or https");
  if (!u->has_authority || u->host.empty()) return bad("no host");
  if (u->host.find('%') != std::string::npos) return bad("escapes in the host");
  if (u->has_userinfo) return bad("user information");
  if (u->has_query || u->has_fragment) return bad("a query or fragment");
  // The leading zero test turns down "0" as well as "080", both of which ParseUrl lets through.
  if (u->has_port && (u->port.empty() || u->port.front() == '0' || u->PortOrDefault() == 0)) {
    return bad("the port must be 1 to 65535");
  }
  return u;
}

Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // The colon has to follow the first "]" directly: "[::1]80" and "[a]]:80" stop here. The size
    // test comes first so that the index stays inside the text.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return Fail(Code::kInvalid, "invalid address \"" + std::string(address) + "\"");
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    // A second colon means an IPv6 address without brackets, whose last group can't be told from a
    // port: "::1:80" is refused.
    if (colon == std::string_view::npos || address.find(':') != colon) {
      return Fail(Code::kInvalid, "invalid address \"" + std::string(address) + "\"");
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // A bracket inside the host is a nested or stray one: no host of ours holds one.
  if (host.find_first_of("[]") != std::string_view::npos) {
    return Fail(Code::kInvalid, "invalid address \"" + std::string(address) + "\"");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "0" alone is a port (a listener's "any"); a leading zero otherwise reads as a different
  // number to other parsers, as the URL rules say.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
      (port.size() > 1 && port.front() == '0')) {
    return Fail(Code::kInvalid, "invalid port in address \"" + std::string(address) + "\"");
  }
  return std::make_pair(std::string(host), static_cast<std::uint16_t>(value));
}

// Takes the host without brackets, as SplitHostPort and Hostname give it: a colon alone marks it
// as IPv6, so "[::1]" would get a second pair.
std::string JoinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist before they are read: "%41" has size 3 and passes at i = 0, "%4" has
    // size 2 and fails.
    if (i + 2 >= text.size()) {
      return Fail(Code::kInvalid, "invalid URL escape");
    }
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return Fail(Code::kInvalid, "invalid URL escape");
    // Output is not decoded again, so "%2541" gives "%41". The result may hold any byte, zero
    // included.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace qtb
