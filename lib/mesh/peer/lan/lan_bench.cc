// LAN discovery benchmarks, in network namespaces made here (root only):
//  1. Discovery time: three qtb-lannode processes started together, until each holds the
//     other two's IPv4 and IPv6 URLs; and three qtb-testpeer processes with LAN discovery on,
//     until each one's known-peer table ("peers.json") lists the other two, beside the same three
//     given each other as seeds instead.
//  2. Query flood: 20,000 PTR queries a second for 10 s from a neighbour namespace. The
//     responder's CPU time per query heard, beside a plain receive loop on a socket of the same
//     namespace hearing the same flood; and the multicast answers the responder sent.
// Each runs 5 times; the median and the range are printed.
//
// Helper modes (run inside a namespace by the benchmark itself):
//   lan_bench --flood IFNAME RATE SECONDS
//   lan_bench --raw IFNAME SECONDS

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mesh/peer/lan/dns.h"
#include "mesh/peer/lan/lan.h"
#include "mesh/peer/lan/testing/netns.h"

namespace {

using namespace std::chrono_literals;
using qtb::peer::testing::Child;
using qtb::peer::testing::Netns;
using qtb::peer::testing::StartIn;
using Clock = std::chrono::steady_clock;

// Text takes the element at size / 2, so an odd count gives a true middle value: with 5 runs,
// index 2 of 0..4. Each run builds its own namespaces and child processes, so runs share none of
// them.
constexpr int kRuns = 5;

// Opens a UDP socket on port 5353 for one of two roles. With join it receives the mDNS group on
// ifname; without it, it sends to the group through ifname. Only a failed bind is checked, and it
// ends the process.
int McastSocket(const char* ifname, bool join) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1, zero = 0;
  // Both reuse options must be set before bind. They let the --raw listener hold port 5353 beside
  // the responder running in the same namespace, and Linux then hands each of the two sockets its
  // own copy of a multicast packet.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // With this off, the socket hears only groups it joined itself, not those joined by other
  // sockets in the namespace.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(5353);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    perror("bind");
    std::exit(1);
  }
  ip_mreqn req{};
  inet_pton(AF_INET, "224.0.0.251", &req.imr_multiaddr);
  req.imr_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (join) {
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
  } else {
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
    // The sender's own queries are not looped back into its namespace, so they go out over the
    // link only.
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof zero);
  }
  return fd;
}

// Sends the browser's real opening query, encoded once and reused, so that encoding costs nothing
// inside the timed loop. The final "sent N" line is what FloodOnce parses.
int Flood(const char* ifname, int rate, int seconds) {
  int fd = McastSocket(ifname, false);
  auto query = qtb::peer::dns::Encode(qtb::peer::Browser::Query());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
  const auto tick = 5ms;
  // A 5 ms tick gives 200 bursts a second, so 20000 queries a second become 100 per tick. The
  // division drops remainders: a rate of 350 sends 1 per tick, and a rate under 200 sends none.
  const int per_tick = rate / 200;
  long sent = 0;
  auto start = Clock::now();
  for (auto at = start; at < start + std::chrono::seconds(seconds); at += tick) {
    for (int i = 0; i < per_tick; ++i) {
      if (sendto(fd, query->data(), query->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >
          0) {
        ++sent;
      }
    }
    // Sleeping until an absolute time keeps the average rate: a burst that runs late shortens the
    // next sleep instead of pushing the whole schedule back.
    std::this_thread::sleep_until(at + tick);
  }
  std::printf("sent %ld\n", sent);
  return 0;
}

// The baseline for the responder's CPU cost: it receives and counts datagrams without decoding
// them. Its process does little else, so its CPU time is close to the bare cost of the receive
// calls.
int Raw(const char* ifname, int seconds) {
  int fd = McastSocket(ifname, true);
  // Without the 200 ms timeout, recvfrom would block once the flood stops and the loop would never
  // look at its end time again.
  timeval tv{0, 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::printf("listening\n");
  // Standard output is fully buffered when it is not a terminal, so the line must be flushed:
  // FloodOnce waits for it before it starts the flood.
  std::fflush(stdout);
  char buf[9001];
  long count = 0;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0) ++count;
  }
  std::printf("raw %ld\n", count);
  return 0;
}

// The benchmark starts itself again for the helper modes, so it needs its own path. readlink adds
// no terminating zero, hence the explicit length; a failed call gives an empty string.
std::string Self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A 64-digit ID whose differing part sits in the first 12 digits, because service and host names
// use only those: Id(1) starts with 000000000b01 and Id(2) with 000000000b02. The buffer holds 12
// digits and the terminator.
std::string Id(int i) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012x", 0xb00 + i);
  return buf + std::string(52, '0');
}

// Collects one value per run. Text sorts in place, so the order of the runs is lost after the
// first call. For an even count it reports the upper of the two middle values: 1, 2, 3, 4 gives 3.
struct Figures {
  std::vector<double> values;
  void Add(double v) { values.push_back(v); }
  std::string Text(const char* unit) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return "no runs";
    char buf[160];
    std::snprintf(buf, sizeof buf, "median %.3f %s (range %.3f .. %.3f, %zu runs)",
                  values[values.size() / 2], unit, values.front(), values.back(), values.size());
    return buf;
  }
};

// Starts one qtb-lannode in the namespace of the given host, counted from 1. A failed start ends
// the whole benchmark, so callers get a running child and need no check.
std::unique_ptr<Child> Node(const Netns& net, int host, int port, bool stats) {
  std::vector<std::string> argv = {QTB_LANNODE, "--id", Id(host), "--port", std::to_string(port)};
  if (stats) argv.push_back("--stats");
  auto c = StartIn(net.Host(host), {}, argv);
  if (!c) {
    std::cerr << c.error().message << "\n";
    std::exit(1);
  }
  return std::move(*c);
}

// Seconds until three nodes started together each hold the other two's URLs.
double DiscoveryOnce() {
  auto net = Netns::Create({3, true, true});
  if (!net) {
    std::cerr << net.error().message << "\n";
    std::exit(1);
  }
  // The clock starts once the namespaces exist, so their set-up is left out, while starting the
  // processes is included.
  auto start = Clock::now();
  std::vector<std::unique_ptr<Child>> nodes;
  for (int i = 1; i <= 3; ++i) nodes.push_back(Node(**net, i, 7000 + i, false));
  for (int i = 1; i <= 3; ++i) {
    // Four exact output lines per node. Node 1, for example, must print the IPv4 and the IPv6 hint
    // of node 2 on port 7002 and of node 3 on port 7003.
    std::vector<std::string> want;
    for (int j = 1; j <= 3; ++j) {
      if (j == i) continue;
      want.push_back("hint http://" + Netns::IPv4(j) + ":" + std::to_string(7000 + j));
      want.push_back("hint http://[" + Netns::IPv6(j) + "]:" + std::to_string(7000 + j));
    }
    // The nodes are awaited in turn, but all run at once, so the total is the time of the slowest
    // one. A timeout is reported and the run still counts, with the time waited as its value.
    bool ok = nodes[i - 1]->WaitUntil(
        [&](const std::vector<std::string>& lines) {
          return std::all_of(want.begin(), want.end(), [&](const std::string& w) {
            return std::find(lines.begin(), lines.end(), w) != lines.end();
          });
        },
        60s);
    if (!ok) std::cerr << "node " << i << " did not find the others within 60 s\n";
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // All nodes are signalled before any is awaited, so they shut down side by side. The time was
  // taken above and does not include this.
  for (auto& n : nodes) n->Signal(SIGTERM);
  for (auto& n : nodes) n->Wait();
  return secs;
}

// Seconds until three test peers each list the other two in "peers.json": found over the LAN,
// or (seeds) given each other's URLs at start.
double TestPeersOnce(bool seeds) {
  auto net = Netns::Create({3, true, true});
  if (!net) {
    std::cerr << net.error().message << "\n";
    std::exit(1);
  }
  char tmpl[] = "/tmp/qtb-lanbench-XXXXXX";
  const std::string scratch = mkdtemp(tmpl) ? tmpl : "/tmp";
  // The peers can share port 7000 because each has an address of its own.
  auto url = [](int j) { return "http://" + Netns::IPv4(j) + ":7000"; };
  auto start = Clock::now();
  std::vector<std::unique_ptr<Child>> peers;
  for (int i = 1; i <= 3; ++i) {
    const std::string root = scratch + "/p" + std::to_string(i);
    std::filesystem::create_directories(root);
    std::vector<std::string> argv = {QTB_TESTPEER, "--root", root, "--listen",
                                     Netns::IPv4(i) + ":7000"};
    if (seeds) {
      // A comma-separated list of the other two: peer 2 gets the URLs of peers 1 and 3.
      std::string list;
      for (int j = 1; j <= 3; ++j) {
        if (j != i) list += (list.empty() ? "" : ",") + url(j);
      }
      argv.insert(argv.end(), {"--peers", list, "--url", url(i)});
    } else {
      argv.push_back("--discover");
    }
    auto c = StartIn((*net)->Host(i), {"QTB_RELAY_URLS=off"}, argv);
    if (!c) {
      std::cerr << c.error().message << "\n";
      std::exit(1);
    }
    peers.push_back(std::move(*c));
  }
  // Reads the file afresh at each poll. A file that is missing or only partly written lacks a URL
  // and counts as not yet. The quotes in the search text make the whole URL match, so port 7000
  // cannot match the start of a longer number.
  auto lists_all = [&](int i) {
    std::ifstream in(scratch + "/p" + std::to_string(i) + "/peers.json");
    std::stringstream text;
    text << in.rdbuf();
    for (int j = 1; j <= 3; ++j) {
      if (j != i && text.str().find("\"" + url(j) + "\"") == std::string::npos) return false;
    }
    return true;
  };
  // One 60 s limit, counted from the start, covers all three peers together. A run that reaches it
  // still returns its time, about 60 s. Polling every 5 ms bounds the resolution of the result.
  for (int i = 1; i <= 3; ++i) {
    while (!lists_all(i) && Clock::now() - start < 60s) std::this_thread::sleep_for(5ms);
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& p : peers) p->Signal(SIGTERM);
  for (auto& p : peers) p->Wait();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return secs;
}

// The figures of a single flood run; main gathers them across runs.
struct FloodResult {
  double responder_us_per_query = 0;
  double raw_us_per_query = 0;
  double answers_per_second = 0;  // Multicast answers the responder sent during the flood.
  double heard = 0;               // Queries the responder heard.
  double sent = 0;
};

// Host 1 runs the responder and the raw listener, and host 2 floods them, so both receivers hear
// the same traffic. The order matters: the responder settles, the listener reports ready, and only
// then does the flood begin.
FloodResult FloodOnce(int rate, int seconds) {
  auto net = Netns::Create({2, true, true});
  if (!net) {
    std::cerr << net.error().message << "\n";
    std::exit(1);
  }
  auto born = Clock::now();
  auto responder = Node(**net, 1, 7001, true);
  responder->WaitFor([](const std::string& l) { return l.rfind("interfaces", 0) == 0; }, 10s);
  // Let the start-up announcements pass before measuring.
  std::this_thread::sleep_for(2s);
  // The listener starts before the flood and runs 2 s longer, 12 s for a 10 s flood, so that its
  // window covers the sending.
  auto raw =
      StartIn((*net)->Host(1), {}, {Self(), "--raw", (*net)->Veth(1), std::to_string(seconds + 2)});
  (*raw)->WaitFor([](const std::string& l) { return l == "listening"; }, 10s);
  auto flood =
      StartIn((*net)->Host(2), {},
              {Self(), "--flood", (*net)->Veth(2), std::to_string(rate), std::to_string(seconds)});
  (*flood)->Wait();
  (*raw)->Wait();
  // The responder's first 2 s (start-up) are idle; its CPU is dominated by the flood.
  responder->Signal(SIGTERM);
  // The node must have exited before its output and CPU time are read below.
  responder->Wait();
  // Runs from before the node's start to its exit: for a 10 s flood at least 14 s, made of the 2 s
  // pause and the listener's 12 s.
  double lifetime = std::chrono::duration<double>(Clock::now() - born).count();

  FloodResult r;
  // sscanf leaves its target alone on lines that do not match, so the scan can pass over other
  // output, and the value stays 0 when no line matches.
  for (const auto& l : (*flood)->Lines()) std::sscanf(l.c_str(), "sent %lf", &r.sent);
  double raw_count = 0;
  for (const auto& l : (*raw)->Lines()) std::sscanf(l.c_str(), "raw %lf", &raw_count);
  double received = 0, answered = 0, multicasts = 0, records = 0, queries = 0;
  for (const auto& l : responder->Lines()) {
    std::sscanf(l.c_str(), "stats %lf %lf %lf %lf %lf", &received, &answered, &multicasts, &records,
                &queries);
  }
  r.heard = received;
  // Each process is divided by its own packet count, since the two sockets may drop different
  // numbers of packets. For example, 0.4 s of CPU over 200000 packets is 2 us each. Zero packets
  // give 0 instead of a division by zero.
  r.responder_us_per_query = received > 0 ? responder->cpu_seconds() * 1e6 / received : 0;
  r.raw_us_per_query = raw_count > 0 ? (*raw)->cpu_seconds() * 1e6 / raw_count : 0;
  // Answers to queries (the flood's and the node's own browsing) over the responder's life.
  r.answers_per_second = answered / lifetime;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // The helper modes come before the root check and return directly, so a child started by
  // FloodOnce never begins the benchmarks itself.
  if (argc == 5 && std::string(argv[1]) == "--flood") {
    return Flood(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 4 && std::string(argv[1]) == "--raw") return Raw(argv[2], std::atoi(argv[3]));
  if (geteuid() != 0) {
    std::cerr << "lan_bench: needs root (it makes network namespaces)\n";
    return 1;
  }

  Figures discovery;
  for (int i = 0; i < kRuns; ++i) discovery.Add(DiscoveryOnce());
  std::cout << "discovery, 3 nodes started together, until each holds the others' URLs: "
            << discovery.Text("s") << std::endl;

  Figures lan_peers, seeded_peers, over;
  // Seeded and LAN runs alternate, so a slow spell of the machine tends to touch both. The
  // difference is taken within each pair, so its median need not equal the difference of the two
  // medians.
  for (int i = 0; i < kRuns; ++i) {
    double seeded = TestPeersOnce(true);
    double lan = TestPeersOnce(false);
    seeded_peers.Add(seeded);
    lan_peers.Add(lan);
    over.Add(lan - seeded);
  }
  std::cout << "3 test peers until each lists the others in its table: by LAN discovery "
            << lan_peers.Text("s") << "\n  given as seeds (baseline) " << seeded_peers.Text("s")
            << "\n  LAN minus baseline " << over.Text("s") << " (goal <= 2 s)" << std::endl;

  Figures responder, raw, ratio, answers, heard;
  for (int i = 0; i < kRuns; ++i) {
    auto r = FloodOnce(20000, 10);
    responder.Add(r.responder_us_per_query);
    raw.Add(r.raw_us_per_query);
    // The ratio is also formed within one run, before any median is taken. A run whose raw
    // listener heard nothing enters as 0.
    ratio.Add(r.raw_us_per_query > 0 ? r.responder_us_per_query / r.raw_us_per_query : 0);
    answers.Add(r.answers_per_second);
    heard.Add(r.heard);
  }
  std::cout << "flood 20000 queries/s for 10 s: queries heard by the responder: " << heard.Text("")
            << "\n"
            << "  responder CPU per query: " << responder.Text("us") << "\n"
            << "  raw receive loop CPU per packet: " << raw.Text("us") << "\n"
            << "  ratio responder/raw: " << ratio.Text("x") << " (goal <= 3)\n"
            << "  answers multicast per second: " << answers.Text("/s")
            << " (goal: at most 1 per record per interface per second)" << std::endl;
  // The goals are only printed beside the figures. Nothing compares them, so the exit status is 0
  // even when a goal is missed.
  return 0;
}
