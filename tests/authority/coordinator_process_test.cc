// qtb-testpeer as a coordinator node: a real process on 127.0.0.1 (relays off, no LAN discovery)
// whose coordinator is made from its --filesystem-config over a real metadata cluster.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/client.h"
#include "mesh/authority/config.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/peer/info.h"
#include "mesh/store/testing/test_dir.h"
#include "tests/process/child_process.h"

namespace qtb::authority {
namespace {

using qtb::testing::ChildProcess;
using store::testdir::ReadAll;
using store::testdir::WriteAll;
using testing::ClusterEnvironment;
using testing::ClusterFixture;
using testing::NodeIdentity;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment());

class CoordinatorProcess : public ::testing::Test {
 protected:
  // A storage directory holding the node's identity, and its configuration file.
  std::string Prepare(const std::string& name, const NodeIdentity& node) {
    const std::string root = dir_ / name;
    std::filesystem::create_directories(root);
    WriteAll(root + "/identity.key",
             std::string(reinterpret_cast<const char*>(node.seed.data()), node.seed.size()));
    WriteAll(root + ".json", json::Write(FilesystemConfig{
                                 descriptor_, ClusterEnvironment::fixture()->cluster->config()}));
    return root;
  }
  Result<std::unique_ptr<ChildProcess>> Start(const std::string& root,
                                              std::vector<std::string> extra) {
    std::vector<std::string> argv = {
        QTB_TESTPEER_BINARY,   "--root",       root,
        "--filesystem-config", root + ".json", "--exit-on-stdin-close"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    ChildProcess::Options options;
    options.env = {"QTB_RELAY_URLS=off"};
    options.stdin_pipe = true;
    options.stderr_path = root + ".stderr";
    return ChildProcess::Start(std::move(argv), options);
  }

  store::testdir::TestDir dir_;
  NodeIdentity self_, other_;
  record::FilesystemDescriptor descriptor_ = testing::DescriptorFor({self_, other_});
};

TEST_F(CoordinatorProcess, ADurableListedNodeAnnouncesItsAuthority) {
  ASSERT_NE(ClusterEnvironment::fixture(), nullptr);
  const std::string root = Prepare("node", self_);
  auto child = Start(root, {"--durable"});
  ASSERT_TRUE(child) << child.error().message;
  const std::string line = (*child)->first_line();
  ASSERT_EQ(line.substr(line.find(' ') + 1), self_.id()) << line << ReadAll(root + ".stderr");

  Runtime rt(Runtime::Options{1, 1});
  auto client = http::Client::Make(rt.executor(), {}).value();
  http::ClientRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + line.substr(0, line.find(' ')) + "/api/mesh/v2/info";
  auto answer = BlockOn(rt.executor(), client->Do(Context(), std::move(request)));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->status, 200);
  auto info = json::Read<peer::PeerInfo>(answer->body);
  ASSERT_TRUE(info) << answer->body;
  EXPECT_EQ(info->protocol, peer::kProtocolFilesystem);
  ASSERT_TRUE(info->filesystem);
  EXPECT_EQ(json::Write(*info->filesystem), json::Write(descriptor_));
  EXPECT_EQ((*child)->Stop(), 0);
}

TEST_F(CoordinatorProcess, ARefusedCoordinatorStopsTheStart) {
  ASSERT_NE(ClusterEnvironment::fixture(), nullptr);
  struct Case {
    std::string name;
    NodeIdentity node;
    std::vector<std::string> flags;
    std::string stderr_has;
  };
  const std::vector<Case> cases = {
      {"not durable", self_, {}, "filesystem coordinators require durable storage"},
      {"not listed",
       NodeIdentity{},
       {"--durable"},
       "this node is not an approved filesystem coordinator"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = Prepare("refused" + std::to_string(n++), c.node);
    auto child = Start(root, c.flags);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ((*child)->first_line(), "");
    EXPECT_EQ((*child)->Wait(), 1);
    EXPECT_NE(ReadAll(root + ".stderr").find(c.stderr_has), std::string::npos)
        << ReadAll(root + ".stderr");
  }
}

}  // namespace
}  // namespace qtb::authority
