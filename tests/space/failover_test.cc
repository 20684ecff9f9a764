// Sealed round trips with failover against two real coordinator processes over the real metadata
// cluster, through the proxies before them: every way of being unavailable sends the one signed
// request on to the second node (a commit the first one accepted is answered there as a replay),
// the authority's own answers end the call, and a cancelled call asks nobody else.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>

#include "base/testing/wait.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "meshnet/policy.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

using Mode = CoordinatorProxy::Mode;

class FailoverTest : public SpaceFixture {
 protected:
  // A hang is waited out by the exchange bound; keep it short.
  ClientEnvOptions EnvOptions() const override {
    ClientEnvOptions options;
    options.exchange_timeout = std::chrono::seconds(4);
    return options;
  }

  // A no-op commit of the owner against generation base.
  record::FilesystemRequest Noop(Client& client, std::uint64_t base) {
    record::FilesystemTransaction tx;
    tx.noop = true;
    tx.base = base;
    return client.FilesystemRequestOf(record::kOpCommit, tx);
  }
};

TEST_F(FailoverTest, AnUnavailableFirstNodeGivesWayToTheSecond) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  std::uint64_t generation = 1;
  const struct {
    const char* name;
    Mode mode;
    bool applied_first;  // Whether the first coordinator saw (and applied) the commit.
  } cases[] = {
      {"refused", Mode::kRefuse, false},
      {"hanging", Mode::kHang, false},
      {"503", Mode::k503, false},
      {"307 naming the second node", Mode::k307, false},
      {"answer dropped after forwarding", Mode::kDrop, true},
      {"64 MiB + 1 after forwarding", Mode::kOversized, true},
  };
  auto& first = *coordinators_[0].proxy;
  auto& second = *coordinators_[1].proxy;
  first.SetRedirect(second.url() + "/api/mesh/v3/fs/rpc");
  for (const auto& c : cases) {
    const auto request = Noop(*client, generation);
    first.SetEnvelopeMode(request.id, c.mode);
    const std::size_t forwarded = first.Forwarded();
    auto result = Call(*client, request);
    ASSERT_TRUE(result) << c.name << ": " << Outcome(result);
    auto commit = json::Read<record::FilesystemCommit>(result->text);
    ASSERT_TRUE(commit) << c.name;
    EXPECT_EQ(commit->request_id, request.id) << c.name;
    EXPECT_EQ(commit->generation, generation + 1) << c.name << ": applied once";
    generation = commit->generation;
    // The one envelope ID reached both nodes, the second once (a redirect is not followed).
    EXPECT_EQ(first.Envelopes().back(), request.id) << c.name;
    const auto seen = second.Envelopes();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), request.id), 1) << c.name;
    EXPECT_EQ(first.Forwarded() > forwarded, c.applied_first) << c.name;
  }
  // The log holds each request once.
  const auto log = Log(owner_.space());
  ASSERT_EQ(log.size(), generation);
  for (std::size_t i = 1; i < log.size(); ++i) {
    for (std::size_t j = i + 1; j < log.size(); ++j)
      EXPECT_NE(log[i].request_id, log[j].request_id);
  }
}

TEST_F(FailoverTest, TheAuthoritysOwnAnswersAreFinal) {
  auto owner = OwnerClient();
  ASSERT_TRUE(owner);
  Initialize(*owner);
  record::Key reader = record::testing::Delegate(owner_.key, {}, std::vector<std::string>{"read"});
  auto shared = Open(reader);
  ASSERT_TRUE(shared) << shared.error().message;
  const struct {
    const char* name;
    Client* client;
    record::FilesystemRequest request;
    std::string want;
  } cases[] = {
      {"a sync ahead", owner.get(),
       owner->FilesystemRequestOf(record::kOpSync, record::SyncArguments{99}),
       "conflict: client cursor is ahead of this certified authority"},
      {"a no-op without update permission", shared->get(), Noop(**shared, 1),
       "permission: this key does not allow update"},
      {"an unknown operation", owner.get(), owner->FilesystemRequest("rename", json::Raw{"{}"}),
       "invalid: unsupported filesystem request"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Call(*c.client, c.request)), c.want) << c.name;
  }
  EXPECT_EQ(coordinators_[1].proxy->Count("/rpc"), 0u) << "the second node is never asked";
}

TEST_F(FailoverTest, ACancelDuringAHangAsksNobodyElse) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  auto& first = *coordinators_[0].proxy;
  first.SetRouteMode("/rpc", Mode::kHang);
  const std::size_t second_before = coordinators_[1].proxy->Count("/rpc");
  Context ctx = Ctx();
  auto call = boost::asio::co_spawn(
      ex(), client->FilesystemCall(ctx, client->FilesystemRequest("spec", json::Raw{"{}"})),
      boost::asio::use_future);
  const bool held = qtb::testing::Eventually([&] { return first.Waiting() == 1; });
  ctx.Cancel();
  const auto result = qtb::testing::Get(call, "the cancelled call's end");
  ASSERT_TRUE(held) << "the first coordinator's proxy never held the request";
  EXPECT_EQ(Outcome(result), "unavailable: context cancelled");
  EXPECT_EQ(coordinators_[1].proxy->Count("/rpc"), second_before);
}

TEST_F(FailoverTest, AKilledThenPausedFirstCoordinatorIsPassedOver) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  const auto spec = [&] {
    return Call(*client, client->FilesystemRequest(record::kOpSpec, json::Raw{"{}"}));
  };
  Kill(0);
  auto answer = spec();
  ASSERT_TRUE(answer) << Outcome(answer);
  EXPECT_NE(answer->text.find(owner_.space()), std::string::npos);
  EXPECT_EQ(coordinators_[1].proxy->Count("/rpc"), 1u) << "only this spec";

  Launch(0);  // Again on its own port.
  ASSERT_TRUE(spec());
  EXPECT_EQ(coordinators_[1].proxy->Count("/rpc"), 1u) << "the restarted first node answers";

  Pause(0);
  answer = spec();
  Resume(0);
  ASSERT_TRUE(answer) << Outcome(answer);
  EXPECT_EQ(coordinators_[1].proxy->Count("/rpc"), 2u);
}

TEST_F(FailoverTest, AClientOnACoordinatorUsesItsOwnDescriptorUnstored) {
  authority::testing::NodeIdentity self, other;
  const auto d = authority::testing::DescriptorFor({self, other});
  auto peer = authority::testing::OpenCoordinatorPeer(
      fixture(), dir_ / "coordinator-peer", self,
      authority::FilesystemConfig{d, fixture().cluster->config()});
  ASSERT_TRUE(peer) << peer.error().message;
  auto client = qtb::testing::BoundedBlockOn(
      ex(), NewClient(**peer, record::Encode(record::NewKey({})), env_));
  ASSERT_TRUE(client) << client.error().message;
  auto chosen = qtb::testing::BoundedBlockOn(ex(), (*client)->FilesystemDescriptor(Ctx()));
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_TRUE(crypto::same(*chosen, d));
  EXPECT_EQ((*client)->Spec(), nullptr) << "looked up again on every call";
  qtb::testing::BoundedBlockOn(ex(), (*peer)->Close());
}

}  // namespace
}  // namespace qtb::space::testing

namespace qtb::space::testing {
namespace {

// The coordinators and the client node in one private network, relays off: every exchange goes
// through the peer's network layer, which verifies the member behind the address and names the
// coordinator it means in the request.
class PrivateNetworkTest : public FailoverTest {
 protected:
  PrivateNetworkTest() { store::testdir::WriteAll(KeyFile(), key_); }
  std::string KeyFile() const { return dir_ / "network.key"; }
  std::vector<std::string> CoordinatorFlags() const override {
    return {"--network-mode", "private", "--network-key-file", KeyFile()};
  }
  std::optional<meshnet::Policy> ClientNetwork() const override {
    meshnet::Policy policy;
    policy.mode = "private";
    policy.key = key_;
    policy.relays.emplace();
    return policy;
  }
  // The network targets the coordinator's log shows for its filesystem requests.
  std::vector<std::string> FilesystemTargets(int i) const {
    std::vector<std::string> targets;
    for (const auto& line : RequestLog(i)) {
      if (line.find(" POST /api/mesh/v3/fs/rpc ") == std::string::npos) continue;
      targets.push_back(line.substr(line.rfind(' ') + 1));
    }
    return targets;
  }

  const std::string key_ = meshnet::NewPrivateKey();
};

TEST_F(PrivateNetworkTest, EachCallNamesTheCoordinatorItMeans) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  ASSERT_TRUE(Call(*client, client->FilesystemRequest(record::kOpSpec, json::Raw{"{}"})));
  const std::string first = coordinators_[0].id.id(), second = coordinators_[1].id.id();
  EXPECT_EQ(FilesystemTargets(0), (std::vector<std::string>{first, first}));
  // The first coordinator answers 503 at its proxy: the second is asked, named as itself.
  coordinators_[0].proxy->SetRouteMode("/rpc", Mode::k503);
  ASSERT_TRUE(Call(*client, client->FilesystemRequest(record::kOpSpec, json::Raw{"{}"})));
  EXPECT_EQ(FilesystemTargets(1), std::vector<std::string>{second});
}

}  // namespace
}  // namespace qtb::space::testing
