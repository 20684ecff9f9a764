// LAN discovery between real processes in network namespaces this test creates (a bridge and one
// namespace per host). Needs root; skipped with the reason otherwise. No packet reaches the
// machine's own interfaces.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mesh/peer/lan/testing/netns.h"

namespace qtb::peer {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::Netns;
using testing::StartIn;

#define NETNS_OR_SKIP(var, options)                            \
  auto var##_made = Netns::Create(options);                    \
  if (!var##_made) GTEST_SKIP() << var##_made.error().message; \
  std::unique_ptr<Netns> var = std::move(*var##_made)

std::string Id(int i) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012x", 0xa00 + i);
  return buf + std::string(52, '0');
}

std::unique_ptr<Child> StartNode(const Netns& net, int host, int port,
                                 std::vector<std::string> env = {}) {
  auto c = StartIn(net.Host(host), std::move(env),
                   {QTB_LANNODE, "--id", Id(host), "--port", std::to_string(port)});
  EXPECT_TRUE(c) << c.error().message;
  return c ? std::move(*c) : nullptr;
}

std::string V4URL(int host, int port) {
  return "http://" + Netns::IPv4(host) + ":" + std::to_string(port);
}
std::string V6URL(int host, int port) {
  return "http://[" + Netns::IPv6(host) + "]:" + std::to_string(port);
}

bool HasAll(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  return std::all_of(want.begin(), want.end(), [&](const std::string& w) {
    return std::find(lines.begin(), lines.end(), "hint " + w) != lines.end();
  });
}

TEST(LanNetns, ThreePeersFindEachOther) {
  struct Mode {
    const char* what;
    bool route;
    bool env;
  };
  for (Mode mode : {Mode{"default route", true, false}, Mode{"QTB_MESH_INTERFACES", false, true}}) {
    SCOPED_TRACE(mode.what);
    NETNS_OR_SKIP(net, (Netns::Options{4, mode.route, true}));
    std::vector<std::unique_ptr<Child>> nodes;
    for (int i = 1; i <= 3; ++i) {
      std::vector<std::string> env;
      if (mode.env) env.push_back("QTB_MESH_INTERFACES=lo, ," + net->Veth(i));
      nodes.push_back(StartNode(*net, i, 7000 + i, env));
      ASSERT_TRUE(nodes.back());
    }
    for (int i = 1; i <= 3; ++i) {
      SCOPED_TRACE("host " + std::to_string(i));
      auto& node = *nodes[i - 1];
      // Each node chose exactly its own veth: the test network, nothing of the machine.
      ASSERT_TRUE(
          node.WaitFor([](const std::string& l) { return l.rfind("interfaces", 0) == 0; }, 10s));
      EXPECT_EQ(node.Lines().front(), "interfaces " + net->Veth(i));
      std::vector<std::string> want;
      for (int j = 1; j <= 3; ++j) {
        if (j == i) continue;
        want.push_back(V4URL(j, 7000 + j));
        want.push_back(V6URL(j, 7000 + j));
      }
      // Start-up announcements and the opening queries suffice; a cycle is 30 s.
      EXPECT_TRUE(node.WaitUntil([&](const auto& lines) { return HasAll(lines, want); }, 20s))
          << ::testing::PrintToString(node.Lines());
    }
    if (mode.env) {
      // Without a route, a device or a name given, nothing qualifies: Discover ends at once.
      auto bare = StartNode(*net, 4, 7004);
      ASSERT_TRUE(bare);
      EXPECT_EQ(bare->Wait(), 0);
      EXPECT_EQ(bare->Lines(), (std::vector<std::string>{"interfaces ", "stopped"}));
    }
    for (auto& n : nodes) {
      n->Signal(SIGTERM);
      EXPECT_EQ(n->Wait(), 0);
    }
  }
}

TEST(LanNetns, PortZeroOnlyBrowsesAndCancellingSaysGoodbye) {
  NETNS_OR_SKIP(net, (Netns::Options{3, true, true}));
  auto listener = StartIn(
      net->Host(1), {},
      {QTB_PYTHON, std::string(QTB_SOURCE_DIR) + "/lib/mesh/peer/lan/testdata/mdns_listen.py",
       net->Veth(1), "60"});
  ASSERT_TRUE(listener) << listener.error().message;
  ASSERT_TRUE((*listener)->WaitFor([](const std::string& l) { return l == "listening"; }, 10s));

  auto silent = StartNode(*net, 2, 0);
  const std::string from2 = Netns::IPv4(2) + " ", from3 = Netns::IPv4(3) + " ";
  auto starts = [](const std::string& prefix) {
    return [prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; };
  };
  // The browser asks...
  EXPECT_TRUE((*listener)->WaitFor(starts(from2 + "query _quintarbloom._tcp.local./PTR"), 10s));
  // ...and a node with port 0 is still heard of by others: start one that advertises.
  auto loud = StartNode(*net, 3, 7003);
  EXPECT_TRUE(
      (*listener)->WaitFor(starts(from3 + "response 4500 _quintarbloom._tcp.local./PTR"), 10s));
  EXPECT_TRUE(silent->WaitUntil(
      [&](const auto& lines) {
        return HasAll(lines, {V4URL(3, 7003), V6URL(3, 7003)});
      },
      20s));

  loud->Signal(SIGTERM);
  EXPECT_EQ(loud->Wait(), 0);
  EXPECT_TRUE((*listener)->WaitFor(starts(from3 + "response 0 _quintarbloom._tcp.local./PTR"), 10s))
      << ::testing::PrintToString((*listener)->Lines());
  silent->Signal(SIGTERM);
  EXPECT_EQ(silent->Wait(), 0);

  // Over the whole run the port-0 node answered and announced nothing.
  for (const auto& l : (*listener)->Lines()) {
    EXPECT_FALSE(l.rfind(from2 + "response", 0) == 0) << l;
    EXPECT_FALSE(l.find("unparsed") != std::string::npos) << l;
  }
}

TEST(LanNetns, LanURLFollowsRouteThenPrivateAddress) {
  NETNS_OR_SKIP(net, (Netns::Options{1, false, false}));
  auto lan_url = [&] {
    auto c = StartIn(net->Host(1), {}, {QTB_LANNODE, "--lanurl", "8080"});
    if (!c) return c.error().message;
    (*c)->Wait();
    auto lines = (*c)->Lines();
    return lines.empty() ? std::string("no output") : lines[0];
  };
  // No route and no private IPv4.
  EXPECT_EQ(lan_url(), "http://127.0.0.1:8080");
  ASSERT_TRUE(net->Ip(1, "addr add 198.51.100.7/24 dev " + net->Veth(1)));
  EXPECT_EQ(lan_url(), "http://127.0.0.1:8080");
  ASSERT_TRUE(net->Ip(1, "addr add 10.20.30.40/8 dev " + net->Veth(1)));
  EXPECT_EQ(lan_url(), "http://10.20.30.40:8080");
  ASSERT_TRUE(net->Ip(1, "route add default via 198.51.100.1 dev " + net->Veth(1)));
  EXPECT_EQ(lan_url(), "http://198.51.100.7:8080");
}

}  // namespace
}  // namespace qtb::peer
