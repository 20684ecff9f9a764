#pragma once

// The fixture of coordinator tests that run two coordinator peers of one authority over the
// binary's metadata cluster (ClusterEnvironment), each with its own store in a temporary
// directory, and a raw client of the cluster for reading and planting keys directly. Not part
// of the library.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fsmeta/etcd.h"
#include "mesh/authority/coordinator.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/peer/peer.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/store/store.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::authority::testing {

class CoordinatorPairTest : public ::testing::Test {
 protected:
  // Opens A and B over a descriptor of Members().
  void SetUp() override;
  // Closes the peers that opened.
  void TearDown() override;

  // The authority's nodes; a fixture may list more than the two that run (the others only sign
  // receipts).
  virtual std::vector<NodeIdentity> Members() const { return {a_id_, b_id_}; }

  static ClusterFixture& fixture() { return *ClusterEnvironment::fixture(); }
  static Executor ex() { return fixture().executor(); }

  // A coordinator peer of the descriptor in the directory `name`; null (and a failure) when it
  // does not open.
  std::unique_ptr<peer::Peer> Open(const std::string& name, const NodeIdentity& id);

  // A key as the raw client reads it.
  Result<fsmeta::RangeResult> Get(const std::string& key);
  // A plain write and a delete of one key, straight through the raw client.
  void Put(const std::string& key, const std::string& value);
  void Delete(const std::string& key);

  store::testdir::TestDir dir_;
  NodeIdentity a_id_, b_id_;
  record::FilesystemDescriptor descriptor_;
  std::unique_ptr<peer::Peer> a_peer_, b_peer_;
  FilesystemCoordinator* a_ = nullptr;
  FilesystemCoordinator* b_ = nullptr;
  store::Store* a_store_ = nullptr;
  store::Store* b_store_ = nullptr;
  std::unique_ptr<fsmeta::Client> raw_;
};

// For tests that pause cluster members (1 and 2 of 0..2): whatever a test leaves paused is
// resumed after it, and the next test starts on a healthy cluster. Such tests stay last in their
// binary all the same, so that a cluster that does not recover fails only them.
template <class Fixture>
class PausesMembers : public Fixture {
 protected:
  void TearDown() override {
    Fixture::TearDown();
    auto& cluster = *Fixture::fixture().cluster;
    for (int i : {1, 2}) (void)cluster.Resume(i);
    ASSERT_TRUE(cluster.WaitHealthy(std::chrono::seconds(60)));
  }
  // Pauses members 1 and 2: the cluster has no majority until they are resumed.
  static Result<> PauseMajority() {
    auto& cluster = *Fixture::fixture().cluster;
    if (auto r = cluster.Pause(1); !r) return r;
    return cluster.Pause(2);
  }
  // Resumes members 1 and 2 and waits until the cluster is healthy.
  static Result<> ResumeMajority() {
    auto& cluster = *Fixture::fixture().cluster;
    if (auto r = cluster.Resume(1); !r) return r;
    if (auto r = cluster.Resume(2); !r) return r;
    return cluster.WaitHealthy(std::chrono::seconds(60));
  }
};

}  // namespace qtb::authority::testing
