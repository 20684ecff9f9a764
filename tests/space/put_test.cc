// Files by name and content replacement against two real coordinator processes (copies 2) over
// the real metadata cluster: Put, Create and Replace with their refusals, the commit retried past
// another writer's unrelated commits, a changed target ending the write with its pins released,
// two writes of one name through one client, many at once, and the driver's put and get.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "base/testing/wait.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/testing/file_node.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

// Content that notes when it was read to its end.
class EndSource : public DripSource {
 public:
  EndSource(std::string data, std::shared_ptr<std::atomic<bool>> ended)
      : DripSource(std::move(data), 1 << 20), ended_(std::move(ended)) {}
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    auto n = co_await DripSource::Read(buffer);
    if (n && *n == 0) *ended_ = true;
    co_return n;
  }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
};

class PutTest : public SpaceFixture {
 protected:
  void SetUp() override {
    SpaceFixture::SetUp();
    if (HasFatalFailure()) return;
    client_ = OwnerClient();
    ASSERT_TRUE(client_);
    Initialize(*client_);
  }
  void TearDown() override {
    env_->hooks.after_view = nullptr;
    client_.reset();
    other_.reset();
    SpaceFixture::TearDown();
  }

  template <class T>
  T Run(Task<T> task) {
    return qtb::testing::BoundedBlockOn(ex(), std::move(task));
  }
  static std::shared_ptr<http::BodySource> Source(const std::string& content) {
    return std::make_shared<DripSource>(content, 1 << 20);
  }
  // The whole content of a file through the reader.
  std::string Read(Client& client, const std::string& id) {
    auto reader = Run(client.OpenFile(Ctx(), id));
    EXPECT_TRUE(reader) << reader.error().message;
    if (!reader) return "";
    std::string out, buffer(1 << 20, '\0');
    for (;;) {
      auto n = Run((*reader)->Read(buffer));
      EXPECT_TRUE(n) << n.error().message;
      if (!n || *n == 0) return out;
      out.append(buffer.data(), *n);
    }
  }
  std::string Failure(const Result<Item>& r) {
    return r ? "ok" : std::string(record::filesystemErrorCode(r.error())) + " " + r.error().message;
  }
  bool Pinned(const Item& item) { return client_peer_->store().Pinned(item.rec().blobs); }

  std::shared_ptr<Client> client_;
  std::shared_ptr<Client> other_;
};

// The writes by name and by ID with their refusals, as one sequence over one space.
TEST_F(PutTest, PutCreateAndReplace) {
  const std::string one = TestContent(2'500'000);
  auto first = Run(client_->Put(Ctx(), "a.bin", "docs/x", Source(one)));
  ASSERT_TRUE(first) << Failure(first);
  EXPECT_EQ(first->path, "docs/x/a.bin");
  EXPECT_EQ(first->rec().action, "create");
  EXPECT_FALSE(Pinned(*first));
  EXPECT_EQ(Read(*client_, first->id()), one);

  // A second Put of the name is the file's next revision; Create refuses it, staging nothing.
  const std::string two = "second";
  auto second = Run(client_->Put(Ctx(), "a.bin", "docs/x", Source(two)));
  ASSERT_TRUE(second) << Failure(second);
  EXPECT_EQ(second->id(), first->id());
  EXPECT_EQ(second->rec().action, "update");
  EXPECT_EQ(second->entry().created_at, first->entry().created_at);
  EXPECT_EQ(Read(*client_, first->id()), two);
  const auto objects = client_peer_->store().ObjectCount();
  EXPECT_EQ(Failure(Run(client_->Create(Ctx(), "a.bin", "docs/x", Source("x")))),
            "exists file already exists");
  EXPECT_EQ(client_peer_->store().ObjectCount(), objects);

  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(Failure(Run(client_->Put(Ctx(), bad, "", Source("x")))),
              "invalid a single file name is required")
        << bad;
  }
  // A folder holds the name: the commit is refused, the chunks' pins released.
  auto shadow = Run(client_->Put(Ctx(), "x", "docs", Source("over a folder")));
  EXPECT_EQ(Failure(shadow), "exists filesystem name already exists");
  EXPECT_FALSE(client_peer_->store().hasUploadPins());

  // Replace: the expected revision current, then stale; a folder's ID is no file.
  CallValues expect;
  expect.expected_revision = second->rec().Hash();
  auto replaced = Run(client_->Replace(Ctx(), first->id(), Source("third"), expect));
  ASSERT_TRUE(replaced) << Failure(replaced);
  EXPECT_EQ(replaced->path, "docs/x/a.bin");
  EXPECT_EQ(Read(*client_, first->id()), "third");
  EXPECT_EQ(Failure(Run(client_->Replace(Ctx(), first->id(), Source("4"), expect))),
            "conflict file generation changed; the saved draft has been retained");
  auto view = Run(client_->View(Ctx(), false));
  ASSERT_TRUE(view);
  EXPECT_EQ(Failure(Run(client_->Replace(Ctx(), view->Folder("docs")->id(), Source("4")))),
            "invalid file not found");
}

// Another writer commits between the view and every commit attempt: an unrelated commit is
// retried past; one every time ends with the busy text after 32 commits; the same file changed by
// the other writer ends the write with the authority's conflict. Pins go whenever a write gives up.
TEST_F(PutTest, CommitsRetryWhileTheTargetHolds) {
  auto other = Open(owner_.key);
  ASSERT_TRUE(other);
  other_ = *other;
  std::atomic<int> landed{0}, budget{1};
  std::atomic<bool> inside{false};
  env_->hooks.after_view = [&]() -> Task<void> {
    if (budget.fetch_sub(1) <= 0) co_return;
    // The other writer's own frame runs this hook too (one environment): not again inside it.
    if (inside.exchange(true)) co_return;
    std::string name = "f" + std::to_string(landed.fetch_add(1));
    Context ctx = Ctx();
    auto made = co_await other_->Mkdir(ctx, std::move(name));
    EXPECT_TRUE(made) << made.error().message;
    inside = false;
  };
  auto retried = Run(client_->Put(Ctx(), "big.bin", "", Source(TestContent(3'000'000))));
  ASSERT_TRUE(retried) << Failure(retried);
  EXPECT_EQ(landed.load(), 1);
  EXPECT_FALSE(Pinned(*retried));

  budget = 1000;
  auto busy = Run(client_->Put(Ctx(), "busy.bin", "", Source("busy")));
  EXPECT_EQ(Failure(busy), "conflict upload remains busy after bounded retries");
  EXPECT_GE(landed.load(), 33);
  EXPECT_FALSE(client_peer_->store().hasUploadPins());

  // The other writer replaces the file the Put continues, once the Put's content was read (the
  // folder lookup before it runs a frame of its own).
  auto read = std::make_shared<std::atomic<bool>>(false);
  env_->hooks.after_view = [&, read]() -> Task<void> {
    if (!read->load() || budget.fetch_add(1) != 0) co_return;
    Context ctx = Ctx();
    auto source = Source("theirs");
    auto theirs = co_await other_->Replace(ctx, retried->id(), std::move(source));
    EXPECT_TRUE(theirs) << theirs.error().message;
  };
  budget = 0;
  auto lost = Run(client_->Put(Ctx(), "big.bin", "", std::make_shared<EndSource>("mine", read)));
  EXPECT_EQ(Failure(lost), "conflict filesystem revision changed; refresh before editing");
  EXPECT_FALSE(client_peer_->store().hasUploadPins());
  EXPECT_EQ(Read(*client_, retried->id()), "theirs");
}

// Two Puts of one name at once through one client: the second updates the first. Thirty-two Puts
// of distinct names at once: each listed once with its content.
TEST_F(PutTest, ConcurrentPutsThroughOneClient) {
  auto a = boost::asio::co_spawn(ex(), client_->Put(Ctx(), "same", "", Source("one")),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(ex(), client_->Put(Ctx(), "same", "", Source("two")),
                                 boost::asio::use_future);
  auto ra = qtb::testing::Get(a, "the first Put");
  auto rb = qtb::testing::Get(b, "the second Put");
  ASSERT_TRUE(ra) << Failure(ra);
  ASSERT_TRUE(rb) << Failure(rb);
  EXPECT_EQ(ra->id(), rb->id());
  EXPECT_EQ(std::max(ra->rec().clock, rb->rec().clock), 2);

  std::vector<std::future<Result<Item>>> puts;
  for (int i = 0; i < 32; ++i) {
    puts.push_back(
        boost::asio::co_spawn(ex(),
                              client_->Put(Ctx(std::chrono::seconds(300)), "n" + std::to_string(i),
                                           "many", Source("content " + std::to_string(i))),
                              boost::asio::use_future));
  }
  for (auto& p : puts) {
    auto r = qtb::testing::Get(p, "one of 32 Puts", std::chrono::minutes(5));
    EXPECT_TRUE(r) << Failure(r);
  }
  auto snapshot = Run(client_->Namespace(Ctx(), true));
  ASSERT_TRUE(snapshot);
  const auto& children = (*snapshot)->Children("many");
  ASSERT_EQ(children.size(), 32u);
  for (const Item* child : children) {
    EXPECT_EQ(Read(*client_, child->id()), "content " + child->entry().name.substr(1));
  }
}

}  // namespace
}  // namespace qtb::space::testing
