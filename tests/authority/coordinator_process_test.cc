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
#include "mesh/authority/operations.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/peer/wire/info.h"
#include "mesh/record/filesystem_transport.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"
#include "tests/authority/process_fixture.h"
#include "tests/process/child_process.h"

namespace qtb::authority {
namespace {

using qtb::testing::BoundedBlockOn;

using qtb::testing::ChildProcess;
using store::testdir::ReadAll;
using store::testdir::WriteAll;
using testing::ClusterEnvironment;
using testing::ClusterFixture;
using testing::NodeIdentity;

// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership of the pointer and calls the environment's SetUp ahead of the first test, which
// is why each test begins by asserting that fixture() is set.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment());

using testing::CoordinatorProcess;

// Checks the node's identity and descriptor from outside the process, first in its output line and
// then in its HTTP info answer.
TEST_F(CoordinatorProcess, ADurableListedNodeAnnouncesItsAuthority) {
  ASSERT_NE(ClusterEnvironment::fixture(), nullptr);
  const std::string root = Prepare("node", self_);
  auto child = Start(root, {"--durable"});
  ASSERT_TRUE(child) << child.error().message;
  // The line is the port, one space, then the node id: "4711 abc" yields "abc" here and "4711" for
  // the URL below. With no space, find returns npos and npos + 1 wraps to 0, so the whole line is
  // compared with the id and the mismatch prints stderr.
  const std::string line = (*child)->first_line();
  ASSERT_EQ(line.substr(line.find(' ') + 1), self_.id()) << line << ReadAll(root + ".stderr");

  Runtime rt(Runtime::Options{1, 1});
  auto client = http::Client::Make(rt.executor(), {}).value();
  http::ClientRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + line.substr(0, line.find(' ')) + "/api/mesh/v2/info";
  auto answer = BoundedBlockOn(rt.executor(), client->Do(Context(), std::move(request)));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_EQ(answer->status, 200);
  auto info = json::Read<peer::PeerInfo>(answer->body);
  ASSERT_TRUE(info) << answer->body;
  EXPECT_EQ(info->protocol, peer::kProtocolFilesystem);
  // Must hold before the dereference below, where both descriptors are compared in their written
  // JSON form.
  ASSERT_TRUE(info->filesystem);
  EXPECT_EQ(json::Write(*info->filesystem), json::Write(descriptor_));
  EXPECT_EQ((*child)->Stop(), 0);
}

// Launching succeeds even for a refused node, so the refusal shows only in the child's empty first
// line, exit status 1 and stderr text.
TEST_F(CoordinatorProcess, ARefusedCoordinatorStopsTheStart) {
  ASSERT_NE(ClusterEnvironment::fixture(), nullptr);
  struct Case {
    std::string name;
    NodeIdentity node;
    std::vector<std::string> flags;
    std::string stderr_has;
  };
  // Each case breaks one condition: the first keeps the listed identity but drops the flag, the
  // second keeps the flag but uses an identity other than self_.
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
    // The counter gives each case its own root, "refused0" then "refused1", so their stderr files
    // stay apart.
    const std::string root = Prepare("refused" + std::to_string(n++), c.node);
    auto child = Start(root, c.flags);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ((*child)->first_line(), "");
    // Waiting for the exit comes before reading stderr, so the message has been written by then.
    EXPECT_EQ((*child)->Wait(), 1);
    EXPECT_NE(ReadAll(root + ".stderr").find(c.stderr_has), std::string::npos)
        << ReadAll(root + ".stderr");
  }
}

// Two coordinator processes of one authority: a space registered through one is served by the
// other, which catches up from the commit log; each opens only envelopes sealed to itself.
TEST_F(CoordinatorProcess, TwoNodesServeOneSpaceOverTheirEndpoints) {
  ASSERT_NE(ClusterEnvironment::fixture(), nullptr);
  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<std::string> urls;
  // Iterating over pointers lets the address comparison pick the root name, "a" for self_ and "b"
  // for other_.
  for (const auto* node : {&self_, &other_}) {
    const std::string root = Prepare(node == &self_ ? "a" : "b", *node);
    auto child = Start(root, {"--durable"});
    ASSERT_TRUE(child) << child.error().message;
    const std::string line = (*child)->first_line();
    ASSERT_NE(line.find(' '), std::string::npos) << ReadAll(root + ".stderr");
    urls.push_back("http://127.0.0.1:" + line.substr(0, line.find(' ')));
    // Ownership moves to the outer vector, keeping both processes running past this loop.
    children.push_back(std::move(*child));
  }
  Runtime rt(Runtime::Options{1, 1});
  testing::RpcClient a(rt.executor(), urls[0], NodeOf(self_));
  testing::RpcClient b(rt.executor(), urls[1], NodeOf(other_));

  const testing::Owner owner = testing::NewOwner(descriptor_);
  auto genesis = a.Call(testing::InitializeRequest(owner));
  ASSERT_TRUE(genesis && genesis->code.empty()) << testing::Outcome(genesis);

  record::FilesystemRequest sync;
  sync.id = crypto::digest(crypto::RandomKey());
  sync.operation = "sync";
  sync.capability = owner.key.capability;
  sync.arguments.text = R"({"since":0})";
  // Signed last, because the signature is made over the request as filled in above.
  sync.signature = crypto::sign(record::testing::SeedOf(owner.key), sync);
  auto synced = b.Call(sync);
  ASSERT_TRUE(synced) << testing::Outcome(synced);
  // Since 0 asks from the start of the log, so b must return the one genesis commit with exactly
  // the text a gave when registering.
  EXPECT_EQ(synced->result.text, R"({"spec":)" + json::Write(owner.spec) +
                                     R"(,"generation":1,"commits":[)" + genesis->result.text +
                                     R"(],"more":false})");

  // Sealed to A, posted to B: refused before opening.
  auto misdirected = b.Post("/api/mesh/v3/fs/rpc",
                            record::filesystemSealRequest(NodeOf(self_), "/rpc", sync).value());
  // The post itself succeeds; the refusal arrives as an HTTP status with a plain JSON body.
  ASSERT_TRUE(misdirected) << misdirected.error().message;
  EXPECT_EQ(misdirected->status, 401);
  EXPECT_EQ(misdirected->body, "{\"detail\":\"invalid signed filesystem request\"}\n");

  for (auto& child : children) EXPECT_EQ(child->Stop(), 0);
}

}  // namespace
}  // namespace qtb::authority
