// Storage offers, replica admission and the storage and policy routes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using store::testdir::ReadAll;
using store::testdir::WriteAll;
using testing::PeerHarness;
using testing::ServedPeer;

// Turns a result into text so that one EXPECT_EQ checks success and the exact error message alike,
// and a failed check prints the error itself.
std::string Message(const Result<>& result) { return result ? "ok" : result.error().message; }

// A stored object and its description. The blob's hash and size must describe exactly these bytes,
// because the tests hand both to StoreReceived.
struct Chunk {
  record::Blob blob;
  Bytes bytes;
};

// The bytes are random, so two chunks of the same size get different hashes and count as separate
// objects. The size is the stored size. In these tests it is 28 bytes more than the plaintext a
// file record counts: 60,028 and 40,028 stored bytes make 100,000 workspace bytes.
Chunk NewChunk(std::int64_t size) {
  Chunk chunk;
  chunk.bytes.resize(static_cast<std::size_t>(size));
  crypto::RandomBytes(chunk.bytes);
  chunk.blob.hash = crypto::digest(ByteView(chunk.bytes));
  chunk.blob.size = size;
  return chunk;
}

// A file record of the key listing the chunks.
record::Record FileWith(const record::Key& key, const std::vector<Chunk>& chunks,
                        std::vector<std::string> path = {}) {
  record::Record r = record::testing::NewFile(key, std::move(path));
  // Whatever blobs the generated record came with are dropped, so the byte totals the tests expect
  // come from the given chunks alone.
  r.blobs.clear();
  for (const auto& chunk : chunks) r.blobs.push_back(chunk.blob);
  // The blob list was changed after the record was made, so it has to be signed again before the
  // record is used.
  record::testing::Resign(r, key);
  return r;
}

// The list of paths is present but empty, and the tests rely on this covering every record of the
// space, whatever its path.
Workspace WholeSpace(const std::string& space) {
  return Workspace{space, std::vector<std::string>{}};
}

// Leaving the argument out gives null workspaces, which is not the same as an empty list. On a
// durable node, null workspaces turn the whole quota into room for others, as the dedicated quota
// tests below show.
StoragePolicy Balanced(std::optional<std::vector<Workspace>> workspaces = std::nullopt) {
  StoragePolicy policy = DefaultPolicy(kModeBalanced);
  policy.workspaces = std::move(workspaces);
  return policy;
}

// A peer with one certified space whose commit carries a file record of 100,000 plaintext
// bytes in two chunks (not stored), and a record of another, uncertified space.
class AdmissionTest : public ::testing::Test {
 protected:
  // Uses the fixture's own directory. Tests that need several nodes pass a harness of their own to
  // the other overload.
  std::unique_ptr<Peer> Open(bool durable, const StoragePolicy& policy) {
    return Open(h_, durable, policy);
  }
  // Returns a node that already has its policy and commit 1 of the space. A test that applies
  // another commit to it has to continue with number 2. The harness must outlive the returned
  // peer.
  std::unique_ptr<Peer> Open(PeerHarness& h, bool durable, const StoragePolicy& policy) {
    PeerConfig config = h.Config();
    config.durable = durable;
    auto peer = h.Open(config);
    EXPECT_TRUE(peer) << peer.error().message;
    EXPECT_EQ(Message((*peer)->SetPolicy(policy)), "ok");
    EXPECT_EQ(Message((*peer)->store().ApplyCanonical(store::testing::Commit(
                  space_, 1, {committed_}, store::testing::HeadsOf({committed_})))),
              "ok");
    return std::move(*peer);
  }
  const std::string& space() const { return space_.key.capability.Space(); }

  PeerHarness h_;
  // The order of these members matters: committed_ is built from space_ and own_, and foreign_
  // from other_key_, so each must be declared after what it uses.
  store::testing::CertifiedSpace space_ = store::testing::NewCertifiedSpace();
  std::vector<Chunk> own_ = {NewChunk(60'028), NewChunk(40'028)};
  record::Record committed_ = FileWith(space_.key, own_);
  record::Key other_key_ = record::NewKey({});
  // This record is never applied to the store. It only accompanies chunks as the claim under which
  // they are offered.
  record::Record foreign_ = FileWith(other_key_, {NewChunk(1000)});
};

TEST_F(AdmissionTest, RulesAndTheirTexts) {
  const std::string kLimit =
      "balanced contribution limit reached; unused allocation is not workspace usage";
  const std::string kCommitted = "a committed file record must authorize this replica";
  // Neither record lists this chunk, so the outcomes below depend on the record's space, the
  // policy and the durable flag, not on the blob list.
  const Chunk small = NewChunk(1000);
  struct Case {
    const char* name;
    bool durable;
    StoragePolicy policy;
    const record::Record* record;
    std::string expected;
  };
  // The room cases follow from the workspace's size. With the certified space as workspace it
  // holds 100,000 bytes, so a foreign chunk of 1,000 fits. In the last case the workspace is the
  // other space, which has no records in the store: the limit is 0, and committed_ counts as
  // foreign although it is committed.
  const std::vector<Case> cases = {
      {"mirror admits anything", false, DefaultPolicy(kModeMirror), &foreign_, "ok"},
      {"balanced without workspaces has no contribution room", false, Balanced(), &foreign_,
       kLimit},
      {"the workspace's own chunk, whatever the limit", false,
       Balanced(std::vector<Workspace>{WholeSpace(space())}), &committed_, "ok"},
      {"room of the workspace's bytes", false,
       Balanced(std::vector<Workspace>{WholeSpace(space())}), &foreign_, "ok"},
      {"dedicated quota: an uncommitted record", true, Balanced(), &foreign_, kCommitted},
      {"dedicated quota: a committed record", true, Balanced(), &committed_, "ok"},
      {"durable with workspaces: the limit decides", true,
       Balanced(std::vector<Workspace>{WholeSpace(other_key_.capability.Space())}), &committed_,
       kLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerHarness h;  // Each case in its own directory.
    auto peer = Open(h, c.durable, c.policy);
    EXPECT_EQ(Message(peer->StoreReceived(*c.record, small.blob, small.bytes)), c.expected);
    // Checks the store as well as the answer: a refused chunk must leave no object behind.
    EXPECT_EQ(peer->store().hasObject(small.blob.hash, small.blob.size), c.expected == "ok");
    h.Close(*peer);
  }
}

TEST_F(AdmissionTest, LimitCountsForeignBytesAndHeldChunksPass) {
  // The workspace holds 100,000 plaintext bytes: room for 100,000 foreign stored bytes.
  auto peer = Open(false, Balanced(std::vector<Workspace>{WholeSpace(space())}));
  const Chunk first = NewChunk(60'000);
  // One byte too many: 60,000 + 40,001 = 100,001, against room for 100,000.
  const Chunk second = NewChunk(40'001);
  EXPECT_EQ(Message(peer->StoreReceived(foreign_, first.blob, first.bytes)), "ok");
  EXPECT_EQ(Message(peer->StoreReceived(foreign_, second.blob, second.bytes)),
            "balanced contribution limit reached; unused allocation is not workspace usage");
  // A chunk already held is admitted at the limit, and so is the workspace's own.
  EXPECT_EQ(Message(peer->StoreReceived(foreign_, first.blob, first.bytes)), "ok");
  EXPECT_EQ(Message(peer->StoreReceived(committed_, own_[0].blob, own_[0].bytes)), "ok");
  // Delivering the first chunk twice counts it once, so foreign bytes stay at 60,000. The
  // workspace's own 60,028 bytes are counted apart and take nothing from the foreign room.
  StorageOffer offer = peer->ComputeStorage();
  EXPECT_EQ(offer.foreign_bytes, 60'000);
  EXPECT_EQ(offer.own_bytes, 60'028);
  h_.Close(*peer);
}

// ---- The offer ------------------------------------------------------------------------------

StorageOffer SignedOffer(const crypto::Key32& seed, StoragePolicy policy) {
  StorageOffer offer;
  // An offer names its signer: the ID is the public key of the seed, which is what lets a reader
  // check the signature without further data.
  offer.id = crypto::publicKey(ByteView(seed));
  offer.url = "http://127.0.0.1:9";
  offer.policy = std::move(policy);
  offer.quota_bytes = 1 << 30;
  // Signing comes last because the signature covers the fields set above. A test that changes a
  // field afterwards must sign again, or leave the offer invalid on purpose.
  offer.signature = crypto::sign(ByteView(seed), offer);
  return offer;
}

TEST_F(AdmissionTest, OfferCountsWorkspaceBytesSharedAmongBalancedMembers) {
  // Two known balanced peers, one with a workspace in the space: two members share it. The
  // saved table also holds entries that must be skipped one by one.
  const StoragePolicy shared = Balanced(std::vector<Workspace>{WholeSpace(space())});
  StorageOffer member = SignedOffer(crypto::RandomKey(), shared);
  // A balanced peer without workspaces: it is a known offer, yet it must not count as a member
  // sharing the space.
  StorageOffer outsider = SignedOffer(crypto::RandomKey(), Balanced());
  StorageOffer mirror = SignedOffer(crypto::RandomKey(), DefaultPolicy(kModeMirror));
  mirror.policy.workspaces = shared.workspaces;
  mirror.signature = "";
  mirror.signature = crypto::sign(ByteView(crypto::RandomKey()), mirror);  // Not its own key.
  // The offer itself is valid. It is skipped because the table below files it under a key that is
  // not its ID.
  StorageOffer renamed = SignedOffer(crypto::RandomKey(), shared);
  // Five entries, of which two may survive: the others have a signature by the wrong key, a key
  // that differs from the offer's ID, and a value that is not an object.
  std::string table = "{" + json::Write(member.id) + ":" + json::Write(member) + "," +
                      json::Write(outsider.id) + ":" + json::Write(outsider) + "," +
                      json::Write(mirror.id) + ":" + json::Write(mirror) + "," +
                      json::Write(std::string(64, 'a')) + ":" + json::Write(renamed) + "," +
                      json::Write(std::string(64, 'b')) + ":[1,2]}";
  // The table has to be on disk before the peer is opened, since the offers are expected to be
  // known right after opening.
  WriteAll(h_ / std::string(kMembersFile), table);

  auto peer = Open(false, shared);
  Offers known = peer->KnownOffers();
  ASSERT_EQ(known.size(), 2u);
  EXPECT_TRUE(known.count(member.id) && known.count(outsider.id));

  const Chunk held = NewChunk(5'000);  // Foreign, not referenced by any file record.
  ASSERT_EQ(Message(peer->StoreReceived(foreign_, held.blob, held.bytes)), "ok");
  // This chunk is listed by committed_, so it counts as own and referenced, unlike the one stored
  // just before.
  ASSERT_EQ(Message(peer->StoreReceived(committed_, own_[1].blob, own_[1].bytes)), "ok");
  StorageOffer offer = peer->ComputeStorage();
  EXPECT_TRUE(Valid(offer));
  EXPECT_EQ(offer.id, peer->id());
  EXPECT_EQ(offer.workspace_bytes, 100'000);
  // This node and the one known peer with a workspace in the space.
  EXPECT_EQ(offer.members, 2);
  // The workspace's bytes are divided among the members: 100,000 / 2 = 50,000. The held foreign
  // chunk of 5,000 fits well within that.
  EXPECT_EQ(offer.foreign_limit_bytes, 50'000);
  EXPECT_EQ(offer.own_bytes, 40'028);
  EXPECT_EQ(offer.foreign_bytes, 5'000);
  EXPECT_EQ(offer.unreferenced_bytes, 5'000);
  // Own and foreign bytes together: 40,028 + 5,000. Unreferenced bytes are a part of these and are
  // not added again.
  EXPECT_EQ(offer.used_bytes, 45'028);
  EXPECT_EQ(offer.quota_bytes, store::kDefaultQuota);
  // Comparing the JSON text also tells null workspaces from an empty list.
  EXPECT_EQ(json::Write(offer.policy), json::Write(shared));
  h_.Close(*peer);
}

// This test opens the peer directly, so the store holds no commit and the limit cannot come from
// workspace bytes.
TEST_F(AdmissionTest, DedicatedQuotaOffersTheWholeQuotaAndNullStaysNull) {
  PeerConfig config = h_.Config();
  config.durable = true;
  config.quota = 123'456'789;
  auto peer = h_.Open(config);
  ASSERT_TRUE(peer);
  ASSERT_EQ(Message((*peer)->SetPolicy(Balanced())), "ok");
  StorageOffer offer = (*peer)->ComputeStorage();
  // With a durable node and null workspaces the limit is the configured quota itself, not a share
  // of a workspace.
  EXPECT_EQ(offer.foreign_limit_bytes, 123'456'789);
  EXPECT_EQ(offer.members, 1);
  std::string text = json::Write(offer);
  EXPECT_NE(text.find(R"("policy":{"mode":"balanced","workspaces":null,"replicas":2})"),
            std::string::npos);
  // The empty list must survive the way through the policy into the offer. If it turned into null,
  // a durable node would be offering its whole quota.
  ASSERT_EQ(Message((*peer)->SetPolicy(Balanced(std::vector<Workspace>{}))), "ok");
  offer = (*peer)->ComputeStorage();
  EXPECT_NE(json::Write(offer).find(R"("workspaces":[])"), std::string::npos);
  EXPECT_TRUE(Valid(offer));
  h_.Close(**peer);
}

// ---- Routes ---------------------------------------------------------------------------------

TEST(StorageRoutes, LocalCallerTable) {
  struct Case {
    const char* remote;
    bool local;
  };
  for (const Case& c : {Case{"127.0.0.1:5000", true}, Case{"127.0.0.2:1", true},
                        Case{"[::ffff:127.0.0.1]:80", true}, Case{"[::1]:80", true},
                        Case{"10.0.0.1:80", false}, Case{"[::ffff:10.0.0.1]:80", false},
                        Case{"relay:0", false}, Case{"localhost:80", false}, Case{"", false}}) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(IsLocalCaller(c.remote), c.local);
  }
}

TEST(StorageRoutes, PolicyOnlyFromLocalJsonWithoutOrigin) {
  PeerHarness h;
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  const std::string policy_path = h / "storage-policy.json";
  // Differs from the default policy in every field, so a request accepted by mistake would show in
  // the policy check after each case. It is also written just as the node writes it, which allows
  // the byte comparison with the saved file below.
  const std::string good = R"({"mode":"balanced","workspaces":[],"replicas":3})";
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string expected;  // Rendered answer.
  };
  // The refused cases that post something carry a good policy, so the refusal can only come from
  // the method or the headers.
  const std::string refused =
      "403\nContent-Type: application/json\n\n"
      "{\"detail\":\"local storage configuration only\"}\n";
  const std::string invalid =
      "400\nContent-Type: application/json\n\n"
      "{\"detail\":\"invalid storage configuration\"}\n";
  const std::string json = "application/json";
  // The last case pads a good policy with spaces to one byte over 65,536. The text remains valid
  // JSON, so only its length can be the reason for the answer.
  const std::vector<Case> cases = {
      {"simple cross-origin form post",
       "POST",
       "/policy",
       {{"Content-Type", "text/plain"}, {"Origin", "http://evil.example"}},
       good,
       refused},
      {"JSON with an Origin",
       "POST",
       "/api/mesh/v2/policy",
       {{"Content-Type", json}, {"Origin", "http://127.0.0.1:8080"}},
       good,
       refused},
      {"sandboxed page: Origin null",
       "POST",
       "/policy",
       {{"Content-Type", json}, {"Origin", "null"}},
       good,
       refused},
      {"text/plain without Origin",
       "POST",
       "/policy",
       {{"Content-Type", "text/plain"}},
       good,
       refused},
      {"no media type", "POST", "/policy", {}, good, refused},
      {"preflight",
       "OPTIONS",
       "/policy",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}},
       "",
       refused},
      {"GET", "GET", "/api/mesh/v2/policy", {}, "", refused},
      {"not a policy", "POST", "/policy", {{"Content-Type", json}}, "[1]", invalid},
      {"replicas left out",
       "POST",
       "/policy",
       {{"Content-Type", json}},
       R"({"mode":"mirror"})",
       invalid},
      {"65,537 bytes",
       "POST",
       "/policy",
       {{"Content-Type", json}},
       good + std::string(65'537 - good.size(), ' '),
       invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ClientRequest request;
    request.method = c.method;
    request.url = c.path;
    request.body = c.body;
    for (const auto& [name, value] : c.headers) request.headers.Set(name, value);
    EXPECT_EQ(testing::Render(served.Call(std::move(request))), c.expected);
    // After each case the policy must still be the default one. All cases share one peer, so a
    // change would also show in the cases that follow.
    EXPECT_EQ(json::Write(served.peer().Policy()),
              R"({"mode":"mirror","workspaces":null,"replicas":2})");
  }
  // What the node's own push sends: JSON (any letter case, with parameters), no Origin.
  for (const std::string path : {"/policy", "/api/mesh/v2/policy"}) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = path;
    request.body = good;
    request.headers.Set("Content-Type", "Application/JSON; charset=utf-8");
    EXPECT_EQ(testing::Render(served.Call(std::move(request))),
              "200\nContent-Type: application/json\n\n{\"ok\":true}\n");
    // The accepted policy is on disk by the time the answer arrives, byte for byte as it was sent.
    EXPECT_EQ(ReadAll(policy_path), good);
  }
  // Any other route keeps the generic preflight answer.
  auto preflight = served.Call("OPTIONS", "/storage");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
}

TEST(StorageRoutes, StorageServesKnownAndOwnOffer) {
  PeerHarness h;
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  for (const std::string path : {"/storage", "/api/mesh/v2/storage"}) {
    auto answer = served.Call("GET", path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // A fresh node knows no other offers, so the list is empty. The check also fixes the order of
    // the fields: "known" first, and "id" first within the offer.
    EXPECT_TRUE(answer->body.starts_with(R"({"known":[],"offer":{"id":")")) << answer->body;
    auto body = json::Read<StorageListing>(answer->body);
    ASSERT_TRUE(body);
    EXPECT_TRUE(Valid(body->offer));
    EXPECT_EQ(body->offer.id, served.peer().id());
    // Parsing the answer and writing it again must give the same bytes apart from the final
    // newline, which shows that the reading side loses no field.
    EXPECT_EQ(json::Write(*body) + "\n", answer->body);
    // The signature checks out independently: Ed25519 by "id" over the canonical offer.
    WriteAll(h / "offer.json", json::Write(body->offer));
    EXPECT_EQ(qtb::testing::RunCommand(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                                       "/lib/mesh/peer/testdata/info_crosscheck.py " +
                                       (h / "offer.json")),
              "ok\n");
  }
  EXPECT_EQ(served.Call("POST", "/storage")->status, 404);
}

}  // namespace
}  // namespace qtb::peer

namespace qtb::peer {
namespace {

// The cases fit this rule: a rebuild that cost at least 25 ms is put off until the cached value is
// 20 times as old as that cost. For 25 ms this is 500 ms, for 200 ms it is 4,000 ms, and at
// exactly that age the rebuild is due. A cost of 24 ms is never put off.
TEST(SteadyCaches, CostRule) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds cost, age;
    bool deferred;
  };
  for (const Case& c : {Case{milliseconds(10), milliseconds(0), false},
                        Case{milliseconds(24), milliseconds(1), false},
                        Case{milliseconds(25), milliseconds(499), true},
                        Case{milliseconds(25), milliseconds(500), false},
                        Case{milliseconds(200), milliseconds(3999), true},
                        Case{milliseconds(200), milliseconds(4000), false}}) {
    SCOPED_TRACE(::testing::PrintToString(c.cost.count()) + " " +
                 ::testing::PrintToString(c.age.count()));
    EXPECT_EQ(DeferRebuild(c.cost, c.age), c.deferred);
  }
}

TEST_F(AdmissionTest, CachedOfferFollowsItsKeysAndTheChunkWindow) {
  // Time moves only through Advance, so the window can be tested to the millisecond and each build
  // measures a cost of zero.
  ManualClock clock;
  PeerConfig config = h_.Config();
  auto opened = h_.Open(config, &clock);
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  // This first call fills the cache. Without it the next call would build a fresh offer and see
  // the new chunk at once.
  const StorageOffer first = peer.Storage();
  EXPECT_EQ(first.used_bytes, 0);

  // A new chunk alone: the cached offer stands for 2 seconds.
  const Chunk held = NewChunk(40'028);
  ASSERT_EQ(Message(peer.StoreReceived(committed_, held.blob, held.bytes)), "ok");
  EXPECT_EQ(peer.Storage().used_bytes, 0);
  clock.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(peer.Storage().used_bytes, 0);
  // Now exactly 2,000 ms have passed, and at that age the cached offer no longer stands.
  clock.Advance(std::chrono::milliseconds(1));
  StorageOffer offer = peer.Storage();
  EXPECT_EQ(offer.used_bytes, 40'028);
  // No commit has been applied to this store yet, so no file record refers to the chunk, although
  // it was received under committed_.
  EXPECT_EQ(offer.unreferenced_bytes, 40'028);

  // New records: rebuilt at once (the build costs nothing on a clock that stands still).
  const record::Record listing = FileWith(space_.key, {held});
  // This is commit 1, since the test opened the peer without the fixture's helper, which would
  // have applied one.
  ASSERT_EQ(Message(peer.store().ApplyCanonical(
                store::testing::Commit(space_, 1, {listing}, store::testing::HeadsOf({listing})))),
            "ok");
  EXPECT_EQ(peer.Storage().unreferenced_bytes, 0);

  // A new policy: rebuilt at once, the policy is in the offer.
  ASSERT_EQ(Message(peer.SetPolicy(Balanced(std::vector<Workspace>{WholeSpace(space())}))), "ok");
  offer = peer.Storage();
  EXPECT_EQ(offer.policy.mode, kModeBalanced);
  // Own bytes count the chunk as stored, 40,028, while workspace bytes below count its plaintext,
  // 40,000.
  EXPECT_EQ(offer.own_bytes, 40'028);
  EXPECT_EQ(offer.workspace_bytes, 40'000);
  EXPECT_TRUE(Valid(offer));
  h_.Close(peer);
}

TEST_F(AdmissionTest, StorageRecordsAreSharedUntilTheStoreChanges) {
  auto peer = Open(false, DefaultPolicy(kModeMirror));
  auto first = peer->StorageRecords();
  ASSERT_EQ(first->size(), 1u);
  // Compares the pointers, not the contents: as long as the store is unchanged, callers share one
  // and the same list.
  EXPECT_EQ(peer->StorageRecords(), first);
  const record::Record more = FileWith(space_.key, {NewChunk(100)});
  // The fixture's helper has already applied commit 1. The earlier record stays in the store, so
  // the new list has two entries.
  ASSERT_EQ(Message(peer->store().ApplyCanonical(
                store::testing::Commit(space_, 2, {more}, store::testing::HeadsOf({more})))),
            "ok");
  auto second = peer->StorageRecords();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ(first->size(), 1u);  // A list handed out stays as it was.
  h_.Close(*peer);
}

}  // namespace
}  // namespace qtb::peer

namespace qtb::peer {
namespace {

// Answers GET "<url>/api/mesh/v2/storage" from a table of bodies; anything else is a 404.
class ScriptedTransport final : public PeerTransport {
 public:
  std::map<std::string, std::string> bodies;  // Peer URL to the body of its storage answer.
  // An unknown URL yields an ordinary response with status 404 rather than an error, so the code
  // under test meets a bad status here, not a failed connection.
  Task<Result<http::ClientResponse>> RoundTrip(Context, http::ClientRequest request,
                                               RoundTripOptions) override {
    http::ClientResponse response;
    response.status = 404;
    for (const auto& [url, body] : bodies) {
      if (request.url == url + "/api/mesh/v2/storage") {
        response.status = 200;
        response.body = body;
      }
    }
    co_return response;
  }
};

// Only the ID and the URL are filled in. The ID is what the offer served at that URL is held
// against.
PeerInfo At(const std::string& id, const std::string& url) {
  PeerInfo info;
  info.id = id;
  info.url = url;
  return info;
}

TEST(LearnOffers, MergesValidOffersEntryByEntry) {
  PeerHarness h;
  ScriptedTransport transport;
  PeerEnv env = h.Env();
  // The peer uses this transport through a plain pointer, so the transport is declared before the
  // peer and thus destroyed after it.
  env.transport = &transport;
  auto opened = OpenPeer(h.Config(), env);
  ASSERT_TRUE(opened) << opened.error().message;
  Peer& peer = **opened;

  // The seeds are kept because a changed offer must be signed by the same key to be accepted as an
  // update from the same peer.
  const crypto::Key32 seed_b = crypto::RandomKey(), seed_c = crypto::RandomKey();
  const StorageOffer b = SignedOffer(seed_b, DefaultPolicy(kModeMirror));
  const StorageOffer c = SignedOffer(seed_c, Balanced());
  StorageOffer forged = SignedOffer(crypto::RandomKey(), Balanced());
  forged.quota_bytes += 1;                                   // No longer what was signed.
  StorageOffer mine = SignedOffer(peer.seed(), Balanced());  // This node's own, relayed back.
  // A valid offer that appears only in the liar's list. Its absence from the table proves that the
  // whole answer was dropped, not just the mismatched offer.
  const StorageOffer stranger = SignedOffer(crypto::RandomKey(), Balanced());
  // The known entries are passed as raw JSON text, so a test can mix in values that are no offers
  // at all.
  auto listing = [](const std::vector<std::string>& known, const StorageOffer& offer) {
    std::string text = "{\"known\":[";
    for (std::size_t i = 0; i < known.size(); ++i) text += (i ? "," : "") + known[i];
    return text + "],\"offer\":" + json::Write(offer) + "}";
  };
  // Peer B lists C, junk, a forged offer and this node's own offer; peer "liar" answers with
  // B's offer under its own ID, and its known list must be ignored with it.
  transport.bodies["http://b"] =
      listing({json::Write(c), "5", "{\"id\":3}", json::Write(forged), json::Write(mine)}, b);
  transport.bodies["http://liar"] = listing({json::Write(stranger)}, b);
  const std::string liar_id(64, 'd');

  auto learn = [&](std::vector<PeerInfo> peers) {
    return BoundedBlockOn(h.runtime().executor(), peer.LearnOffers(Context(), std::move(peers)));
  };
  // The liar comes first and the last peer answers 404, so this also shows that a bad peer does
  // not stop the others from being read.
  Offers table = learn({At(liar_id, "http://liar"), At(b.id, "http://b"),
                        At(std::string(64, 'e'), "http://nobody")});
  // B, C and this node. The returned table includes the node's own offer, built by the node itself
  // and not taken from the relayed copy, while KnownOffers leaves it out and has two.
  EXPECT_EQ(table.size(), 3u);
  EXPECT_TRUE(table.count(b.id) && table.count(c.id) && table.count(peer.id()));
  EXPECT_TRUE(Valid(table.at(peer.id())));
  EXPECT_EQ(peer.KnownOffers().size(), 2u);
  // One step for each of the two new members.
  EXPECT_EQ(peer.MembersVersion(), 2u);
  const std::string saved = ReadAll(h / std::string(kMembersFile));
  EXPECT_EQ(saved, json::Write(peer.KnownOffers()));

  // A changed quota replaces the offer without a new member or a save; a changed policy is both.
  StorageOffer b2 = b;
  b2.quota_bytes *= 2;
  b2.signature = crypto::sign(ByteView(seed_b), b2);
  transport.bodies["http://b"] = listing({}, b2);
  learn({At(b.id, "http://b")});
  EXPECT_EQ(peer.KnownOffers().at(b.id).quota_bytes, b2.quota_bytes);
  // The version follows membership and policy only. The new quota is kept in memory, and the file
  // still holds the old one.
  EXPECT_EQ(peer.MembersVersion(), 2u);
  EXPECT_EQ(ReadAll(h / std::string(kMembersFile)), saved);
  StorageOffer b3 = b2;
  b3.policy = Balanced();
  b3.signature = crypto::sign(ByteView(seed_b), b3);
  transport.bodies["http://b"] = listing({}, b3);
  learn({At(b.id, "http://b")});
  // A policy decides who counts as a member sharing a space, so its change from mirror to balanced
  // raises the version from 2 to 3 and rewrites the file.
  EXPECT_EQ(peer.MembersVersion(), 3u);
  EXPECT_EQ(ReadAll(h / std::string(kMembersFile)), json::Write(peer.KnownOffers()));
  h.Close(peer);
}

// A label or URL past its bound makes an offer invalid, so no table keeps it (learned offers are
// stored whole and served again); the bounds themselves are accepted.
TEST(LearnOffers, OffersWithOversizedTextAreNotKept) {
  PeerHarness h;
  ScriptedTransport transport;
  PeerEnv env = h.Env();
  env.transport = &transport;
  auto opened = OpenPeer(h.Config(), env);
  ASSERT_TRUE(opened) << opened.error().message;
  Peer& peer = **opened;
  auto signed_with = [](std::size_t label, std::size_t url) {
    const crypto::Key32 seed = crypto::RandomKey();
    StorageOffer offer = SignedOffer(seed, DefaultPolicy(kModeMirror));
    offer.label = std::string(label, 'l');
    offer.url = "http://" + std::string(url - 7, 'u');
    offer.signature = crypto::sign(ByteView(seed), offer);
    return offer;
  };
  // One offer has both texts at their limit; the next two each exceed one limit by a single byte
  // and stay well within the other.
  const StorageOffer at_bounds = signed_with(kMaxOfferLabel, kMaxOfferURL);
  const StorageOffer long_label = signed_with(kMaxOfferLabel + 1, 20);
  const StorageOffer long_url = signed_with(10, kMaxOfferURL + 1);
  const StorageOffer b = SignedOffer(crypto::RandomKey(), DefaultPolicy(kModeMirror));
  transport.bodies["http://b"] = "{\"known\":[" + json::Write(at_bounds) + "," +
                                 json::Write(long_label) + "," + json::Write(long_url) +
                                 "],\"offer\":" + json::Write(b) + "}";
  // Here the long label is in the peer's own offer, and the ID asked for matches it, so the bound
  // must hold for direct answers as well as for listed ones.
  transport.bodies["http://c"] = "{\"known\":[],\"offer\":" + json::Write(long_label) + "}";
  BoundedBlockOn(
      h.runtime().executor(),
      peer.LearnOffers(Context(), {At(b.id, "http://b"), At(long_label.id, "http://c")}));
  const Offers table = peer.KnownOffers();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.count(at_bounds.id) && table.count(b.id));
  h.Close(peer);
}

TEST(LearnOffers, TableStopsAt128ButKnownPeersStillUpdate) {
  PeerHarness h;
  ScriptedTransport transport;
  PeerEnv env = h.Env();
  env.transport = &transport;
  auto opened = OpenPeer(h.Config(), env);
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  // Kept in full, because it is not known beforehand which offer the test will pick from the table
  // to change and sign again.
  std::vector<crypto::Key32> seeds;
  std::string known = "{\"known\":[";
  // With B's own offer there are 130 new IDs for 128 places. B being absent shows that the listed
  // offers are taken in before the answering peer's own.
  for (int i = 0; i < 129; ++i) {
    seeds.push_back(crypto::RandomKey());
    known += (i ? "," : "") + json::Write(SignedOffer(seeds.back(), DefaultPolicy(kModeMirror)));
  }
  const crypto::Key32 seed_b = crypto::RandomKey();
  StorageOffer b = SignedOffer(seed_b, DefaultPolicy(kModeMirror));
  transport.bodies["http://b"] = known + "],\"offer\":" + json::Write(b) + "}";
  BoundedBlockOn(h.runtime().executor(), peer.LearnOffers(Context(), {At(b.id, "http://b")}));
  Offers table = peer.KnownOffers();
  EXPECT_EQ(table.size(), 128u);
  EXPECT_FALSE(table.count(b.id));  // The 129th new ID found the table full.
  // A peer already in the table still replaces its offer.
  StorageOffer first = table.begin()->second;
  // The table holds no seeds, so the one belonging to the chosen offer is found by deriving each
  // public key and comparing it with the ID.
  const auto seed = std::find_if(seeds.begin(), seeds.end(), [&](const crypto::Key32& s) {
    return crypto::publicKey(ByteView(s)) == first.id;
  });
  ASSERT_NE(seed, seeds.end());
  first.quota_bytes = 777;
  first.signature = crypto::sign(ByteView(*seed), first);
  transport.bodies["http://first"] = "{\"known\":[],\"offer\":" + json::Write(first) + "}";
  BoundedBlockOn(h.runtime().executor(),
                 peer.LearnOffers(Context(), {At(first.id, "http://first")}));
  // The table is still full at this point, so the limit applies to new IDs and not to updates of
  // those it holds.
  EXPECT_EQ(peer.KnownOffers().at(first.id).quota_bytes, 777);
  h.Close(peer);
}

}  // namespace
}  // namespace qtb::peer
