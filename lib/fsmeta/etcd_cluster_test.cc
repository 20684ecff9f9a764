// The metadata client against a real three-member etcd cluster with mutual TLS, started once for
// this binary. The majority-loss test pauses members and must stay last.
#include "fsmeta/testing/etcd_cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fsmeta/etcd.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"

namespace qtb::fsmeta {
namespace {

using qtb::testing::BoundedBlockOn;

using std::chrono::seconds;

// Owns what the tests share. The members are static so that the fixture below can reach them
// without a pointer to this object, which gtest holds and deletes. gtest runs SetUp before the
// first test and TearDown after the last.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    runtime_ = std::make_unique<Runtime>();
    // The order matters: the PKI files and the cluster's data live under this directory, and the
    // cluster needs the finished PKI to start.
    auto dir = testing::TempDir::Create("qtb-fsmeta-cluster");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = std::move(*dir);
    auto pki = testing::Pki::Create(dir_->path() + "/pki");
    ASSERT_TRUE(pki) << pki.error().message;
    pki_ = std::move(*pki);
    auto cluster = testing::EtcdCluster::Start(*pki_, dir_->path() + "/a", {});
    ASSERT_TRUE(cluster) << cluster.error().message;
    cluster_ = std::move(*cluster);
  }
  void TearDown() override {
    // Teardown reverses the setup, so the members are gone before their certificates and data
    // directory, and the runtime goes last.
    cluster_.reset();  // Stops the members.
    pki_.reset();
    dir_.reset();
    runtime_.reset();
  }
  static std::unique_ptr<Runtime> runtime_;
  static std::unique_ptr<testing::TempDir> dir_;
  static std::unique_ptr<testing::Pki> pki_;
  static std::unique_ptr<testing::EtcdCluster> cluster_;
};
std::unique_ptr<Runtime> ClusterEnvironment::runtime_;
std::unique_ptr<testing::TempDir> ClusterEnvironment::dir_;
std::unique_ptr<testing::Pki> ClusterEnvironment::pki_;
std::unique_ptr<testing::EtcdCluster> ClusterEnvironment::cluster_;
// Registration runs during static initialization, before main starts the tests. gtest takes
// ownership of the object; the variable exists only so that the call has somewhere to run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal check here keeps the next line from dereferencing a null cluster.
    ASSERT_NE(ClusterEnvironment::cluster_, nullptr);
    client_ = MakeClient(cluster().config());
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped early or MakeClient failed, and TearDown still runs
    // then.
    if (client_) client_->Close();
  }

  static testing::EtcdCluster& cluster() { return *ClusterEnvironment::cluster_; }
  static const testing::Pki& pki() { return *ClusterEnvironment::pki_; }
  static Executor ex() { return ClusterEnvironment::runtime_->executor(); }

  // Returns null on failure instead of asserting, because gtest's fatal assertions work only in
  // functions that return void. Tests that build their own client check for null.
  static std::unique_ptr<Client> MakeClient(const Config& config) {
    auto client = Client::New(config, ex());
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : nullptr;
  }

  // Synchronous forms of the client's calls, each within 30 seconds.
  static Context Ctx() { return Context().WithTimeout(seconds(30)); }
  // An empty range end asks for the single key, and revision 0 reads the latest state.
  static Result<RangeResult> Get(Client& c, std::string_view key, std::int64_t revision = 0) {
    return BoundedBlockOn(ex(), c.Range(Ctx(), ToBytes(key), {}, 0, revision));
  }
  // Reads the half-open range from start up to but excluding end. A limit of 0 means no limit.
  static Result<RangeResult> Scan(Client& c, std::string_view start, std::string_view end,
                                  std::int64_t limit) {
    return BoundedBlockOn(ex(), c.Range(Ctx(), ToBytes(start), ToBytes(end), limit, 0));
  }
  static Result<TxnResult> Txn(Client& c, std::vector<Compare> compares, std::vector<Put> puts,
                               std::vector<Bytes> deletes = {}) {
    return BoundedBlockOn(ex(),
                          c.Txn(Ctx(), std::move(compares), std::move(puts), std::move(deletes)));
  }
  // A lease of 0 attaches none, so the key stays until something deletes it.
  static Put P(std::string_view key, std::string_view value, std::int64_t lease = 0) {
    return Put{ToBytes(key), ToBytes(value), lease};
  }
  // A key that does not exist has version 0, so this compare turns a put into create-if-absent.
  static Compare Absent(std::string_view key) { return Compare{ToBytes(key), "VERSION", {}, 0}; }

  std::unique_ptr<Client> client_;
};

TEST_F(ClusterTest, EveryRouteAndTheRepliesThatLeaveOutDefaults) {
  Client& c = *client_;
  ASSERT_TRUE(BoundedBlockOn(ex(), c.ValidateAuthority(Ctx())));
  EXPECT_EQ(c.cluster_id(), cluster().cluster_id());

  // An absent key: the reply has neither "kvs" nor "more" nor "count".
  auto absent = Get(c, "routes/absent");
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_TRUE(absent->kvs.empty());
  EXPECT_FALSE(absent->more);
  EXPECT_EQ(absent->header.cluster_id, cluster().cluster_id());
  EXPECT_GT(absent->header.revision, 0);

  // Binary keys and values, and an empty value (left out of the reply).
  const std::string binary_key("routes/\x00\xff", 9);
  // Both strings pass their length explicitly, 9 for the key (7 text bytes and 2 binary) and 4
  // here. Built from the bare literal, a string stops at its first zero byte, and this value would
  // be empty.
  const std::string binary_value("\x00\x01\xfe\xff", 4);
  auto put = Txn(c, {Absent(binary_key), Absent("routes/empty")},
                 {P(binary_key, binary_value), P("routes/empty", "")});
  ASSERT_TRUE(put) << put.error().message;
  EXPECT_TRUE(put->succeeded);
  // The puts of a transaction share its revision, so the key read back below must carry this
  // number as its mod_revision.
  const std::int64_t written = put->header.revision;

  auto got = Get(c, binary_key);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_EQ(got->kvs[0].key, ToBytes(binary_key));
  EXPECT_EQ(got->kvs[0].value, ToBytes(binary_value));
  EXPECT_EQ(got->kvs[0].mod_revision, written);
  EXPECT_EQ(got->kvs[0].version, 1);
  got = Get(c, "routes/empty");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kvs.size(), 1u);
  EXPECT_TRUE(got->kvs[0].value.empty());

  // A compare that fails: "succeeded" is left out and nothing is written.
  auto again = Txn(c, {Absent("routes/empty")}, {P("routes/other", "x")});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->succeeded);
  EXPECT_TRUE(Get(c, "routes/other")->kvs.empty());

  // Ranges with an end, a limit (more) and an old revision.
  ASSERT_TRUE(Txn(c, {}, {P("range/a", "1"), P("range/b", "2"), P("range/c", "3")}));
  // The character '0' comes directly after '/' in ASCII, so the range from "range/" to "range0"
  // holds exactly the keys that begin with "range/".
  auto page = Scan(c, "range/", "range0", 2);
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->kvs.size(), 2u);
  EXPECT_EQ(page->kvs[0].key, ToBytes("range/a"));
  EXPECT_EQ(page->kvs[1].key, ToBytes("range/b"));
  EXPECT_TRUE(page->more);
  page = Scan(c, "range/", "range0", 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->kvs.size(), 3u);
  EXPECT_FALSE(page->more);
  ASSERT_TRUE(Txn(c, {}, {P("range/a", "changed")}));
  // The page was read before range/a was overwritten, so its header revision still shows the value
  // "1".
  auto old = Get(c, "range/a", page->header.revision);
  ASSERT_TRUE(old) << old.error().message;
  ASSERT_EQ(old->kvs.size(), 1u);
  EXPECT_EQ(old->kvs[0].value, ToBytes("1"));

  // Deletes.
  auto deleted = Txn(c, {}, {}, {ToBytes("range/b")});
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_TRUE(deleted->succeeded);
  EXPECT_TRUE(Get(c, "range/b")->kvs.empty());

  // A lease: IDs are large (above 2^53) and travel exactly.
  auto lease = BoundedBlockOn(ex(), c.Grant(Ctx(), 3600));
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_GT(*lease, 0);
  // The grant alone changes no key. The put has to name the lease ID exactly, or etcd would not
  // find the lease and would refuse the transaction.
  auto leased = Txn(c, {}, {P("routes/leased", "v", *lease)});
  ASSERT_TRUE(leased) << leased.error().message;
  EXPECT_TRUE(leased->succeeded);
}

TEST_F(ClusterTest, ComparesOnModValueAndVersion) {
  Client& c = *client_;
  auto first = Txn(c, {Absent("cmp/k")}, {P("cmp/k", "one")});
  ASSERT_TRUE(first && first->succeeded);
  auto second = Txn(c, {}, {P("cmp/k", "two")});
  ASSERT_TRUE(second && second->succeeded);
  // The second put made this revision, so it is the current mod_revision of cmp/k until somebody
  // writes that key again.
  const std::int64_t mod = second->header.revision;

  struct Case {
    std::string name;
    Compare compare;
    bool holds;
  };
  // At this point cmp/k holds "two" at version 2, and cmp/none does not exist. The loop writes
  // only marker keys, so these facts hold for every row. An absent key matches MOD 0 and VERSION
  // 0, but VALUE fails on it even against an empty value.
  const std::vector<Case> cases = {
      {"MOD current", {ToBytes("cmp/k"), "MOD", {}, mod}, true},
      {"MOD stale", {ToBytes("cmp/k"), "MOD", {}, mod - 1}, false},
      {"MOD of absent key is 0", {ToBytes("cmp/none"), "MOD", {}, 0}, true},
      {"VALUE equal", {ToBytes("cmp/k"), "VALUE", ToBytes("two"), 0}, true},
      {"VALUE different", {ToBytes("cmp/k"), "VALUE", ToBytes("one"), 0}, false},
      {"VALUE of absent key", {ToBytes("cmp/none"), "VALUE", {}, 0}, false},
      {"VERSION 2", {ToBytes("cmp/k"), "VERSION", {}, 2}, true},
      {"VERSION 0 of present key", {ToBytes("cmp/k"), "VERSION", {}, 0}, false},
      {"VERSION 0 of absent key", {ToBytes("cmp/none"), "VERSION", {}, 0}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A separate marker for each row keeps a write by an earlier row from passing for this one.
    const std::string marker = "cmp/marker/" + k.name;
    auto result = Txn(c, {k.compare}, {P(marker, "x")});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->succeeded, k.holds);
    EXPECT_EQ(Get(c, marker)->kvs.size(), k.holds ? 1u : 0u);
  }
  // All compares must hold.
  auto both = Txn(c, {cases[0].compare, cases[1].compare}, {P("cmp/both", "x")});
  ASSERT_TRUE(both);
  EXPECT_FALSE(both->succeeded);
}

TEST_F(ClusterTest, ConcurrentCallsOnOneClient) {
  Client& c = *client_;
  std::vector<std::future<Result<TxnResult>>> calls;
  for (int i = 0; i < 16; i++) {
    const std::string key = "concurrent/" + std::to_string(i);
    // co_spawn with use_future returns at once, so the sixteen transactions are all started before
    // the first result is awaited.
    calls.push_back(
        boost::asio::co_spawn(ex(), c.Txn(Ctx(), {Absent(key)}, {P(key, std::to_string(i))}, {}),
                              boost::asio::use_future));
  }
  for (auto& call : calls) {
    auto result = qtb::testing::Get(call, "a concurrent transaction");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->succeeded);
  }
  // Counting the keys shows that no write was lost or sent under another call's key.
  auto all = Scan(c, "concurrent/", "concurrent0", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kvs.size(), 16u);
}

TEST_F(ClusterTest, ShortLeaseExpires) {
  Client& c = *client_;
  // Ten seconds is the shortest duration that Grant accepts, which keeps the wait below short.
  auto lease = BoundedBlockOn(ex(), c.Grant(Ctx(), 10));
  ASSERT_TRUE(lease) << lease.error().message;
  auto put = Txn(c, {}, {P("lease/short", "v", *lease), P("lease/none", "v")});
  ASSERT_TRUE(put && put->succeeded);
  ASSERT_EQ(Get(c, "lease/short")->kvs.size(), 1u);
  // The clock starts after the grant and the put have returned, so the lease is already slightly
  // older than the time measured from here. That is why the lower bound below is 9 seconds and not
  // 10.
  const auto granted = std::chrono::steady_clock::now();
  bool gone = false;
  // Expiry is polled for up to 30 seconds, since the server removes the key some time after the
  // lease runs out, not at an exact moment.
  while (!gone && std::chrono::steady_clock::now() - granted < seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    auto got = Get(c, "lease/short");
    ASSERT_TRUE(got) << got.error().message;
    gone = got->kvs.empty();
  }
  EXPECT_TRUE(gone);
  EXPECT_GE(std::chrono::steady_clock::now() - granted, seconds(9));
  // The key put without a lease in the same transaction must outlive the other one.
  EXPECT_EQ(Get(c, "lease/none")->kvs.size(), 1u);
}

TEST_F(ClusterTest, TlsIdentitiesAreChecked) {
  // A client certificate of another CA is refused by every member, and a client that trusts
  // another CA refuses every member: no endpoint gives a usable answer.
  Config rogue_client = cluster().config();
  // Only the client's identity changes here; it still trusts the right CA, so the refusal has to
  // come from the members.
  rogue_client.cert_file = pki().rogue_client_cert();
  rogue_client.key_file = pki().rogue_client_key();
  Config rogue_anchor = cluster().config();
  // The reverse case: the client's identity is good, but it cannot verify the members'
  // certificates.
  rogue_anchor.ca_file = pki().rogue_ca();
  for (const Config& config : {rogue_client, rogue_anchor}) {
    auto client = MakeClient(config);
    ASSERT_NE(client, nullptr);
    // Building the client succeeds with either configuration; the mismatch shows only when a call
    // tries to connect.
    auto result = Get(*client, "tls/any");
    ASSERT_FALSE(result);
    EXPECT_TRUE(IsUnavailable(result.error())) << result.error().message;
    EXPECT_EQ(client->preferred(), 0u);
  }
}

TEST_F(ClusterTest, SecondClusterWithTheSameCaAndALearner) {
  testing::EtcdCluster::Options options;
  options.name = "b";
  options.members = 2;
  auto started =
      testing::EtcdCluster::Start(pki(), ClusterEnvironment::dir_->path() + "/b", options);
  ASSERT_TRUE(started) << started.error().message;
  testing::EtcdCluster& b = **started;
  // The checks below rest on the two clusters having different IDs, since the certificates alone
  // cannot tell them apart.
  ASSERT_NE(b.cluster_id(), cluster().cluster_id());

  // Pinned to the first cluster, every endpoint of the second is refused; the refusal is final,
  // so a first-cluster endpoint listed after it is not tried.
  Config wrong = cluster().config();
  // The configuration keeps the first cluster's pin and credentials. Sharing the CA lets the TLS
  // handshake succeed, so the cluster ID is what causes the refusal.
  wrong.endpoints = {b.endpoints()[0], cluster().endpoints()[0]};
  auto client = MakeClient(wrong);
  ASSERT_NE(client, nullptr);
  auto result = Get(*client, "any");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "metadata endpoint belongs to a different cluster");
  EXPECT_EQ(client->preferred(), 0u);

  // An unpinned development client pins the first cluster that answers.
  Config unpinned = b.config();
  // The loopback switch is what allows a configuration without a pin; with the switch off, a zero
  // ID is refused before any call.
  unpinned.insecure_loopback = true;
  unpinned.expected_cluster_id = 0;
  auto fresh = MakeClient(unpinned);
  ASSERT_NE(fresh, nullptr);
  // Zero means that no cluster is pinned yet. The first successful reply below sets the ID.
  EXPECT_EQ(fresh->cluster_id(), 0u);
  ASSERT_TRUE(Get(*fresh, "any"));
  EXPECT_EQ(fresh->cluster_id(), b.cluster_id());

  // Two voters and a learner: three members, but only two voters.
  ASSERT_TRUE(b.AddLearner());
  auto learners = b.Learners();
  ASSERT_TRUE(learners) << learners.error().message;
  // Sorting makes the comparison independent of the order in which members are listed; false sorts
  // before true.
  std::sort(learners->begin(), learners->end());
  EXPECT_EQ(*learners, (std::vector<bool>{false, false, true}));
  auto b_client = MakeClient(b.config());
  ASSERT_NE(b_client, nullptr);
  auto check = BoundedBlockOn(ex(), b_client->ValidateAuthority(Ctx()));
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message,
            "canonical filesystem authority requires at least three metadata voters");
  // The three-voter cluster still passes, so the refusal above comes from the learner and not from
  // the check itself.
  EXPECT_TRUE(BoundedBlockOn(ex(), client_->ValidateAuthority(Ctx())));
}

// Pauses two of three members (SIGSTOP): no member can answer, and the call ends with the
// unavailability error before the caller's deadline. Keep this test last.
TEST_F(ClusterTest, MajorityLossIsUnavailable) {
  Client& c = *client_;
  ASSERT_TRUE(Txn(c, {}, {P("majority/k", "v")}));
  // Member 0 keeps running, but one member of three is short of the two that make a majority.
  ASSERT_TRUE(cluster().Pause(1));
  ASSERT_TRUE(cluster().Pause(2));
  const auto start = std::chrono::steady_clock::now();
  // The Get helper would set a 30-second deadline. This call allows 40, so that the client's own
  // unavailability error has time to arrive before the caller's deadline.
  auto result = BoundedBlockOn(
      ex(), c.Range(Context().WithTimeout(seconds(40)), ToBytes("majority/k"), {}, 0, 0));
  const auto took = std::chrono::steady_clock::now() - start;
  // The members are resumed before the result is checked, so a failed check does not leave them
  // stopped when the cluster is torn down.
  ASSERT_TRUE(cluster().Resume(1));
  ASSERT_TRUE(cluster().Resume(2));
  ASSERT_FALSE(result);
  EXPECT_TRUE(IsUnavailable(result.error())) << result.error().message;
  EXPECT_EQ(result.error().message, "filesystem metadata majority is unavailable");
  EXPECT_LT(took, seconds(40));

  // Resumed members need time to form a majority again; reading at once could meet the same error.
  ASSERT_TRUE(cluster().WaitHealthy(seconds(30)));
  auto back = Get(c, "majority/k");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->kvs.size(), 1u);
}

}  // namespace
}  // namespace qtb::fsmeta
