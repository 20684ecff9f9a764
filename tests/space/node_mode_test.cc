// The node program end to end: quintarbloom-mesh --store-only with a filesystem configuration
// serves the space client's sealed round trips over the real metadata cluster, a commit refused
// by one coordinator reaches the other, and a coordinator killed mid-run starts again on its
// storage directory (the lock died with it) and serves the same log; a client node started with
// a key it made itself refreshes its space through them behind its local API.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "http/client.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

class NodeModeTest : public SpaceFixture {
 protected:
  bool NodeMode() const override { return true; }

  // A no-op commit of the owner against generation base; the generation it made.
  std::uint64_t Noop(Client& client, std::uint64_t base) {
    record::FilesystemTransaction tx;
    tx.noop = true;
    tx.base = base;
    auto result = Call(client, client.FilesystemRequestOf(record::kOpCommit, tx));
    EXPECT_TRUE(result) << Outcome(result);
    if (!result) return 0;
    auto commit = json::Read<record::FilesystemCommit>(result->text);
    EXPECT_TRUE(commit) << result->text;
    return commit ? commit->generation : 0;
  }
};

TEST_F(NodeModeTest, NodeProgramCoordinatorsServeAndRestart) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  EXPECT_EQ(Noop(*client, 1), 2u);

  auto& first = *coordinators_[0].proxy;
  auto& second = *coordinators_[1].proxy;
  first.SetRouteMode("/rpc", CoordinatorProxy::Mode::kRefuse);
  const std::size_t before = second.Count("/rpc");
  EXPECT_EQ(Noop(*client, 2), 3u);
  EXPECT_GT(second.Count("/rpc"), before);
  first.Reset();

  Kill(0);
  Launch(0);
  ASSERT_FALSE(HasFatalFailure());
  second.SetRouteMode("/rpc", CoordinatorProxy::Mode::kRefuse);
  const std::size_t seen = first.Count("/rpc");
  EXPECT_EQ(Noop(*client, 3), 4u);
  EXPECT_GT(first.Count("/rpc"), seen);
}

TEST_F(NodeModeTest, AClientNodeRefreshesItsSpaceThroughTheCoordinators) {
  ClientNode node;
  StartClientNode("client", node);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(node.token.starts_with("qtb2.")) << node.token;
  EXPECT_EQ(node.capability.size(), 43u);
  Runtime rt(Runtime::Options{1, 1});
  auto client = http::Client::Make(rt.executor(), {}).value();
  http::ClientRequest request;
  // A path no route answers: the space stage runs (the space certified and registered with the
  // authority on this first refresh), then the route table finds nothing.
  request.url = node.url + "/api/node-mode-check";
  request.headers.Set("X-QTB-Local-Key", node.capability);
  request.headers.Set("X-QTB-Token", node.token);
  auto answer = qtb::testing::BoundedBlockOn(rt.executor(), client->Do(Ctx(), std::move(request)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 404) << answer->body;
  EXPECT_TRUE(answer->headers.Get("Server-Timing").starts_with("refresh;dur="))
      << "no refresh ran: " << answer->body;
  EXPECT_GT(coordinators_[0].proxy->Count("/rpc") + coordinators_[1].proxy->Count("/rpc"), 0u);
  node.child->CloseStdin();
  EXPECT_EQ(node.child->Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(node.dir + "/connection.json"));
}

}  // namespace
}  // namespace qtb::space::testing
