/*
 * Declares the node command's options with their defaults and turns parsed values into the
 * NodeOptions that Run takes. OptionTable and ReadOptions are tied by the option names as strings,
 * so a name must be spelled the same in both. The list-valued options stay raw comma-separated
 * text in NodeOptions; Run splits the peers and WithPeer the workspaces with the helpers at the
 * end.
 */
#include "base/encoding.h"
#include "cmd/quintarbloom-mesh/node.h"

namespace qtb::node {

std::vector<OptionSpec> OptionTable(const std::string& home) {
  using K = OptionKind;
  // Joins with exactly one slash: "/home/a" becomes "/home/a/", while "/" stays as it is and gives
  // "/.config/..." rather than "//.config/...".
  const std::string base = home.ends_with('/') ? home : home + "/";
  // Defaults are written as text whatever the kind. An empty one stands for "not given" and is
  // settled during the run: an empty url is replaced once the listening port is known, an empty
  // network-config by a path derived from config.
  return {
      {"root", K::kText, base + ".local/share/quintarbloom/mesh-client", "private data directory"},
      {"listen", K::kText, "0.0.0.0:0", "peer listener"},
      {"url", K::kText, "", "public peer origin"},
      {"peers", K::kText, "", "optional bootstrap origins, comma separated"},
      {"storage-mode", K::kText, "balanced", "balanced placement or explicit legacy mirror mode"},
      {"workspaces", K::kText, "", "operator-owned public workspace IDs, comma separated"},
      {"gossip", K::kBool, "true", "learn additional peers from verified announcements"},
      {"background", K::kBool, "true", "background placement and replication"},
      {"store-only", K::kBool, "false", "ciphertext storage service without private client API"},
      {"discover", K::kBool, "true", "LAN discovery and advertisement"},
      {"connection", K::kText, base + ".config/quintarbloom/mesh-connection.json",
       "private runtime connection file"},
      {"config", K::kText, base + ".config/quintarbloom/mesh.json", "private client configuration"},
      {"filesystem-config", K::kText, "",
       "operator filesystem authority configuration; storage coordinators only"},
      {"filesystem-authority", K::kText, "", "trusted public authority descriptor for new spaces"},
      {"network-config", K::kText, "",
       "private network policy file; defaults beside the client config"},
      {"network-mode", K::kText, "",
       "public automatic discovery, private key membership, or disabled"},
      {"network-key-file", K::kText, "", "read a private network membership key from this file"},
      {"new-network-key", K::kBool, "false",
       "create and privately save a private network membership key"},
      {"quota", K::kInt, "8589934592", "ciphertext cache limit in bytes"},
      {"new-key", K::kBool, "false", "create a private space key and save it to the config"},
      {"build-info", K::kBool, "false", "show embedded build provenance"},
      {"exit-on-stdin-close", K::kBool, "false",
       "stop when the launching desktop process closes stdin"},
  };
}

Result<std::string> HomeDirectory(
    const std::function<std::optional<std::string>(std::string_view)>& env) {
  auto home = env("HOME");
  // An empty HOME fails like an unset one, since OptionTable would turn "" into "/" and place the
  // defaults under the root directory.
  if (!home || home->empty()) return Fail("the home directory is unknown: HOME is not set");
  return *home;
}

NodeOptions ReadOptions(const Options& o) {
  NodeOptions n;
  n.root = o.Text("root");
  n.listen = o.Text("listen");
  n.url = o.Text("url");
  n.peers = o.Text("peers");
  n.storage_mode = o.Text("storage-mode");
  n.workspaces = o.Text("workspaces");
  n.gossip = o.Bool("gossip");
  n.background = o.Bool("background");
  n.store_only = o.Bool("store-only");
  n.discover = o.Bool("discover");
  n.connection = o.Text("connection");
  n.config = o.Text("config");
  n.filesystem_config = o.Text("filesystem-config");
  n.filesystem_authority = o.Text("filesystem-authority");
  n.network_config = o.Text("network-config");
  n.network_mode = o.Text("network-mode");
  n.network_key_file = o.Text("network-key-file");
  n.new_network_key = o.Bool("new-network-key");
  // The default, 8589934592, is 8 * 1024^3 and does not fit in 32 bits.
  n.quota = o.Int("quota");
  n.new_key = o.Bool("new-key");
  n.build_info = o.Bool("build-info");
  n.exit_on_stdin_close = o.Bool("exit-on-stdin-close");
  return n;
}

// Keeps empty items and spaces: "a,,b" gives "a", "" and "b", and "" gives one empty item, so the
// result is never empty.
std::vector<std::string> SplitPeers(std::string_view peers) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = peers.find(',');
    // Without a comma the count is npos, which takes the whole rest.
    out.emplace_back(peers.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    // After a trailing comma this leaves an empty view, and the next pass adds it as a last empty
    // item.
    peers.remove_prefix(comma + 1);
  }
}

// Splits as SplitPeers does, then trims, so "a, b" gives "a" and "b"; blank items stay as empty
// strings.
std::vector<std::string> SplitWorkspaces(std::string_view workspaces) {
  std::vector<std::string> out = SplitPeers(workspaces);
  for (auto& item : out) item = std::string(TrimSpace(item));
  return out;
}

}  // namespace qtb::node
