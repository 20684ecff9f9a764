// Sharing and revocation against two real coordinator processes over the real
// metadata cluster: the shared key's tree, default and chosen permissions with their refusals, a
// missing folder made first, envelopes added to rotated folders, the grants a key may manage, and
// a revocation (the "revoke" record alone first, then the scope's folders rotated one by one).

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>

#include "base/encoding.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/record/key.h"
#include "mesh/space/testing/file_node.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

using Perms = std::optional<std::vector<std::string>>;

// Content read 1 MiB at a time that awaits a step once, when half of it has been read.
class MidwaySource : public DripSource {
 public:
  MidwaySource(std::string data, std::function<Task<void>()> midway)
      : DripSource(data, 1 << 20), half_(data.size() / 2), midway_(std::move(midway)) {}
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    if (!ran_ && read_ >= half_) {
      ran_ = true;
      co_await midway_();
    }
    auto n = co_await DripSource::Read(buffer);
    if (n) read_ += *n;
    co_return n;
  }

 private:
  std::size_t half_;
  std::size_t read_ = 0;
  bool ran_ = false;
  std::function<Task<void>()> midway_;
};

class ShareTest : public SpaceFixture {
 protected:
  void SetUp() override {
    SpaceFixture::SetUp();
    if (HasFatalFailure()) return;
    owner_client_ = OwnerClient();
    ASSERT_TRUE(owner_client_);
    Initialize(*owner_client_);
  }
  void TearDown() override {
    owner_client_.reset();
    SpaceFixture::TearDown();
  }

  template <class T>
  T Run(Task<T> task) {
    return qtb::testing::BoundedBlockOn(ex(), std::move(task));
  }
  static std::shared_ptr<http::BodySource> Source(const std::string& content) {
    return std::make_shared<DripSource>(content, 1 << 20);
  }
  template <class T>
  static std::string Failure(const Result<T>& r) {
    return r ? "ok" : r.error().message;
  }
  std::shared_ptr<Client> Opened(const record::Key& key) {
    auto client = Open(key);
    EXPECT_TRUE(client) << client.error().message;
    return client ? *client : nullptr;
  }
  Client::Shared MustShare(Client& by, const std::string& path, Perms permissions) {
    auto shared = Run(by.Share(Ctx(), path, std::move(permissions)));
    EXPECT_TRUE(shared) << Failure(shared);
    return shared ? std::move(*shared) : Client::Shared{};
  }
  // The display paths of a client's tree, sorted.
  std::vector<std::string> Tree(Client& client) {
    auto view = Run(client.View(Ctx(), true));
    EXPECT_TRUE(view) << Failure(view);
    std::vector<std::string> paths;
    if (!view) return paths;
    for (const auto& [id, item] : view->items) paths.push_back(item.path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::vector<std::string> GrantIDs(Client& client) {
    auto grants = Run(client.Grants(Ctx()));
    EXPECT_TRUE(grants) << Failure(grants);
    std::vector<std::string> ids;
    if (grants) {
      for (const auto& g : *grants) ids.push_back(g.id);
    }
    return ids;
  }

  // The "revoke" record alone, under the client's write lock.
  Task<Result<bool>> RevocationOnly(Client& client, std::string id) {
    Context ctx = Ctx();
    auto lock = co_await client.LockWrites(ctx);
    if (!lock) co_return Fail(lock.error());
    co_return co_await client.CommitRevocation(ctx, *lock, std::move(id));
  }
  // Commits one record of the client's as it is (signed there), and returns it signed.
  Task<Result<record::Record>> CommitOne(Client& client, record::Record r) {
    Context ctx = Ctx();
    auto lock = co_await client.LockWrites(ctx);
    if (!lock) co_return Fail(lock.error());
    auto committed = co_await client.Commit(ctx, *lock, std::move(r), CallValues());
    if (!committed.outcome) co_return Fail(committed.outcome.error());
    co_return std::move(committed.record);
  }

  std::shared_ptr<Client> owner_client_;
};

// A shared key sees exactly the shared folder's subtree and may write inside it; permissions by
// default and as asked, with the delegation refusals; a missing folder made first; the grants
// each key may manage.
TEST_F(ShareTest, ShareGivesTheSubtreeWithItsPermissions) {
  ASSERT_TRUE(Run(owner_client_->Mkdir(Ctx(), "F/G")));
  ASSERT_TRUE(Run(owner_client_->Put(Ctx(), "a.txt", "F", Source("in F"))));
  ASSERT_TRUE(Run(owner_client_->Put(Ctx(), "b.txt", "F/G", Source("in G"))));
  ASSERT_TRUE(Run(owner_client_->Put(Ctx(), "outside.txt", "", Source("top"))));

  // Default permissions of an owner key: everything but "share". The grant record names the key.
  Client::Shared b = MustShare(*owner_client_, "F", std::nullopt);
  EXPECT_EQ(b.key.capability.Permissions(),
            (std::vector<std::string>{"create", "delete", "read", "update"}));
  EXPECT_EQ(b.grant.kind, "grant");
  EXPECT_EQ(b.grant.id, b.key.capability.ID());
  ASSERT_TRUE(b.grant.target);
  EXPECT_EQ(json::Write(*b.grant.target), json::Write(b.key.capability));
  EXPECT_EQ(b.key.filesystem.text, json::Write(*owner_client_->Spec()));
  auto view = Run(owner_client_->View(Ctx(), true));
  ASSERT_TRUE(view);
  EXPECT_EQ(b.key.capability.Scope(), record::Elements(view->Folder("F")->rec().path));

  auto b_client = Opened(b.key);
  ASSERT_TRUE(b_client);
  EXPECT_EQ(Tree(*b_client), (std::vector<std::string>{"G", "G/b.txt", "a.txt"}));
  auto written = Run(b_client->Put(Ctx(), "by-b.txt", "G", Source("from B")));
  ASSERT_TRUE(written) << Failure(written);
  EXPECT_EQ(Tree(*owner_client_), (std::vector<std::string>{"F", "F/G", "F/G/b.txt", "F/G/by-b.txt",
                                                            "F/a.txt", "outside.txt"}));
  // B may not share.
  EXPECT_EQ(Failure(Run(b_client->Share(Ctx(), "G", std::nullopt))),
            "this key does not allow share");

  // A key holding "read" and "share" gives "read" by default and no more.
  Client::Shared reader = MustShare(*owner_client_, "F", Perms{{"read", "share"}});
  auto r_client = Opened(reader.key);
  ASSERT_TRUE(r_client);
  Client::Shared below = MustShare(*r_client, "G", std::nullopt);
  EXPECT_EQ(below.key.capability.Permissions(), (std::vector<std::string>{"read"}));
  EXPECT_EQ(Failure(Run(r_client->Share(Ctx(), "G", Perms{{"read", "update"}}))),
            "capability escalates permissions");
  // An empty list is not an absent one; a list without "read" is refused alike.
  EXPECT_EQ(Failure(Run(owner_client_->Share(Ctx(), "F", Perms{std::vector<std::string>{}}))),
            "invalid capability chain");
  EXPECT_EQ(Failure(Run(owner_client_->Share(Ctx(), "F", Perms{{"update"}}))),
            "invalid capability chain");

  // A missing path is made first (its own commits), then shared; "" shares the key's own scope.
  Client::Shared fresh = MustShare(*owner_client_, "new/deep", Perms{{"read"}});
  view = Run(owner_client_->View(Ctx(), true));
  ASSERT_TRUE(view);
  ASSERT_NE(view->Folder("new/deep"), nullptr);
  EXPECT_EQ(fresh.key.capability.Scope(), record::Elements(view->Folder("new/deep")->rec().path));
  Client::Shared whole = MustShare(*r_client, "", Perms{{"read"}});
  EXPECT_EQ(whole.key.capability.Scope(), reader.key.capability.Scope());

  // The owner manages every grant; the reader key its own and those made through it.
  std::vector<std::string> all = {b.grant.id, reader.grant.id, below.grant.id, fresh.grant.id,
                                  whole.grant.id};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(GrantIDs(*owner_client_), all);
  std::vector<std::string> through = {reader.grant.id, below.grant.id, whole.grant.id};
  std::sort(through.begin(), through.end());
  EXPECT_EQ(GrantIDs(*r_client), through);
  EXPECT_EQ(Failure(Run(b_client->Grants(Ctx()))), "this key does not allow share");
}

// A folder whose secret was rotated (it has a "keys" head) gets one envelope for every new key
// shared at or above it: the next revision of its "keys" record, clock + 1, previous its old
// head, opening to the folder's current secret for the new key. A folder without one gets none.
TEST_F(ShareTest, ShareAddsAnEnvelopeToRotatedFolders) {
  ASSERT_TRUE(Run(owner_client_->Mkdir(Ctx(), "F/G")));
  auto view = Run(owner_client_->View(Ctx(), true));
  ASSERT_TRUE(view);
  const Item* g = view->Folder("F/G");
  ASSERT_NE(g, nullptr);
  const std::vector<std::string> g_path = record::Elements(g->rec().path);
  const std::string space = owner_client_->Space();

  // G's first "keys" record, as a rotation leaves it: the owner's envelope of G's secret.
  record::Record keys;
  keys.version = record::kFilesystemVersion;
  keys.capability = owner_.key.capability;
  keys.kind = std::string(record::kKindKeys);
  keys.action = std::string(record::kActionRotate);
  keys.id = owner_client_->KeysRecordID(g_path);
  keys.path = g_path;
  keys.clock = 1;
  keys.envelopes[space] = crypto::sealKey(ByteView(*g->secret), owner_.key.capability.Box(),
                                          crypto::keyAAD(space, g_path, space))
                              .value();
  auto committed = Run(CommitOne(*owner_client_, keys));
  ASSERT_TRUE(committed) << Failure(committed);
  keys = *committed;

  Client::Shared b = MustShare(*owner_client_, "F", Perms{{"read"}});
  store::RecordRef head = client_peer_->store().Head(space, keys.id);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->record.clock, 2);
  EXPECT_EQ(head->record.previous, keys.Hash());
  ASSERT_EQ(head->record.envelopes.size(), 2u);
  EXPECT_EQ(head->record.envelopes.at(space), keys.envelopes.at(space));
  auto seed = Base64URLDecode(b.key.seed);
  ASSERT_TRUE(seed);
  auto opened = crypto::openKey(head->record.envelopes.at(b.grant.id), ByteView(*seed),
                                crypto::keyAAD(space, g_path, b.grant.id));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(std::equal(opened->begin(), opened->end(), g->secret->begin(), g->secret->end()));
  // F itself has no "keys" record and got none.
  EXPECT_EQ(
      client_peer_->store().Head(space, owner_client_->KeysRecordID(b.key.capability.Scope())),
      nullptr);
  auto b_client = Opened(b.key);
  ASSERT_TRUE(b_client);
  EXPECT_EQ(Tree(*b_client), (std::vector<std::string>{"G"}));
}

// A revocation: the "revoke" record first and alone (frozen lists exactly the heads signed through
// the revoked chain; the revoked key and a key derived from it are refused from then on), then
// the rotation of the scope's folders. Afterwards the owner and a key beside the revoked one
// decode everything; "keys" records hold envelopes for exactly those two; the secrets the revoked
// key knew open no current payload of the scope. Refusals: unknown IDs, keys that are no ancestor.
TEST_F(ShareTest, RevokeCommitsTheRecordThenRotates) {
  ASSERT_TRUE(Run(owner_client_->Put(Ctx(), "owner.txt", "F", Source("owner's"))));
  ASSERT_TRUE(Run(owner_client_->Put(Ctx(), "g.txt", "F/G", Source("in G"))));
  Client::Shared b = MustShare(*owner_client_, "F", Perms{{"create", "read", "share"}});
  Client::Shared sibling = MustShare(*owner_client_, "F", Perms{{"read"}});
  auto b_client = Opened(b.key);
  ASSERT_TRUE(b_client);
  auto by_b = Run(b_client->Put(Ctx(), "by-b.txt", "", Source("B's")));
  ASSERT_TRUE(by_b) << Failure(by_b);
  Client::Shared derived = MustShare(*b_client, "G", Perms{{"read"}});
  auto d_client = Opened(derived.key);
  ASSERT_TRUE(d_client);
  EXPECT_EQ(Tree(*d_client), (std::vector<std::string>{"g.txt"}));
  auto before = Run(owner_client_->View(Ctx(), true));
  ASSERT_TRUE(before);
  const Item* g_before = before->Folder("F/G");
  ASSERT_NE(g_before, nullptr);
  const crypto::Key32 old_g = *g_before->secret;

  // Refusals: an unknown ID; B revoking its own grant, or its sibling's.
  EXPECT_EQ(Failure(Run(owner_client_->Revoke(Ctx(), std::string(64, 'a')))),
            "shared key not found");
  EXPECT_EQ(Failure(Run(b_client->Revoke(Ctx(), b.grant.id))),
            "only an ancestor may revoke this key");
  EXPECT_EQ(Failure(Run(b_client->Revoke(Ctx(), sibling.grant.id))),
            "only an ancestor may revoke this key");

  // The heads B's chain signed, by record ID: its file and the grant it made.
  const std::string space = owner_client_->Space();
  std::vector<std::string> expected_frozen;
  for (const auto& head : client_peer_->store().Active(space)) {
    if (ChainHolds(head->record.capability, b.grant.id)) {
      expected_frozen.push_back(head->record.Hash());
    }
  }
  ASSERT_EQ(expected_frozen.size(), 2u);

  // Step one alone, as a revocation that stopped before its rotations leaves it.
  auto first = Run(RevocationOnly(*owner_client_, b.grant.id));
  ASSERT_TRUE(first) << Failure(first);
  EXPECT_TRUE(*first);
  store::RecordRef revoke = client_peer_->store().Head(
      space,
      record::managementID(record::kKindRevoke, space, b.key.capability.Scope(), b.grant.id));
  ASSERT_NE(revoke, nullptr);
  EXPECT_EQ(revoke->record.frozen, expected_frozen);
  EXPECT_EQ(Failure(Run(b_client->View(Ctx(), true))), "this key has been revoked");
  EXPECT_EQ(Failure(Run(d_client->View(Ctx(), true))), "this key has been revoked");
  EXPECT_FALSE(Run(b_client->Put(Ctx(), "late.txt", "", Source("late"))));

  // Revoke finds the record there and rotates.
  auto revoked = Run(owner_client_->Revoke(Ctx(), b.grant.id));
  ASSERT_TRUE(revoked) << Failure(revoked);
  EXPECT_EQ(Tree(*owner_client_),
            (std::vector<std::string>{"F", "F/G", "F/G/g.txt", "F/by-b.txt", "F/owner.txt"}));
  auto s_client = Opened(sibling.key);
  ASSERT_TRUE(s_client);
  EXPECT_EQ(Tree(*s_client), (std::vector<std::string>{"G", "G/g.txt", "by-b.txt", "owner.txt"}));

  auto after = Run(owner_client_->View(Ctx(), true));
  ASSERT_TRUE(after);
  const Item* f = after->Folder("F");
  const Item* g = after->Folder("F/G");
  ASSERT_TRUE(f != nullptr && g != nullptr);
  auto b_secret = Base64URLDecode(b.key.secret);
  ASSERT_TRUE(b_secret);
  EXPECT_FALSE(std::equal(f->secret->begin(), f->secret->end(), b_secret->begin()));
  EXPECT_NE(*g->secret, old_g);
  std::string first_f_keys;
  for (const Item* folder : {f, g}) {
    const auto path = record::Elements(folder->rec().path);
    store::RecordRef keys = client_peer_->store().Head(space, owner_client_->KeysRecordID(path));
    ASSERT_NE(keys, nullptr);
    EXPECT_EQ(keys->record.clock, 1);
    std::vector<std::string> holders;
    for (const auto& [id, sealed] : keys->record.envelopes) holders.push_back(id);
    std::vector<std::string> expected = {space, sibling.grant.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(holders, expected);
    if (folder == f) first_f_keys = keys->record.Hash();
  }
  // Every current payload inside the scope: none opens under a secret B knew (its key's, G's old
  // one); each opens under its folder's new secret.
  for (const auto& [id, item] : after->items) {
    if (item.path == "F") continue;
    const Item* parent = ParentFolder(*after, item.rec());
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(item.rec().action, "rewrap") << item.path;
    EXPECT_FALSE(record::Decrypt(item.rec(), ByteView(*b_secret))) << item.path;
    EXPECT_FALSE(record::Decrypt(item.rec(), ByteView(old_g))) << item.path;
    EXPECT_TRUE(record::Decrypt(item.rec(), ByteView(*parent->secret))) << item.path;
  }

  // Again: the scope rotates once more, the "keys" chain continuing.
  auto again = Run(owner_client_->Revoke(Ctx(), b.grant.id));
  ASSERT_TRUE(again) << Failure(again);
  store::RecordRef f_keys =
      client_peer_->store().Head(space, owner_client_->KeysRecordID(b.key.capability.Scope()));
  ASSERT_NE(f_keys, nullptr);
  EXPECT_EQ(f_keys->record.clock, 2);
  EXPECT_EQ(f_keys->record.previous, first_f_keys);
  EXPECT_EQ(Tree(*s_client), (std::vector<std::string>{"G", "G/g.txt", "by-b.txt", "owner.txt"}));
  EXPECT_EQ(Failure(Run(b_client->View(Ctx(), true))), "this key has been revoked");
}

// B uploads 32 MiB into its folder while the owner revokes B's key (the whole revocation runs
// when half of the content has been read): B's commit is refused, none of its upload pins stay,
// and the owner's view decodes without B's file.
TEST_F(ShareTest, RevokeDuringAnUploadRefusesItsCommit) {
  ASSERT_TRUE(Run(owner_client_->Put(Ctx(), "a.txt", "F", Source("owner's"))));
  Client::Shared b = MustShare(*owner_client_, "F", Perms{{"create", "read", "update"}});
  auto b_client = Opened(b.key);
  ASSERT_TRUE(b_client);
  Result<> revoked = Fail("the revocation never ran");
  auto source = std::make_shared<MidwaySource>(TestContent(32 << 20), [&]() -> Task<void> {
    Context ctx = Ctx(std::chrono::seconds(300));
    std::string id = b.grant.id;
    revoked = co_await owner_client_->Revoke(ctx, std::move(id));
  });
  auto put = Run(b_client->Put(Ctx(std::chrono::seconds(300)), "big.bin", "", source));
  ASSERT_TRUE(revoked) << Failure(revoked);
  // The coordinators refuse the revoked key's stages, so no copy is acknowledged; the commit fails
  // as any commit whose content no coordinator vouches for, and the log says why.
  EXPECT_EQ(Failure(put), "encrypted payload lacks independent durable manifest acknowledgments");
  {
    MutexLock lock(log_mu_.get());
    EXPECT_TRUE(std::any_of(log_.begin(), log_.end(), [](const std::string& line) {
      return line.find("passed over for durability") != std::string::npos &&
             line.find("this key has been revoked") != std::string::npos;
    })) << "no stage refused for the revocation";
  }
  EXPECT_FALSE(client_peer_->store().hasUploadPins());
  EXPECT_EQ(Tree(*owner_client_), (std::vector<std::string>{"F", "F/a.txt"}));
  store::RecordRef keys = client_peer_->store().Head(
      owner_client_->Space(), owner_client_->KeysRecordID(b.key.capability.Scope()));
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->record.envelopes.size(), 1u) << "the owner's alone";
}

// A folder whose rotation would pass 256 records keeps its secret, and so does the folder below
// it; the folders beside it rotate, the key is refused, and Revoke fails with the limit text.
TEST_F(ShareTest, RevokeKeepsTheSecretOfAnOversizedFolder) {
  ASSERT_TRUE(Run(owner_client_->Mkdir(Ctx(), "F/big/inner")));
  ASSERT_TRUE(Run(owner_client_->Put(Ctx(), "s.txt", "F/small", Source("small"))));
  std::vector<std::future<Result<Item>>> puts;
  for (int i = 0; i < 300; ++i) {
    puts.push_back(
        boost::asio::co_spawn(ex(),
                              owner_client_->Put(Ctx(std::chrono::seconds(600)),
                                                 "f" + std::to_string(i), "F/big", Source("")),
                              boost::asio::use_future));
    if (puts.size() == 16 || i == 299) {
      for (auto& p : puts) {
        auto r = qtb::testing::Get(p, "a Put into F/big", std::chrono::minutes(10));
        ASSERT_TRUE(r) << Failure(r);
      }
      puts.clear();
    }
  }
  Client::Shared b = MustShare(*owner_client_, "F", Perms{{"read"}});
  auto revoked = Run(owner_client_->Revoke(Ctx(std::chrono::seconds(600)), b.grant.id));
  EXPECT_EQ(Failure(revoked),
            "shared key revoked, but 2 folders keep their old keys (too many items in one folder)");
  EXPECT_EQ(record::filesystemErrorCode(revoked.error()), "limit");

  auto b_client = Opened(b.key);
  ASSERT_TRUE(b_client);
  EXPECT_EQ(Failure(Run(b_client->View(Ctx(), true))), "this key has been revoked");
  auto view = Run(owner_client_->View(Ctx(), true));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->items.size(), 305u);
  const std::string space = owner_client_->Space();
  auto has_keys = [&](const char* path) {
    return client_peer_->store().Head(space, owner_client_->KeysRecordID(record::Elements(
                                                 view->Folder(path)->rec().path))) != nullptr;
  };
  EXPECT_TRUE(has_keys("F"));
  EXPECT_TRUE(has_keys("F/small"));
  EXPECT_FALSE(has_keys("F/big"));
  EXPECT_FALSE(has_keys("F/big/inner"));
}

}  // namespace
}  // namespace qtb::space::testing
