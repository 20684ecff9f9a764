/*
 * Checks network IDs and relay bases, and splits or joins relay peer URLs. ParsePeerURL cuts the
 * path into segments, rebuilds the relay base from the parsed URL and passes that text to
 * ValidRelay, so a peer URL is held to the same relay rules as a bare base.
 */
#include "base/relay_url.h"

#include <vector>

#include "base/encoding.h"
#include "base/url.h"

namespace qtb {
namespace {

// Inner empty segments are kept: "/a//b/" gives "a", "" and "b". The views point into path's text,
// which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  if (path.empty()) return out;
  for (;;) {
    auto pos = path.find('/');
    out.push_back(path.substr(0, pos));
    if (pos == std::string_view::npos) break;
    path.remove_prefix(pos + 1);
  }
  return out;
}

}  // namespace

bool ValidNetwork(std::string_view id) { return id == "public" || IsHex32(id); }

bool ValidRelay(std::string_view base) {
  auto url = ParseDialAddress(base);
  if (!url || url->path != kRelayPath) return false;
  return url->scheme == "https" || IsLoopbackHost(url->host);
}

PeerURL ParsePeerURL(std::string_view raw) {
  auto url = ParseUrl(raw);
  if (!url || !url->has_authority || url->has_userinfo || url->has_query || url->has_fragment) {
    return {};
  }
  // The escaped path, compared exactly: an escaped segment names nothing a relay would route.
  auto parts = Segments(url->path);
  if (parts.size() != 4 || parts[0] != "quintarbloom" || parts[1] != "p" ||
      !ValidNetwork(parts[2]) || !IsHex32(parts[3])) {
    return {};
  }
  PeerURL out;
  out.network = std::string(parts[2]);
  out.peer = std::string(parts[3]);
  // Only now may the path be replaced: parts holds views into it, and network and peer had to be
  // copied out first.
  url->path = std::string(kRelayPath);
  out.relay = url->String();
  out.ok = ValidRelay(out.relay);
  return out;
}

std::string RelayPeerURL(std::string_view relay_base, std::string_view network_id,
                         std::string_view peer_id) {
  while (relay_base.ends_with('/')) relay_base.remove_suffix(1);
  std::string out(relay_base);
  out += "/p/";
  out += network_id;
  out += '/';
  out += peer_id;
  return out;
}

}  // namespace qtb
