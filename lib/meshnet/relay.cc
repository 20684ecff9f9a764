/*
 * Decides whether a method and path may pass the relay tunnel: object paths are judged by prefix
 * and hash, others by exact lookup in a fixed table, and a path matching neither is refused.
 */
#include "meshnet/relay.h"

#include <array>
#include <vector>

#include "base/encoding.h"

namespace qtb::meshnet {

namespace {

constexpr std::string_view kObjectsPrefix = "/api/mesh/v2/objects/";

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

bool PeerPathAllowed(std::string_view method, std::string_view path) {
  if (path.starts_with(kObjectsPrefix)) {
    std::string_view hash = path.substr(kObjectsPrefix.size());
    // The answer is final here, so an objects path never falls through to the table. The hash is
    // the whole remainder, so a trailing slash fails.
    return IsHex32(hash) && (method == "GET" || method == "HEAD" || method == "POST");
  }
  for (const auto& route : kRelayedRoutes) {
    if (route.path != path) continue;
    for (auto allowed : route.methods) {
      // An empty entry fills the unused second slot; without this test an empty method would match
      // it.
      if (!allowed.empty() && allowed == method) return true;
    }
    return false;
  }
  return false;
}

}  // namespace qtb::meshnet
