// qtb-testpeer processes with LAN discovery on, each in its own network namespace of a test
// network made here (root; skipped otherwise). No seeds, relays off: whatever they learn of each
// other came over multicast DNS on the test bridge.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/wait.h"
#include "mesh/peer/lan/testing/netns.h"

namespace qtb {
namespace {

using namespace std::chrono_literals;
using peer::testing::Child;
using peer::testing::Netns;
using peer::testing::StartIn;

// A scratch directory removed with its contents.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    char tmpl[] = "/tmp/qtb-lan-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv in namespace ns and returns its output.
std::string RunIn(const std::string& ns, std::vector<std::string> argv) {
  auto c = StartIn(ns, {}, std::move(argv));
  if (!c) return c.error().message;
  (*c)->Wait();
  std::string out;
  for (const auto& l : (*c)->Lines()) out += l + "\n";
  return out;
}

TEST(LanTestPeers, ThreePeersWithoutSeedsLearnEachOther) {
  auto made = Netns::Create({3, true, true});
  if (!made) GTEST_SKIP() << made.error().message;
  std::unique_ptr<Netns> net = std::move(*made);
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());

  std::vector<std::unique_ptr<Child>> peers;
  for (int i = 1; i <= 3; ++i) {
    const std::string root = scratch.path + "/p" + std::to_string(i);
    std::filesystem::create_directories(root);
    auto c = StartIn(
        net->Host(i), {"QTB_RELAY_URLS=off"},
        {QTB_TESTPEER_BINARY, "--root", root, "--listen", Netns::IPv4(i) + ":7000", "--discover"});
    ASSERT_TRUE(c) << c.error().message;
    peers.push_back(std::move(*c));
  }
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    auto& p = *peers[i - 1];
    ASSERT_TRUE(p.WaitUntil([](const auto& lines) { return lines.size() >= 2; },
                            qtb::testing::kProcessHangBound))
        << ::testing::PrintToString(p.Lines());
    // LAN discovery runs on this namespace's veth alone.
    EXPECT_EQ(p.Lines()[1], "lan interfaces " + net->Veth(i));
  }

  // Each table (saved whole in "peers.json" whenever it changes) gains the others' LAN URLs,
  // IPv4 and IPv6, within a few seconds: the start-up announcements, not the 30 s cycle.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    const std::string file = scratch.path + "/p" + std::to_string(i) + "/peers.json";
    std::vector<std::string> want;
    for (int j = 1; j <= 3; ++j) {
      if (j == i) continue;
      want.push_back("\"http://" + Netns::IPv4(j) + ":7000\"");
      want.push_back("\"http://[" + Netns::IPv6(j) + "]:7000\"");
    }
    auto has_all = [&] {
      const std::string text = ReadFile(file);
      for (const auto& w : want) {
        if (text.find(w) == std::string::npos) return false;
      }
      return true;
    };
    auto until = std::chrono::steady_clock::now() + qtb::testing::kProcessHangBound;
    while (!has_all() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(has_all()) << ReadFile(file);
    // The peer's own address is not in its own table.
    EXPECT_EQ(ReadFile(file).find("\"http://" + Netns::IPv4(i) + ":7000\""), std::string::npos);
  }

  // The advertised URL is the LAN URL, and a neighbour reaches the peer there.
  const std::string info =
      RunIn(net->Host(2), {"curl", "-s", "-m", "5", "http://10.77.0.1:7000/info"});
  EXPECT_NE(info.find("\"url\":\"http://10.77.0.1:7000\""), std::string::npos) << info;

  for (auto& p : peers) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
}

// A peer stopped at any moment, with discovery traffic flowing, ends promptly. (A cancellation
// landing between two waits of a discovery loop once went unnoticed and the peer never exited.)
TEST(LanTestPeers, StopPromptlyAtAnyMoment) {
  auto made = Netns::Create({3, true, true});
  if (!made) GTEST_SKIP() << made.error().message;
  std::unique_ptr<Netns> net = std::move(*made);
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path.empty());
  for (int round = 0; round < 14; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<Child>> peers;
    for (int i = 1; i <= 3; ++i) {
      const std::string root =
          scratch.path + "/r" + std::to_string(round) + "p" + std::to_string(i);
      std::filesystem::create_directories(root);
      auto c = StartIn(net->Host(i), {"QTB_RELAY_URLS=off"},
                       {QTB_TESTPEER_BINARY, "--root", root, "--listen", Netns::IPv4(i) + ":7000",
                        "--discover"});
      ASSERT_TRUE(c) << c.error().message;
      peers.push_back(std::move(*c));
    }
    // Once each peer is up (it handles SIGTERM from then on), stop all three at once at
    // staggered moments: during the start-up announcements and queries, and after; each one's
    // goodbye reaches the others while they are stopping.
    for (auto& p : peers) {
      ASSERT_TRUE(p->WaitUntil([](const auto& lines) { return lines.size() >= 2; },
                               qtb::testing::kProcessHangBound));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round < 12 ? round * 9 : 1100));
    for (auto& p : peers) p->Signal(SIGTERM);
    for (auto& p : peers) EXPECT_EQ(p->Wait(std::chrono::seconds(10)), 0);
  }
}

}  // namespace
}  // namespace qtb
