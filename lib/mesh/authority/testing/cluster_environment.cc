/*
 * Starts the binary's metadata cluster, adds a learner when asked, and hands it to the tests only
 * when both steps have succeeded.
 */
#include "mesh/authority/testing/cluster_environment.h"

namespace qtb::authority::testing {

std::unique_ptr<ClusterFixture> ClusterEnvironment::fixture_;

void ClusterEnvironment::SetUp() {
  auto fixture = ClusterFixture::Start(options_);
  ASSERT_TRUE(fixture) << fixture.error().message;
  if (add_learner_) {
    auto added = (*fixture)->cluster->AddLearner();
    ASSERT_TRUE(added) << added.error().message;
  }
  // A failed assertion above returns early and leaves fixture_ null, which tests can check.
  fixture_ = std::move(*fixture);
}

void ClusterEnvironment::TearDown() { fixture_.reset(); }

}  // namespace qtb::authority::testing
