#pragma once

// Coordinator nodes as real qtb-testpeer processes on 127.0.0.1 (relays off, no LAN discovery)
// over the binary's metadata cluster: storage directories with their identities and
// configuration files, starting and restarting nodes, and reading the metadata cluster directly.
// Not part of the library.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "fsmeta/etcd.h"
#include "mesh/authority/config.h"
#include "mesh/authority/layout.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"
#include "tests/process/child_process.h"

namespace qtb::authority::testing {

// Makes root holding the node's identity and writes its configuration file root + ".json";
// returns root.
inline std::string PrepareCoordinator(const std::string& root, const NodeIdentity& node,
                                      const FilesystemConfig& config) {
  std::filesystem::create_directories(root);
  store::testdir::WriteAll(
      root + "/identity.key",
      std::string(reinterpret_cast<const char*>(node.seed.data()), node.seed.size()));
  store::testdir::WriteAll(root + ".json", json::Write(config));
  return root;
}

// Starts qtb-testpeer as the coordinator of root ("mirror" storage, relays off, ending with its
// standard input, standard error to root + ".stderr") with the extra flags; it is ready once it
// printed its first line.
inline Result<std::unique_ptr<qtb::testing::ChildProcess>> StartCoordinator(
    const std::string& root, std::vector<std::string> extra) {
  // A coordinator runs in "mirror" storage mode (it refuses to start in any other).
  std::vector<std::string> argv = {QTB_TESTPEER_BINARY,   "--root",       root,
                                   "--filesystem-config", root + ".json", "--exit-on-stdin-close",
                                   "--storage-mode",      "mirror"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  qtb::testing::ChildProcess::Options options;
  options.env = {"QTB_RELAY_URLS=off"};
  options.stdin_pipe = true;
  options.stderr_path = root + ".stderr";
  return qtb::testing::ChildProcess::Start(std::move(argv), options);
}

class CoordinatorProcess : public ::testing::Test {
 protected:
  using ChildProcess = qtb::testing::ChildProcess;

  // A running node: its process and the base URL it serves.
  struct Node {
    std::string root;
    std::unique_ptr<ChildProcess> child;
    std::string url;
  };

  static ClusterFixture& fixture() { return *ClusterEnvironment::fixture(); }

  // A storage directory holding the node's identity, and its configuration file.
  std::string Prepare(const std::string& name, const NodeIdentity& node) {
    return PrepareCoordinator(
        dir_ / name, node,
        FilesystemConfig{descriptor_, ClusterEnvironment::fixture()->cluster->config()});
  }
  Result<std::unique_ptr<ChildProcess>> Start(const std::string& root,
                                              std::vector<std::string> extra) {
    return StartCoordinator(root, std::move(extra));
  }
  // Starts a durable coordinator on an existing (or new) storage directory and waits until it
  // serves; a restart keeps the directory and gets a new port.
  void Launch(Node& node, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), "--durable");
    auto child = Start(node.root, std::move(extra));
    ASSERT_TRUE(child) << child.error().message;
    const std::string line = (*child)->first_line();
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << store::testdir::ReadAll(node.root + ".stderr");
    node.url = "http://127.0.0.1:" + line.substr(0, space);
    node.child = std::move(*child);
  }
  Node NewNode(const std::string& name, const NodeIdentity& id,
               std::vector<std::string> extra = {}) {
    Node node;
    node.root = Prepare(name, id);
    Launch(node, std::move(extra));
    return node;
  }

  record::FilesystemNode NodeOf(const NodeIdentity& id) const {
    for (const auto& node : descriptor_.Nodes()) {
      if (node.id == id.id()) return node;
    }
    return {};
  }

  // A client of the metadata cluster for reading what the coordinators wrote.
  fsmeta::Client& Raw() {
    if (!raw_)
      raw_ = fsmeta::Client::New(fixture().cluster->config(), fixture().executor()).value();
    return *raw_;
  }
  // The stored value of a key, "" when absent.
  std::string Value(const std::string& key) {
    auto r = qtb::testing::BoundedBlockOn(
        fixture().executor(),
        Raw().Range(Context().WithTimeout(std::chrono::seconds(30)), ToBytes(key), {}, 0, 0));
    EXPECT_TRUE(r) << r.error().message;
    if (!r || r->kvs.empty()) return "";
    return std::string(AsText(r->kvs.front().value));
  }
  // The space's log entries in generation order, checking that they run 1..n without a gap.
  std::vector<record::FilesystemCommit> Log(const std::string& space) {
    auto r = qtb::testing::BoundedBlockOn(
        fixture().executor(), Raw().Range(Context().WithTimeout(std::chrono::seconds(30)),
                                          ToBytes(LogKey(space, 1)), ToBytes(LogEnd(space)), 0, 0));
    EXPECT_TRUE(r) << r.error().message;
    std::vector<record::FilesystemCommit> log;
    if (!r) return log;
    for (const auto& kv : r->kvs) {
      auto c = json::Read<record::FilesystemCommit>(AsText(kv.value));
      EXPECT_TRUE(c) << AsText(kv.value);
      if (!c) continue;
      EXPECT_EQ(c->generation, log.size() + 1);
      EXPECT_EQ(LogKeyGeneration(space, AsText(kv.key)), log.size() + 1);
      log.push_back(std::move(*c));
    }
    return log;
  }

  store::testdir::TestDir dir_;
  NodeIdentity self_, other_;
  record::FilesystemDescriptor descriptor_ = DescriptorFor({self_, other_});
  std::unique_ptr<fsmeta::Client> raw_;
};

}  // namespace qtb::authority::testing
