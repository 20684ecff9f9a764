// The peer's network layer and transport: reconfiguration, the relay loops against scripted and
// real relays (our quintarbloom-relay on 127.0.0.1), relay discovery, the member check and the
// relay fall-back, counted where the requests arrive. Every peer here runs on loopback with LAN
// discovery off; relays are only those a test starts.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "mesh/peer/net/layer.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_access.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/peer/testing/relay_process.h"
#include "mesh/store/fault_disk.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "meshnet/auth.h"
#include "meshnet/tunnel.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {

namespace {

using qtb::testing::BoundedBlockOn;

namespace net = boost::asio;
using testing::FakeServer;
using testing::PeerHarness;
using testing::RelayProcess;
using testing::ServedPeer;

// Runs real peers through PeerHarness and judges them by what reaches the other end. Configure and
// Send block the test thread on the peer's coroutines with a bound; FakeRelay and FakeServer count
// or script what arrives, and RecordedTunnel logs what a node serves behind a real relay. The loop
// tests move a ManualClock by hand and first wait until both loops sleep on it, because the timing
// is only exact when no loop is still at work during a step. Tests with the relay program run in
// real time and poll with Eventually. Peers opened directly through the harness are closed by the
// test itself.
meshnet::Policy MakePolicy(std::string mode, std::string key, std::vector<std::string> relays) {
  meshnet::Policy policy;
  policy.mode = std::move(mode);
  policy.key = std::move(key);
  policy.relays = std::move(relays);
  return policy.Normalized();
}
// Each relay given here means two loops in the installed layer, a tunnel and a discovery ticker,
// which is what the LoopCount checks rely on.
meshnet::Policy Private(std::string key, std::vector<std::string> relays = {}) {
  return MakePolicy("private", std::move(key), std::move(relays));
}
// Carries no key. Such a network has the ID "public", which the tests write out in relay URLs and
// scripted answers.
meshnet::Policy Public(std::vector<std::string> relays = {}) {
  return MakePolicy("public", "", std::move(relays));
}

// Polls pred until it holds or the shared hang bound passes; the wait bounds a hang, it asserts no
// speed.
bool Eventually(const std::function<bool()>& pred) { return qtb::testing::Eventually(pred); }

// Gives each peer its own root below the harness directory, so several can run in one test without
// sharing a store.
PeerConfig ConfigIn(PeerHarness& h, const std::string& name) {
  PeerConfig config = h.Config();
  config.root = h / name;
  return config;
}

// Returns once the reconfiguration has finished, so callers can check the file and the loops
// straight away.
Result<> Configure(PeerHarness& h, Peer& peer, meshnet::Policy policy) {
  return BoundedBlockOn(h.runtime().executor(), peer.ConfigureNetwork(std::move(policy)));
}

// An empty peer_id means that whoever answers is acceptable. A given one names the expected peer:
// a private network holds the direct address to it, and the relay fall-back looks it up.
Result<http::ClientResponse> Send(PeerHarness& h, Peer& peer, std::string url,
                                  std::string peer_id = "") {
  http::ClientRequest request;
  request.url = std::move(url);
  RoundTripOptions options;
  options.peer_id = std::move(peer_id);
  return BoundedBlockOn(h.runtime().executor(),
                        peer.transport().RoundTrip(Context().WithTimeout(std::chrono::seconds(20)),
                                                   std::move(request), std::move(options)));
}

// Folds both outcomes into one text, such as "503" or "error: peer is closed", so a single
// comparison covers status and failure.
std::string Describe(const Result<http::ClientResponse>& r) {
  if (!r) return "error: " + r.error().message;
  return std::to_string(r->status);
}

// A stand-in discovery server: refuses tunnels (counting them, with the peer's clock's time) and
// answers "peers" with a scripted text.
class FakeRelay {
 public:
  // Members are initialised in the order of their declaration, so the clock, the mutex and the
  // counters exist before server_ can pass a request to the handler.
  FakeRelay(PeerHarness& h, Clock* clock) : clock_(clock), server_(h, MakeRouter()) {}

  bool ok() const { return server_.ok(); }
  std::string base() const { return server_.url() + "/quintarbloom"; }
  // Until this is called the reply is empty, and "peers" requests get the same 404 as anything
  // else.
  void SetPeers(std::string reply) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    peers_reply_ = std::move(reply);
  }
  // Returns a copy taken under the lock, since the handler may append from another thread at any
  // time.
  std::vector<MonoTime> Connects() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return connects_;
  }
  int PeersCalls() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return peers_calls_;
  }

 private:
  http::Router MakeRouter() {
    http::Router router;
    router.HandlePrefix("", "/quintarbloom/", [this](http::Request r) -> Task<http::Response> {
      // Held for the whole handler, which is fine because nothing in it suspends: the lock never
      // spans a co_await.
      MutexLock lock(&mu_);
      if (r.decoded_path == "/quintarbloom/connect") {
        // Goes on to the 404 below, so the attempt is recorded and refused, and the peer's tunnel
        // loop backs off.
        connects_.push_back(clock_->Now());
      } else if (r.decoded_path.starts_with("/quintarbloom/peers/") && !peers_reply_.empty()) {
        // Counts answered queries only, so PeersCalls() stays at 0 while no reply is set.
        ++peers_calls_;
        co_return http::Response::Json(200, peers_reply_);
      }
      co_return http::Response::Detail(404, "no");
    });
    return router;
  }

  Clock* const clock_;
  mutable Mutex mu_;
  std::string peers_reply_ GUARDED_BY(mu_);
  std::vector<MonoTime> connects_ GUARDED_BY(mu_);
  int peers_calls_ GUARDED_BY(mu_) = 0;
  FakeServer server_;  // Last: stopped before the state its handler uses.
};

// A relay's "peers" answer.
struct RelayPeersForTest {
  std::string network;
  // Listed treats a missing value as an empty list.
  std::optional<std::vector<std::string>> peers;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("network", self.network);
    v("peers", self.peers);
  }
};

// An empty ids still writes a list that is present, so the relay then says that it has no peers
// rather than leaving the field out.
std::string PeersReply(const std::string& network, const std::vector<std::string>& ids) {
  return json::Write(RelayPeersForTest{network, ids});
}

// A fresh random value in the form of a peer ID, which stands for a peer that does not exist.
std::string RandomID() { return HexEncode(ByteView(crypto::RandomKey())); }

// The real disk, with each replacement of "network.json" returning a few milliseconds more or less
// after the file landed: overlapping reconfigurations then resume in another order than their
// files were written, as on a busy machine.
class JitterDisk final : public store::Disk {
 public:
  Result<> MakeDirs(const std::string& path, mode_t mode) override {
    return base_->MakeDirs(path, mode);
  }
  Result<int> Open(const std::string& path, int flags, mode_t mode) override {
    return base_->Open(path, flags, mode);
  }
  Result<store::TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    return base_->CreateTemp(dir, prefix);
  }
  Result<> Chmod(int fd, mode_t mode) override { return base_->Chmod(fd, mode); }
  Result<> Write(int fd, ByteView data) override { return base_->Write(fd, data); }
  Result<> WriteAt(int fd, ByteView data, std::int64_t offset) override {
    return base_->WriteAt(fd, data, offset);
  }
  Result<std::size_t> ReadAt(int fd, std::span<std::uint8_t> out, std::int64_t offset) override {
    return base_->ReadAt(fd, out, offset);
  }
  Result<std::int64_t> SeekEnd(int fd) override { return base_->SeekEnd(fd); }
  Result<> Sync(int fd) override { return base_->Sync(fd); }
  Result<> DataSync(int fd) override { return base_->DataSync(fd); }
  Result<> Truncate(int fd, std::int64_t length) override { return base_->Truncate(fd, length); }
  Result<> TruncatePath(const std::string& path, std::int64_t length) override {
    return base_->TruncatePath(path, length);
  }
  Result<> Close(int fd) override { return base_->Close(fd); }
  Result<> Rename(const std::string& from, const std::string& to) override {
    // The rename comes first and the sleep after it: the order of the files on disk is settled
    // while the order in which the callers resume is shuffled. Sleeping before it would only delay
    // the writes.
    Result<> renamed = base_->Rename(from, to);
    // Other renames keep their normal speed.
    if (to.ends_with("/network.json")) {
      // The first random byte modulo 10 gives 0 to 9 ms: a byte of 137 sleeps 7 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(crypto::RandomKey()[0] % 10));
    }
    // Passed on unchanged, so a failed rename is still reported as one.
    return renamed;
  }
  Result<> Remove(const std::string& path) override { return base_->Remove(path); }
  Result<std::string> ReadFile(const std::string& path) override { return base_->ReadFile(path); }

 private:
  // The shared default disk, which this object does not own.
  store::Disk* const base_ = store::DefaultDisk();
};

// ---- ConfigureNetwork ---------------------------------------------------------------------------

TEST(NetworkConfigure, FailuresLeaveFileLayerAndLoopsAsTheyWere) {
  PeerHarness h;
  ManualClock clock;
  FakeRelay relay(h, &clock);
  ASSERT_TRUE(relay.ok());
  store::FaultDisk disk(store::DefaultDisk());
  PeerConfig config = h.Config();
  config.network_path = h / "network.json";
  config.network = Public({relay.base()});
  auto opened = h.Open(config, &clock, &disk);
  ASSERT_TRUE(opened) << opened.error().message;
  Peer& peer = **opened;
  const std::string saved = store::testdir::ReadAll(h / "network.json");
  // Opening has already written the configured policy, which gives a known text to compare with
  // after each failure.
  ASSERT_EQ(saved, meshnet::PolicyFileText(*config.network));
  // Keeps the layer alive beyond the peer's use of it, so that its identity and its loops can
  // still be checked after the peer has closed.
  auto installed = peer.network();
  ASSERT_EQ(installed->LoopCount(), 2u);

  struct Case {
    std::string name;
    meshnet::Policy policy;
    bool fail_write;
  };
  // The first two policies are rejected for their contents. The third is valid, so that it gets as
  // far as the disk and fails there.
  for (const Case& c : std::vector<Case>{
           {"invalid mode", MakePolicy("secret", "", {}), false},
           {"private without key", MakePolicy("private", "", {}), false},
           {"write fails", Private(meshnet::NewPrivateKey()), true},
       }) {
    SCOPED_TRACE(c.name);
    // Armed only now, after the peer was opened, so the call that fails belongs to this
    // reconfiguration.
    if (c.fail_write) disk.FailCall(1);
    EXPECT_FALSE(Configure(h, peer, c.policy));
    if (c.fail_write) {
      // Shows that the injected fault was what failed the call, and not some earlier check of the
      // policy.
      EXPECT_TRUE(disk.fired());
    }
    // Disarms the disk for the next case.
    disk.Reset();
    EXPECT_EQ(store::testdir::ReadAll(h / "network.json"), saved);
    // Compares pointers: a new layer built from the same policy would not pass.
    EXPECT_EQ(peer.network(), installed);
    EXPECT_EQ(installed->LoopCount(), 2u);
  }

  // A closed peer: the file takes the new policy, nothing is installed, nothing runs.
  h.Close(peer);
  // Checked without polling, so Close has to have ended the loops by the time it returns.
  EXPECT_EQ(installed->LoopCount(), 0u);
  const meshnet::Policy later = Private(meshnet::NewPrivateKey(), {relay.base()});
  auto closed = Configure(h, peer, later);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "peer is closed");
  EXPECT_EQ(store::testdir::ReadAll(h / "network.json"), meshnet::PolicyFileText(later));
  EXPECT_EQ(peer.network(), installed);
  EXPECT_EQ(installed->LoopCount(), 0u);
}

TEST(NetworkConfigure, ConcurrentCallsLeaveTheInstalledPolicyInTheFile) {
  PeerHarness h;
  ManualClock clock;
  constexpr int kCalls = 20;
  std::vector<std::unique_ptr<FakeRelay>> relays;
  std::vector<meshnet::Policy> policies;
  for (int i = 0; i < kCalls; ++i) {
    relays.push_back(std::make_unique<FakeRelay>(h, &clock));
    ASSERT_TRUE(relays.back()->ok());
    // Each policy has its own key and its own relay, so the dials counted at a relay show whether
    // that policy's layer is still running.
    policies.push_back(Private(meshnet::NewPrivateKey(), {relays.back()->base()}));
  }
  JitterDisk disk;
  PeerConfig config = h.Config();
  config.network_path = h / "network.json";
  auto opened = h.Open(config, &clock, &disk);
  ASSERT_TRUE(opened) << opened.error().message;
  Peer& peer = **opened;

  std::vector<std::future<Result<>>> calls;
  // The calls are all started, each on its own strand, before the first is waited for, so they
  // overlap.
  for (const auto& policy : policies) {
    calls.push_back(net::co_spawn(net::make_strand(h.runtime().executor()),
                                  peer.ConfigureNetwork(policy), net::use_future));
  }
  for (auto& call : calls)
    ASSERT_TRUE(qtb::testing::Get(call, "a concurrent ConfigureNetwork call"));

  // Which call is installed last is open, so the file is compared with whatever policy is
  // installed and not with the last one started.
  const auto installed = peer.NetworkPolicy();
  ASSERT_TRUE(installed);
  EXPECT_EQ(store::testdir::ReadAll(h / "network.json"), meshnet::PolicyFileText(*installed));
  EXPECT_EQ(peer.network()->LoopCount(), 2u);

  // Only the installed relay is dialled from now on: the replaced layers' loops have ended.
  int current = -1;
  for (int i = 0; i < kCalls; ++i) {
    // The random keys make the policies distinct, so exactly the installed one matches.
    if (policies[i] == *installed) current = i;
  }
  ASSERT_GE(current, 0);
  // Both loops of the installed layer asleep on the clock: its tunnel's back-off and its ticker.
  auto settled = [&] { return clock.PendingWakes() == 2; };
  ASSERT_TRUE(Eventually([&] { return !relays[current]->Connects().empty() && settled(); }));
  // A replaced layer may have dialled its relay before it was replaced, so the later check is
  // against these counts and not against zero.
  std::vector<std::size_t> before;
  for (const auto& relay : relays) before.push_back(relay->Connects().size());
  // The first back-off lasts 1 s, so this step makes the installed layer dial a second time.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually(
      [&] { return relays[current]->Connects().size() > before[current] && settled(); }));
  // The next back-off is 2 s, which brings the third dial. Two rounds give a leftover loop of
  // another layer the time to show itself.
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(Eventually([&] { return relays[current]->Connects().size() > before[current] + 1; }));
  for (int i = 0; i < kCalls; ++i) {
    if (i != current) {
      EXPECT_EQ(relays[i]->Connects().size(), before[i]) << "relay " << i;
    }
  }
  h.Close(peer);
}

TEST(NetworkConfigure, StatusWithAndWithoutALayer) {
  PeerHarness h;
  auto opened = h.Open(h.Config());
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  // Taken from the library, so the expected texts below do not depend on which relay is the
  // default.
  const std::string default_relay = json::Write(std::string(meshnet::DefaultRelay()));
  // Without a layer the mode is "disabled", the relays are an empty list and there is no "error"
  // key. The whole text is compared, so the order of the keys counts as well.
  EXPECT_EQ(json::Write(peer.NetworkStatus()),
            R"({"mode":"disabled","network_id":"","relays":[],"default_relay":)" + default_relay +
                R"(,"connected_relays":[],"discovered_peers":0})");
  ASSERT_TRUE(Configure(h, peer, Public()));
  // With a layer whose policy names no relay, "relays" is null instead of an empty list, and
  // "error" is present but empty.
  EXPECT_EQ(json::Write(peer.NetworkStatus()),
            R"({"mode":"public","network_id":"public","relays":null,"default_relay":)" +
                default_relay + R"(,"connected_relays":[],"discovered_peers":0,"error":""})");
  h.Close(peer);
}

// ---- Loops --------------------------------------------------------------------------------------

TEST(NetworkLoops, TunnelRetriesAfter1_2_4_8_16_16Seconds) {
  PeerHarness h;
  ManualClock clock;
  FakeRelay relay(h, &clock);
  ASSERT_TRUE(relay.ok());
  PeerConfig config = h.Config();
  config.network = Public({relay.base()});
  auto opened = h.Open(config, &clock);
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  const MonoTime start = clock.Now();

  // Both loops asleep on the clock: the tunnel's back-off and the discovery ticker.
  auto settled = [&] { return clock.PendingWakes() == 2; };
  ASSERT_TRUE(Eventually(settled));
  // Seven dials are needed for six waits. These add up to 1 + 2 + 4 + 8 + 16 + 16 = 47 s of clock
  // time, so the 60 s bound leaves room and still ends the loop if the peer stops dialling.
  while (relay.Connects().size() < 7 && clock.Now() - start < std::chrono::seconds(60)) {
    // Every expected wait is a multiple of 250 ms, so the recorded times are exact. Settling after
    // each step lets a woken loop dial and go back to sleep before the clock moves again.
    clock.Advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(Eventually(settled));
  }
  std::vector<MonoTime> connects = relay.Connects();
  ASSERT_GE(connects.size(), 7u);
  std::vector<std::int64_t> waits;
  for (std::size_t i = 1; i < 7; ++i) {
    waits.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(connects[i] - connects[i - 1])
            .count());
  }
  // The wait doubles after each refusal and stays at 16 s from the fifth on.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 2000, 4000, 8000, 16000, 16000}));
  // The status keeps its error as JSON text, so the expected message is written as JSON before the
  // comparison.
  EXPECT_EQ(peer.NetworkStatus().error.text, json::Write(std::string(kPublicRetryText)));
  h.Close(peer);
}

// Scripted "peers" answers: what enters the relay table and the known peers, and what does not.
TEST(NetworkLoops, DiscoveryTakesOnlyWellFormedListsOfThisNetwork) {
  PeerHarness h;
  ManualClock clock;  // Never advanced: the loops run their first turn only.
  FakeRelay a(h, &clock);
  FakeRelay b(h, &clock);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string x = RandomID();
  const std::string y = RandomID();
  a.SetPeers(PeersReply("public", {x}));
  b.SetPeers(PeersReply("public", {}));
  PeerConfig config = h.Config();
  config.network = Public({a.base(), b.base()});
  auto opened = h.Open(config, &clock);
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  auto layer = peer.network();
  // Both loops have to be through their first query before the test scripts other answers, or a
  // late query could pick up a reply meant for a turn made by hand.
  ASSERT_TRUE(Eventually([&] { return a.PeersCalls() == 1 && b.PeersCalls() == 1; }));
  // The relay counts a query when it answers, which is before the peer has taken the answer in,
  // hence this second wait.
  ASSERT_TRUE(Eventually([&] { return layer->RelayFor(x) == a.base(); }));
  const std::string x_url = RelayPeerURL(a.base(), "public", x);
  // A discovered peer also becomes a known URL, in the form that leads through its relay. That is
  // polled separately because it may follow the table.
  ASSERT_TRUE(Eventually([&] {
    auto urls = peer.URLs();
    return std::find(urls.begin(), urls.end(), x_url) != urls.end();
  }));

  // Runs one discovery turn directly. The clock stands still, so the loops take no further turns
  // of their own.
  auto turn = [&](FakeRelay& relay) {
    BoundedBlockOn(h.runtime().executor(), layer->Discover(Context(), relay.base()));
  };
  std::vector<std::string> many;
  for (int i = 0; i < 257; ++i) many.push_back(RandomID());
  // The first 255 of the 257 IDs; with the peer's own ID added below, the list has 256 entries,
  // exactly the most that is taken.
  std::vector<std::string> most(many.begin(), many.begin() + 255);
  for (const auto& [name, reply] : std::vector<std::pair<std::string, std::string>>{
           {"257 peers", PeersReply("public", many)},
           {"another network", PeersReply(std::string(64, 'a'), {y})},
           {"not JSON", "peers"},
       }) {
    SCOPED_TRACE(name);
    a.SetPeers(reply);
    turn(a);
    // A rejected list changes nothing: x keeps its relay, the y it offered is not taken and the
    // count stays at 1.
    EXPECT_EQ(layer->RelayFor(x), a.base());
    EXPECT_EQ(layer->RelayFor(y), "");
    EXPECT_EQ(layer->status().discovered, 1);
  }
  // 256 entries are taken, but never the peer itself.
  most.push_back(peer.id());
  // All 256 entries fit, but the peer's own is skipped, which leaves 255 discovered.
  a.SetPeers(PeersReply("public", most));
  turn(a);
  EXPECT_EQ(layer->status().discovered, 255);
  EXPECT_EQ(layer->RelayFor(peer.id()), "");
  EXPECT_EQ(layer->RelayFor(x), "") << "dropped: the relay no longer lists it";

  // A drops a peer that B listed last: it stays reachable through B.
  a.SetPeers(PeersReply("public", {y}));
  turn(a);
  b.SetPeers(PeersReply("public", {y}));
  turn(b);
  a.SetPeers(PeersReply("public", {}));
  turn(a);
  EXPECT_EQ(layer->RelayFor(y), b.base());
  EXPECT_EQ(layer->RelayURLFor(y), RelayPeerURL(b.base(), "public", y));
  h.Close(peer);
}

// ---- Announcements of other peers
// ----------------------------------------------------------------

TEST(NetworkAccept, AnnouncementsMustFitThisNetwork) {
  PeerHarness h;
  auto opened = h.Open(h.Config());
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  const meshnet::Policy mine = Private(meshnet::NewPrivateKey());
  const meshnet::Policy theirs = Private(meshnet::NewPrivateKey());
  const std::string id = RandomID();
  // Builds the announcement that a member of the given network would send. The proof is made for
  // this very ID, and the ID is the same in all cases, so the cases differ in network and proof
  // only.
  auto info = [&](const meshnet::Policy& policy) {
    PeerInfo i;
    i.id = id;
    i.network = policy.ID();
    i.membership = policy.MemberProof(id);
    return i;
  };
  PeerInfo member = info(mine);
  PeerInfo foreign = info(theirs);
  // Names this network but carries a proof made with the other key, so comparing network IDs alone
  // would let it through.
  PeerInfo forged = member;
  forged.membership = theirs.MemberProof(id);
  // An announcement with just an ID, no network and no proof, is how a public peer looks here.
  PeerInfo open;
  open.id = id;
  // No server is started at this address: only the announcement and the form of the address are
  // judged.
  const std::string direct = "http://127.0.0.1:9";
  const std::string relayed = RelayPeerURL("http://127.0.0.1:9/quintarbloom", mine.ID(), id);
  // The network in the URL is right but the peer ID is not that of the announcement, so the two
  // contradict each other.
  const std::string relayed_other =
      RelayPeerURL("http://127.0.0.1:9/quintarbloom", mine.ID(), RandomID());

  struct Case {
    std::string name;
    std::optional<meshnet::Policy> policy;
    std::string address;
    PeerInfo info;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {"private member", mine, direct, member, true},
           {"private member via its relay URL", mine, relayed, member, true},
           {"relay URL naming another peer", mine, relayed_other, member, false},
           {"another network", mine, direct, foreign, false},
           {"proof from another key", mine, direct, forged, false},
           {"public peer in a private network", mine, direct, open, false},
           {"public peer, public network", Public(), direct, open, true},
           {"private peer, public network", Public(), direct, member, false},
           {"no layer", std::nullopt, direct, open, true},
       }) {
    SCOPED_TRACE(c.name);
    if (c.policy) {
      ASSERT_TRUE(Configure(h, peer, *c.policy));
    }
    EXPECT_EQ(peer.AcceptNetworkInfo(c.address, c.info), c.accepted);
  }
  h.Close(peer);
}

// ---- Transport ----------------------------------------------------------------------------------

TEST(NetworkTransport, MemberCheckCostsOneInfoPerOriginAndMinute) {
  PeerHarness h;
  ManualClock clock;  // Shared: the signatures' times are checked against the receiver's clock.
  const std::string key = meshnet::NewPrivateKey();
  Mutex mu;
  std::vector<std::string> targets;  // "/info" requests that arrived, by signed target
  PeerConfig dest_config = ConfigIn(h, "dest");
  dest_config.network = Private(key);
  // The observer uses mu and targets, which are declared before dest and so outlive the served
  // peer that calls it.
  dest_config.observer = [&](const ServedRequest& r) {
    MutexLock lock(&mu);
    if (r.target == "/api/mesh/v2/info" && r.status == 200) targets.push_back(r.network_target);
  };
  ServedPeer dest(h, dest_config, &clock);
  ASSERT_TRUE(dest.ok()) << dest.error();
  PeerConfig source_config = ConfigIn(h, "source");
  source_config.network = Private(key);
  auto source = h.Open(source_config, &clock);
  ASSERT_TRUE(source);
  const std::string url = dest.url() + "/api/mesh/v2/info";
  // A membership query goes out before the destination's ID is known and is signed for "*", while
  // the caller's own requests are signed for that ID. The target therefore tells the two apart
  // although both ask for "/info".
  auto stars = [&] {
    MutexLock lock(&mu);
    return std::count(targets.begin(), targets.end(), "*");
  };

  // Three sends make four arrivals: one membership query, then the three requests themselves.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Describe(Send(h, **source, url)), "200");
  EXPECT_EQ(stars(), 1);
  {
    MutexLock lock(&mu);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), dest.peer().id()), 3);
  }
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(Describe(Send(h, **source, url)), "200");
  EXPECT_EQ(stars(), 1);
  // This makes exactly 60 s since the check. The result no longer counts at that age, so the next
  // send asks again.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Describe(Send(h, **source, url)), "200");
  EXPECT_EQ(stars(), 2);
  h.Close(**source);
}

// Destinations that do not prove membership, each behind a scripted "/info".
TEST(NetworkTransport, UnprovedDestinationsGetNothingButTheInfoQuery) {
  PeerHarness h;
  const std::string key = meshnet::NewPrivateKey();
  PeerConfig member_config = ConfigIn(h, "member");
  member_config.network = Private(key);
  // Opened only for its announcement; the scripted servers below hand that out in its place.
  auto member = h.Open(member_config);
  ASSERT_TRUE(member);
  PeerConfig public_config = ConfigIn(h, "public");
  public_config.network = Public();
  auto open_peer = h.Open(public_config);
  ASSERT_TRUE(open_peer);
  const std::string member_info = json::Write((*member)->Info());
  const std::string public_info = json::Write((*open_peer)->Info());
  std::string padded = member_info;
  // The spaces go in before the closing brace, so the text stays valid JSON and its size is all
  // that is wrong with it.
  padded.insert(padded.size() - 1, std::string(70'000, ' '));

  PeerConfig source_config = ConfigIn(h, "source");
  source_config.network = Private(key);
  auto source = h.Open(source_config);
  ASSERT_TRUE(source);

  struct Case {
    std::string name;
    int status;
    std::string info;
    std::string expected_id;
  };
  for (const Case& c : std::vector<Case>{
           {"a public peer", 200, public_info, ""},
           {"over 65,536 bytes", 200, padded, ""},
           {"not an announcement", 200, "{}", ""},
           {"refused", 403, member_info, ""},
           {"another ID than expected", 200, member_info, RandomID()},
       }) {
    SCOPED_TRACE(c.name);
    // Counts whatever is not the "/info" query, which has to stay at 0.
    std::atomic<int> others{0};
    http::Router router;
    router.Handle("GET", "/api/mesh/v2/info", [&c](http::Request) -> Task<http::Response> {
      co_return http::Response::Json(c.status, c.info);
    });
    // Answers 200 to anything else, so a request that got past the check would show up as a
    // success as well as in the count.
    router.SetNotFound([&others](http::Request) -> Task<http::Response> {
      ++others;
      co_return http::Response::Json(200, "{}");
    });
    FakeServer fake(h, std::move(router));
    ASSERT_TRUE(fake.ok());
    // The cases all end in the same error, whether the answer was refused, too long, unreadable as
    // an announcement or from the wrong peer.
    EXPECT_EQ(Describe(Send(h, **source, fake.url() + "/api/mesh/v2/storage", c.expected_id)),
              "error: destination has not proved private network membership");
    EXPECT_EQ(others.load(), 0);
  }
  // The same announcement proves the member when nothing else is expected of it.
  http::Router router;
  router.Handle("GET", "/api/mesh/v2/info", [&member_info](http::Request) -> Task<http::Response> {
    co_return http::Response::Json(200, member_info);
  });
  router.Handle("GET", "/api/mesh/v2/storage", [](http::Request r) -> Task<http::Response> {
    // An unsigned request gets 400, so the 200 below also shows that the request was signed once
    // the destination had proved itself.
    co_return http::Response::Json(r.headers.Get(meshnet::kHeaderSignature).empty() ? 400 : 200,
                                   "{}");
  });
  FakeServer fake(h, std::move(router));
  EXPECT_EQ(Describe(Send(h, **source, fake.url() + "/api/mesh/v2/storage")), "200");
  for (auto* p : {&*member, &*open_peer, &*source}) h.Close(**p);
}

TEST(NetworkTransport, RelayURLOfAnotherNetworkFailsWithoutAConnection) {
  PeerHarness h;
  std::atomic<int> requests{0};
  http::Router router;
  router.SetNotFound([&requests](http::Request) -> Task<http::Response> {
    ++requests;
    co_return http::Response::Json(200, "{}");
  });
  FakeServer relay(h, std::move(router));
  ASSERT_TRUE(relay.ok());
  const std::string base = relay.url() + "/quintarbloom";
  const std::string other_network = Private(meshnet::NewPrivateKey()).ID();
  for (const auto& policy : {Private(meshnet::NewPrivateKey()), Public()}) {
    SCOPED_TRACE(policy.mode);
    PeerConfig config = ConfigIn(h, policy.mode);
    config.network = policy;
    auto source = h.Open(config);
    ASSERT_TRUE(source);
    for (const std::string& network : {other_network, std::string("public")}) {
      // A policy's own network is left out: the private one is tried with both URLs and the public
      // one with the foreign private network only, three sends in all.
      if (network == policy.ID()) continue;
      EXPECT_EQ(Describe(Send(h, **source,
                              RelayPeerURL(base, network, RandomID()) + "/api/mesh/v2/info")),
                "error: peer belongs to a different network");
    }
    h.Close(**source);
  }
  // Neither policy names a relay, so no loop calls the server in the background, and any request
  // here would have come from Send.
  EXPECT_EQ(requests.load(), 0);
}

TEST(NetworkTransport, DisabledSendsPlainAndNeverRetries) {
  PeerHarness h;
  std::atomic<int> signed_requests{0};
  std::atomic<int> requests{0};
  http::Router router;
  router.SetNotFound([&](http::Request r) -> Task<http::Response> {
    ++requests;
    if (r.headers.Has(meshnet::kHeaderSignature)) ++signed_requests;
    // With a relay at hand a 503 starts the fall-back, as a later test shows. Here it has to come
    // back to the caller after one request.
    co_return http::Response::Json(503, "{}");
  });
  FakeServer fake(h, std::move(router));
  ASSERT_TRUE(fake.ok());
  PeerConfig config = h.Config();
  config.network = MakePolicy("disabled", "", {});
  auto source = h.Open(config);
  ASSERT_TRUE(source);
  // An expected ID is given on purpose: with the network disabled nothing checks it, and no
  // "/info" query is sent for it.
  EXPECT_EQ(Describe(Send(h, **source, fake.url() + "/api/mesh/v2/storage", RandomID())), "503");
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(signed_requests.load(), 0);
  h.Close(**source);
}

TEST(NetworkTransport, FilesystemURLPrefersAFreshlyVerifiedAddress) {
  PeerHarness h;
  ManualClock clock;
  FakeRelay relay(h, &clock);
  ASSERT_TRUE(relay.ok());
  const std::string node = RandomID();
  relay.SetPeers(PeersReply("public", {node}));
  PeerConfig config = h.Config();
  config.network = Public({relay.base()});
  auto opened = h.Open(config, &clock);
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  // The relay URL can only be chosen once discovery has put the node into the table.
  ASSERT_TRUE(Eventually([&] { return !peer.network()->RelayFor(node).empty(); }));
  const std::string address = "http://127.0.0.1:9";
  const std::string relayed = RelayPeerURL(relay.base(), "public", node);

  EXPECT_EQ(peer.FilesystemURL(node, address), relayed) << "never verified";
  // Records that this node answered at this address at the clock's current time, which is what
  // makes the address preferred.
  PeerTestAccess::MarkVerified(peer, address, node);
  EXPECT_EQ(peer.FilesystemURL(node, address), address);
  EXPECT_EQ(peer.FilesystemURL(RandomID(), address), address) << "no relay lists it";
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(peer.FilesystemURL(node, address), address);
  // At exactly 60 s the verification has run out, and the relay is preferred again.
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(peer.FilesystemURL(node, address), relayed);
  // A fresh verification of the same address, but for another ID: it has to match in both the node
  // and the age.
  PeerTestAccess::MarkVerified(peer, address, RandomID());
  EXPECT_EQ(peer.FilesystemURL(node, address), relayed) << "another node answers there";
  h.Close(peer);
}

// ---- With the real relay
// -------------------------------------------------------------------------

std::unique_ptr<RelayProcess> StartRelay(std::vector<std::string> extra = {}) {
  return RelayProcess::Start(QTB_RELAY_BINARY, std::move(extra));
}

// The peers a relay lists for the public network.
std::vector<std::string> Listed(PeerHarness& h, const std::string& relay) {
  auto client = http::Client::Make(h.runtime().executor(), {}).value();
  http::ClientRequest request;
  request.url = relay + "/peers/public";
  auto reply = BoundedBlockOn(h.runtime().executor(), client->Do(Context(), std::move(request)));
  // A failed query looks like an empty list, so a test that waits for a peer to appear simply asks
  // again.
  if (!reply || reply->status != 200) return {};
  auto peers = json::Read<RelayPeersForTest>(reply->body);
  return peers ? peers->peers.value_or(std::vector<std::string>{}) : std::vector<std::string>{};
}

TEST(NetworkRelay, TwoRelaysRunFourLoopsAndAPolicyChangeEndsThem) {
  auto r1 = StartRelay();
  auto r2 = StartRelay();
  ASSERT_TRUE(r1 && r2);
  PeerHarness h;
  PeerConfig config = h.Config();
  config.network = Public({r1->url(), r2->url()});
  auto opened = h.Open(config);
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  auto first = peer.network();
  // Two relays with a tunnel and a discovery loop each.
  EXPECT_EQ(first->LoopCount(), 4u);
  auto connected = [](const std::shared_ptr<NetworkLayer>& layer) {
    return layer->status().connected;
  };
  std::vector<std::string> both = {r1->url(), r2->url()};
  // The layer reports its connected relays in sorted order, while the addresses of the two
  // processes may come in either.
  std::sort(both.begin(), both.end());
  ASSERT_TRUE(Eventually([&] { return connected(first) == both; }));
  auto lists_me = [&](const std::string& relay) {
    auto peers = Listed(h, relay);
    return std::find(peers.begin(), peers.end(), peer.id()) != peers.end();
  };
  // Asks both ends: the layer calling itself connected does not by itself show that the relay
  // lists the peer.
  ASSERT_TRUE(Eventually([&] { return lists_me(r1->url()) && lists_me(r2->url()); }));

  // Keeps the first relay but moves to a private network, so the peer has to vanish from that
  // relay's public list although it stays connected there.
  const meshnet::Policy next = Private(meshnet::NewPrivateKey(), {r1->url()});
  ASSERT_TRUE(Configure(h, peer, next));
  // No polling: ConfigureNetwork has to have ended the replaced layer's loops before it returns.
  // The pointer taken earlier keeps that layer open to inspection.
  EXPECT_EQ(first->LoopCount(), 0u);
  EXPECT_TRUE(connected(first).empty());
  auto second = peer.network();
  EXPECT_EQ(second->LoopCount(), 2u);
  EXPECT_TRUE(Eventually([&] { return !lists_me(r1->url()) && !lists_me(r2->url()); }));
  EXPECT_TRUE(Eventually([&] { return connected(second) == std::vector<std::string>{r1->url()}; }));
  EXPECT_EQ(json::Write(peer.NetworkStatus().connected_relays),
            json::Write(std::vector<std::string>{r1->url()}));
  h.Close(peer);
}

TEST(NetworkRelay, AuthorityIsLearnedOnceAndAConfiguredOneWins) {
  store::testdir::TestDir dir;
  const record::FilesystemDescriptor d1 = store::testing::NewDescriptor();
  const record::FilesystemDescriptor d2 = store::testing::NewDescriptor();
  const record::FilesystemDescriptor mine = store::testing::NewDescriptor();
  auto write = [&](const std::string& name, const record::FilesystemDescriptor& d) {
    // The relay's file maps a network ID to its descriptor; the peers here are in the network
    // "public".
    std::map<std::string, record::FilesystemDescriptor> by_network{{"public", d}};
    const std::string path = dir / name;
    EXPECT_TRUE(store::atomicFile(*store::DefaultDisk(), path, json::Write(by_network)));
    return path;
  };
  auto r1 = StartRelay({"--authority", write("a1.json", d1)});
  auto r2 = StartRelay({"--authority", write("a2.json", d2)});
  ASSERT_TRUE(r1 && r2);
  PeerHarness h;

  PeerConfig config = ConfigIn(h, "learns");
  config.network = Public({r1->url()});
  auto learns = h.Open(config);
  ASSERT_TRUE(learns);
  // Learned by the layer's own loops, without any call from the test.
  ASSERT_TRUE(Eventually([&] { return (*learns)->TrustedAuthority().has_value(); }));
  EXPECT_EQ(json::Write(*(*learns)->TrustedAuthority()), json::Write(d1));
  auto layer = (*learns)->network();
  // Offers a second, different authority by hand, since this peer has the first relay alone in its
  // policy.
  BoundedBlockOn(h.runtime().executor(), layer->FetchAuthority(Context(), r2->url()));
  EXPECT_EQ(json::Write(*(*learns)->TrustedAuthority()), json::Write(d1)) << "set once";

  config = ConfigIn(h, "configured");
  config.network = Public({r1->url()});
  config.authority = mine;
  auto configured = h.Open(config);
  ASSERT_TRUE(configured);
  auto configured_layer = (*configured)->network();
  // One discovery turn run to its end, so the relay has had its chance to offer d1 before the
  // checks.
  BoundedBlockOn(h.runtime().executor(), configured_layer->Discover(Context(), r1->url()));
  // The layer has not taken the relay's authority at all, rather than holding one that the
  // configured one overrules.
  EXPECT_EQ(configured_layer->authority(), nullptr);
  EXPECT_EQ(json::Write(*(*configured)->TrustedAuthority()), json::Write(mine));
  h.Close(**learns);
  h.Close(**configured);
}

// A node behind the relay whose every served request is recorded: the real peer's dispatch under a
// tunnel this test holds.
class RecordedTunnel {
 public:
  struct Seen {
    std::string target;
    std::string nonce;
    std::string remote;
  };
  RecordedTunnel(PeerHarness& h, Peer& node, std::string relay, meshnet::Policy policy)
      : ctx_(Context().WithCancel()) {
    // The node is held by reference and has to outlive the tunnel. Requests are noted before they
    // are served, so those the node refuses are recorded too.
    http::Dispatch dispatch = [this, &node](const http::Request& head) {
      {
        // The lock covers the append only and is released before the node starts on the request.
        MutexLock lock(&mu_);
        seen_.push_back({head.target, head.headers.Get(meshnet::kHeaderNonce), head.remote});
      }
      return node.ServeHTTP(head);
    };
    done_ = net::co_spawn(net::make_strand(h.runtime().executor()),
                          meshnet::RunConnection(ctx_, std::move(relay), node.identity(),
                                                 std::move(dispatch), std::move(policy)),
                          net::use_future);
  }
  ~RecordedTunnel() {
    // Cancelling and then waiting makes sure that no request can still enter the dispatch lambda,
    // which uses this object.
    ctx_.Cancel();
    qtb::testing::WaitReady(done_, "the recorded tunnel's connection to end once cancelled");
  }
  std::vector<Seen> seen() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return seen_;
  }

 private:
  Context ctx_;
  mutable Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  std::future<Error> done_;
};

// Direct attempts that fail go again through the relay listing the destination, signed afresh.
TEST(NetworkRelay, FailedDirectAttemptsGoThroughTheRelayListingTheTarget) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  for (const std::string mode : {"private", "public"}) {
    SCOPED_TRACE(mode);
    PeerHarness h;
    const std::string key = mode == "private" ? meshnet::NewPrivateKey() : "";
    PeerConfig node_config = ConfigIn(h, "node");
    // The node's own policy names no relay, so it opens no tunnel itself: the recorded tunnel is
    // the one way to it through the relay, and nothing relayed escapes the log.
    node_config.network = MakePolicy(mode, key, {});
    auto node = h.Open(node_config);
    ASSERT_TRUE(node);
    RecordedTunnel tunnel(h, **node, relay->url(), MakePolicy(mode, key, {relay->url()}));
    const std::string node_id = (*node)->id();
    const std::string node_info = json::Write((*node)->Info());

    PeerConfig source_config = ConfigIn(h, "source");
    source_config.network = MakePolicy(mode, key, {relay->url()});
    auto source = h.Open(source_config);
    ASSERT_TRUE(source);
    // The fall-back depends on the source knowing which relay lists the node, so this has to hold
    // before the first send.
    ASSERT_TRUE(Eventually([&] { return !(*source)->network()->RelayFor(node_id).empty(); }));

    // A direct address that proves to be the node, then answers 503 (nonces recorded).
    Mutex mu;
    std::vector<std::string> direct_nonces;
    http::Router router;
    // Hands out the node's real announcement, so in private mode the address passes the member
    // check and the request itself gets as far as the 503.
    router.Handle("GET", "/api/mesh/v2/info", [&](http::Request) -> Task<http::Response> {
      co_return http::Response::Json(200, node_info);
    });
    router.Handle("GET", "/api/mesh/v2/storage", [&](http::Request r) -> Task<http::Response> {
      MutexLock lock(&mu);
      direct_nonces.push_back(r.headers.Get(meshnet::kHeaderNonce));
      co_return http::Response::Json(503, "{}");
    });
    FakeServer busy(h, std::move(router));
    ASSERT_TRUE(busy.ok());
    std::string closed;
    {
      // Started and stopped at once to obtain an address where nothing listens any more.
      FakeServer gone(h, http::Router{});
      closed = gone.url();
    }
    auto relayed_storage = [&] {
      int n = 0;
      for (const auto& s : tunnel.seen()) {
        // Matches the path and the relay's mark on the sender, so "/info" queries and other
        // traffic are not counted.
        if (s.target == "/api/mesh/v2/storage" && s.remote == meshnet::kRelayRemote) ++n;
      }
      return n;
    };

    EXPECT_EQ(Describe(Send(h, **source, busy.url() + "/api/mesh/v2/storage", node_id)), "200");
    EXPECT_EQ(relayed_storage(), 1);
    {
      MutexLock lock(&mu);
      // One entry means that the direct address was tried once and not again before the relay was
      // used.
      ASSERT_EQ(direct_nonces.size(), 1u);
      // Signed afresh for the relay route (a public network signs nothing).
      for (const auto& s : tunnel.seen()) {
        if (mode != "private" || s.target != "/api/mesh/v2/storage") continue;
        EXPECT_FALSE(s.nonce.empty());
        // A repeated nonce would mean that the signature made for the direct attempt was sent on
        // to the relay.
        EXPECT_NE(s.nonce, direct_nonces[0]);
      }
    }
    // No answer at all counts as a failed attempt as well: the request still arrives through the
    // relay, the second one there.
    EXPECT_EQ(Describe(Send(h, **source, closed + "/api/mesh/v2/storage", node_id)), "200");
    EXPECT_EQ(relayed_storage(), 2);
    // Without a relay listing the target, the direct answer or failure is the caller's.
    EXPECT_EQ(
        Describe(Send(h, **source, busy.url() + "/api/mesh/v2/storage", RandomID())),
        mode == "private" ? "error: destination has not proved private network membership" : "503");
    // A private source stops at the member check, because the address proves to be the node and
    // not the random ID. A public one makes no such check and gets the 503. Neither goes to the
    // relay.
    EXPECT_EQ(relayed_storage(), 2);
    for (auto* p : {&*source, &*node}) h.Close(**p);
  }
}

// A direct address that answers as another peer than expected: refused, or reached through the
// relay that lists the expected one.
TEST(NetworkRelay, UnexpectedPeerAtADirectAddress) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  PeerHarness h;
  const std::string key = meshnet::NewPrivateKey();
  PeerConfig node_config = ConfigIn(h, "node");
  node_config.network = Private(key);
  auto node = h.Open(node_config);
  ASSERT_TRUE(node);
  RecordedTunnel tunnel(h, **node, relay->url(), Private(key, {relay->url()}));
  PeerConfig other_config = ConfigIn(h, "other");
  // Shares the key, so it is a true member of the same network, and only its ID differs from the
  // one expected.
  other_config.network = Private(key);
  ServedPeer other(h, other_config);
  ASSERT_TRUE(other.ok());
  PeerConfig source_config = ConfigIn(h, "source");
  source_config.network = Private(key, {relay->url()});
  auto source = h.Open(source_config);
  ASSERT_TRUE(source);
  const std::string node_id = (*node)->id();
  ASSERT_TRUE(Eventually([&] { return !(*source)->network()->RelayFor(node_id).empty(); }));

  const std::string url = other.url() + "/api/mesh/v2/storage";
  // No relay lists the random ID, so there is no second way and the failed check is what the
  // caller sees.
  EXPECT_EQ(Describe(Send(h, **source, url, RandomID())),
            "error: destination has not proved private network membership");
  // The same address with the ID of a node that the relay does list: the check fails there too,
  // but the request then succeeds through the relay.
  EXPECT_EQ(Describe(Send(h, **source, url, node_id)), "200");
  int relayed = 0;
  for (const auto& s : tunnel.seen()) {
    if (s.target == "/api/mesh/v2/storage" && s.remote == meshnet::kRelayRemote) ++relayed;
  }
  // One relayed request for the two sends so far, so the refused one never reached the node.
  EXPECT_EQ(relayed, 1);
  EXPECT_EQ(Describe(Send(h, **source, url, other.peer().id())), "200") << "the one it proves";
  for (auto* p : {&*source, &*node}) h.Close(**p);
}

}  // namespace
}  // namespace qtb::peer
