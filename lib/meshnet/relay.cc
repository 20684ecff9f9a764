#include "meshnet/relay.h"

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <vector>

#include "base/encoding.h"
#include "meshnet/policy.h"

namespace qtb::meshnet {
namespace urls = boost::urls;

namespace {

constexpr std::string_view kRelayPath = "/quintarbloom";
constexpr std::string_view kObjectsPrefix = "/api/mesh/v2/objects/";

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

struct Route {
  std::string_view path;
  std::array<std::string_view, 2> methods;
};

// The ciphertext routes peers need from each other; everything else stays off the tunnel.
constexpr Route kRelayedRoutes[] = {
    {"/api/mesh/v2/info", {"GET", ""}},       {"/api/mesh/v2/peers", {"POST", ""}},
    {"/api/mesh/v2/ledger", {"GET", "POST"}}, {"/api/mesh/v2/catalog", {"GET", ""}},
    {"/api/mesh/v2/records", {"POST", ""}},   {"/api/mesh/v2/storage", {"GET", ""}},
    {"/api/mesh/v3/fs/rpc", {"POST", ""}},    {"/api/mesh/v3/fs/stage", {"POST", ""}},
};

}  // namespace

PeerURL ParsePeerURL(std::string_view raw) {
  auto parsed = urls::parse_uri_reference(raw);
  if (!parsed) return {};
  const urls::url_view& view = *parsed;
  if (view.has_userinfo() || !view.encoded_query().empty() || !view.encoded_fragment().empty()) {
    return {};
  }
  // "scheme:rest" without "//" is an opaque URL: it has no path to speak of.
  if (view.has_scheme() && !view.has_authority() && !view.encoded_path().starts_with("/")) {
    return {};
  }
  std::string path = view.path();
  auto parts = Segments(path);
  if (parts.size() != 4 || parts[0] != "quintarbloom" || parts[1] != "p" ||
      !ValidNetwork(parts[2]) || !IsHex32(parts[3])) {
    return {};
  }
  urls::url base(view);
  base.set_path(kRelayPath);
  base.remove_query();
  base.remove_fragment();
  if (base.has_scheme()) {
    std::string scheme(base.scheme());
    for (auto& c : scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    base.set_scheme(scheme);
  }
  PeerURL out;
  out.relay = std::string(base.buffer());
  out.network = std::string(parts[2]);
  out.peer = std::string(parts[3]);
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

bool PeerPathAllowed(std::string_view method, std::string_view path) {
  if (path.starts_with(kObjectsPrefix)) {
    std::string_view hash = path.substr(kObjectsPrefix.size());
    return IsHex32(hash) && (method == "GET" || method == "HEAD" || method == "POST");
  }
  for (const auto& route : kRelayedRoutes) {
    if (route.path != path) continue;
    for (auto allowed : route.methods) {
      if (!allowed.empty() && allowed == method) return true;
    }
    return false;
  }
  return false;
}

}  // namespace qtb::meshnet
