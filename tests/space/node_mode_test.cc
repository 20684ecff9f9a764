// The node program as a filesystem coordinator: quintarbloom-mesh --store-only with a filesystem
// configuration serves the space client's sealed round trips over the real metadata cluster, a
// commit refused by one coordinator reaches the other, and a coordinator killed mid-run starts
// again on its storage directory (the lock died with it) and serves the same log.

#include <gtest/gtest.h>

#include <csignal>

#include "mesh/authority/testing/cluster_environment.h"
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

}  // namespace
}  // namespace qtb::space::testing
