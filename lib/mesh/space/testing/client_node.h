// A runtime, a storage directory and a peer without network layer, as client nodes run in tests,
// with the environment their space clients share.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/space/client.h"
#include "runtime/testing/block_on.h"

namespace qtb::space::testing {

class ClientNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = h_.Open(h_.Config());
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    auto env = ClientEnv::Make(h_.runtime().executor());
    ASSERT_TRUE(env) << env.error().message;
    env_ = *env;
  }
  void TearDown() override {
    if (peer_) h_.Close(*peer_);
  }

  // A client of the key text on this node, or why it could not be opened.
  Result<std::shared_ptr<Client>> OpenText(std::string text) {
    return qtb::testing::BoundedBlockOn(h_.runtime().executor(),
                                        NewClient(*peer_, std::move(text), env_));
  }
  // A client of key, failing the test when it cannot be opened.
  std::shared_ptr<Client> OpenOrFail(const record::Key& key) {
    auto client = OpenText(record::Encode(key));
    EXPECT_TRUE(client) << client.error().message;
    return client ? *client : nullptr;
  }

  peer::testing::PeerHarness h_;
  std::unique_ptr<peer::Peer> peer_;
  std::shared_ptr<ClientEnv> env_;
};

}  // namespace qtb::space::testing
