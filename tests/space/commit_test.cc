// Staging, commits and folder creation against three real coordinator processes (copies 2) over
// the real metadata cluster, through the counting proxies: which coordinators are asked for
// receipts and which receive chunks, the record-count bounds, the refresh after an accepted
// commit, the fate of upload pins, and Mkdir with its retries through the write frame's hook.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/testing/wait.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/transaction.h"
#include "mesh/space/write.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

using Mode = CoordinatorProxy::Mode;
using store::testing::Chunk;
using store::testing::MakeChunk;

Task<Result<record::FilesystemCommit>> LockedCommit(Client& client, Context ctx,
                                                    std::vector<record::Record> records,
                                                    std::uint64_t base, CommitOptions options) {
  auto lock = co_await client.LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  CallValues values;
  co_return co_await client.CommitFilesystem(ctx, *lock, std::move(records), base, std::nullopt,
                                             std::move(values), std::move(options));
}

Task<Result<>> LockedNoop(Client& client, Context ctx) {
  auto lock = co_await client.LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  const std::uint64_t base = client.peer().store().CanonicalGeneration(client.Space());
  CallValues values;
  json::Raw result;
  co_return co_await client.CommitFilesystemNoop(ctx, *lock, base, std::move(result),
                                                 std::move(values));
}

std::string Code(const Error& e) {
  return std::string(record::filesystemErrorCode(e)) + ": " + e.message;
}
template <class T>
std::string Code(const Result<T>& r) {
  return r ? "ok" : Code(r.error());
}

class CommitTest : public SpaceFixture {
 protected:
  int CoordinatorCount() const override { return 3; }
  ClientEnvOptions EnvOptions() const override {
    ClientEnvOptions options;
    options.exchange_timeout = std::chrono::seconds(10);
    options.discovery_timeout = std::chrono::seconds(2);
    return options;
  }

  void SetUp() override {
    SpaceFixture::SetUp();
    if (HasFatalFailure()) return;
    client_ = OwnerClient();
    ASSERT_TRUE(client_);
    Initialize(*client_);
    ASSERT_TRUE(Refresh()) << Code(Refresh());
    env_->hooks.before_exchange = [this](const record::FilesystemNode& node, std::string_view route,
                                         std::string_view operation) {
      int index = -1;
      for (std::size_t i = 0; i < descriptor_.Nodes().size(); ++i) {
        if (descriptor_.Nodes()[i].id == node.id) index = static_cast<int>(i);
      }
      std::function<void(const std::string&)> watch;
      {
        MutexLock lock(&exchanges_mu_);
        exchanges_.push_back(std::to_string(index) + std::string(route) + " " +
                             std::string(operation));
        watch = on_operation_;
      }
      if (watch) watch(std::string(operation));
    };
  }
  void TearDown() override {
    if (env_) env_->hooks = {};
    client_.reset();
    SpaceFixture::TearDown();
  }

  Result<> Refresh() { return qtb::testing::BoundedBlockOn(ex(), client_->Refresh(Ctx())); }
  std::uint64_t Generation() const {
    return client_peer_->store().CanonicalGeneration(owner_.space());
  }
  Result<record::FilesystemCommit> Commit(std::vector<record::Record> records,
                                          CommitOptions options = {}) {
    return qtb::testing::BoundedBlockOn(
        ex(), LockedCommit(*client_, Ctx(), std::move(records), Generation(), std::move(options)));
  }

  // Exchanges seen since the last call: "<node index><route> <operation>".
  std::vector<std::string> TakeExchanges() {
    MutexLock lock(&exchanges_mu_);
    return std::exchange(exchanges_, {});
  }
  static std::size_t CountOf(const std::vector<std::string>& seen, const std::string& what) {
    return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), what));
  }
  void OnOperation(std::function<void(const std::string&)> watch) {
    MutexLock lock(&exchanges_mu_);
    on_operation_ = std::move(watch);
  }

  // A new file in the space root listing the chunks, which the client node stores and
  // upload-pins as an upload would.
  record::Record File(const std::vector<Chunk>& chunks, const std::string& name = "") {
    std::vector<record::Blob> blobs;
    for (const Chunk& c : chunks) {
      blobs.push_back(c.blob());
      EXPECT_TRUE(client_peer_->store().PutBlob(c.hash, c.size(), c.bytes));
    }
    EXPECT_TRUE(client_peer_->store().Pin(blobs, true));
    return record::testing::NewItemIn(
        owner_.key, record::testing::FolderSecret(owner_.key), "file", {},
        record::testing::NewPlain(name.empty() ? record::testing::FolderID() : name),
        std::move(blobs));
  }
  bool Pinned(const record::Record& r) const { return client_peer_->store().Pinned(r.blobs); }

  std::shared_ptr<Client> client_;
  Mutex exchanges_mu_;
  std::vector<std::string> exchanges_ GUARDED_BY(exchanges_mu_);
  std::function<void(const std::string&)> on_operation_ GUARDED_BY(exchanges_mu_);
};

// Receipts come from the first `copies` coordinators that give one: node 3 is never contacted
// while nodes 1 and 2 answer; a node that refuses, or fails one of its uploads, is replaced by
// the next; with two of three refusing the commit fails "durability" and the pins go.
TEST_F(CommitTest, ReceiptsFromTheFirstCoordinatorsThatGiveThem) {
  const std::vector<Chunk> chunks = {MakeChunk(1000), MakeChunk(2000)};
  const record::Record all_up = File(chunks);
  TakeExchanges();
  auto committed = Commit({all_up});
  ASSERT_TRUE(committed) << Code(committed);
  auto seen = TakeExchanges();
  EXPECT_EQ(CountOf(seen, "0/rpc attest"), 2u);  // Before and after its uploads.
  EXPECT_EQ(CountOf(seen, "1/rpc attest"), 2u);
  EXPECT_EQ(CountOf(seen, "0/stage stage"), 2u);
  EXPECT_EQ(CountOf(seen, "1/stage stage"), 2u);
  for (const auto& s : seen) EXPECT_NE(s[0], '2') << "node 3 was contacted: " << s;
  EXPECT_FALSE(Pinned(all_up));
  EXPECT_EQ(committed->generation, Generation());

  // Node 1 refusing everything: nodes 2 and 3.
  coordinators_[0].proxy->SetRouteMode("/rpc", Mode::kRefuse);
  coordinators_[0].proxy->SetRouteMode("/stage", Mode::kRefuse);
  const record::Record one_down = File({MakeChunk(3000)});
  committed = Commit({one_down});
  ASSERT_TRUE(committed) << Code(committed);
  seen = TakeExchanges();
  EXPECT_EQ(CountOf(seen, "1/stage stage"), 1u);
  EXPECT_EQ(CountOf(seen, "2/stage stage"), 1u);
  EXPECT_EQ(CountOf(seen, "2/rpc attest"), 2u);
  coordinators_[0].proxy->Reset();

  // One of node 1's two uploads failing: node 1 is passed over for node 3.
  coordinators_[0].proxy->RefuseRouteAfter("/stage", 1);
  const record::Record upload_fails = File({MakeChunk(4000), MakeChunk(5000)});
  committed = Commit({upload_fails});
  ASSERT_TRUE(committed) << Code(committed);
  seen = TakeExchanges();
  EXPECT_EQ(CountOf(seen, "0/stage stage"), 2u);
  EXPECT_EQ(CountOf(seen, "1/stage stage"), 2u);
  EXPECT_EQ(CountOf(seen, "2/stage stage"), 2u);
  EXPECT_EQ(CountOf(seen, "0/rpc attest"), 1u);  // Not attested again after the failure.
  coordinators_[0].proxy->Reset();

  // Two refusing: "durability", nothing committed, the pins released.
  for (int i : {0, 1}) {
    coordinators_[i].proxy->SetRouteMode("/rpc", Mode::kRefuse);
    coordinators_[i].proxy->SetRouteMode("/stage", Mode::kRefuse);
  }
  const std::uint64_t before = Generation();
  const record::Record two_down = File({MakeChunk(6000)});
  committed = Commit({two_down});
  EXPECT_EQ(Code(committed),
            "durability: encrypted payload lacks independent durable manifest acknowledgments");
  seen = TakeExchanges();
  EXPECT_EQ(CountOf(seen, "2/rpc commit") + CountOf(seen, "0/rpc commit"), 0u);
  EXPECT_FALSE(Pinned(two_down));
  EXPECT_EQ(Generation(), before);
}

// Records whose chunks come from their previous revision need no attestation; a chunk listed
// twice is staged once per node.
TEST_F(CommitTest, OnlyNewChunksAreAttestedAndEachOnce) {
  const Chunk shared = MakeChunk(1500);
  const record::Record file = File({shared, MakeChunk(700)});
  ASSERT_TRUE(Commit({file}));
  TakeExchanges();

  // A rename: same chunks.
  record::Record renamed = record::testing::Next(file, owner_.key);
  auto committed = Commit({renamed});
  ASSERT_TRUE(committed) << Code(committed);
  auto seen = TakeExchanges();
  EXPECT_EQ(CountOf(seen, "0/rpc attest") + CountOf(seen, "1/rpc attest"), 0u);
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(),
                           [](const std::string& s) { return s.find("stage") != s.npos; }));

  // A revision keeping one chunk of its predecessor: only the new one travels.
  record::Record next = record::testing::Next(renamed, owner_.key);
  const Chunk fresh = MakeChunk(900);
  ASSERT_TRUE(client_peer_->store().PutBlob(fresh.hash, fresh.size(), fresh.bytes));
  next.blobs = {shared.blob(), fresh.blob()};
  record::testing::Resign(next, owner_.key);
  committed = Commit({next});
  ASSERT_TRUE(committed) << Code(committed);
  seen = TakeExchanges();
  EXPECT_EQ(CountOf(seen, "0/stage stage"), 1u);
  EXPECT_EQ(CountOf(seen, "1/stage stage"), 1u);

  // One new chunk listed twice: staged once to each node.
  const Chunk twice = MakeChunk(800);
  record::Record doubled = File({twice});
  doubled.blobs = {twice.blob(), twice.blob()};
  record::testing::Resign(doubled, owner_.key);
  committed = Commit({doubled});
  ASSERT_TRUE(committed) << Code(committed);
  seen = TakeExchanges();
  EXPECT_EQ(CountOf(seen, "0/stage stage"), 1u);
  EXPECT_EQ(CountOf(seen, "1/stage stage"), 1u);
}

TEST_F(CommitTest, RecordCountBounds) {
  std::vector<record::Record> folders;
  for (int i = 0; i < 257; ++i) {
    folders.push_back(record::testing::NewItemIn(
        owner_.key, record::testing::FolderSecret(owner_.key), "folder",
        {record::testing::FolderID()}, record::testing::NewPlain("f" + std::to_string(i), true)));
  }
  TakeExchanges();
  EXPECT_EQ(Code(Commit(folders)), "limit: filesystem transaction record limit exceeded");
  EXPECT_EQ(Code(Commit({})), "limit: filesystem transaction record limit exceeded");
  EXPECT_TRUE(TakeExchanges().empty()) << "a refused count was sent";
  folders.pop_back();
  const std::uint64_t before = Generation();
  auto committed = Commit(folders);
  ASSERT_TRUE(committed) << Code(committed);
  EXPECT_EQ(committed->generation, before + 1);
  ASSERT_TRUE(committed->records);
  EXPECT_EQ(committed->records->size(), 256u);
  EXPECT_EQ(committed->result.text, "null");
  EXPECT_EQ(Generation(), before + 1);
}

// After an accepted commit the refresh fails: its error is returned, the pending entry is gone
// and the next refresh pulls the generation.
TEST_F(CommitTest, AcceptedCommitWhoseRefreshFails) {
  const std::uint64_t before = Generation();
  OnOperation([this](const std::string& op) {
    if (op != "commit") return;
    // The commit goes to node 1 and passes; every later exchange is refused.
    coordinators_[0].proxy->RefuseRouteAfter("/rpc", 1);
    for (int i : {1, 2}) coordinators_[i].proxy->SetRouteMode("/rpc", Mode::kRefuse);
  });
  const record::Record file = File({MakeChunk(1200)});
  auto committed = Commit({file});
  OnOperation(nullptr);
  ASSERT_FALSE(committed);
  EXPECT_EQ(record::filesystemErrorCode(committed.error()), "unavailable") << Code(committed);
  EXPECT_EQ(Generation(), before);
  EXPECT_FALSE(std::filesystem::exists(client_->PendingDirectory()) &&
               !std::filesystem::is_empty(client_->PendingDirectory()));
  EXPECT_FALSE(Pinned(file));
  for (auto& c : coordinators_) c.proxy->Reset();
  ASSERT_TRUE(Refresh()) << Code(Refresh());
  EXPECT_EQ(Generation(), before + 1);
  EXPECT_TRUE(client_peer_->store().Head(owner_.space(), file.id));
}

// "unavailable" once the request is journaled keeps the pins (the recovery that settles it
// releases them); a refusal such as "exists" releases them at once.
TEST_F(CommitTest, PinsStayOnlyWhileTheRequestMayCommit) {
  const record::Record first = File({MakeChunk(1100)}, "same-name");
  ASSERT_TRUE(Commit({first}));
  const record::Record clash = File({MakeChunk(1300)}, "same-name");
  EXPECT_EQ(Code(Commit({clash})), "exists: filesystem name already exists");
  EXPECT_FALSE(Pinned(clash));

  const record::Record file = File({MakeChunk(1400)});
  OnOperation([this](const std::string& op) {
    if (op != "commit") return;
    for (auto& c : coordinators_) c.proxy->SetRouteMode("/rpc", Mode::kRefuse);
  });
  auto committed = Commit({file});
  OnOperation(nullptr);
  EXPECT_EQ(record::filesystemErrorCode(committed.error()), "unavailable") << Code(committed);
  EXPECT_TRUE(Pinned(file));
  for (auto& c : coordinators_) c.proxy->Reset();
  ASSERT_TRUE(Refresh()) << Code(Refresh());
  EXPECT_TRUE(client_peer_->store().Head(owner_.space(), file.id));
  EXPECT_FALSE(Pinned(file));
}

// ---- Mkdir ------------------------------------------------------------------------------------

class MkdirTest : public CommitTest {
 protected:
  Result<Item> Mkdir(const std::string& path) {
    return qtb::testing::BoundedBlockOn(ex(), client_->Mkdir(Ctx(), path));
  }
  Result<space::View> Tree() {
    return qtb::testing::BoundedBlockOn(ex(), client_->View(Ctx(), true));
  }
  // Folders named name directly in the folder at parent (display path).
  std::size_t Named(const space::View& view, const std::string& parent, const std::string& name) {
    std::size_t n = 0;
    for (const auto& [id, item] : view.items) {
      if (item.folder() && item.parent == parent && item.entry().name == name) ++n;
    }
    return n;
  }
};

TEST_F(MkdirTest, MissingFoldersOneCommitEachUnderTheirParents) {
  ASSERT_TRUE(Mkdir("a"));
  const std::uint64_t before = Generation();
  auto made = Mkdir("/a/b/c/");
  ASSERT_TRUE(made) << Code(made);
  EXPECT_EQ(Generation(), before + 2);
  EXPECT_EQ(made->path, "a/b/c");
  auto tree = Tree();
  ASSERT_TRUE(tree);
  const Item* b = tree->Folder("a/b");
  const Item* c = tree->Folder("a/b/c");
  ASSERT_TRUE(b && c);
  std::vector<std::string> want = record::Elements(b->rec().path);
  ASSERT_EQ(record::Elements(c->rec().path).size(), want.size() + 1);
  want.push_back(record::Elements(c->rec().path).back());
  EXPECT_EQ(record::Elements(c->rec().path), want);
  EXPECT_EQ(c->rec().name_tag, record::nameTag(ByteView(*b->secret), "c"));
  EXPECT_EQ(c->rec().clock, 1);
  EXPECT_TRUE(c->rec().previous.empty());
  EXPECT_EQ(c->entry().created_at.back(), 'Z');

  // An existing path, and the space root: nothing is committed.
  for (const char* path : {"a/b/c", "", " / "}) {
    SCOPED_TRACE(path);
    auto again = Mkdir(path);
    ASSERT_TRUE(again) << Code(again);
    EXPECT_EQ(Generation(), before + 2);
  }
  EXPECT_TRUE(Mkdir("")->root());
  EXPECT_EQ(Code(Mkdir("a/../b")), "invalid: invalid folder path");
}

// Every coordinator refusing the commit of c: "unavailable" and b stays; the next call's refresh
// commits the journaled c, and the call adds no second c.
TEST_F(MkdirTest, AnUncertainFolderIsNotMadeTwice) {
  int commits = 0;
  OnOperation([this, &commits](const std::string& op) {
    if (op == "commit" && ++commits == 2) {
      for (auto& c : coordinators_) c.proxy->SetRouteMode("/rpc", Mode::kRefuse);
    }
  });
  auto made = Mkdir("b/c");
  OnOperation(nullptr);
  EXPECT_EQ(record::filesystemErrorCode(made.error()), "unavailable") << Code(made);
  for (auto& c : coordinators_) c.proxy->Reset();
  made = Mkdir("b/c");
  ASSERT_TRUE(made) << Code(made);
  auto tree = Tree();
  ASSERT_TRUE(tree);
  EXPECT_EQ(Named(*tree, "", "b"), 1u);
  EXPECT_EQ(Named(*tree, "b", "c"), 1u);
}

TEST_F(MkdirTest, AFileOfThatNameIsRefused) {
  const record::Record file = File({}, "x");
  ASSERT_TRUE(Commit({file}));
  EXPECT_EQ(Code(Mkdir("x")), "exists: filesystem name already exists");
}

// Another writer's commit lands between the frame's view and its commit: the folder is still
// made; a writer that commits there every time leaves the busy text after 32 commits.
TEST_F(MkdirTest, RetriesAfterAnotherWritersCommit) {
  auto other = OwnerClient();
  ASSERT_TRUE(other);
  int interpositions = 0;
  bool always = false;
  env_->hooks.after_view = [&]() -> Task<void> {
    if (interpositions > 0 && !always) co_return;
    ++interpositions;
    Context ctx = Ctx();
    auto noop = co_await LockedNoop(*other, std::move(ctx));
    EXPECT_TRUE(noop) << Code(noop);
  };
  auto made = Mkdir("retried");
  ASSERT_TRUE(made) << Code(made);
  EXPECT_EQ(interpositions, 1);
  auto tree = Tree();
  ASSERT_TRUE(tree);
  EXPECT_EQ(Named(*tree, "", "retried"), 1u);

  always = true;
  interpositions = 0;
  TakeExchanges();
  made = Mkdir("never");
  EXPECT_EQ(Code(made), "conflict: folder creation remains busy after bounded retries");
  const auto seen = TakeExchanges();
  std::size_t mine = 0;
  for (const auto& s : seen) mine += s.ends_with(" commit") ? 1 : 0;
  EXPECT_EQ(interpositions, 32);
  EXPECT_EQ(mine, 64u);  // 32 of the mkdir and 32 of the other writer, all to node 1.
  env_->hooks.after_view = nullptr;
}

// ---- Inode operations on files and folders ---------------------------------------------------

class InodeTest : public MkdirTest {
 protected:
  Result<Item> MkdirAt(const std::string& parent, const std::string& name) {
    return qtb::testing::BoundedBlockOn(ex(), client_->MkdirAt(Ctx(), parent, name, CallValues{}));
  }
  Result<Item> Move(const std::string& inode, const std::string& name, const std::string& parent,
                    bool replace, bool no_replace, CallValues values = {}) {
    return qtb::testing::BoundedBlockOn(
        ex(), client_->MoveFile(Ctx(), inode, name, parent, replace, no_replace, values));
  }
  Result<Item> Unlink(const std::string& inode, CallValues values = {}) {
    return qtb::testing::BoundedBlockOn(ex(), client_->UnlinkFile(Ctx(), inode, values));
  }
  // A file committed in the folder item (secret and identity path), with one chunk.
  record::Record FileIn(const Item& folder, const std::string& name) {
    const Chunk chunk = MakeChunk(600);
    EXPECT_TRUE(client_peer_->store().PutBlob(chunk.hash, chunk.size(), chunk.bytes));
    record::Plain plain = record::testing::NewPlain(name);
    plain.entry.file_key = Base64URLEncode(ByteView(crypto::RandomKey()));
    record::Record r =
        record::testing::NewItemIn(owner_.key, ByteView(*folder.secret), "file",
                                   record::Elements(folder.rec().path), plain, {chunk.blob()});
    EXPECT_TRUE(Commit({r}));
    return r;
  }
  // "<display path> <kind>" of every item, sorted.
  std::vector<std::string> Render() {
    std::vector<std::string> lines;
    auto tree = Tree();
    EXPECT_TRUE(tree) << Code(tree);
    if (!tree) return lines;
    for (const auto& [id, item] : tree->items) lines.push_back(item.path + " " + item.rec().kind);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(InodeTest, MkdirAtUnderInodes) {
  auto docs = MkdirAt("", "docs");
  ASSERT_TRUE(docs) << Code(docs);
  EXPECT_EQ(record::Elements(docs->rec().path).size(), 1u);  // The owner's scope is [].
  auto inner = MkdirAt(docs->id(), "in:ner");                // Names of the inode API may hold ':'.
  ASSERT_TRUE(inner) << Code(inner);
  EXPECT_EQ(inner->path, "docs/in:ner");
  FileIn(*docs, "taken");
  const std::uint64_t before = Generation();
  for (const auto& [parent, name, want] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"", "", "invalid: one directory name is required"},
           {"", "..", "invalid: one directory name is required"},
           {"", "a/b", "invalid: one directory name is required"},
           {docs->id(), "taken", "exists: filesystem name already exists"},
           {docs->id(), "in:ner", "exists: filesystem name already exists"},
           {"0000-no-such-inode", "x", "notfound: parent directory inode not found"},
       }) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Code(MkdirAt(parent, name)), want);
  }
  EXPECT_EQ(Generation(), before);
  EXPECT_EQ(Render(),
            (std::vector<std::string>{"docs folder", "docs/in:ner folder", "docs/taken file"}));
}

TEST_F(InodeTest, MoveAndUnlinkFiles) {
  auto a = MkdirAt("", "a");
  auto b = MkdirAt("", "b");
  ASSERT_TRUE(a && b);
  const record::Record one = FileIn(*a, "one");
  const record::Record two = FileIn(*a, "two");
  const record::Record three = FileIn(*b, "three");

  // Checks in order: the file, the binding, the parent, the name, the destination.
  CallValues wrong;
  wrong.binding = FilesystemBinding{b->id(), "one"};
  CallValues right;
  right.binding = FilesystemBinding{a->id(), "one"};
  const std::uint64_t before = Generation();
  EXPECT_EQ(Code(Move(a->id(), "x", "", false, false)), "notfound: file inode not found");
  EXPECT_EQ(Code(Move(one.id, "", "nope", false, false, wrong)),
            "notfound: source pathname no longer names this inode");
  EXPECT_EQ(Code(Move(one.id, "", "nope", false, false, right)),
            "notfound: parent directory inode not found");
  EXPECT_EQ(Code(Move(one.id, "", a->id(), false, false)),
            "invalid: one destination name is required");
  EXPECT_EQ(Code(Move(one.id, "two", a->id(), false, false)),
            "exists: rename destination already exists");
  EXPECT_EQ(Code(Move(one.id, "one", a->id(), false, true)),
            "exists: rename destination already exists");
  EXPECT_EQ(Code(Move(one.id, "b", "", true, false)), "isdir: file cannot replace a directory");
  EXPECT_EQ(Generation(), before);

  // Its own name: a no-op commit, the item unchanged.
  auto same = Move(one.id, "one", a->id(), true, false);
  ASSERT_TRUE(same) << Code(same);
  EXPECT_EQ(same->rec().Hash(), one.Hash());
  EXPECT_EQ(Generation(), before + 1);

  // Moved into b over three: three's unlinked delete revision first, then the move; chunks and
  // file key kept.
  auto moved = Move(one.id, "three", b->id(), true, false, right);
  ASSERT_TRUE(moved) << Code(moved);
  EXPECT_EQ(moved->path, "b/three");
  EXPECT_EQ(moved->rec().blobs.front().hash, one.blobs.front().hash);
  auto replaced = client_peer_->store().Head(owner_.space(), three.id);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->record.unlinked);
  EXPECT_EQ(replaced->record.action, "delete");
  EXPECT_EQ(replaced->record.blobs.size(), 1u);
  auto tree = Tree();
  ASSERT_TRUE(tree);
  const Item* at = tree->Find(one.id);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->path, "b/three");
  EXPECT_EQ(at->rec().previous, one.Hash());
  EXPECT_FALSE(at->entry().file_key.empty());
  EXPECT_EQ(Render(),
            (std::vector<std::string>{"a folder", "a/two file", "b folder", "b/three file"}));

  // Unlink: the item as it was; the delete revision keeps its chunks and name tag.
  auto gone = Unlink(two.id);
  ASSERT_TRUE(gone) << Code(gone);
  EXPECT_EQ(gone->path, "a/two");
  auto head = client_peer_->store().Head(owner_.space(), two.id);
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->record.unlinked);
  EXPECT_EQ(json::Write(head->record.blobs), json::Write(two.blobs));
  EXPECT_EQ(head->record.name_tag, two.name_tag);
  EXPECT_EQ(Code(Unlink(two.id)), "notfound: file inode not found");
  EXPECT_EQ(Render(), (std::vector<std::string>{"a folder", "b folder", "b/three file"}));
}

}  // namespace
}  // namespace qtb::space::testing
