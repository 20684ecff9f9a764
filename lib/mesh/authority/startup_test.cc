// Opening a coordinator peer: each refusal stops OpenPeer (a storage mode other than "mirror"
// included). The metadata cluster of this binary
// has two voters and a learner, too few for an authority.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/authority/peer_coordinator.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::authority {
namespace {

using testing::ClusterEnvironment;
using testing::ClusterFixture;
using testing::NodeIdentity;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new ClusterEnvironment({.name = "startup", .members = 2}, /*add_learner=*/true));

TEST(StartupTest, EachRefusalStopsTheOpening) {
  ASSERT_NE(ClusterEnvironment::fixture(), nullptr);
  ClusterFixture& fixture = *ClusterEnvironment::fixture();
  const NodeIdentity self, other, third;
  const auto fine = testing::DescriptorFor({self, other});

  struct Case {
    std::string name;
    record::FilesystemDescriptor descriptor;
    bool durable;
    std::string want;
    std::string mode = "mirror";
  };
  auto invalid = fine;
  invalid.copies = 1;
  auto unlisted = testing::DescriptorFor({other, third});
  auto foreign_box = fine;
  (*foreign_box.nodes)[0].box = other.box();
  const std::vector<Case> cases = {
      {"not durable", fine, false, "filesystem coordinators require durable storage"},
      {"invalid descriptor", invalid, true, "invalid filesystem authority descriptor"},
      {"node not listed", unlisted, true, "this node is not an approved filesystem coordinator"},
      {"box mismatch", foreign_box, true,
       "configured filesystem encryption identity does not match this node"},
      {"two voters and a learner", fine, true,
       "canonical filesystem authority requires at least three metadata voters"},
      // Its admission would refuse every chunk staged to it.
      {"balanced storage", fine, true,
       "a filesystem coordinator requires storage mode \"mirror\" (this node runs \"balanced\")",
       "balanced"},
  };
  store::testdir::TestDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = testing::OpenCoordinatorPeer(
        fixture, dir / std::to_string(n++), self,
        FilesystemConfig{c.descriptor, fixture.cluster->config()}, c.durable, {}, c.mode);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.want);
  }
}

}  // namespace
}  // namespace qtb::authority
