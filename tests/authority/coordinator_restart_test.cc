// Coordinator processes that end at the worst moment: right after their metadata transaction,
// before any reply (qtb-testpeer --exit-after-txn), and by SIGKILL in the middle of many clients'
// commits; then, with a shortened operation deadline, a metadata cluster that loses its majority.
// Restarted, a node answers a resent request from what the cluster stored, and nothing is
// committed twice. The fault test pauses members and stays last.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "mesh/authority/operations.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "tests/authority/process_fixture.h"

namespace qtb::authority {
namespace {

using namespace std::chrono_literals;
using record::FilesystemCommit;
using record::FilesystemReply;
using record::FilesystemRequest;
using record::Key;
using record::Record;
using testing::ClusterEnvironment;
using testing::CoordinatorProcess;
using testing::Outcome;
using testing::Owner;
using testing::RpcClient;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment());

// qtb-testpeer's exit status after --exit-after-txn.
constexpr int kExitedAfterTxn = 86;

// A file without chunks (a commit of it needs no durability receipts).
Record EmptyFile(const Key& key, const std::string& name) {
  Record r = record::testing::NewItem(key, "file", {}, name);
  r.blobs.clear();
  record::testing::Resign(r, key);
  return r;
}

FilesystemRequest CommitRequest(const Key& key, std::uint64_t base, std::vector<Record> records) {
  record::FilesystemTransaction t;
  t.base = base;
  t.records = std::move(records);
  return record::testing::SignedRequest(key, json::Write(t), "commit");
}
FilesystemRequest SyncRequest(const Key& key, std::uint64_t since) {
  return record::testing::SignedRequest(key, R"({"since":)" + std::to_string(since) + "}",
                                        std::string(kOpSync));
}

std::string Code(const Result<FilesystemReply>& reply) {
  if (!reply) return "refused";
  return reply->code.empty() ? "ok" : reply->code;
}

class RestartTest : public CoordinatorProcess {
 protected:
  void SetUp() override { ASSERT_NE(ClusterEnvironment::fixture(), nullptr); }
};

// A node that ends right after its transaction succeeded, before it answers: the client sees no
// reply, the cluster holds the commit. Restarted, the node answers the same request with the
// stored commit, byte for byte, and the generation has moved exactly once.
TEST_F(RestartTest, AResentRequestGetsTheCommitTheEndedNodeStored) {
  struct Case {
    std::string name;
    bool commit;  // Else the registration itself is the transaction that ends the node.
  };
  const std::vector<Case> cases = {{"initialize", false}, {"commit", true}};
  Runtime rt(Runtime::Options{1, 1});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node a;
    a.root = Prepare("ended" + std::to_string(n++), self_);
    Launch(a, {"--exit-after-txn", c.commit ? "2" : "1"});
    const Owner o = testing::NewOwner(descriptor_);
    const FilesystemRequest init = testing::InitializeRequest(o);
    const FilesystemRequest commit = CommitRequest(o.key, 1, {EmptyFile(o.key, "a")});
    const FilesystemRequest& ended = c.commit ? commit : init;
    const std::uint64_t generation = c.commit ? 2 : 1;
    {
      RpcClient client(rt.executor(), a.url, NodeOf(self_));
      if (c.commit) {
        ASSERT_EQ(Code(client.Call(init)), "ok");
      }
      auto lost = client.Call(ended);
      EXPECT_FALSE(lost) << Outcome(lost);
    }
    EXPECT_EQ(a.child->Wait(), kExitedAfterTxn);
    EXPECT_EQ(Value(GenerationKey(o.space())), std::to_string(generation));

    Launch(a);
    RpcClient client(rt.executor(), a.url, NodeOf(self_));
    auto again = client.Call(ended);
    ASSERT_TRUE(again && again->code.empty()) << Outcome(again);
    EXPECT_EQ(again->result.text, Value(LogKey(o.space(), generation)));
    auto stored = json::Read<FilesystemCommit>(again->result.text);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->request_id, ended.id);
    EXPECT_EQ(stored->generation, generation);
    EXPECT_EQ(Value(GenerationKey(o.space())), std::to_string(generation));
    EXPECT_EQ(Log(o.space()).size(), generation);
    // The restarted node's journal caught up with the stored commit.
    auto synced = client.Call(SyncRequest(o.key, 0));
    ASSERT_TRUE(synced && synced->code.empty()) << Outcome(synced);
    auto page = json::Read<FilesystemSync>(synced->result.text);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->generation, generation);
    EXPECT_EQ(a.child->Stop(), 0);
  }
}

// ---- Many clients and a killed coordinator ------------------------------------------------------

// A node's URL that changes when the node restarts; clients of that node follow it.
class NodeAddress {
 public:
  void Set(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }
  std::string Get() {
    std::lock_guard lock(mu_);
    return url_;
  }

 private:
  std::mutex mu_;
  std::string url_;
};

// One client of the space through one node: it follows the log with "sync", and knows the head
// of the shared file from the commits it read. A request whose answer was lost (no reply, or
// "unavailable") goes again, unchanged, until it gets a definite answer.
class SpaceClient {
 public:
  SpaceClient(Executor ex, NodeAddress& address, record::FilesystemNode node, Key key,
              std::string shared_id)
      : ex_(std::move(ex)),
        address_(address),
        node_(std::move(node)),
        key_(std::move(key)),
        shared_id_(std::move(shared_id)) {}

  std::uint64_t generation() const { return generation_; }
  const Record& shared() const { return shared_; }

  // The answer to request once there is a definite one (a reply other than "unavailable").
  Result<FilesystemReply> Definite(const FilesystemRequest& request) {
    for (int attempt = 0; attempt < 600; ++attempt) {
      const std::string url = address_.Get();
      if (!client_ || url != url_) {
        client_ = std::make_unique<RpcClient>(ex_, url, node_);
        url_ = url;
      }
      auto reply = client_->Call(request);
      if (reply && reply->code != "unavailable") return reply;
      // The node is down or restarting, or the outcome is open: the same request again.
      std::this_thread::sleep_for(50ms);
    }
    return Fail("no definite answer");
  }

  // Reads the log from the last generation seen to the current one.
  Result<> Follow() {
    for (;;) {
      auto reply = Definite(SyncRequest(key_, generation_));
      if (!reply) return Fail(reply.error());
      if (!reply->code.empty()) return Fail(reply->code + ": " + reply->detail);
      auto page = json::Read<FilesystemSync>(reply->result.text);
      if (!page || !page->commits) return Fail("undecodable sync page " + reply->result.text);
      for (const auto& commit : *page->commits) {
        for (const auto& r : commit.records.value_or(std::vector<Record>{})) {
          if (r.id == shared_id_) shared_ = r;
        }
        generation_ = commit.generation;
      }
      if (!page->more) return {};
    }
  }

 private:
  Executor ex_;
  NodeAddress& address_;
  record::FilesystemNode node_;
  Key key_;
  std::string shared_id_;
  std::string url_;
  std::unique_ptr<RpcClient> client_;
  std::uint64_t generation_ = 0;
  Record shared_;
};

// 16 clients on one space through two coordinator processes, each adding its own files and
// incrementing one shared file, retrying conflicts after a "sync"; one coordinator is killed
// (SIGKILL) in the middle and restarted on the same storage. The log is gapless, every
// acknowledged request is in it once and nothing else is, the shared file's clock counts every
// acknowledged increment, and both journals hold the same heads.
TEST_F(RestartTest, SixteenClientsThroughAKilledAndRestartedCoordinator) {
  Node a = NewNode("a", self_);
  Node b = NewNode("b", other_);
  ASSERT_TRUE(a.child && b.child);
  NodeAddress a_address, b_address;
  a_address.Set(a.url);
  b_address.Set(b.url);

  Runtime rt(Runtime::Options{2, 1});
  const Owner o = testing::NewOwner(descriptor_);
  const std::string s = o.space();
  const Record shared = EmptyFile(o.key, "shared");
  {
    RpcClient setup(rt.executor(), a.url, NodeOf(self_));
    ASSERT_EQ(Code(setup.Call(testing::InitializeRequest(o))), "ok");
    ASSERT_EQ(Code(setup.Call(CommitRequest(o.key, 1, {shared}))), "ok");
  }

  constexpr int kClients = 16;
  constexpr int kRounds = 3;
  constexpr int kKillAfter = 12;  // Acknowledged commits before A is killed.
  std::mutex mu;
  std::condition_variable acked;
  int acknowledged_count = 0;
  std::vector<std::vector<std::string>> acknowledged(kClients);
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const bool via_a = i % 2 == 0;
      SpaceClient client(rt.executor(), via_a ? a_address : b_address,
                         NodeOf(via_a ? self_ : other_), o.key, shared.id);
      for (int round = 0; round < kRounds; ++round) {
        bool done = false;
        for (int attempt = 0; attempt < 300 && !done; ++attempt) {
          if (auto followed = client.Follow(); !followed) {
            failures[i] = "sync: " + followed.error().message;
            return;
          }
          const Record bump = record::testing::Next(client.shared(), o.key);
          const Record own =
              EmptyFile(o.key, "client " + std::to_string(i) + " round " + std::to_string(round));
          const FilesystemRequest request = CommitRequest(o.key, client.generation(), {bump, own});
          auto reply = client.Definite(request);
          if (!reply) {
            failures[i] = "commit: " + reply.error().message;
            return;
          }
          if (reply->code.empty()) {
            std::lock_guard lock(mu);
            acknowledged[i].push_back(request.id);
            ++acknowledged_count;
            acked.notify_all();
            done = true;
          } else if (reply->code != "conflict") {
            failures[i] = "commit: " + reply->code + ": " + reply->detail;
            return;
          }
        }
        if (!done) {
          failures[i] = "no commit in 300 attempts";
          return;
        }
      }
    });
  }

  {
    std::unique_lock lock(mu);
    qtb::testing::WaitUntil(
        acked, lock, [&] { return acknowledged_count >= kKillAfter; },
        "the clients' first acknowledged commits before A is killed",
        qtb::testing::kProcessHangBound);
  }
  a.child->Signal(SIGKILL);
  EXPECT_EQ(a.child->Wait(), 128 + SIGKILL);
  Launch(a);
  ASSERT_TRUE(a.child) << "A did not restart";
  a_address.Set(a.url);
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  EXPECT_EQ(acknowledged_count, kClients * kRounds);

  const std::vector<FilesystemCommit> log = Log(s);
  std::map<std::string, int> seen;
  for (const auto& c : log) ++seen[c.request_id];
  for (const auto& ids : acknowledged) {
    for (const auto& id : ids) EXPECT_EQ(seen[id], 1) << id;
  }
  // Registration, the shared file, then exactly the acknowledged increments.
  ASSERT_EQ(log.size(), 2u + acknowledged_count);
  std::int64_t clock = 0;
  for (const auto& c : log) {
    for (const auto& r : c.records.value_or(std::vector<Record>{})) {
      if (r.id == shared.id) clock = r.clock;
    }
  }
  EXPECT_EQ(clock, 1 + acknowledged_count);

  // Both nodes catch up, stop, and their journals are compared.
  for (auto* node : {&a, &b}) {
    RpcClient client(rt.executor(), node->url, NodeOf(node == &a ? self_ : other_));
    auto synced = client.Call(SyncRequest(o.key, log.size()));
    EXPECT_EQ(Code(synced), "ok") << Outcome(synced);
    EXPECT_EQ(node->child->Stop(), 0);
  }
  std::vector<std::map<std::string, std::string>> heads;
  for (auto* node : {&a, &b}) {
    auto store = testing::OpenNodeStore(node->root);
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_EQ((*store)->CanonicalGeneration(s), log.size());
    auto head = (*store)->Head(s, shared.id);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->record.clock, 1 + acknowledged_count);
    std::map<std::string, std::string> active;
    for (const auto& ref : (*store)->Active(s)) active[ref->record.id] = ref->hash;
    heads.push_back(std::move(active));
  }
  EXPECT_EQ(heads[0], heads[1]);
  EXPECT_EQ(heads[0].size(), 1u + kClients * kRounds);
}

// ---- Faults: these pause members and stay last -------------------------------------------------

class RestartFaultTest : public RestartTest {
 protected:
  void TearDown() override {
    auto& cluster = *fixture().cluster;
    for (int i : {1, 2}) (void)cluster.Resume(i);
    ASSERT_TRUE(cluster.WaitHealthy(60s));
  }
};

// Without a majority, "initialize", "commit" and "sync" answer "unavailable" once the node's
// shortened deadline passes; with the cluster back, the same requests go again and each commit
// lands exactly once.
TEST_F(RestartFaultTest, MajorityLostThenTheSameRequestsCommitOnce) {
  Node a = NewNode("a", self_, {"--operation-deadline", "2s"});
  ASSERT_TRUE(a.child);
  Runtime rt(Runtime::Options{1, 1});
  RpcClient client(rt.executor(), a.url, NodeOf(self_));
  const Owner registered = testing::NewOwner(descriptor_);
  ASSERT_EQ(Code(client.Call(testing::InitializeRequest(registered))), "ok");
  const Owner fresh = testing::NewOwner(descriptor_);
  const FilesystemRequest init = testing::InitializeRequest(fresh);
  const FilesystemRequest commit =
      CommitRequest(registered.key, 1, {EmptyFile(registered.key, "a")});
  const FilesystemRequest sync = SyncRequest(registered.key, 0);

  auto& cluster = *fixture().cluster;
  ASSERT_TRUE(cluster.Pause(1));
  ASSERT_TRUE(cluster.Pause(2));
  for (const auto* request : {&init, &commit, &sync}) {
    SCOPED_TRACE(request->operation);
    EXPECT_EQ(Code(client.Call(*request)), "unavailable");
  }
  ASSERT_TRUE(cluster.Resume(1));
  ASSERT_TRUE(cluster.Resume(2));
  ASSERT_TRUE(cluster.WaitHealthy(60s));

  for (int twice = 0; twice < 2; ++twice) {
    for (const auto* request : {&init, &commit, &sync}) {
      SCOPED_TRACE(request->operation);
      auto reply = client.Call(*request);
      EXPECT_EQ(Code(reply), "ok") << Outcome(reply);
    }
  }
  EXPECT_EQ(Log(fresh.space()).size(), 1u);
  const auto log = Log(registered.space());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].request_id, commit.id);
  EXPECT_EQ(a.child->Stop(), 0);
}

}  // namespace
}  // namespace qtb::authority
