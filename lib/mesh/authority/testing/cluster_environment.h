#pragma once

// The metadata cluster of a coordinator test binary: started once before its first test and
// stopped after its last, as a gtest environment. Register it at namespace scope:
//
//   const auto* const kEnvironment =
//       ::testing::AddGlobalTestEnvironment(new testing::ClusterEnvironment());
//
// and reach the cluster through ClusterEnvironment::fixture() in the tests.

#include <gtest/gtest.h>

#include <memory>

#include "fsmeta/testing/etcd_cluster.h"
#include "mesh/authority/testing/authority_testing.h"

namespace qtb::authority::testing {

class ClusterEnvironment : public ::testing::Environment {
 public:
  // options pick the members; add_learner adds a learner after they are up.
  explicit ClusterEnvironment(fsmeta::testing::EtcdCluster::Options options = {},
                              bool add_learner = false)
      : options_(std::move(options)), add_learner_(add_learner) {}

  void SetUp() override;
  void TearDown() override;

  // The running cluster, or null when it failed to start (SetUp then reported the failure).
  static ClusterFixture* fixture() { return fixture_.get(); }

 private:
  const fsmeta::testing::EtcdCluster::Options options_;
  const bool add_learner_;
  static std::unique_ptr<ClusterFixture> fixture_;  // One environment per binary.
};

}  // namespace qtb::authority::testing
