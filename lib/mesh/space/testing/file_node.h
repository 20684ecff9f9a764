// A client node for file tests: a peer on its own storage directory (with a chosen quota), a
// client of a new owner key, content makers and a source that gives a few bytes per read.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "http/body.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/space/client.h"
#include "mesh/space/namespace.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::space::testing {

// size bytes that differ from piece to piece and within one.
inline std::string TestContent(std::int64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Content read at most per bytes at a time.
class DripSource : public http::BodySource {
 public:
  DripSource(std::string data, std::size_t per) : data_(std::move(data)), per_(per) {}
  std::optional<std::uint64_t> Size() const override { return data_.size(); }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    const std::size_t n = std::min({per_, buffer.size(), data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buffer.data());
    at_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t per_;
  std::size_t at_ = 0;
};

class FileNodeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    clients_.clear();
    client_.reset();
    if (peer_) h_.Close(*peer_);
  }

  // Opens the peer with quota (0: the default) and a client of a new owner key.
  void Open(std::int64_t quota = 0) {
    peer::PeerConfig config = h_.Config();
    config.quota = quota;
    auto peer = h_.Open(config);
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    auto env = ClientEnv::Make(h_.runtime().executor());
    ASSERT_TRUE(env) << env.error().message;
    env_ = *env;
    space_ = store::testing::NewCertifiedSpace();
    key_ = space_.key;
    client_ = NewClientOf(key_);
    ASSERT_TRUE(client_);
  }
  std::shared_ptr<Client> NewClientOf(const record::Key& key) {
    auto client = Run(NewClient(*peer_, record::Encode(key), env_));
    EXPECT_TRUE(client) << client.error().message;
    if (!client) return nullptr;
    clients_.push_back(*client);
    return *client;
  }

  template <class T>
  T Run(Task<T> task) {
    return qtb::testing::BoundedBlockOn(h_.runtime().executor(), std::move(task));
  }

  // The space root of client's view (no refresh).
  Item Root(Client& client) {
    auto view = Run(client.View(Context(), false));
    EXPECT_TRUE(view) << view.error().message;
    return view ? view->root : Item{};
  }
  Item Root() { return Root(*client_); }

  Result<Item> Prepare(const Item& folder, std::optional<Item> previous, std::string name,
                       std::shared_ptr<http::BodySource> content) {
    return Run(client_->PrepareFile(Context(), folder, std::move(previous), std::move(name),
                                    std::move(content), ""));
  }

  static std::string Content(std::int64_t size) { return TestContent(size); }

  // Staging directories left under the storage root.
  int StagingLeft() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(h_.root())) {
      n += e.path().filename().string().rfind(".upload-", 0) == 0 ? 1 : 0;
    }
    return n;
  }

  peer::testing::PeerHarness h_;
  std::unique_ptr<peer::Peer> peer_;
  std::shared_ptr<ClientEnv> env_;
  store::testing::CertifiedSpace space_;
  record::Key key_;
  std::shared_ptr<Client> client_;
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace qtb::space::testing
