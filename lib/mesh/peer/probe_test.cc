// Known peers: verification of announced URLs, probe sweeps (back-off, forgetting, cancellation,
// one peer under two URLs, the one-second reuse) and bootstrap hints.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/testing/wait.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using namespace std::chrono_literals;
using qtb::testing::Eventually;
using testing::PeerHarness;
using testing::ServedPeer;

// A stand-in for the network: per host, an answer to give (a status and body), or a hang until
// the request's context ends. Notes every request it sees.
class ScriptedTransport final : public PeerTransport {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool hang = false;
  };

  void Set(const std::string& host, Answer answer) {
    MutexLock lock(&mu_);
    answers_[host] = std::move(answer);
  }
  std::vector<std::string> Seen() {
    MutexLock lock(&mu_);
    return seen_;
  }
  std::size_t Count() {
    MutexLock lock(&mu_);
    return seen_.size();
  }

  Task<Result<http::ClientResponse>> RoundTrip(Context ctx, http::ClientRequest request,
                                               RoundTripOptions) override {
    Answer answer;
    {
      MutexLock lock(&mu_);
      seen_.push_back(request.method + " " + request.url);
      std::string host = request.url.substr(0, request.url.find('/', 8));
      auto it = answers_.find(host);
      if (it == answers_.end()) co_return Fail(Code::kUnavailable, "connection refused");
      answer = it->second;
    }
    if (answer.hang) {
      Result<> slept = co_await Sleep(ctx, RealClock(), 1h);
      co_return Fail(slept ? CancelledError() : slept.error());
    }
    http::ClientResponse response;
    response.status = answer.status;
    response.reason = answer.status == 200 ? "OK" : "Internal Server Error";
    response.body = answer.body;
    // As the real client does: an answer past the caller's bound is cut and marked.
    if (request.max_response_body && response.body.size() > *request.max_response_body) {
      response.body.resize(*request.max_response_body);
      response.body_over_limit = true;
    }
    co_return response;
  }

 private:
  Mutex mu_;
  std::map<std::string, Answer> answers_ GUARDED_BY(mu_);
  std::vector<std::string> seen_ GUARDED_BY(mu_);
};

// A peer on a manual clock whose requests all go to a scripted transport, and a second peer
// (never served) whose signed announcement the transport hands out.
struct ScriptedMesh {
  PeerHarness h;
  store::testdir::TestDir other_dir;
  ManualClock clock;
  ScriptedTransport transport;
  std::unique_ptr<Peer> peer;
  std::unique_ptr<Peer> other;

  explicit ScriptedMesh(PeerConfig config = {}, bool other_durable = false) {
    config.root = h.root();
    PeerEnv env = h.Env(&clock);
    env.transport = &transport;
    peer = OpenPeer(std::move(config), env).value();
    PeerConfig other_config;
    other_config.root = other_dir.path();
    other_config.durable = other_durable;
    other = h.Open(other_config).value();
  }
  ~ScriptedMesh() {
    h.Close(*peer);
    h.Close(*other);
  }
  std::string Announcement() { return json::Write(other->Info()); }
  void Serve(const std::string& host) { transport.Set(host, {200, Announcement(), false}); }
  std::vector<PeerInfo> Sweep(bool fresh = true, Context ctx = {}) {
    return BoundedBlockOn(h.runtime().executor(), peer->DiscoverWith(ctx, fresh));
  }
  bool Listed(const std::string& url) {
    auto peers = peer->Info().peers.value_or(std::vector<std::string>{});
    return std::find(peers.begin(), peers.end(), url) != peers.end();
  }
};

PeerInfo Claim(std::string url, std::string id = "") {
  PeerInfo claim;
  claim.url = std::move(url);
  claim.id = std::move(id);
  return claim;
}

std::string Host(int i) { return "http://127.0.0.1:" + std::to_string(20000 + i); }

TEST(VerifyAdvertisement, FifteenSecondWindowHealthyPeersAndBackOff) {
  ScriptedMesh m;
  const std::string good = Host(1), bad = Host(2);
  m.Serve(good);
  m.transport.Set(bad, {404, "{}", false});

  // A rejected answer records no failure, but the address is not asked again for 15 seconds.
  m.peer->VerifyAdvertisement(Claim(bad));
  ASSERT_TRUE(Eventually([&] { return m.transport.Count() == 1; }));
  m.peer->VerifyAdvertisement(Claim(bad));
  m.clock.Advance(14s);
  m.peer->VerifyAdvertisement(Claim(bad + "/"));
  EXPECT_EQ(m.transport.Count(), 1u);
  m.clock.Advance(2s);
  m.peer->VerifyAdvertisement(Claim(bad));
  ASSERT_TRUE(Eventually([&] { return m.transport.Count() == 2; }));
  EXPECT_EQ(m.peer->URLs(), std::vector<std::string>{});

  // An accepted answer enters the table as verified, and the file is rewritten for it.
  const std::uint64_t writes = m.peer->PeersFileWrites();
  m.peer->VerifyAdvertisement(Claim(good, m.other->id()));
  ASSERT_TRUE(Eventually([&] { return m.Listed(good); }));
  EXPECT_EQ(m.transport.Count(), 3u);
  m.peer->FlushPeersFile();
  EXPECT_EQ(m.peer->PeersFileWrites(), writes + 1);
  EXPECT_EQ(store::testdir::ReadAll(m.h / "peers.json"), json::Write(std::vector{good}));

  // Healthy and verified: later announcements of it are not checked again.
  m.clock.Advance(16s);
  m.peer->VerifyAdvertisement(Claim(good));
  m.peer->VerifyAdvertisement(Claim(good, m.other->id()));
  EXPECT_EQ(m.transport.Count(), 3u);

  // One failed probe puts it in back-off (and out of this peer's own announcement); an
  // announcement then checks it again and brings it back.
  m.transport.Set(good, {500, "", false});
  EXPECT_TRUE(m.Sweep().empty());
  EXPECT_FALSE(m.Listed(good));
  m.Serve(good);
  m.peer->VerifyAdvertisement(Claim(good));
  ASSERT_TRUE(Eventually([&] { return m.Listed(good); }));
  EXPECT_EQ(m.transport.Count(), 5u);

  // Claims that are never checked: this peer's own ID, an address that is not one URL.
  m.clock.Advance(16s);
  m.peer->VerifyAdvertisement(Claim(Host(3), m.peer->id()));
  m.peer->VerifyAdvertisement(Claim("ftp://127.0.0.1:1"));
  m.peer->VerifyAdvertisement(Claim(""));
  EXPECT_EQ(m.transport.Count(), 5u);
}

TEST(VerifyAdvertisement, AtMostEightInFlightAndNoneAfterClose) {
  ScriptedMesh m;
  for (int i = 0; i < 9; ++i) m.transport.Set(Host(i), {0, "", true});
  for (int i = 0; i < 9; ++i) m.peer->VerifyAdvertisement(Claim(Host(i)));
  ASSERT_TRUE(Eventually([&] { return m.transport.Count() == 8; }));
  // Close ends the eight hanging checks and waits for them; the ninth was never started.
  m.h.Close(*m.peer);
  EXPECT_EQ(m.transport.Count(), 8u);

  // A closed peer neither checks nor stores announcements.
  m.Serve(Host(20));
  m.peer->VerifyAdvertisement(Claim(Host(20)));
  EXPECT_EQ(m.transport.Count(), 8u);
  EXPECT_TRUE(m.peer->URLs().empty());
}

// A listener that takes connections and never answers; counts the connections it took.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepting_ = std::async(std::launch::async, [this] {
      for (;;) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        if (stopping_.load()) {
          ::close(conn);
          return;
        }
        ++accepted_;
        held_.push_back(conn);
      }
    });
  }
  ~BlackHole() {
    stopping_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    qtb::testing::WaitReady(accepting_, "the black hole's accept loop to end once its socket shut");
    for (int conn : held_) ::close(conn);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::future<void> accepting_;
};

// A loopback port nothing listens on.
std::string ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

TEST(DiscoverWith, UnreachableURLsBackOffAndAreForgottenAtTheThirdFailure) {
  PeerHarness h;
  ManualClock clock;
  BlackHole hole;
  const std::string closed = ClosedPort(), kept = ClosedPort();
  PeerConfig config = h.Config();
  config.seeds = {kept};
  auto peer = h.Open(config, &clock).value();
  peer->AddPeers({hole.url(), closed});
  auto sweep = [&] {
    return BoundedBlockOn(h.runtime().executor(), peer->DiscoverWith(Context(), true));
  };
  const std::vector<std::string> all = peer->URLs();
  ASSERT_EQ(all.size(), 3u);

  // (seconds on the manual clock, probes reaching the black hole so far, URLs left)
  struct Step {
    int at;
    int probes;
    std::vector<std::string> left;
  };
  const std::vector<Step> steps = {
      {0, 1, all},                 // first failure of each
      {0, 1, all},                 // in back-off: not probed
      {14, 1, all},                // still in back-off
      {16, 2, all},                // second failure
      {32, 3, std::vector{kept}},  // third failure: forgotten, the bootstrap URL kept
      {48, 3, std::vector{kept}},
  };
  int now = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    clock.Advance(std::chrono::seconds(step.at - now));
    now = step.at;
    EXPECT_TRUE(sweep().empty());
    EXPECT_EQ(hole.accepted(), step.probes);
    EXPECT_EQ(peer->URLs(), step.left);
  }
  // The file lost the two forgotten URLs.
  peer->FlushPeersFile();
  EXPECT_EQ(store::testdir::ReadAll(h / "peers.json"), json::Write(std::vector{kept}));
  EXPECT_EQ(peer->BootstrapURLs(), std::vector{kept});
  h.Close(*peer);
}

TEST(DiscoverWith, AURLVerifiedWithinTheHourIsKeptThroughItsFailures) {
  ScriptedMesh m;
  const std::string url = Host(1);
  m.Serve(url);
  m.peer->AddPeers({url});
  ASSERT_EQ(m.Sweep().size(), 1u);
  m.transport.Set(url, {500, "", false});
  // Three, four failures within the hour of its verification: kept.
  for (int i = 0; i < 4; ++i) {
    m.clock.Advance(16s);
    EXPECT_TRUE(m.Sweep().empty());
    EXPECT_EQ(m.peer->URLs(), std::vector{url});
  }
  m.clock.Advance(1h);
  EXPECT_TRUE(m.Sweep().empty());
  EXPECT_TRUE(m.peer->URLs().empty());
}

TEST(DiscoverWith, ASweepCancelledByItsCallerRecordsNothing) {
  ScriptedMesh m;
  const std::string url = Host(1);
  m.transport.Set(url, {0, "", true});
  m.peer->AddPeers({url});
  Context ctx = Context().WithCancel();
  auto pending = boost::asio::co_spawn(m.h.runtime().executor(), m.peer->DiscoverWith(ctx, true),
                                       boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return m.transport.Count() == 1; }));
  ctx.Cancel();
  EXPECT_TRUE(qtb::testing::Get(pending, "the cancelled sweep to end").empty());
  // No failure and no back-off were recorded: the next sweep probes it at once, and its answer
  // counts.
  m.Serve(url);
  EXPECT_EQ(m.Sweep(false).size(), 1u);
  EXPECT_EQ(m.transport.Count(), 2u);
  EXPECT_TRUE(m.Listed(url));
}

// Announcements are small and what a node keeps of them is bounded: an answer past 64 KiB (here
// padded with white space, which the signature does not cover), more than 64 vouched URLs, or an
// oversized text field is refused whole.
TEST(DiscoverWith, OversizedAnnouncementsAreRefused) {
  ScriptedMesh m;
  auto signed_as_other = [&m](PeerInfo info) {
    info.signature = Base64URLEncode(m.other->identity().Sign(json::Canonical(info)));
    return json::Write(info);
  };
  PeerInfo many = m.other->Info();
  many.peers.emplace();
  for (int i = 0; i < 65; ++i) many.peers->push_back(Host(100 + i));
  std::sort(many.peers->begin(), many.peers->end());
  PeerInfo boxed = m.other->Info();
  boxed.box = std::string(300, 'b');
  PeerInfo long_url = m.other->Info();
  long_url.peers = std::vector<std::string>{Host(7) + "/" + std::string(2100, 'p')};
  struct Case {
    std::string name;
    std::string answer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", m.Announcement(), true},
      {"padded past 64 KiB", m.Announcement() + std::string(70'000, ' '), false},
      {"65 vouched URLs", signed_as_other(many), false},
      {"a 300-byte box", signed_as_other(boxed), false},
      {"a 2,100-byte vouched URL", signed_as_other(long_url), false},
  };
  int port = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string swept = Host(port++);
    m.transport.Set(swept, {200, c.answer, false});
    m.peer->AddPeers({swept});
    m.Sweep();
    EXPECT_EQ(m.Listed(swept), c.accepted);
    // A verification judges the answer by the same rules (Accept): the good one is taken.
    if (c.accepted) {
      const std::string verified = Host(port++);
      m.transport.Set(verified, {200, c.answer, false});
      m.peer->VerifyAdvertisement(Claim(verified));
      EXPECT_TRUE(Eventually([&] { return m.Listed(verified); })) << "verified URL not listed";
    }
  }
}

TEST(DiscoverWith, OnePeerUnderTwoURLsIsListedOnceAndBothAreVerified) {
  PeerHarness h;
  store::testdir::TestDir other_dir;
  PeerConfig other_config;
  other_config.root = other_dir.path();
  ServedPeer other(h, other_config);
  ASSERT_TRUE(other.ok()) << other.error();
  auto second =
      http::Server::Listen(h.runtime().executor(), "127.0.0.1", 0, {}, other.peer().Dispatcher())
          .value();
  const std::string second_url = "http://" + second->address();
  auto peer = h.Open(h.Config()).value();
  peer->AddPeers({other.url(), second_url});

  auto found = BoundedBlockOn(h.runtime().executor(), peer->DiscoverWith(Context(), true));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, other.peer().id());
  EXPECT_TRUE(found[0].url == other.url() || found[0].url == second_url) << found[0].url;
  auto listed = peer->Info().peers.value();
  std::vector<std::string> both = {other.url(), second_url};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(listed, both);
  h.Close(*peer);
  second->CloseAndWait();
}

TEST(DiscoverWith, ReusesASweepForASecondUnlessTheTableChanged) {
  ScriptedMesh m;
  m.Serve(Host(1));
  m.peer->AddPeers({Host(1)});
  ASSERT_EQ(m.Sweep(false).size(), 1u);
  struct Step {
    std::string what;
    std::function<void()> act;
    bool fresh;
    std::size_t probes;  // total so far
  };
  const std::vector<Step> steps = {
      {"within a second", [&] { m.clock.Advance(999ms); }, false, 1},
      {"asked fresh", [] {}, true, 2},
      {"a second later", [&] { m.clock.Advance(1s); }, false, 3},
      {"table changed", [&] { m.peer->AddPeers({Host(2)}); }, false, 5},
      {"unchanged again", [] {}, false, 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    EXPECT_EQ(m.Sweep(step.fresh).size(), 1u);
    EXPECT_EQ(m.transport.Count(), step.probes);
  }
}

TEST(Info, AHundredVerifiedPeersListSixtyFourWithoutItsOwnURL) {
  PeerConfig config;
  config.url = "http://127.0.0.1:1";
  ScriptedMesh m(config);
  std::vector<std::string> hosts;
  for (int i = 0; i < 100; ++i) {
    hosts.push_back(Host(i));
    m.Serve(Host(i));
  }
  m.peer->AddPeers(std::vector<std::string>(hosts.begin(), hosts.begin() + 50));
  m.peer->AddPeers(std::vector<std::string>(hosts.begin() + 50, hosts.end()));
  ASSERT_EQ(m.peer->URLs().size(), 100u);
  // One peer answers under all hundred URLs: listed once.
  EXPECT_EQ(m.Sweep().size(), 1u);
  EXPECT_EQ(m.transport.Count(), 100u);
  auto listed = m.peer->Info().peers.value();
  EXPECT_EQ(listed.size(), 64u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "http://127.0.0.1:1"), 0);
}

TEST(Bootstrap, DurablePeersFirstElseEveryReachablePeer) {
  for (bool with_durable : {true, false}) {
    SCOPED_TRACE(with_durable);
    ScriptedMesh m;
    store::testdir::TestDir durable_dir;
    PeerConfig durable_config;
    durable_config.root = durable_dir.path();
    durable_config.durable = true;
    auto durable = m.h.Open(durable_config).value();
    m.Serve(Host(1));
    if (with_durable) {
      m.transport.Set(Host(2), {200, json::Write(durable->Info()), false});
    } else {
      m.transport.Set(Host(2), {500, "", false});
    }
    m.peer->AddPeers({Host(1), Host(2), Host(3)});
    auto hints = BoundedBlockOn(m.h.runtime().executor(), m.peer->Bootstrap(Context()));
    EXPECT_EQ(hints, std::vector{with_durable ? Host(2) : Host(1)});
    m.h.Close(*durable);
  }
}

}  // namespace
}  // namespace qtb::peer
