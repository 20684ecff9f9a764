// A private network of three qtb-testpeer processes that know each other only through one real
// relay (our quintarbloom-relay on 127.0.0.1): no seeds, no LAN discovery. Records posted to one
// member reach the others through the relay, and peers outside the network (another key, a
// public peer) are refused on every route, directly and through the relay.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/relay_url.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "mesh/peer/testing/relay_process.h"
#include "mesh/peer/wire/info.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "meshnet/auth.h"
#include "meshnet/http_auth.h"
#include "meshnet/policy.h"
#include "meshnet/tunnel.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"
#include "tests/peer/testing/test_peer.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using qtb::testing::ReadRequestLog;
using qtb::testing::StartTestPeer;
using qtb::testing::TestPeer;
using store::testdir::ReadAll;
using store::testdir::TestDir;
using store::testdir::WriteAll;
using testing::RelayProcess;

const std::string kRefused = "{\"detail\":\"private network membership required\"}\n";

class PrivateProcess : public ::testing::Test {
 protected:
  struct Node {
    std::string name;
    std::string log;
    TestPeer peer;
  };

  // A test peer on the relay with the network key in key_file ("" for a public peer).
  Node Start(const std::string& name, const std::string& key_file,
             std::vector<std::string> extra = {}) {
    Node node{name, dir_ / (name + ".log"), {}};
    std::vector<std::string> args = {
        "--root",     dir_ / name,      "--run",
        "--interval", "200ms",          "--request-log",
        node.log,     "--network-mode", key_file.empty() ? "public" : "private"};
    if (!key_file.empty()) {
      args.push_back("--network-key-file");
      args.push_back(key_file);
    }
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string stderr_path = dir_ / (name + ".stderr");
    auto started = StartTestPeer(std::move(args), stderr_path, qtb::testing::kProcessHangBound,
                                 {"QTB_RELAY_URLS=" + relay_->url()});
    EXPECT_TRUE(started) << started.error().message << ReadAll(stderr_path);
    if (started) node.peer = std::move(*started);
    return node;
  }

  std::string RelayURL(const std::string& network, const Node& node) const {
    return RelayPeerURL(relay_->url(), network, node.peer.id);
  }

  // A request to url signed by signer for target (unsigned when signer is null).
  Result<http::ClientResponse> Call(std::string method, std::string url, std::string body,
                                    const meshnet::RequestSigner* signer, std::string target) {
    http::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    if (signer != nullptr) {
      if (auto ok = meshnet::SignClientRequest(request, *signer, target); !ok) {
        return Fail(ok.error());
      }
    }
    return BoundedBlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
  }

  // What a member announces, asked as a member.
  Result<PeerInfo> Info(const Node& node) {
    auto answer = Call("GET", node.peer.url() + "/api/mesh/v2/info", "", &member_, node.peer.id);
    if (!answer) return Fail(answer.error());
    if (answer->status != 200) return Fail("status " + std::to_string(answer->status));
    return json::Read<PeerInfo>(answer->body);
  }

  void TearDown() override { client_->CloseIdle(); }

  TestDir dir_;
  std::unique_ptr<RelayProcess> relay_ = RelayProcess::Start(QTB_RELAY_BINARY);
  meshnet::Policy policy_ = [] {
    meshnet::Policy policy;
    policy.mode = "private";
    policy.key = meshnet::NewPrivateKey();
    return policy;
  }();
  // The test speaks as a member with an identity of its own.
  meshnet::RequestSigner member_{policy_, crypto::SigningKey(crypto::RandomKey())};
  Runtime rt_{Runtime::Options{2, 2}};
  std::shared_ptr<http::Client> client_ = http::Client::Make(rt_.executor(), {}).value();
};

TEST_F(PrivateProcess, MembersMeetThroughTheRelayAndOutsidersAreRefusedEverywhere) {
  ASSERT_TRUE(relay_);
  WriteAll(dir_ / "network.key", policy_.key + "\n");
  std::vector<Node> members;
  for (const char* name : {"a", "b", "c"}) members.push_back(Start(name, dir_ / "network.key"));
  for (const auto& m : members) ASSERT_TRUE(m.peer.process);
  const std::string network = policy_.ID();

  // Each finds the two others through the relay and lists them, and itself, by their relay peer
  // URLs.
  std::vector<std::string> everyone;
  for (const auto& m : members) everyone.push_back(RelayURL(network, m));
  std::sort(everyone.begin(), everyone.end());
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    std::vector<std::string> listed;
    EXPECT_TRUE(qtb::testing::Eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          auto info = Info(m);
          if (!info) return false;
          listed = info->peers.value_or(std::vector<std::string>{});
          return listed == everyone;
        },
        std::chrono::seconds(60)))
        << ::testing::PrintToString(listed);
  }

  // 1,000 records posted to A reach B and C, every record request between members relayed.
  auto key = record::NewKey({});
  std::vector<record::Record> records;
  for (int i = 0; i < 1000; ++i) records.push_back(record::testing::NewFile(key));
  auto posted = Call("POST", members[0].peer.url() + "/records", json::Write(records), &member_,
                     members[0].peer.id);
  ASSERT_TRUE(posted && posted->status == 200) << (posted ? posted->body : posted.error().message);
  ASSERT_TRUE(qtb::testing::Eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string state;
        for (const auto& m : members) {
          auto info = Info(m);
          if (!info || info->records != 1000) return false;
          if (!state.empty() && info->state != state) return false;
          state = info->state;
        }
        return true;
      },
      std::chrono::seconds(120)));
  std::size_t replication = 0;
  for (const auto& m : members) {
    for (const auto& r : ReadRequestLog(m.log)) {
      if (!r.target.starts_with("/api/mesh/v2/ledger") && r.target != "/api/mesh/v2/records") {
        continue;
      }
      ++replication;
      EXPECT_EQ(r.remote, meshnet::kRelayRemote) << m.name << ": " << r.method << " " << r.target;
      EXPECT_EQ(r.status, 200) << m.name << ": " << r.method << " " << r.target;
    }
  }
  EXPECT_GT(replication, 0u);

  // Outsiders as processes on the same relay: a private network of another key and a public
  // peer, both seeded with A's direct address.
  WriteAll(dir_ / "other.key", meshnet::NewPrivateKey() + "\n");
  Node other = Start("other", dir_ / "other.key", {"--peers", members[0].peer.url()});
  Node open = Start("open", "", {"--peers", members[0].peer.url()});
  ASSERT_TRUE(other.peer.process && open.peer.process);

  // What they send is refused with the one answer, on every route, directly and through the
  // relay (the routes it lets through).
  meshnet::Policy other_policy;
  other_policy.mode = "private";
  other_policy.key = ReadAll(dir_ / "other.key");
  other_policy.key.pop_back();
  const meshnet::RequestSigner outsider(other_policy, crypto::SigningKey(crypto::RandomKey()));
  const std::string hash = crypto::digest(std::string("chunk"));
  struct Route {
    std::string method;
    std::string path;
    bool relayed;  // on the relay's allow-list
  };
  const std::vector<Route> routes = {
      {"GET", "/api/mesh/v2/info", true},
      {"POST", "/api/mesh/v2/peers", true},
      {"GET", "/api/mesh/v2/ledger?after=0&epoch=&limit=0", true},
      {"POST", "/api/mesh/v2/ledger", true},
      {"GET", "/api/mesh/v2/catalog", true},
      {"POST", "/api/mesh/v2/records", true},
      {"GET", "/api/mesh/v2/storage", true},
      {"GET", "/api/mesh/v2/objects/" + hash, true},
      {"HEAD", "/api/mesh/v2/objects/" + hash, true},
      {"POST", "/api/mesh/v2/objects/" + hash, true},
      {"POST", "/api/mesh/v3/fs/rpc", true},
      {"POST", "/api/mesh/v3/fs/stage", true},
      {"GET", "/api/mesh/v2/policy", false},
      {"POST", "/api/mesh/v2/policy", false},
      {"OPTIONS", "/api/mesh/v2/info", false},
      {"GET", "/info", false},
      {"POST", "/records", false},
      {"GET", "/ledger?limit=1", false},
      {"GET", "/nothing", false},
  };
  const Node& a = members[0];
  for (const auto& route : routes) {
    for (const bool keyed : {true, false}) {
      SCOPED_TRACE(route.method + " " + route.path + (keyed ? " (another key)" : " (public)"));
      // Signed as the direct request would be; the relayed copy carries the same headers, so
      // that only the key is wrong.
      http::ClientRequest request;
      request.method = route.method;
      request.url = a.peer.url() + route.path;
      request.body = route.method == "POST" ? "[]" : "";
      if (keyed) {
        ASSERT_TRUE(meshnet::SignClientRequest(request, outsider, a.peer.id));
      }
      const std::string body = route.method == "HEAD" ? "" : kRefused;
      auto direct = BoundedBlockOn(rt_.executor(), client_->Do(Context(), request));
      ASSERT_TRUE(direct) << direct.error().message;
      EXPECT_EQ(direct->status, 403);
      EXPECT_EQ(direct->body, body);
      request.url = RelayURL(network, a) + route.path;
      auto relayed = BoundedBlockOn(rt_.executor(), client_->Do(Context(), request));
      ASSERT_TRUE(relayed) << relayed.error().message;
      if (route.relayed) {
        EXPECT_EQ(relayed->status, 403);
        EXPECT_EQ(relayed->body, body);
      } else {
        EXPECT_EQ(relayed->status, 404) << relayed->body;
      }
    }
  }

  // A member that vouches for the outsiders' announcements does not get them in: A checks each
  // and finds it outside the network.
  auto other_info =
      Call("GET", other.peer.url() + "/api/mesh/v2/info", "", &outsider, other.peer.id);
  auto open_info = Call("GET", open.peer.url() + "/api/mesh/v2/info", "", nullptr, "");
  ASSERT_TRUE(other_info && other_info->status == 200);
  ASSERT_TRUE(open_info && open_info->status == 200);
  for (const auto* announcement : {&other_info->body, &open_info->body}) {
    auto vouched =
        Call("POST", a.peer.url() + "/api/mesh/v2/peers", *announcement, &member_, a.peer.id);
    ASSERT_TRUE(vouched);
    EXPECT_EQ(vouched->status, 200) << vouched->body;
  }
  // The outsiders' own probes of A are refused too (two of these refusals were the test's).
  EXPECT_TRUE(qtb::testing::Eventually(
      [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::size_t refused = 0;
        for (const auto& r : ReadRequestLog(a.log)) {
          refused += r.target == "/api/mesh/v2/info" && r.status == 403 &&
                     r.remote != meshnet::kRelayRemote;
        }
        return refused >= 4;
      },
      std::chrono::seconds(60)));
  // No member lists an outsider: not in "/info", and not in its saved table once it has stopped
  // (which waits for the verifications it started). "/info" leaves out a fellow member for the
  // 15 s back-off after one of its probes failed, and a relayed probe on a loaded machine can
  // outlast the probe's 1.2 s: the members are awaited, an outsider fails the test at once.
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    std::vector<std::string> listed;
    std::set<std::string> strangers;
    EXPECT_TRUE(qtb::testing::Eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          auto info = Info(m);
          if (!info) return false;
          listed = info->peers.value_or(std::vector<std::string>{});
          for (const auto& url : listed) {
            if (std::find(everyone.begin(), everyone.end(), url) == everyone.end()) {
              strangers.insert(url);
            }
          }
          return !strangers.empty() || listed == everyone;
        },
        std::chrono::seconds(60)))
        << ::testing::PrintToString(listed);
    EXPECT_TRUE(strangers.empty()) << ::testing::PrintToString(strangers);
  }
  for (Node* node : {&members[0], &members[1], &members[2], &other, &open}) {
    EXPECT_EQ(node->peer.process->Stop(), 0) << node->name;
  }
  for (const auto& m : members) {
    SCOPED_TRACE(m.name);
    auto saved = json::Read<std::vector<std::string>>(ReadAll(dir_ / (m.name + "/peers.json")));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->size(), 2u) << ::testing::PrintToString(*saved);
    for (const auto& url : *saved) {
      EXPECT_NE(std::find(everyone.begin(), everyone.end(), url), everyone.end()) << url;
    }
  }
}

}  // namespace
}  // namespace qtb::peer
