// Folder paths, folder secrets from key envelopes, and opening a space on a real peer.

#include "mesh/space/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/testing/client_node.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::space {
namespace {

using record::testing::Delegate;
using record::testing::FolderID;

std::string Normalized(std::string_view path) {
  auto r = Normalize(path);
  return r ? "ok:" + *r : "error:" + r.error().message;
}

TEST(Normalize, Table) {
  const std::string part128(128, 'x');
  const std::string part129(129, 'x');
  std::string parts24, parts25, parts25_colon;
  for (int i = 0; i < 25; ++i) {
    const std::string part = "p" + std::to_string(i);
    if (i < 24) parts24 += (i ? "/" : "") + part;
    parts25 += (i ? "/" : "") + part;
    parts25_colon += (i ? "/" : "") + (i == 20 ? std::string("a:b") : part);
  }
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "ok:"},
      {"/", "ok:"},
      {" / ", "ok:"},
      {"./.", "ok:"},
      {"/a//b/./", "ok:a/b"},
      {" a/ b /c ", "ok:a/ b /c"},
      {"a/.../b", "ok:a/.../b"},
      {"A/b C/Ünï", "ok:A/b C/Ünï"},
      // White space is Unicode's at the ends of the whole text, inner white space stays.
      {"\xC2\xA0"
       "a/b\xE3\x80\x80",
       "ok:a/b"},
      {"\xE3\x80\x80/a\xC2\xA0/\t\n", "ok:a\xC2\xA0"},
      {"a\xE3\x80\x80"
       "b",
       "ok:a\xE3\x80\x80"
       "b"},
      // A byte that is not well-formed UTF-8 at an end is not white space.
      {"a\xC2", "ok:a\xC2"},
      {part128, "ok:" + part128},
      {"a/" + part129, "error:invalid folder path"},
      {parts24, "ok:" + parts24},
      {parts25, "error:folder nesting exceeds 24 levels"},
      {parts25_colon, "error:invalid folder path"},
      {"a/../b", "error:invalid folder path"},
      {"..", "error:invalid folder path"},
      {"a\\b", "error:invalid folder path"},
      {std::string("a\0b", 3), "error:invalid folder path"},
      {"a:b", "error:invalid folder path"},
      {"a|b", "error:invalid folder path"},
      {"a*b", "error:invalid folder path"},
      {"a?b", "error:invalid folder path"},
      {"a<b", "error:invalid folder path"},
      {"a>b", "error:invalid folder path"},
      {"a\"b", "error:invalid folder path"},
      {"x/a\tb", "error:invalid folder path"},
      {"x/a\rb/c", "error:invalid folder path"},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalized(c.in), c.want) << "[" << c.in << "]";
}

// A runtime, a storage directory and a peer without network layer, as client nodes run in tests.
class ClientTest : public testing::ClientNodeTest {
 protected:
  Result<std::shared_ptr<Client>> Open(const record::Key& key) { return Open(record::Encode(key)); }
  Result<std::shared_ptr<Client>> Open(std::string text) { return OpenText(std::move(text)); }
  // Certifies the space in the peer's canonical journal (its genesis commit).
  void Journal(const store::testing::CertifiedSpace& space) {
    ASSERT_TRUE(peer_->store().ApplyCanonical(store::testing::Commit(space, 1, {}, {})));
  }
};

std::string SpecText(const std::shared_ptr<const record::FilesystemSpec>& spec) {
  return spec ? json::Write(*spec) : "none";
}

TEST_F(ClientTest, OpeningTakesTheSpecFromTheKeyOrTheJournal) {
  const auto certified = store::testing::NewCertifiedSpace();
  const auto other = store::testing::NewCertifiedSpace();  // Another authority, another space.

  // A key carrying its certificate, the journal knowing nothing: the key's spec; the descriptor's
  // node URLs become bootstrap peers.
  auto client = Open(certified.key);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(SpecText((*client)->Spec()), json::Write(certified.spec));
  std::vector<std::string> urls;
  for (const auto& node : certified.spec.descriptor.Nodes()) urls.push_back(node.url);
  EXPECT_EQ(peer_->BootstrapURLs(), urls);

  // The same certificate in the journal opens as before.
  Journal(certified);
  EXPECT_TRUE(Open(certified.key));

  // A key without certificate gets the journal's.
  record::Key bare = certified.key;
  bare.filesystem = {};
  client = Open(bare);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(SpecText((*client)->Spec()), json::Write(certified.spec));

  // No spec anywhere: the client is made without one.
  client = Open(record::NewKey({}));
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->Spec(), nullptr);

  // A key certifying another authority than the journal holds for the space.
  auto disagreeing = record::WithFilesystemAuthority(bare, json::Write(other.spec.descriptor));
  ASSERT_TRUE(disagreeing);
  client = Open(*disagreeing);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message, "space key disagrees with the durable certified authority");
}

TEST_F(ClientTest, OpeningAddsHintsAndTheWorkspaceAndChecksNoRevocation) {
  const auto certified = store::testing::NewCertifiedSpace();
  record::Key owner = certified.key;
  owner.hints = {"http://127.0.0.9:7001"};
  const std::vector<std::string> scope = {FolderID()};
  record::Key shared = Delegate(owner, scope);
  // The owner revokes the shared key in a certified commit the node holds.
  Journal(certified);
  const auto grant = record::testing::GrantRecord(owner, shared);
  const auto revoke = record::testing::RevokeRecord(owner, shared.capability);
  ASSERT_TRUE(peer_->store().ApplyCanonical(store::testing::Commit(
      certified, 2, {grant, revoke}, store::testing::HeadsOf({grant, revoke}))));
  ASSERT_EQ(peer_->store().Authorized(shared.capability, "read").error().message,
            "this key has been revoked");

  auto client = Open(shared);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->key().capability.ID(), shared.capability.ID());
  const auto bootstrap = peer_->BootstrapURLs();
  EXPECT_NE(std::find(bootstrap.begin(), bootstrap.end(), "http://127.0.0.9:7001"),
            bootstrap.end());
  // The workspace is in the policy and saved with it.
  const auto policy = peer_->Policy();
  ASSERT_TRUE(policy.workspaces);
  ASSERT_EQ(policy.workspaces->size(), 1u);
  EXPECT_EQ(policy.workspaces->front().space, shared.capability.Space());
  EXPECT_EQ(policy.workspaces->front().scope, scope);
  const std::string saved = store::testdir::ReadAll(h_.root() + "/storage-policy.json");
  EXPECT_NE(saved.find(scope.front()), std::string::npos) << saved;

  // A key text that does not parse: the parser's own error.
  auto bad = Open(std::string("qtb2.!"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid space key");
  EXPECT_EQ(Open(std::string("")).error().message, "a qtb2 private space key is required");
}

static_assert(!std::is_copy_constructible_v<WriteLock> && std::is_move_constructible_v<WriteLock>);

TEST_F(ClientTest, TheWriteLockIsHeldUntilItsValueGoesAndAWaitEndsWithTheContext) {
  auto client = Open(record::NewKey({}));
  ASSERT_TRUE(client) << client.error().message;
  Client& c = **client;
  auto run = [&c]() -> Task<std::string> {
    auto held = co_await c.LockWrites(Context());
    if (!held) co_return "the first lock failed";
    if (held->client() != &c) co_return "another client's lock";
    WriteLock moved = std::move(*held);  // The lock goes with the value.
    std::string out;
    auto timed = co_await c.LockWrites(Context().WithTimeout(std::chrono::milliseconds(100)));
    out += timed ? "locked twice" : std::string(record::filesystemErrorCode(timed.error()));
    Context cancelled = Context().WithCancel();
    cancelled.Cancel();
    auto gone = co_await c.LockWrites(cancelled);
    out += gone ? " locked twice" : " " + std::string(record::filesystemErrorCode(gone.error()));
    { WriteLock released = std::move(moved); }
    auto again = co_await c.LockWrites(Context().WithTimeout(std::chrono::seconds(30)));
    out += again ? " relocked" : " stuck";
    co_return out;
  };
  EXPECT_EQ(qtb::testing::BoundedBlockOn(h_.runtime().executor(), run()),
            "unavailable unavailable relocked");
}

// ---- Folder secrets ---------------------------------------------------------------------------

// A "keys" record of the folder at path with the given clock sealing secret to each recipient
// under the additional data of (space, aad_path, recipient ID); the recipient may be filed under
// another ID than its own.
record::Record KeysRecord(const record::Key& signer, const std::vector<std::string>& path,
                          std::int64_t clock, const crypto::Key32& secret,
                          const std::vector<const record::Key*>& recipients,
                          std::string aad_space = "", std::vector<std::string> aad_path = {},
                          bool other_aad_path = false, std::string aad_recipient = "") {
  record::Record r = record::testing::KeysRecord(signer, path, {});
  r.clock = clock;
  for (const record::Key* k : recipients) {
    const auto& c = k->capability;
    r.envelopes[c.ID()] =
        crypto::sealKey(secret, c.Box(),
                        crypto::keyAAD(aad_space.empty() ? c.Space() : aad_space,
                                       other_aad_path ? aad_path : path,
                                       aad_recipient.empty() ? c.ID() : aad_recipient))
            .value();
  }
  record::testing::Resign(r, signer);
  return r;
}

TEST_F(ClientTest, SecretForTakesTheNewestEnvelopeThatOpens) {
  const record::Key owner = record::NewKey({});
  const std::vector<std::string> folder = {FolderID()};
  const record::Key shared = Delegate(owner, folder);
  const crypto::Key32 initial = crypto::RandomKey();
  const crypto::Key32 four = crypto::RandomKey(), five = crypto::RandomKey();
  const crypto::Key32 other = crypto::RandomKey();

  auto owner_client = Open(owner);
  ASSERT_TRUE(owner_client) << owner_client.error().message;
  auto shared_client = Open(shared);
  ASSERT_TRUE(shared_client) << shared_client.error().message;

  const auto r4 = KeysRecord(owner, folder, 4, four, {&owner, &shared});
  const auto r5 = KeysRecord(owner, folder, 5, five, {&owner, &shared});
  const auto r5_other_only = KeysRecord(owner, folder, 5, five, {});
  const auto r6_other_path = KeysRecord(owner, {FolderID()}, 6, other, {&owner, &shared});
  const auto r7_aad_path =
      KeysRecord(owner, folder, 7, other, {&owner, &shared}, "", {FolderID()}, true);
  const auto r7_aad_space =
      KeysRecord(owner, folder, 7, other, {&owner, &shared}, std::string(64, 'a'));
  const auto r7_aad_recipient =
      KeysRecord(owner, folder, 7, other, {&owner, &shared}, "", {}, false, std::string(64, 'b'));
  // An envelope that opens to 31 bytes.
  record::Record r8_short = KeysRecord(owner, folder, 8, other, {});
  for (const record::Key* k : {&owner, &shared}) {
    const auto& c = k->capability;
    r8_short.envelopes[c.ID()] = crypto::sealKey(ByteView(other.data(), 31), c.Box(),
                                                 crypto::keyAAD(c.Space(), folder, c.ID()))
                                     .value();
  }
  // Equal clocks: the greater record hash wins.
  const auto e1 = KeysRecord(owner, folder, 9, four, {&owner, &shared});
  const auto e2 = KeysRecord(owner, folder, 9, five, {&owner, &shared});
  const bool e2_wins = e2.Hash() > e1.Hash();

  const struct {
    const char* name;
    std::vector<const record::Record*> records;
    crypto::Key32 want;
  } cases[] = {
      {"none", {}, initial},
      {"clocks 4 and 5", {&r4, &r5}, five},
      {"clocks 5 and 4", {&r5, &r4}, five},
      {"only the older holds an envelope", {&r4, &r5_other_only}, four},
      {"another folder's record", {&r6_other_path}, initial},
      {"sealed for another path", {&r4, &r7_aad_path}, initial},
      {"sealed for another space", {&r4, &r7_aad_space}, initial},
      {"sealed for another recipient", {&r4, &r7_aad_recipient}, initial},
      {"31 bytes", {&r4, &r8_short}, initial},
      {"equal clocks", {&e1, &e2}, e2_wins ? five : four},
      {"equal clocks, other order", {&e2, &e1}, e2_wins ? five : four},
  };
  for (const auto& c : cases) {
    for (const auto* client : {owner_client->get(), shared_client->get()}) {
      EXPECT_EQ(client->SecretFor(folder, initial, c.records), c.want)
          << c.name << (client == owner_client->get() ? " (owner)" : " (shared)");
    }
  }
  // The owner's envelope is filed under the space ID, the shared key's under its grant's ID.
  EXPECT_EQ(r4.envelopes.count(owner.capability.Space()), 1u);
  EXPECT_EQ(r4.envelopes.count(shared.capability.ID()), 1u);
  EXPECT_NE(shared.capability.ID(), owner.capability.Space());
}

}  // namespace
}  // namespace qtb::space
