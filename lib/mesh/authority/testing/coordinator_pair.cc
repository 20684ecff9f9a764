/*
 * Brings up two coordinator peers of one authority on the shared cluster and gives tests a raw
 * client beside them. The descriptor comes first, since both peers are opened from it; the
 * coordinator and store pointers then borrow from the peers and are valid only while those live.
 */
#include "mesh/authority/testing/coordinator_pair.h"

#include <utility>

#include "runtime/testing/block_on.h"

namespace qtb::authority::testing {

void CoordinatorPairTest::SetUp() {
  // fixture() dereferences this pointer, so the check has to come before its first use.
  ASSERT_NE(ClusterEnvironment::fixture(), nullptr);
  descriptor_ = DescriptorFor(Members());
  a_peer_ = Open("a", a_id_);
  b_peer_ = Open("b", b_id_);
  ASSERT_TRUE(a_peer_ && b_peer_);
  a_ = &CoordinatorOf(*a_peer_);
  b_ = &CoordinatorOf(*b_peer_);
  a_store_ = &a_peer_->store();
  b_store_ = &b_peer_->store();
  auto client = fsmeta::Client::New(fixture().cluster->config(), ex());
  ASSERT_TRUE(client);
  raw_ = std::move(*client);
}

void CoordinatorPairTest::TearDown() {
  for (auto* p : {a_peer_.get(), b_peer_.get()}) {
    // gtest runs TearDown even after a fatal failure in SetUp, so either peer may be null here.
    if (p != nullptr) qtb::testing::BoundedBlockOn(ex(), p->Close());
  }
}

std::unique_ptr<peer::Peer> CoordinatorPairTest::Open(const std::string& name,
                                                      const NodeIdentity& id) {
  auto p = OpenCoordinatorPeer(fixture(), dir_ / name, id,
                               FilesystemConfig{descriptor_, fixture().cluster->config()});
  EXPECT_TRUE(p) << p.error().message;
  return p ? std::move(*p) : nullptr;
}

Result<fsmeta::RangeResult> CoordinatorPairTest::Get(const std::string& key) {
  return qtb::testing::BoundedBlockOn(ex(), raw_->Range(Ctx(), ToBytes(key), {}, 0, 0));
}

void CoordinatorPairTest::Put(const std::string& key, const std::string& value) {
  ASSERT_TRUE(PutKey(*raw_, ex(), key, value));
}

void CoordinatorPairTest::Delete(const std::string& key) {
  // No compares and no puts: the delete is unconditional.
  auto r = qtb::testing::BoundedBlockOn(ex(), raw_->Txn(Ctx(), {}, {}, {ToBytes(key)}));
  ASSERT_TRUE(r) << r.error().message;
}

}  // namespace qtb::authority::testing
