#pragma once

// The one URL parser and normal form of the system (on Boost.URL).
//
// Normal form: the scheme lowercased; user info, host, port, path, query and fragment exactly as
// given (host case and percent escapes untouched, an explicit port kept even when it is the
// scheme's default). Parse(text).String() is that form, and parsing it again gives it back.
//
// Loopback: 127.0.0.0/8, ::1, and the name "localhost" (lower case, as written: a name in
// another case or with escapes is not trusted to stay on the host). An IPv4-mapped IPv6
// address of the 127/8 block ("[::ffff:127.0.0.1]") is loopback too: the kernel delivers it to
// the IPv4 loopback interface, and a dual-stack listener reports IPv4 loopback clients in exactly
// that form, so calling it anything else would misjudge traffic that never leaves the host.
// Other names (even ones that resolve to loopback) and shortened IPv4 forms ("127.1") are not.
//
// Thread safety: value types and pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qtb {

struct Url {
  std::string scheme;  // Lowercased.
  bool has_authority = false;
  bool has_userinfo = false;
  std::string userinfo;  // Escaped, as given.
  std::string host;      // As given; an IPv6 literal keeps its brackets ("[::1]").
  bool has_port = false;
  std::string port;  // As given ("" with has_port for "host:").
  std::string path;  // Escaped, as given.
  bool has_query = false;
  std::string query;  // Escaped, without "?".
  bool has_fragment = false;
  std::string fragment;  // Escaped, without "#".

  // The host without IPv6 brackets, as used to dial and to check a certificate.
  std::string Hostname() const;
  // The explicit port, else 80 for http and 443 for https, else 0.
  std::uint16_t PortOrDefault() const;
  // host[:port] as given (the Host header value).
  std::string Authority() const;
  // The origin-form request target: path (or "/") and "?query" when present.
  std::string RequestTarget() const;
  // The normal form.
  std::string String() const;
};

// Parses an absolute URL ("scheme:..."). Fails with "invalid URL" (kInvalid) and the reason.
Result<Url> ParseUrl(std::string_view text);

// Resolves a reference (absolute, or relative like a Location header) against an absolute base
// URL, as RFC 3986 section 5 does; the result is in the normal form.
Result<std::string> ResolveReference(std::string_view base, std::string_view reference);

// True for a loopback host as written in a URL or a socket address: "localhost" exactly,
// 127.0.0.0/8, ::1 or ::ffff:127.x.y.z, IPv6 with or without brackets. This is the one loopback
// test of the system.
bool IsLoopbackHost(std::string_view host);

// An address a node dials (a peer, a relay): an absolute "http" or "https" URL with a host free
// of percent escapes, no user information, no "?" or "#" at all (not even empty ones, which would
// move a route appended later into the query or fragment), and a port, when written, of 1 to 65535
// without leading zeros. Fails with the first rule broken (kInvalid).
Result<Url> ParseDialAddress(std::string_view text);

// Splits "host:port" or "[v6]:port"; the host comes back without brackets.
Result<std::pair<std::string, std::uint16_t>> SplitHostPort(std::string_view address);

// Joins host and port, adding brackets to an IPv6 host.
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// Decodes %XX escapes; fails on a malformed escape. "+" stays "+".
Result<std::string> PercentDecode(std::string_view text);

}  // namespace qtb
