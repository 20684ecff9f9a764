#pragma once

// The node command: its options, read from the command line against one table, and its run
// (start-up, then serving until a signal or, on request, the end of standard input).
//
// Thread safety: Run is called once, from the program's main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/options.h"

namespace qtb::node {

// The option table, its file defaults built from the home directory.
std::vector<OptionSpec> OptionTable(const std::string& home);

// The home directory from HOME; unset or empty fails.
Result<std::string> HomeDirectory(
    const std::function<std::optional<std::string>(std::string_view)>& env);

struct NodeOptions {
  std::string root, listen, url, peers, storage_mode, workspaces;
  bool gossip = true, background = true, store_only = false, discover = true;
  std::string connection, config, filesystem_config, filesystem_authority;
  std::string network_config, network_mode, network_key_file;
  bool new_network_key = false;
  std::int64_t quota = 0;
  bool new_key = false, build_info = false, exit_on_stdin_close = false;
};
NodeOptions ReadOptions(const Options& options);

// The bootstrap origins of option peers: split at every ",", nothing trimmed; an empty option
// gives one empty item (the peer drops what is not a valid origin).
std::vector<std::string> SplitPeers(std::string_view peers);
// The workspace IDs of option workspaces: split at every ",", white space trimmed from each item;
// empty items are kept (and refused as invalid workspaces by the peer).
std::vector<std::string> SplitWorkspaces(std::string_view workspaces);

// The whole node command after the options: start-up and serving. Returns when the run ends;
// a failure is the run's error (its text is the message of the step that failed).
Result<> Run(const NodeOptions& options);

}  // namespace qtb::node
