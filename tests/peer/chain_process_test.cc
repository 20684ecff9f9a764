// Metadata replication between real qtb-testpeer processes on 127.0.0.1 (relays off, network
// "disabled", no LAN discovery): a chain A <- B <- C, B seeded with A and C with B, announcements
// off so that nobody learns a peer beyond its seed and the records must travel hop by hop.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "http/client.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/wire/info.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"
#include "tests/peer/testing/test_peer.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using qtb::testing::LoggedRequest;
using qtb::testing::ReadRequestLog;
using qtb::testing::StartTestPeer;
using qtb::testing::TestPeer;
using store::testdir::ReadAll;
using store::testdir::TestDir;

constexpr std::string_view kLedger = "/api/mesh/v2/ledger";
constexpr std::string_view kProbe = "/api/mesh/v2/info";

bool IsLedger(const LoggedRequest& r) { return r.target.starts_with(kLedger); }
bool IsFeed(const LoggedRequest& r) { return r.method == "GET" && IsLedger(r); }
bool IsDelta(const LoggedRequest& r) { return r.method == "POST" && IsLedger(r); }
bool IsPush(const LoggedRequest& r) {
  return r.method == "POST" && r.target == "/api/mesh/v2/records";
}
bool IsProbe(const LoggedRequest& r) { return r.method == "GET" && r.target == kProbe; }

// The value of key in a logged target's query.
std::string Query(const LoggedRequest& r, std::string_view key) {
  const auto mark = r.target.find('?');
  if (mark == std::string::npos) return "";
  return QueryValue(std::string_view(r.target).substr(mark + 1), key).value_or("");
}

// The index of the first request at or after from that satisfies pred; log.size() when none.
template <class P>
std::size_t Find(const std::vector<LoggedRequest>& log, std::size_t from, P pred) {
  while (from < log.size() && !pred(log[from])) ++from;
  return from;
}

std::string Lines(const std::vector<LoggedRequest>& log, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < log.size(); ++i) {
    out += log[i].method + " " + log[i].target + " " + std::to_string(log[i].status) + "\n";
  }
  return out;
}

class ChainProcess : public ::testing::Test {
 protected:
  struct Node {
    std::string name;
    std::string root;
    std::string log;
    TestPeer peer;
  };

  // Starts (or restarts) node with its seeds on listen ("127.0.0.1:0" for a new port).
  void Launch(Node& node, std::string seeds, std::string listen = "127.0.0.1:0") {
    std::vector<std::string> args = {"--root",
                                     node.root,
                                     "--listen",
                                     listen,
                                     "--run",
                                     "--interval",
                                     "200ms",
                                     "--gossip=false",
                                     "--network-mode",
                                     "disabled",
                                     "--request-log",
                                     node.log,
                                     "--exit-on-stdin-close"};
    if (!seeds.empty()) {
      args.push_back("--peers");
      args.push_back(std::move(seeds));
    }
    const std::string stderr_path = node.root + ".stderr";
    auto started = StartTestPeer(std::move(args), stderr_path);
    ASSERT_TRUE(started) << started.error().message << ReadAll(stderr_path);
    node.peer = std::move(*started);
  }

  Node NewNode(const std::string& name, std::string seeds) {
    Node node{name, dir_ / name, dir_ / (name + ".log"), {}};
    Launch(node, std::move(seeds));
    return node;
  }

  // What a node announces; asked on "/info" (not the prefixed route the peers probe), so that the
  // test's polling stays apart from the peers' probes in the request logs.
  Result<PeerInfo> Info(Node& node) {
    http::ClientRequest request;
    request.url = node.peer.url() + "/info";
    auto answer = BoundedBlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
    if (!answer) return Fail(answer.error());
    if (answer->status != 200) return Fail("status " + std::to_string(answer->status));
    return json::Read<PeerInfo>(answer->body);
  }

  void Post(Node& node, const std::vector<record::Record>& records) {
    for (std::size_t i = 0; i < records.size(); i += 1024) {
      const std::size_t end = std::min(records.size(), i + 1024);
      http::ClientRequest request;
      request.method = "POST";
      request.url = node.peer.url() + "/records";
      request.body = json::Write(std::vector(records.begin() + i, records.begin() + end));
      auto answer = BoundedBlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
      ASSERT_TRUE(answer) << answer.error().message;
      ASSERT_EQ(answer->status, 200) << answer->body;
    }
  }

  // Waits (polling, bounded only against hangs) until every node announces count records and
  // one state.
  bool Converged(std::vector<Node*> nodes, std::int64_t count) {
    return qtb::testing::Eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          std::string state;
          for (Node* node : nodes) {
            auto info = Info(*node);
            if (!info || info->records != count) return false;
            if (!state.empty() && info->state != state) return false;
            state = info->state;
          }
          return true;
        },
        std::chrono::seconds(120));
  }

  // With all stores equal: the passes that start from now on send the node no ledger request and
  // no push. Waits for the first probe after now (a pass that starts) and two more after it (at
  // least one whole pass after it), then checks what came from that first probe on.
  void ExpectQuietFollowers(Node& node) {
    SCOPED_TRACE(node.name);
    const std::size_t now = ReadRequestLog(node.log).size();
    std::vector<LoggedRequest> log;
    ASSERT_TRUE(qtb::testing::Eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          log = ReadRequestLog(node.log);
          std::size_t probes = 0;
          for (std::size_t i = now; i < log.size(); ++i) probes += IsProbe(log[i]);
          return probes >= 3;
        },
        std::chrono::seconds(60)));
    const std::size_t from = Find(log, now, IsProbe);
    for (std::size_t i = from; i < log.size(); ++i) {
      EXPECT_FALSE(IsLedger(log[i]) || IsPush(log[i])) << Lines(log, from);
    }
  }

  void TearDown() override { client_->CloseIdle(); }

  // Some 30,000 record files: see ManyFilesParent.
  TestDir dir_{store::testdir::ManyFilesParent()};
  Runtime rt_{Runtime::Options{2, 2}};
  std::shared_ptr<http::Client> client_ = http::Client::Make(rt_.executor(), {}).value();
};

TEST_F(ChainProcess, RecordsTravelTheChainAndARestartedPeerIsFollowedAgain) {
  Node a = NewNode("a", "");
  Node b = NewNode("b", a.peer.url());
  Node c = NewNode("c", b.peer.url());
  ASSERT_TRUE(a.peer.process && b.peer.process && c.peer.process);

  auto key = record::NewKey({});
  std::vector<record::Record> records;
  for (int i = 0; i < 10'000; ++i) records.push_back(record::testing::NewFile(key));
  Post(a, records);
  ASSERT_TRUE(Converged({&a, &b, &c}, 10'000)) << Lines(ReadRequestLog(a.log)).substr(0, 4000)
                                               << Lines(ReadRequestLog(b.log)).substr(0, 4000);
  // Equal stores cost their followers a probe per pass and nothing else.
  ExpectQuietFollowers(a);
  ExpectQuietFollowers(b);

  // Every record went one way: a follower pushes back nothing it read from its seed's feed.
  const auto before = ReadRequestLog(b.log);
  for (const auto& log : {ReadRequestLog(a.log), before}) {
    EXPECT_EQ(Find(log, 0, IsPush), log.size()) << Lines(log);
  }

  // B's epoch as C followed it.
  std::string old_epoch;
  for (const auto& r : before) {
    if (IsFeed(r) && !Query(r, "epoch").empty()) old_epoch = Query(r, "epoch");
  }
  ASSERT_FALSE(old_epoch.empty()) << Lines(before);
  const std::size_t a_before = ReadRequestLog(a.log).size();

  // B restarts on its own port and storage directory (a new store epoch) while C takes 200 new
  // records; its request log starts afresh. C's probes while B is away put B into C's 15-second
  // back-off, which is most of this second round's time.
  const std::string b_port = b.peer.port;
  ASSERT_EQ(b.peer.process->Stop(), 0);
  b.peer = {};
  std::vector<record::Record> more;
  for (int i = 0; i < 200; ++i) more.push_back(record::testing::NewFile(key));
  Post(c, more);
  b.log = dir_ / "b-restarted.log";
  Launch(b, a.peer.url(), "127.0.0.1:" + b_port);
  ASSERT_TRUE(b.peer.process);
  ASSERT_TRUE(Converged({&a, &b, &c}, 10'200));

  // C, B's follower, asks with B's old epoch and gets a reset (never a fresh probe: it kept its
  // cursor), runs an inventory delta that tells it what B lacks, pushes that, and reads B's new
  // feed from its head.
  const auto after = ReadRequestLog(b.log);
  EXPECT_EQ(
      Find(after, 0, [](const LoggedRequest& r) { return IsFeed(r) && Query(r, "limit") == "0"; }),
      after.size())
      << Lines(after);
  const std::size_t reset = Find(after, 0, [&](const LoggedRequest& r) {
    return IsFeed(r) && Query(r, "epoch") == old_epoch;
  });
  const std::size_t delta = Find(after, reset, IsDelta);
  const std::size_t feed = Find(after, delta, [&](const LoggedRequest& r) {
    return IsFeed(r) && !Query(r, "epoch").empty() && Query(r, "epoch") != old_epoch;
  });
  ASSERT_LT(feed, after.size()) << Lines(after);
  EXPECT_EQ(after[reset].status, 200);
  EXPECT_LT(Find(after, delta, IsPush), after.size()) << Lines(after);
  const std::string new_epoch = Query(after[feed], "epoch");

  // B, restarted, forgot its cursor on A: a probe, the delta that hands A the 200 records, then
  // A's feed from its head.
  const auto a_log = ReadRequestLog(a.log);
  const std::size_t probe = Find(a_log, a_before, [](const LoggedRequest& r) {
    return IsFeed(r) && Query(r, "limit") == "0" && Query(r, "epoch").empty();
  });
  const std::size_t a_delta = Find(a_log, probe, IsDelta);
  const std::size_t a_feed = Find(a_log, a_delta, [](const LoggedRequest& r) {
    return IsFeed(r) && !Query(r, "epoch").empty();
  });
  ASSERT_LT(a_feed, a_log.size()) << Lines(a_log, a_before);
  EXPECT_LT(Find(a_log, a_delta, IsPush), a_log.size()) << Lines(a_log, a_before);
  EXPECT_NE(Query(a_log[a_feed], "epoch"), new_epoch);

  ExpectQuietFollowers(a);
  ExpectQuietFollowers(b);
  for (Node* node : {&a, &b, &c}) {
    node->peer.process->CloseStdin();
    EXPECT_EQ(node->peer.process->Wait(), 0) << node->name;
  }
}

}  // namespace
}  // namespace qtb::peer
