#pragma once

// A real storage node for the local API's process tests: the node program started with
// "--store-only" on 127.0.0.1, relays off, network "disabled", no LAN discovery and no background
// work, its files under one directory. It ends with its standard input, so a test that dies
// takes it along.
//
// The test target defines QTB_NODE_BINARY (the node program's path) and links
// qtb_process_testing.
//
// Thread safety: one thread uses a StoreNode.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/process/child_process.h"

namespace qtb::api::testing {

class StoreNode {
 public:
  // Starts the node with its files under dir and the given extra flags ("--quota", ...).
  StoreNode(const std::string& dir, const std::vector<std::string>& flags) {
    std::filesystem::create_directories(dir + "/home");
    auto port = qtb::testing::FreePorts(1);
    if (!port) {
      error_ = port.error().message;
      return;
    }
    const std::string address = "127.0.0.1:" + std::to_string(port->front());
    url_ = "http://" + address;
    std::vector<std::string> argv = {QTB_NODE_BINARY,
                                     "--store-only",
                                     "--root",
                                     dir + "/root",
                                     "--config",
                                     dir + "/mesh.json",
                                     "--connection",
                                     dir + "/connection.json",
                                     "--network-mode",
                                     "disabled",
                                     "--discover=false",
                                     "--background=false",
                                     "--exit-on-stdin-close",
                                     "--listen",
                                     address,
                                     "--url",
                                     url_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    qtb::testing::ChildProcess::Options options;
    options.env = {"QTB_RELAY_URLS=off", "HOME=" + dir + "/home"};
    options.stdin_pipe = true;
    options.stderr_path = dir + "/stderr";
    auto child = qtb::testing::ChildProcess::Start(std::move(argv), options);
    if (!child) {
      error_ = child.error().message;
      return;
    }
    child_ = std::move(*child);
    if (child_->first_line() != "Quintarbloom encrypted mesh running") {
      error_ = "the node program did not start (see " + dir + "/stderr): " + child_->first_line();
    }
  }

  // Whether the node serves; error() says why not.
  bool ok() const { return child_ && error_.empty(); }
  const std::string& error() const { return error_; }
  // The node's peer address.
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<qtb::testing::ChildProcess> child_;
  std::string url_;
  std::string error_;
};

}  // namespace qtb::api::testing
