// The journal refresh and the pending-request journal against two real coordinator processes over
// the real metadata cluster, through the counting proxies: registration of a new owner space,
// the preconditions that refuse to register, catch-up page by page, commits journaled before they
// are sent and settled after an answer, recovery in name order, and the requests and entries that
// must never lock a space (oversized requests, foreign or garbage entries).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "base/testing/wait.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/filesystem_transport.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/fault_disk.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

using Mode = CoordinatorProxy::Mode;
namespace fs = std::filesystem;

class JournalTest : public SpaceFixture {
 protected:
  ClientEnvOptions EnvOptions() const override {
    ClientEnvOptions options;
    options.exchange_timeout = std::chrono::seconds(4);
    options.discovery_timeout = std::chrono::seconds(2);
    return options;
  }

  // "/rpc" exchanges seen by all proxies.
  std::size_t Exchanges() const {
    std::size_t n = 0;
    for (const auto& c : coordinators_) n += c.proxy->Count("/rpc");
    return n;
  }
  void SetAll(Mode mode) {
    for (auto& c : coordinators_) c.proxy->SetRouteMode("/rpc", mode);
  }
  void ResetAll() {
    for (auto& c : coordinators_) c.proxy->Reset();
  }

  Result<> Refresh(Client& client) {
    return qtb::testing::BoundedBlockOn(ex(), client.Refresh(Ctx()));
  }
  Result<record::FilesystemCommit> Submit(Client& client, record::FilesystemRequest request) {
    return qtb::testing::BoundedBlockOn(ex(), client.SubmitFilesystem(Ctx(), std::move(request)));
  }
  std::uint64_t Generation() const {
    return client_peer_->store().CanonicalGeneration(owner_.space());
  }

  // A no-op commit of the owner against generation base, bound to id when one is given.
  record::FilesystemRequest Noop(Client& client, std::uint64_t base, std::string id = "") {
    record::FilesystemTransaction tx;
    tx.noop = true;
    tx.base = base;
    auto request = client.FilesystemRequestOf(record::kOpCommit, tx);
    if (id.empty()) return request;
    CallValues values;
    values.identity = OperationIdentity{id, std::string(64, 'e')};
    return client.OperationRequest(values, std::move(request));
  }

  // Commits no-ops straight through the client until the authority is at generation `to`.
  void AdvanceTo(Client& client, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t g = from; g < to; ++g) {
      auto r = Call(client, Noop(client, g));
      ASSERT_TRUE(r) << Outcome(r);
    }
  }

  // A caller of coordinator i on its own port, past its proxy.
  authority::testing::RpcClient Direct(int i) const {
    return authority::testing::RpcClient(
        ex(), "http://127.0.0.1:" + std::to_string(coordinators_[i].port), (*descriptor_.nodes)[i]);
  }

  // The names in the client's pending directory, in byte order.
  std::vector<std::string> Pending(const Client& client) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(client.PendingDirectory(), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string Code(const Result<>& r) {
  return r ? "ok" : std::string(record::filesystemErrorCode(r.error())) + " " + r.error().message;
}

TEST_F(JournalTest, ABrandNewOwnerSpaceIsRegisteredPinnedAndPulledThenOnlySynced) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  const std::size_t before = Exchanges();
  ASSERT_TRUE(Refresh(*client)) << Code(Refresh(*client));
  // spec, initialize, spec, sync; the unregistered answer also sends certificate discovery to
  // the authority the coordinators announce, which may add one "spec".
  EXPECT_GE(Exchanges() - before, 4u);
  EXPECT_LE(Exchanges() - before, 5u);
  EXPECT_EQ(Generation(), 1u);
  ASSERT_NE(client->Spec(), nullptr);
  EXPECT_TRUE(crypto::same(*client->Spec(), owner_.spec));
  // Pulled and pinned: one "sync" and nothing else.
  const std::size_t pulled = Exchanges();
  ASSERT_TRUE(Refresh(*client));
  EXPECT_EQ(Exchanges() - pulled, 1u);
  EXPECT_EQ(Generation(), 1u);
}

TEST_F(JournalTest, KeysThatMayNotRegisterAreRefusedAndNothingIsRegistered) {
  auto owner = OwnerClient();
  ASSERT_TRUE(owner);
  record::Key shared = record::testing::Delegate(owner_.key, {});
  record::Key bare = owner_.key;
  bare.filesystem = json::Raw{};
  record::FilesystemDescriptor other = owner_.spec.descriptor;
  other.cluster_id = std::string(64, 'c');
  auto elsewhere = record::WithFilesystemAuthority(bare, json::Write(other));
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  const struct {
    const char* name;
    record::Key key;
    std::string want;
  } cases[] = {
      {"shared key", shared,
       "migration space requires a verified owner migration before canonical filesystem use"},
      {"key without a certificate", bare,
       "unavailable new space needs an authority-bound owner key before initialization"},
      {"key naming another authority", *elsewhere,
       "conflict new space authority disagrees with the owner-certified key"},
  };
  for (const auto& c : cases) {
    auto client = Open(c.key);
    ASSERT_TRUE(client) << c.name << ": " << client.error().message;
    // Requests go to the fixture's authority whatever the key says.
    (*client)->SetSpec(std::make_shared<const record::FilesystemSpec>(owner_.spec));
    EXPECT_EQ(Code(Refresh(**client)), c.want) << c.name;
    auto spec = Call(*owner, owner->FilesystemRequest(record::kOpSpec, json::Raw{"{}"}));
    ASSERT_TRUE(spec) << Outcome(spec);
    EXPECT_EQ(spec->text.find("\"space\""), std::string::npos) << c.name << ": registered";
  }
  EXPECT_EQ(Generation(), 0u);
}

TEST_F(JournalTest, AnImportingSpaceIsNotUsed) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  auto init = Call(*client, authority::testing::InitializeRequest(owner_, /*importing=*/true));
  ASSERT_TRUE(init) << Outcome(init);
  EXPECT_EQ(Code(Refresh(*client)), "migration filesystem migration has not completed");
  EXPECT_EQ(Generation(), 0u);
}

TEST_F(JournalTest, ANodeBehindCatchesUpPageByPage) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  AdvanceTo(*client, 1, 3);
  ASSERT_TRUE(Refresh(*client));
  ASSERT_EQ(Generation(), 3u);
  AdvanceTo(*client, 3, 8);
  const std::size_t before = Exchanges();
  ASSERT_TRUE(Refresh(*client));
  EXPECT_EQ(Generation(), 8u);
  // Cursors 3, 5 and 7, and no "spec": the space is pulled and its certificate pinned.
  EXPECT_EQ(Exchanges() - before, 3u);
}

TEST_F(JournalTest, AnUnansweredCommitIsKeptAndCommittedOnceByTheNextRefresh) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  ASSERT_TRUE(Refresh(*client));
  const auto request = Noop(*client, 1);
  SetAll(Mode::kRefuse);
  auto lost = Submit(*client, request);
  ASSERT_FALSE(lost);
  EXPECT_EQ(record::filesystemErrorCode(lost.error()), "unavailable");
  EXPECT_EQ(Pending(*client), std::vector<std::string>{request.id + ".json"});
  // While the authority is still away, the refresh fails with that outcome and pulls nothing.
  EXPECT_EQ(Code(Refresh(*client)).substr(0, 11), "unavailable");
  // The entry is the request exactly as it was sent.
  std::ifstream in(client->PendingDirectory() + "/" + request.id + ".json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, json::Write(request));
  ResetAll();
  ASSERT_TRUE(Refresh(*client)) << Code(Refresh(*client));
  EXPECT_EQ(Generation(), 2u) << "committed once";
  EXPECT_TRUE(Pending(*client).empty());
  // Sent again later, it is a replay: still one generation.
  ASSERT_TRUE(Refresh(*client));
  EXPECT_EQ(Generation(), 2u);
}

TEST_F(JournalTest, SubmissionSettlesOnEveryAnswerOfTheAuthority) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  ASSERT_TRUE(Refresh(*client));
  auto accepted = Submit(*client, Noop(*client, 1));
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->generation, 2u);
  auto refused = Submit(*client, Noop(*client, 1));  // A stale base.
  ASSERT_FALSE(refused);
  EXPECT_EQ(record::filesystemErrorCode(refused.error()), "conflict");
  EXPECT_TRUE(Pending(*client).empty());
}

TEST_F(JournalTest, RecoveryGoesInNameOrderAndStopsAtTheFirstUnavailable) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  ASSERT_TRUE(Refresh(*client));
  // Entries written as a submission would, named so that byte order is: refused, unavailable,
  // untouched.
  const auto refused = Noop(*client, 0, std::string(64, '1'));
  const auto unavailable = Noop(*client, 1, std::string(64, '2'));
  const auto untouched = Noop(*client, 1, std::string(64, '3'));
  for (const auto* r : {&refused, &unavailable, &untouched}) {
    ASSERT_TRUE(store::atomicFile(
        client_peer_->disk(), client->PendingDirectory() + "/" + r->id + ".json", json::Write(*r)));
  }
  for (auto& c : coordinators_) c.proxy->SetEnvelopeMode(unavailable.id, Mode::kRefuse);
  EXPECT_EQ(Code(Refresh(*client)).substr(0, 11), "unavailable");
  EXPECT_EQ(Pending(*client),
            (std::vector<std::string>{refused.id + ".json.rejected", unavailable.id + ".json",
                                      untouched.id + ".json"}));
  for (const auto& c : coordinators_) {
    const auto seen = c.proxy->Envelopes();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), untouched.id), 0) << "sent past the stop";
  }
  EXPECT_EQ(Generation(), 1u) << "pulled after a failed recovery";
  // The refusal is logged, not returned.
  {
    MutexLock lock(log_mu_.get());
    bool logged = false;
    for (const auto& line : log_)
      logged |= line.find(refused.id + ".json refused: conflict") != std::string::npos;
    EXPECT_TRUE(logged);
  }
  // Back: the second commits generation 2, the third then meets a stale base and is set aside.
  ResetAll();
  ASSERT_TRUE(Refresh(*client)) << Code(Refresh(*client));
  EXPECT_EQ(Generation(), 2u);
  EXPECT_EQ(Pending(*client), (std::vector<std::string>{refused.id + ".json.rejected",
                                                        untouched.id + ".json.rejected"}));
}

TEST_F(JournalTest, EntriesThatCanNeverBeSentAreSetAsideAndTheRefreshPulls) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  ASSERT_TRUE(Refresh(*client));
  const std::string dir = client->PendingDirectory();
  ASSERT_TRUE(store::atomicFile(client_peer_->disk(), dir + "/a.json", std::string("{garbage")));
  // A request of another actor (a delegate of the same space) in this actor's directory.
  auto delegate = Open(record::testing::Delegate(owner_.key, {}));
  ASSERT_TRUE(delegate);
  const auto foreign = Noop(**delegate, 1);
  ASSERT_TRUE(store::atomicFile(client_peer_->disk(), dir + "/b.json", json::Write(foreign)));
  const std::size_t before = Exchanges();
  ASSERT_TRUE(Refresh(*client)) << Code(Refresh(*client));
  EXPECT_EQ(Generation(), 1u);
  EXPECT_EQ(Pending(*client), (std::vector<std::string>{"a.json.invalid", "b.json.invalid"}));
  EXPECT_EQ(Exchanges() - before, 1u) << "only the sync";
}

TEST_F(JournalTest, ARequestTheCoordinatorsWouldRefuseUnopenedIsNeitherJournaledNorSent) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  ASSERT_TRUE(Refresh(*client));
  record::FilesystemTransaction tx;
  tx.noop = true;
  tx.base = 1;
  tx.result = json::Raw{"\"" + std::string(record::kMaxFilesystemArguments, 'a') + "\""};
  const std::size_t before = Exchanges();
  auto oversized = Submit(*client, client->FilesystemRequestOf(record::kOpCommit, tx));
  ASSERT_FALSE(oversized);
  EXPECT_EQ(record::filesystemErrorCode(oversized.error()), "limit");
  EXPECT_EQ(oversized.error().message, "filesystem transaction exceeds its bounded size");
  // What journaling it would have meant: every coordinator refuses it unopened with 401, which a
  // client can only read as "unavailable".
  const auto sent = client->FilesystemRequestOf(record::kOpCommit, tx);
  for (std::size_t i = 0; i < coordinators_.size(); ++i) {
    auto sealed = record::filesystemSealRequest((*descriptor_.nodes)[i], "/rpc", sent);
    ASSERT_TRUE(sealed) << sealed.error().message;
    auto answer = Direct(static_cast<int>(i)).Post("/api/mesh/v3/fs/rpc", std::move(*sealed));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 401) << "coordinator " << i;
  }
  auto unsigned_request = Noop(*client, 1);
  unsigned_request.signature = "AAAA";
  auto invalid = Submit(*client, unsigned_request);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(record::filesystemErrorCode(invalid.error()), "invalid");
  EXPECT_EQ(Exchanges(), before);
  EXPECT_TRUE(Pending(*client).empty());
}

TEST_F(JournalTest, ABoundCommitIsNamedByItsOperationAndFoundByItsInput) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  ASSERT_TRUE(Refresh(*client));
  CallValues values;
  values.identity = OperationIdentity{std::string(64, 'a'), std::string(64, 'b')};
  auto none = qtb::testing::BoundedBlockOn(ex(), client->OperationReceipt(Ctx(), values));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->found);
  // The request is journaled under the operation ID while every coordinator is away.
  const auto bound = client->OperationRequest(values, Noop(*client, 1));
  EXPECT_EQ(bound.id, values.identity->id);
  SetAll(Mode::kRefuse);
  ASSERT_FALSE(Submit(*client, bound));
  EXPECT_EQ(Pending(*client), std::vector<std::string>{values.identity->id + ".json"});
  ResetAll();
  ASSERT_TRUE(Refresh(*client));
  auto found = qtb::testing::BoundedBlockOn(ex(), client->OperationReceipt(Ctx(), values));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(found->found);
  EXPECT_EQ(found->commit.generation, 2u);
  // Without an identity nothing is sent.
  const std::size_t before = Exchanges();
  auto nothing = qtb::testing::BoundedBlockOn(ex(), client->OperationReceipt(Ctx(), CallValues{}));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->found);
  EXPECT_EQ(Exchanges(), before);
  // The same identity with another input.
  values.identity->input_hash = std::string(64, 'd');
  auto reused = qtb::testing::BoundedBlockOn(ex(), client->OperationReceipt(Ctx(), values));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().message, "request identity was reused for different input");
}

// While one space's submission is held at the proxies, another space's refresh goes through (it
// finds no pending entry and does not queue for the pending lock); the held caller, cancelled,
// gets "unavailable", and its kept entry is committed once by the next refresh.
TEST_F(JournalTest, AHeldSubmissionNeitherBlocksOtherSpacesNorIsLostWhenItsCallerGivesUp) {
  auto a = OwnerClient();
  ASSERT_TRUE(a);
  Initialize(*a);
  ASSERT_TRUE(Refresh(*a));
  auto b = Open(authority::testing::NewOwner(owner_.spec.descriptor).key);
  ASSERT_TRUE(b) << b.error().message;
  ASSERT_TRUE(Refresh(**b)) << Code(Refresh(**b));
  const auto request = Noop(*a, 1);
  for (auto& c : coordinators_) c.proxy->SetEnvelopeMode(request.id, Mode::kHoldBefore);
  Context caller = Ctx();
  auto submitted =
      boost::asio::co_spawn(ex(), a->SubmitFilesystem(caller, request), boost::asio::use_future);
  ASSERT_TRUE(qtb::testing::Eventually([&] { return coordinators_[0].proxy->Waiting() > 0; }))
      << "the submission never reached the first proxy";
  // Bounded well below the hold: waiting for the pending lock would fail it.
  auto other = qtb::testing::BoundedBlockOn(
      ex(), (*b)->Refresh(Context().WithTimeout(std::chrono::seconds(20))));
  EXPECT_TRUE(other) << Code(other);
  caller.Cancel();
  auto outcome = qtb::testing::Get(submitted, "the cancelled submission");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(record::filesystemErrorCode(outcome.error()), "unavailable");
  EXPECT_EQ(Pending(*a), std::vector<std::string>{request.id + ".json"});
  ResetAll();
  ASSERT_TRUE(Refresh(*a)) << Code(Refresh(*a));
  EXPECT_EQ(Generation(), 2u);
  EXPECT_TRUE(Pending(*a).empty());
}

// Kept entries give back the upload pins of the chunks their file records list once the
// authority settles them, whether it accepts the commit or refuses it; on a node that evicts,
// the chunks of a refused commit would otherwise stay for good.
TEST_F(JournalTest, SettledEntriesReleaseTheirUploadPins) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  ASSERT_TRUE(Refresh(*client));
  // A file with one chunk staged at both coordinators and attested by each: a commit of it at
  // generation 1 is accepted.
  const store::testing::Chunk chunk = store::testing::MakeChunk(1000);
  record::Record accepted_file = record::testing::NewFile(owner_.key);
  accepted_file.blobs = {chunk.blob()};
  record::testing::Resign(accepted_file, owner_.key);
  record::FilesystemTransaction accepted_tx;
  accepted_tx.base = 1;
  accepted_tx.records = std::vector<record::Record>{accepted_file};
  for (std::size_t i = 0; i < coordinators_.size(); ++i) {
    auto rpc = Direct(static_cast<int>(i));
    const auto stage =
        record::testing::SignedRequest(owner_.key,
                                       "{\"record\":" + json::Write(accepted_file) +
                                           ",\"blob\":" + json::Write(chunk.blob()) + "}",
                                       std::string(record::kOpStage));
    auto staged = rpc.Stage(stage, std::string(AsText(chunk.bytes)));
    ASSERT_TRUE(staged && staged->code.empty()) << authority::testing::Outcome(staged);
    const auto attest = record::testing::SignedRequest(
        owner_.key, "{\"record\":" + json::Write(accepted_file) + "}",
        std::string(record::kOpAttest));
    auto attested = rpc.Call(attest);
    ASSERT_TRUE(attested && attested->code.empty()) << authority::testing::Outcome(attested);
    auto attestation = json::Read<record::Attestation>(attested->result.text);
    ASSERT_TRUE(attestation && attestation->receipt) << attested->result.text;
    accepted_tx.receipts.push_back(*attestation->receipt);
  }
  // Another file against a stale base: refused with "conflict".
  const record::Record refused_file = record::testing::NewFile(owner_.key);
  record::FilesystemTransaction refused_tx;
  refused_tx.base = 0;
  refused_tx.records = std::vector<record::Record>{refused_file};
  const auto accepted = client->FilesystemRequestOf(record::kOpCommit, accepted_tx);
  const auto refused = client->FilesystemRequestOf(record::kOpCommit, refused_tx);
  for (const auto* r : {&accepted, &refused}) {
    ASSERT_TRUE(store::atomicFile(
        client_peer_->disk(), client->PendingDirectory() + "/" + r->id + ".json", json::Write(*r)));
  }
  ASSERT_TRUE(client_peer_->store().Pin(accepted_file.blobs, true));
  ASSERT_TRUE(client_peer_->store().Pin(refused_file.blobs, true));
  ASSERT_TRUE(Refresh(*client)) << Code(Refresh(*client));
  EXPECT_EQ(Generation(), 2u) << "the attested file was not committed";
  EXPECT_EQ(Pending(*client), std::vector<std::string>{refused.id + ".json.rejected"});
  EXPECT_FALSE(client_peer_->store().Pinned(accepted_file.blobs)) << "accepted";
  EXPECT_FALSE(client_peer_->store().Pinned(refused_file.blobs)) << "refused";
}

// Sixteen refreshes of one client. The first one's "sync" is answered but the answer is held at
// the proxy; a commit then lands at the authority, and fifteen more refreshes are called. The
// held run predates the commit, so they must not take its outcome; they share one run that
// started after they called: two "sync" exchanges in all, and the journal reaches the commit.
class SharedRefreshTest : public JournalTest {
 protected:
  // The holds outlast the short exchange bound of the journal tests.
  ClientEnvOptions EnvOptions() const override { return {}; }
};

TEST_F(SharedRefreshTest, LaterCallersShareOneRunThatStartedAfterThem) {
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);
  ASSERT_TRUE(Refresh(*client));
  const std::size_t before = Exchanges();
  SetAll(Mode::kHoldAfter);
  std::vector<std::future<Result<>>> refreshes;
  refreshes.push_back(boost::asio::co_spawn(ex(), client->Refresh(Ctx()), boost::asio::use_future));
  ASSERT_TRUE(qtb::testing::Eventually([&] { return coordinators_[0].proxy->Waiting() == 1; }))
      << "the first refresh's answer was never held";
  auto landed = Direct(0).Call(Noop(*client, 1));
  ASSERT_TRUE(landed && landed->code.empty()) << authority::testing::Outcome(landed);
  for (int i = 0; i < 15; ++i) {
    refreshes.push_back(
        boost::asio::co_spawn(ex(), client->Refresh(Ctx()), boost::asio::use_future));
  }
  ASSERT_TRUE(qtb::testing::Eventually([&] { return client->RefreshesWaiting() == 15; }))
      << "the later refreshes never queued behind the held one";
  ResetAll();
  for (auto& f : refreshes) {
    auto r = qtb::testing::Get(f, "a refresh");
    EXPECT_TRUE(r) << Code(r);
  }
  EXPECT_EQ(Exchanges() - before, 2u) << "one held run and one shared run";
  EXPECT_EQ(Generation(), 2u) << "the commit that landed first was not seen";
}

// A second node on a disk in crash mode, with a client of the owner's key. After a cut the node is
// opened again, peer and client, on what the power cut left.
class PowerCutTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    if (HasFatalFailure()) return;
    OpenNode();
  }
  void TearDown() override {
    CloseNode();
    JournalTest::TearDown();
  }
  void OpenNode() {
    peer::PeerConfig config;
    config.root = dir_ / "cut";
    meshnet::Policy disabled;
    disabled.mode = std::string(meshnet::kModeDisabled);
    config.network = disabled;
    config.network_path = dir_ / "cut-network.json";
    config.disable_gossip = true;
    peer::PeerEnv env{ex(), &fixture().runtime->blocking()};
    env.disk = &disk_;
    auto peer = peer::OpenPeer(config, env);
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    auto client =
        qtb::testing::BoundedBlockOn(ex(), NewClient(*peer_, record::Encode(owner_.key), env_));
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
  }
  void CloseNode() {
    client_.reset();
    if (peer_) qtb::testing::BoundedBlockOn(ex(), peer_->Close());
    peer_.reset();
  }
  // The node closed, the power cut applied, then the node opened again on what survived. The
  // node is closed first: its own writers (the known peers' file on the blocking pool) may be
  // between opening and flushing a file, and the cut must neither find their descriptors open
  // nor forget them while they are still used. After the cut every call they make fails, so
  // closing changes nothing a power cut would keep.
  void Reopen(int at) {
    CloseNode();
    ASSERT_TRUE(disk_.PowerCut()) << "at call " << at;
    OpenNode();
  }
  bool Sent(const std::string& id) const {
    for (const auto& c : coordinators_) {
      const auto seen = c.proxy->Envelopes();
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
    }
    return false;
  }
  std::string Entry(const record::FilesystemRequest& r) const {
    return client_->PendingDirectory() + "/" + r.id + ".json";
  }
  std::uint64_t CutGeneration() const { return peer_->store().CanonicalGeneration(owner_.space()); }

  store::FaultDisk disk_{store::DefaultDisk()};
  std::unique_ptr<peer::Peer> peer_;
  std::shared_ptr<Client> client_;
};

// Power cut at every disk call of a submission that no coordinator answers: a request that
// reached a coordinator is always found journaled by the reopened node (this fails when the
// entry's directory flush or any flush of the walk up to the storage root is left out, as the
// new directories then vanish with the entry), and the next refresh commits it exactly once.
TEST_F(PowerCutTest, ASentRequestIsAlwaysJournaledDurably) {
  auto owner = OwnerClient();
  ASSERT_TRUE(owner);
  Initialize(*owner);
  ASSERT_TRUE(Refresh(*client_));
  const auto request = Noop(*client_, 1);
  SetAll(Mode::kRefuse);
  bool sent_once = false;
  for (int n = 1; n < 200; ++n) {
    std::filesystem::remove_all(dir_ / "cut/filesystem-pending");
    disk_.TrackDurability();
    disk_.CutPowerAt(n);
    auto outcome = Submit(*client_, request);
    ASSERT_FALSE(outcome) << "at call " << n;
    const bool died = disk_.powered_off();
    Reopen(n);
    if (HasFatalFailure()) return;
    if (Sent(request.id)) {
      sent_once = true;
      EXPECT_TRUE(std::filesystem::exists(Entry(request))) << "sent but lost at call " << n;
    }
    if (!died) break;
  }
  ASSERT_TRUE(sent_once);
  ResetAll();
  ASSERT_TRUE(Refresh(*client_)) << Code(Refresh(*client_));
  EXPECT_EQ(CutGeneration(), 2u);
  EXPECT_TRUE(Pending(*client_).empty());
}

// A client walks the directories up to the storage root once; a pending directory removed since
// is made again by the next entry, and must be walked again, or its new parents vanish in a
// power cut with the entry although the request was sent.
TEST_F(PowerCutTest, APendingDirectoryMadeAgainIsWalkedAgain) {
  auto owner = OwnerClient();
  ASSERT_TRUE(owner);
  Initialize(*owner);
  ASSERT_TRUE(Refresh(*client_));
  auto first = Submit(*client_, Noop(*client_, 1));
  ASSERT_TRUE(first) << first.error().message;
  std::filesystem::remove_all(dir_ / "cut/filesystem-pending");
  const auto request = Noop(*client_, 2);
  SetAll(Mode::kRefuse);
  disk_.TrackDurability();
  ASSERT_FALSE(Submit(*client_, request));
  ASSERT_TRUE(Sent(request.id));
  Reopen(0);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(std::filesystem::exists(Entry(request))) << "sent but lost";
}

// Power cut at every disk call of a submission the authority answers, the node reopened and
// refreshed: a request that reached the authority, or whose entry survived, is committed exactly
// once (by the submission, or by recovery as a replay); one that did neither is not committed;
// an acknowledged commit is in the reopened node's journal; no entry is left.
TEST_F(PowerCutTest, ACutSubmissionCommitsAtMostOnceAndNeverLosesAnAcknowledgedCommit) {
  auto owner = OwnerClient();
  ASSERT_TRUE(owner);
  Initialize(*owner);
  ASSERT_TRUE(Refresh(*client_));
  bool acknowledged = false;
  for (int n = 1; n < 200; ++n) {
    const std::uint64_t before = CutGeneration();
    const auto request = Noop(*client_, before);
    disk_.TrackDurability();
    disk_.CutPowerAt(n);
    auto outcome = Submit(*client_, request);
    const bool died = disk_.powered_off();
    const bool sent = Sent(request.id);
    Reopen(n);
    if (HasFatalFailure()) return;
    const bool journaled = std::filesystem::exists(Entry(request));
    ASSERT_TRUE(Refresh(*client_)) << "at call " << n << ": " << Code(Refresh(*client_));
    const std::uint64_t expected = before + (sent || journaled ? 1 : 0);
    EXPECT_EQ(CutGeneration(), expected) << "at call " << n;
    if (outcome) {
      acknowledged = true;
      EXPECT_EQ(outcome->generation, before + 1) << "at call " << n;
    }
    EXPECT_TRUE(Pending(*client_).empty()) << "at call " << n;
    if (!died) break;
  }
  EXPECT_TRUE(acknowledged) << "no submission ran to its end";
}

// Power cut at every disk call of a recovery, the node reopened: an entry that is gone
// afterwards was committed, and whatever survives, one entry never yields two generations.
TEST_F(PowerCutTest, RecoveryCutAnywhereCommitsOnce) {
  auto owner = OwnerClient();
  ASSERT_TRUE(owner);
  Initialize(*owner);
  ASSERT_TRUE(Refresh(*client_));
  const auto request = Noop(*client_, 1);
  ASSERT_TRUE(store::atomicFile(disk_, Entry(request), json::Write(request)));
  for (int n = 1; n < 200; ++n) {
    disk_.TrackDurability();
    disk_.CutPowerAt(n);
    auto recovered = qtb::testing::BoundedBlockOn(ex(), client_->RecoverFilesystem(Ctx()));
    const bool died = disk_.powered_off();
    Reopen(n);
    if (HasFatalFailure()) return;
    if (!died) {
      EXPECT_TRUE(recovered) << Code(recovered);
      break;
    }
    if (!std::filesystem::exists(Entry(request))) {
      // Settled before the cut: the authority holds it.
      ASSERT_TRUE(Refresh(*owner));
      EXPECT_EQ(Generation(), 2u) << "entry gone but not committed at call " << n;
    }
  }
  ASSERT_TRUE(Refresh(*client_)) << Code(Refresh(*client_));
  EXPECT_EQ(CutGeneration(), 2u);
  ASSERT_TRUE(Refresh(*owner));
  EXPECT_EQ(Generation(), 2u);
  EXPECT_TRUE(Pending(*client_).empty());
}

}  // namespace
}  // namespace qtb::space::testing
