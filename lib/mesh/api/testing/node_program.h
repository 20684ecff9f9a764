#pragma once

// The node program for the local API's process tests: quintarbloom-mesh on 127.0.0.1 with its
// files under one directory, relays off, network "disabled", no LAN discovery and no background
// work. It ends with its standard input, so a test that dies takes it along.
//
// The test target defines QTB_NODE_BINARY (the program's path) and links qtb_process_testing.
//
// Thread safety: one thread uses a NodeProgram.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/process/child_process.h"

namespace qtb::api::testing {

class NodeProgram {
 public:
  // Starts the program with its storage directory root, its other files under dir, and the given
  // extra flags ("--store-only", "--quota", ...). The client configuration is dir + "/mesh.json".
  NodeProgram(const std::string& root, const std::string& dir,
              const std::vector<std::string>& flags)
      : dir_(dir) {
    std::filesystem::create_directories(dir + "/home");
    auto port = qtb::testing::FreePorts(1);
    if (!port) {
      error_ = port.error().message;
      return;
    }
    const std::string address = "127.0.0.1:" + std::to_string(port->front());
    url_ = "http://" + address;
    std::vector<std::string> argv = {QTB_NODE_BINARY,
                                     "--root",
                                     root,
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
      error_ = "the node program did not start: " + child_->first_line() + "\n" + Stderr();
    }
  }

  // Whether the node serves; error() says why not.
  bool ok() const { return child_ && error_.empty(); }
  const std::string& error() const { return error_; }
  // The node's listener: its peer routes, and its local API unless it stores only.
  const std::string& url() const { return url_; }
  // The local capability of this run, from the connection record ("" for a store-only node).
  std::string Capability() const {
    std::ifstream in(dir_ + "/connection.json");
    std::stringstream text;
    text << in.rdbuf();
    auto record = json::Read<Record>(text.str());
    return record ? record->capability : "";
  }
  std::string Stderr() const {
    std::ifstream in(dir_ + "/stderr");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  // The connection record's keys that a test reads.
  struct Record {
    std::string capability;
    template <class V, class Self>
    static void Fields(V& v, Self& self) {
      v("capability", self.capability);
    }
  };

  std::string dir_;
  std::unique_ptr<qtb::testing::ChildProcess> child_;
  std::string url_;
  std::string error_;
};

}  // namespace qtb::api::testing
