// Directory moves and removals and the changes by name, against two real coordinator processes
// over the real metadata cluster. Node A writes; node B, a second peer with its own store, reads
// the space back through the coordinators and renders its tree as text, compared whole with a
// model after each case.

#include "mesh/space/directory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "http/body.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/write.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"
#include "tests/process/child_process.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

// GoogleTest takes ownership of the environment and sets it up before the first test runs. The
// pointer exists so that the registration happens during static initialization, ahead of
// RUN_ALL_TESTS; nothing reads it afterwards.
const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

using Lines = std::set<std::string>;

// Gives the error as one string of code and message, such as "notfound: folder not found", so a
// single comparison pins both.
std::string Code(const Error& e) {
  return std::string(record::filesystemErrorCode(e)) + ": " + e.message;
}
// Success becomes the plain word "ok", which lets the tables keep expected successes and expected
// errors in the same string column.
template <class T>
std::string Code(const Result<T>& r) {
  return r ? "ok" : Code(r.error());
}

// A body held in memory.
class TextSource final : public http::BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::optional<std::uint64_t> Size() const override { return text_.size(); }
  // Copies the smaller of the buffer and the text still left. A text of 12 characters read through
  // a 5-byte buffer gives 5, 5, 2 and then 0, and the 0 is the end of the body. Since at_ never
  // passes the size of the text, the subtraction cannot wrap.
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buffer.data());
    at_ += n;
    co_return n;
  }

 private:
  std::string text_;
  // Moves forward only, so a source can be consumed once; Put therefore builds a new one for each
  // file.
  std::size_t at_ = 0;
};

// Commits ready-made records as client. The base generation is read after the write lock is held,
// and the lock lives in this coroutine's frame until the commit has finished. A lock that cannot
// be taken returns its error and nothing is committed.
Task<Result<record::FilesystemCommit>> LockedCommit(Client& client, Context ctx,
                                                    std::vector<record::Record> records) {
  auto lock = co_await client.LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  const std::uint64_t base = client.peer().store().CanonicalGeneration(client.Space());
  CallValues values;
  CommitOptions options;
  co_return co_await client.CommitFilesystem(ctx, *lock, std::move(records), base, std::nullopt,
                                             std::move(values), std::move(options));
}

// A no-op commit on the newest generation client's node knows after a refresh.
Task<Result<>> LockedNoop(Client& client, Context ctx) {
  // The other node may have committed since this one last looked, and the store learns of that
  // through a refresh. Without it the base read below would name an older generation, and the
  // no-op would not be a commit on the current one.
  if (auto refreshed = co_await client.Refresh(ctx); !refreshed) co_return refreshed;
  auto lock = co_await client.LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  const std::uint64_t base = client.peer().store().CanonicalGeneration(client.Space());
  CallValues values;
  json::Raw result;
  co_return co_await client.CommitFilesystemNoop(ctx, *lock, base, std::move(result),
                                                 std::move(values));
}

// Reads a file by its inode through the given client, in pieces of up to 65,536 bytes. An error
// part of the way through drops the text gathered so far and is returned in its place.
Task<Result<std::string>> ReadAll(Client& client, Context ctx, std::string id) {
  auto reader = co_await client.OpenFile(ctx, std::move(id));
  if (!reader) co_return Fail(reader.error());
  std::string out;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    auto n = co_await (*reader)->Read(buffer);
    if (!n) co_return Fail(n.error());
    // A read of zero bytes marks the end of the file, so an empty file gives an empty string and
    // not an error.
    if (*n == 0) break;
    out.append(buffer.data(), *n);
  }
  co_return out;
}

// Runs changes through a_ and judges them through b_, which has a store of its own. MakeSmall
// builds a tree and adds its lines to model_, a test makes its change, Expect rewrites the
// affected lines, and Render must then equal the whole of model_. Because the entire space is
// compared, a change that damages something outside its own subtree fails too. Generation and
// Revisions tell how many commits and how many records the change took.
class DirectoryTest : public SpaceFixture {
 protected:
  void SetUp() override {
    SpaceFixture::SetUp();
    // A fatal assertion in the base SetUp leaves that function alone, so it has to be looked for
    // here before its objects are used.
    if (HasFatalFailure()) return;
    a_ = OwnerClient();
    ASSERT_TRUE(a_);
    Initialize(*a_);
    // Node B: its own store, reading the space through the coordinators.
    peer::PeerConfig config;
    config.root = dir_ / "node-b";
    // Peer networking and gossip are both switched off for B. A record that reached it straight
    // from A would let a test pass although the coordinators never served it.
    meshnet::Policy disabled;
    disabled.mode = std::string(meshnet::kModeDisabled);
    config.network = disabled;
    config.network_path = dir_ / "node-b-network.json";
    config.disable_gossip = true;
    auto peer = peer::OpenPeer(config, peer::PeerEnv{ex(), &fixture().runtime->blocking()});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_b_ = std::move(*peer);
    // B gets an environment separate from env_. Hooks set on env_ therefore run for A's calls
    // alone, which BusyAfterThirtyTwoCommits relies on: B commits from inside a hook without
    // setting that hook off again and without being counted.
    auto env = ClientEnv::Make(ex(), EnvOptions());
    ASSERT_TRUE(env);
    env_b_ = *env;
    // B opens the space with the same owner key as A, so it can decrypt everything A writes.
    auto b =
        qtb::testing::BoundedBlockOn(ex(), NewClient(*peer_b_, record::Encode(owner_.key), env_b_));
    ASSERT_TRUE(b) << b.error().message;
    b_ = *b;
  }
  // The hooks go first because they capture locals of a test body that has already returned. Both
  // clients are dropped before B's peer, which b_ was built on, and the peer is closed before it
  // is destroyed. The base fixture comes last, as the executor that runs Close belongs to it. The
  // null checks cover a SetUp that stopped early.
  void TearDown() override {
    if (env_) env_->hooks = {};
    a_.reset();
    b_.reset();
    if (peer_b_) qtb::testing::BoundedBlockOn(ex(), peer_b_->Close());
    peer_b_.reset();
    SpaceFixture::TearDown();
  }

  // Blocks the test thread until the task is done. Code that already runs inside a task, such as
  // the after_view hook, uses co_await instead of this.
  template <class T>
  T Run(Task<T> task) {
    return qtb::testing::BoundedBlockOn(ex(), std::move(task));
  }
  // The generation as A's own store knows it. An accepted commit raises it by one, and so does a
  // no-op commit, so it separates committed from refused but does not show whether a record
  // changed; Revisions does that.
  std::uint64_t Generation() const {
    return client_peer_->store().CanonicalGeneration(owner_.space());
  }
  // Every revision node A's store holds: a commit adds one per record.
  std::size_t Revisions() const {
    return client_peer_->store().WithRead(
        [](const store::Store::ReadView& v) { return v.records().size(); });
  }

  // An empty parent means the space root. A failure is recorded but does not stop the test, and an
  // empty Item is handed back, so tests that build large trees check HasFailure before they go on.
  Item Mk(const std::string& parent, const std::string& name) {
    auto made = Run(a_->MkdirAt(Ctx(), parent, name, CallValues{}));
    EXPECT_TRUE(made) << Code(made);
    return made ? *made : Item{};
  }
  Item Put(const std::string& parent, const std::string& name, const std::string& text) {
    auto stored = Run(a_->PutAt(Ctx(), parent, name, std::make_shared<TextSource>(text), true,
                                std::string(), CallValues{}));
    EXPECT_TRUE(stored) << Code(stored);
    return stored ? *stored : Item{};
  }
  // n empty files named prefix0... in folder, committed straight from the record builders, 256
  // per commit.
  void Bulk(const Item& folder, const std::string& prefix, int n) {
    std::vector<record::Record> batch;
    for (int i = 0; i < n; ++i) {
      // These files list no chunks, so nothing has to be uploaded for them. They are sealed under
      // the folder's secret and placed by its identity path, as children of that folder must be.
      batch.push_back(record::testing::NewItemIn(
          owner_.key, ByteView(*folder.secret), "file", record::Elements(folder.rec().path),
          record::testing::NewPlain(prefix + std::to_string(i))));
      // Flushes at 256 records, the largest count a commit accepts, and once more for the
      // remainder. With n = 1000 the commits hold 256, 256, 256 and 232 records; with n = 99 there
      // is a single one.
      if (batch.size() == 256 || i + 1 == n) {
        auto committed = Run(LockedCommit(*a_, Ctx(), std::move(batch)));
        // A failed assertion leaves Bulk but not the test that called it, hence the HasFailure
        // checks in the callers.
        ASSERT_TRUE(committed) << Code(committed);
        // The batch was moved from, which leaves it in an unspecified state; clearing it makes it
        // empty again for the next round.
        batch.clear();
      }
    }
  }
  Result<space::View> TreeOf(Client& client) { return Run(client.View(Ctx(), true)); }
  // "<display path> <kind>" of every item node B sees.
  Lines Render() {
    Lines lines;
    auto tree = TreeOf(*b_);
    EXPECT_TRUE(tree) << Code(tree);
    if (!tree) return lines;
    // Two items of the same kind on one path would fold into a single line here, so this text
    // shows which paths exist and not how many items hold them.
    for (const auto& [id, item] : tree->items) lines.insert(item.path + " " + item.rec().kind);
    return lines;
  }

  // A small tree under a new top folder t: t/a (t/a/f, t/a/sub, t/a/sub/g), t/b (empty), t/e
  // (t/e/x) and the file t/file. Its lines go into model_.
  struct Small {
    // The items are snapshots from the moment of creation. Their IDs stay usable after a move or a
    // rename, while their paths may by then be out of date.
    Item t, a, sub, b, e;
    Item f, g, x, file;
  };
  // Parents are made before their children because a child needs its parent's ID. The text of each
  // file is "content of " plus its name, which lets later checks work out the expected content
  // from the name alone.
  Small MakeSmall(const std::string& t) {
    Small s;
    s.t = Mk("", t);
    s.a = Mk(s.t.id(), "a");
    s.sub = Mk(s.a.id(), "sub");
    s.b = Mk(s.t.id(), "b");
    s.e = Mk(s.t.id(), "e");
    s.f = Put(s.a.id(), "f", "content of f");
    s.g = Put(s.sub.id(), "g", "content of g");
    s.x = Put(s.e.id(), "x", "content of x");
    s.file = Put(s.t.id(), "file", "content of file");
    // Each fragment starts with a space or a slash, so it can be appended straight to the top
    // folder's name: "t0" gives "t0 folder" and "t0/a/f file".
    for (const char* line : {" folder", "/a folder", "/a/f file", "/a/sub folder", "/a/sub/g file",
                             "/b folder", "/e folder", "/e/x file", "/file file"}) {
      model_.insert(t + line);
    }
    return s;
  }
  // Replaces the lines of the model under t with after (relative to t, "" the folder itself).
  void Expect(const std::string& t, const std::vector<std::string>& after,
              const std::vector<std::string>& elsewhere = {}) {
    // The prefix has to be followed by a space or a slash. Matching on the bare name would make
    // "t1" also remove "t10 folder", and the lines of "t15-sub" would go along with those of
    // "t15".
    for (auto it = model_.begin(); it != model_.end();) {
      it =
          (it->starts_with(t + " ") || it->starts_with(t + "/")) ? model_.erase(it) : std::next(it);
    }
    for (const std::string& line : after) model_.insert(t + line);
    // These lines are complete paths. They lie outside t, so later calls for other folders leave
    // them in the model.
    for (const std::string& line : elsewhere) model_.insert(line);
  }

  std::shared_ptr<Client> a_, b_;
  std::unique_ptr<peer::Peer> peer_b_;
  std::shared_ptr<ClientEnv> env_b_;
  // The lines expected for the whole space. The table tests let it grow from case to case, so the
  // results of earlier cases are checked again after each later one.
  Lines model_;
};

// ---- MoveDirectory ---------------------------------------------------------------------------

TEST_F(DirectoryTest, MoveDirectoryTable) {
  const std::vector<std::string> unchanged = {" folder",       "/a folder",     "/a/f file",
                                              "/a/sub folder", "/a/sub/g file", "/b folder",
                                              "/e folder",     "/e/x file",     "/file file"};
  // The arguments are functions of the tree and not values, because the inode IDs exist only once
  // MakeSmall has run for that case.
  struct Case {
    std::string label;
    // The arguments, from the fresh tree.
    std::function<DirectoryMove(const Small&)> move;
    std::function<CallValues(const Small&)> values;
    std::string want;                    // "ok" or "code: detail".
    std::vector<std::string> after;      // The tree under t afterwards (relative).
    std::vector<std::string> elsewhere;  // Lines outside t afterwards.
    // Refused cases leave this at -1. It is never compared there, since the loop moves on to the
    // next case before it looks at the record count.
    int records = -1;                    // Records the commit holds (0: a no-op).
  };
  auto none = [](const Small&) { return CallValues{}; };
  const std::vector<Case> cases = {
      {"the root",
       [](const Small& s) {
         return DirectoryMove{"", "r", s.t.id()};
       },
       none,
       "permission: the mounted root cannot be renamed",
       unchanged,
       {},
       -1},
      {"an inode naming a file",
       [](const Small& s) {
         // An inode that is no folder gets the same answer as the root, so a caller cannot tell
         // the two apart by the error.
         return DirectoryMove{s.f.id(), "r", ""};
       },
       none,
       "permission: the mounted root cannot be renamed",
       unchanged,
       {},
       -1},
      {"a binding that no longer holds",
       [](const Small& s) {
         return DirectoryMove{s.a.id(), "r", s.t.id()};
       },
       [](const Small& s) {
         CallValues v;
         // Folder a is bound in t, not in b. The name matches but the parent does not, and that is
         // enough to refuse the move.
         v.binding = FilesystemBinding{s.b.id(), "a"};
         return v;
       },
       "notfound: source pathname no longer names this inode",
       unchanged,
       {},
       -1},
      {"a missing destination parent",
       [](const Small& s) {
         // The destination parent is the inode of a file, which counts as no parent at all.
         return DirectoryMove{s.a.id(), "r", s.f.id()};
       },
       none,
       "notfound: parent directory inode not found",
       unchanged,
       {},
       -1},
      {"into itself",
       [](const Small& s) {
         return DirectoryMove{s.a.id(), "r", s.a.id()};
       },
       none,
       "invalid: directory move would create a cycle",
       unchanged,
       {},
       -1},
      {"into its subfolder",
       [](const Small& s) {
         return DirectoryMove{s.a.id(), "r", s.sub.id()};
       },
       none,
       "invalid: directory move would create a cycle",
       unchanged,
       {},
       -1},
      {"a bad name",
       [](const Small& s) {
         return DirectoryMove{s.a.id(), "..", s.t.id()};
       },
       none,
       "invalid: one destination name is required",
       unchanged,
       {},
       -1},
      {"no-replace over a folder",
       [](const Small& s) {
         // Replace and no-replace are both set, and no-replace wins: b is empty and could
         // otherwise have been replaced, as a later case shows.
         return DirectoryMove{s.a.id(), "b", s.t.id(), true, true};
       },
       none,
       "exists: rename destination already exists",
       unchanged,
       {},
       -1},
      {"over a file",
       [](const Small& s) {
         return DirectoryMove{s.a.id(), "file", s.t.id(), true};
       },
       none,
       "notdir: directory cannot replace a file",
       unchanged,
       {},
       -1},
      {"over a folder without replace",
       [](const Small& s) {
         // Folder b is empty, yet without the replace flag it still blocks the name.
         return DirectoryMove{s.a.id(), "b", s.t.id()};
       },
       none,
       "exists: rename destination already exists",
       unchanged,
       {},
       -1},
      {"over a folder that is not empty",
       [](const Small& s) {
         return DirectoryMove{s.a.id(), "e", s.t.id(), true};
       },
       none,
       "notempty: destination directory is not empty",
       unchanged,
       {},
       -1},
      {"onto itself: a no-op",
       [](const Small& s) {
         // Same name and same parent: the commit carries no record, but the generation still goes
         // up by one, as the check after the loop's refusal branch expects.
         return DirectoryMove{s.a.id(), "a", s.t.id()};
       },
       [](const Small& s) {
         CallValues v;
         v.binding = FilesystemBinding{s.t.id(), "a"};
         return v;
       },
       "ok",
       unchanged,
       {},
       0},
      {"renamed in place: the folder's record alone",
       [](const Small& s) {
         // One record is enough because items below are placed by the IDs in their folder's
         // identity path, not by its display name. Their displayed paths change without a new
         // revision of their own. The inode calls also accept a colon in a name.
         return DirectoryMove{s.a.id(), "c:d", s.t.id()};
       },
       none,
       "ok",
       {" folder", "/c:d folder", "/c:d/f file", "/c:d/sub folder", "/c:d/sub/g file", "/b folder",
        "/e folder", "/e/x file", "/file file"},
       {},
       1},
      {"renamed in place over an empty folder: its delete first",
       [](const Small& s) {
         // Two records: the delete of the empty b, then the new revision of a, which takes over
         // the name.
         return DirectoryMove{s.a.id(), "b", s.t.id(), true};
       },
       none,
       "ok",
       {" folder", "/b folder", "/b/f file", "/b/sub folder", "/b/sub/g file", "/e folder",
        "/e/x file", "/file file"},
       {},
       2},
      {"moved into another folder: the whole subtree",
       [](const Small& s) {
         // A new parent changes the identity path of everything below, so a, a/f, a/sub and
         // a/sub/g are all rewritten, which makes 4 records.
         return DirectoryMove{s.a.id(), "a", s.b.id()};
       },
       none,
       "ok",
       {" folder", "/b folder", "/b/a folder", "/b/a/f file", "/b/a/sub folder", "/b/a/sub/g file",
        "/e folder", "/e/x file", "/file file"},
       {},
       4},
      {"moved into the root",
       [](const Small& s) {
         // The new name carries the name of the case's top folder, giving for instance "t15-sub",
         // so it cannot collide with another tree in the root. The records are sub and its file g.
         return DirectoryMove{s.sub.id(), s.t.entry().name + "-sub", ""};
       },
       none,
       "ok",
       {" folder", "/a folder", "/a/f file", "/b folder", "/e folder", "/e/x file", "/file file"},
       {"SELF-sub folder", "SELF-sub/g file"},
       2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new top folder for each case gives it an untouched tree, while the trees of earlier cases
    // stay in the space and in the model.
    const std::string t = "t" + std::to_string(n++);
    const Small s = MakeSmall(t);
    // Both counters are read after MakeSmall, so the differences below belong to the move alone.
    const std::uint64_t before = Generation();
    const std::size_t revisions = Revisions();
    const DirectoryMove m = c.move(s);
    auto moved = Run(
        a_->MoveDirectory(Ctx(), m.inode, m.name, m.parent, m.replace, m.no_replace, c.values(s)));
    EXPECT_EQ(Code(moved), c.want);
    std::vector<std::string> elsewhere;
    for (std::string line : c.elsewhere) {
      // Drops the four letters of the marker and puts the folder's name in their place:
      // "SELF-sub/g file" becomes "t15-sub/g file".
      if (line.starts_with("SELF")) line = t + line.substr(4);
      elsewhere.push_back(line);
    }
    Expect(t, c.after, elsewhere);
    EXPECT_EQ(Render(), model_);
    if (!moved) {
      EXPECT_EQ(Generation(), before) << "nothing is committed";
      continue;
    }
    EXPECT_EQ(Generation(), before + 1);
    EXPECT_EQ(moved->id(), m.inode);
    EXPECT_EQ(Revisions() - revisions, static_cast<std::size_t>(c.records));
    auto tree = TreeOf(*b_);
    ASSERT_TRUE(tree);
    const Item* folder = tree->Find(m.inode);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->path, moved->path);
    // The moves that succeed concern either a or sub, so the expected secret is chosen by which of
    // the two was moved. A new secret would leave the items below sealed under one that the folder
    // no longer has.
    EXPECT_EQ(folder->secret, s.a.id() == m.inode ? s.a.secret : s.sub.secret)
        << "the folder's secret stays";
    // Files below keep their record IDs, chunks and file keys.
    for (const Item* file : {&s.f, &s.g}) {
      const Item* now = tree->Find(file->id());
      if (now == nullptr) continue;  // Not under the moved folder.
      EXPECT_EQ(json::Write(now->rec().blobs), json::Write(file->rec().blobs));
      EXPECT_EQ(now->entry().file_key, file->entry().file_key);
      // Reading through B shows that the chunks and the file key still fit together after the
      // move, which comparing the two fields with their old values does not.
      auto content = Run(ReadAll(*b_, Ctx(), file->id()));
      ASSERT_TRUE(content) << Code(content);
      EXPECT_EQ(*content, "content of " + file->entry().name);
    }
  }
}

// A scoped key inside the folder: the coordinators refuse a move across parents until it is
// revoked, and the client passes their answer on; a rename in place changes no scope and goes.
TEST_F(DirectoryTest, ScopedKeysStopMovesAcrossParents) {
  const Small s = MakeSmall("scoped");
  // The key is scoped to sub, two levels below the top folder. The move that follows is of its
  // parent a, so the refusal has to take account of scopes deeper than the moved folder itself.
  auto shared = Run(a_->Share(Ctx(), "scoped/a/sub", std::nullopt));
  ASSERT_TRUE(shared) << Code(shared);
  const std::uint64_t before = Generation();
  EXPECT_EQ(Code(Run(a_->MoveDirectory(Ctx(), s.a.id(), "a", s.b.id(), false, false, {}))),
            "permission: revoke affected scoped keys before moving a directory across parents");
  EXPECT_EQ(Generation(), before);
  EXPECT_EQ(Code(Run(a_->MoveDirectory(Ctx(), s.a.id(), "a2", s.t.id(), false, false, {}))), "ok");
  Expect("scoped", {" folder", "/a2 folder", "/a2/f file", "/a2/sub folder", "/a2/sub/g file",
                    "/b folder", "/e folder", "/e/x file", "/file file"});
  EXPECT_EQ(Render(), model_);
}

// ---- RemoveDirectory --------------------------------------------------------------------------

TEST_F(DirectoryTest, RemoveDirectoryTable) {
  const std::vector<std::string> unchanged = {" folder",       "/a folder",     "/a/f file",
                                              "/a/sub folder", "/a/sub/g file", "/b folder",
                                              "/e folder",     "/e/x file",     "/file file"};
  struct Case {
    std::string label;
    std::function<std::string(const Small&)> inode;
    bool recursive;
    bool wrong_binding;
    std::string want;
    std::vector<std::string> after;
    int records = -1;
  };
  const std::vector<Case> cases = {
      {"the root", [](const Small&) { return std::string(); }, true, false,
       "permission: the mounted root cannot be removed", unchanged},
      {"a file's inode", [](const Small& s) { return s.f.id(); }, true, false,
       "notfound: parent directory inode not found", unchanged},
      {"a binding that no longer holds", [](const Small& s) { return s.b.id(); }, false, true,
       "notfound: source pathname no longer names this inode", unchanged},
      {"a folder with items, not recursive", [](const Small& s) { return s.a.id(); }, false, false,
       "notempty: directory is not empty", unchanged},
      {"an empty folder: one record",
       [](const Small& s) { return s.b.id(); },
       false,
       false,
       "ok",
       {" folder", "/a folder", "/a/f file", "/a/sub folder", "/a/sub/g file", "/e folder",
        "/e/x file", "/file file"},
       1},
      {"a folder with one file, recursive: two records",
       [](const Small& s) { return s.e.id(); },
       true,
       false,
       "ok",
       {" folder", "/a folder", "/a/f file", "/a/sub folder", "/a/sub/g file", "/b folder",
        "/file file"},
       2},
      {"a nested folder, recursive",
       [](const Small& s) { return s.a.id(); },
       true,
       false,
       "ok",
       {" folder", "/b folder", "/e folder", "/e/x file", "/file file"},
       4},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string t = "r" + std::to_string(n++);
    const Small s = MakeSmall(t);
    const std::uint64_t before = Generation();
    // The heads are kept from before the call so that the loop below can find the records this
    // removal replaced.
    const auto heads_before = client_peer_->store().filesystemSnapshot(owner_.space()).heads;
    const std::size_t revisions = Revisions();
    CallValues values;
    // Folder b lives in t, so a binding that places it in a does not hold. The one case that sets
    // this flag names b's inode.
    if (c.wrong_binding) values.binding = FilesystemBinding{s.a.id(), "b"};
    auto removed = Run(a_->RemoveDirectory(Ctx(), c.inode(s), c.recursive, values));
    EXPECT_EQ(Code(removed), c.want);
    Expect(t, c.after);
    EXPECT_EQ(Render(), model_);
    if (!removed) {
      EXPECT_EQ(Generation(), before);
      continue;
    }
    EXPECT_EQ(Revisions() - revisions, static_cast<std::size_t>(c.records));
    // Files go as unlinked delete revisions that keep their chunks; folders carry nothing.
    for (const store::RecordRef& before_ref : heads_before) {
      auto head = client_peer_->store().Head(owner_.space(), before_ref->record.id);
      // An unchanged hash means the removal did not touch this item, so the checks below apply to
      // new revisions alone, in this case's tree or anywhere else in the space.
      if (!head || head->record.Hash() == before_ref->record.Hash()) continue;
      const record::Record& r = head->record;
      EXPECT_EQ(r.action, "delete");
      if (r.kind == "file") {
        EXPECT_TRUE(r.unlinked);
        EXPECT_EQ(r.blobs.size(), 1u);
      } else {
        EXPECT_TRUE(r.blobs.empty());
        EXPECT_TRUE(r.name_tag.empty());
      }
    }
  }
}

// ---- Changes by name ------------------------------------------------------------------------

TEST_F(DirectoryTest, ChangesByName) {
  const Small s = MakeSmall("n");
  // An absent name or folder means that the item keeps the one it has; with remove set, the file
  // goes instead.
  auto change = [&](const std::string& id, std::optional<std::string> name,
                    std::optional<std::string> folder, bool remove) {
    return Run(a_->Change(Ctx(), id, std::move(name), std::move(folder), remove));
  };
  // Errors first: nothing changes.
  const std::uint64_t before = Generation();
  EXPECT_EQ(Code(change(s.f.id(), std::nullopt, "n/nowhere", false)),
            "notfound: parent directory not found");
  // Change works on files alone. The ID of an existing folder is answered like an unknown one,
  // both for a rename and for a removal.
  EXPECT_EQ(Code(change(s.a.id(), "z", std::nullopt, false)), "notfound: file not found");
  EXPECT_EQ(Code(change(s.a.id(), std::nullopt, std::nullopt, true)), "notfound: file not found");
  EXPECT_EQ(Code(change(s.f.id(), "file", "n", false)),
            "exists: rename destination already exists");
  // RenameFolder takes the path as it is written, so the leading slash misses n/a although that
  // folder exists. CopyFolder is more lenient: it treats "/n/a/" as n/a, and further down it
  // accepts spaces around the path.
  EXPECT_EQ(Code(Run(a_->RenameFolder(Ctx(), "/n/a", "z"))), "notfound: folder not found");
  EXPECT_EQ(Code(Run(a_->RenameFolder(Ctx(), "", "z"))),
            "permission: the mounted root cannot be renamed");
  EXPECT_EQ(Code(Run(a_->RemoveFolder(Ctx(), ""))),
            "permission: the mounted root cannot be removed");
  EXPECT_EQ(Code(Run(a_->RemoveFolder(Ctx(), "n/none"))), "notfound: folder not found");
  // Three ways to land inside the source: a path below it, the same folder once the outer slashes
  // are dropped, and the root as source, which contains every destination.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"n/a", "n/a/b"}, {"n/a", "/n/a/"}, {"", "x"}}) {
    EXPECT_EQ(Code(Run(a_->CopyFolder(Ctx(), from, to, false))),
              "invalid: cannot copy a folder into itself");
  }
  EXPECT_EQ(Code(Run(a_->CopyFolder(Ctx(), "n/none", "n/c", false))), "invalid: folder not found");
  EXPECT_EQ(Code(Run(a_->CopyFolder(Ctx(), "n/a", "n/b", true))),
            "invalid: destination folder already exists");
  // With the last argument set the call moves the folder, and a move does not create missing
  // parents. The plain copy to the same path further down does create p and p/q.
  EXPECT_EQ(Code(Run(a_->CopyFolder(Ctx(), "n/a", "p/q/c", true))),
            "notfound: destination parent directory not found");
  EXPECT_EQ(Code(Run(a_->CopyFolder(Ctx(), "n/a", "n/a:b", false))),
            "invalid: invalid folder path");
  EXPECT_EQ(Generation(), before);
  EXPECT_EQ(Render(), model_);

  // A file onto its own place: a no-op, unchanged.
  auto same = change(s.f.id(), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(same) << Code(same);
  // The hash is the one from before the call, so no new revision was written, although the next
  // check shows that the generation went up.
  EXPECT_EQ(same->rec().Hash(), s.f.rec().Hash());
  EXPECT_EQ(Generation(), before + 1);
  // A new name keeps the folder and the ID; a new folder keeps the name.
  auto renamed = change(s.f.id(), "f2", std::nullopt, false);
  ASSERT_TRUE(renamed) << Code(renamed);
  EXPECT_EQ(renamed->path, "n/a/f2");
  auto moved = change(s.f.id(), std::nullopt, "n/b", false);
  ASSERT_TRUE(moved) << Code(moved);
  EXPECT_EQ(moved->path, "n/b/f2");
  EXPECT_EQ(moved->id(), s.f.id());
  // Removed: the file as it was.
  auto removed = change(s.x.id(), std::nullopt, std::nullopt, true);
  ASSERT_TRUE(removed) << Code(removed);
  EXPECT_EQ(removed->path, "n/e/x");
  Expect("n", {" folder", "/a folder", "/a/sub folder", "/a/sub/g file", "/b folder", "/b/f2 file",
               "/e folder", "/file file"});
  EXPECT_EQ(Render(), model_);

  // A folder renamed in place, copied (to a name that only starts like it, and to a new parent
  // chain), moved to another parent, then removed.
  ASSERT_EQ(Code(Run(a_->RenameFolder(Ctx(), "n/a", "k"))), "ok");
  // The text "n/kk" begins with "n/k" but is not below it. The test for copying into itself has to
  // compare whole path elements, or this copy would be refused.
  ASSERT_EQ(Code(Run(a_->CopyFolder(Ctx(), "n/k", "n/kk", false))), "ok");
  ASSERT_EQ(Code(Run(a_->CopyFolder(Ctx(), " n/k ", "p/q/c", false))), "ok");
  // This one is a move, so n/b disappears from its old place. The next step removes n/e with b and
  // f2 inside it, which is why the expected tree has neither folder.
  ASSERT_EQ(Code(Run(a_->CopyFolder(Ctx(), "n/b", "n/e/b", true))), "ok");
  ASSERT_EQ(Code(Run(a_->RemoveFolder(Ctx(), "n/e"))), "ok");
  Expect("n",
         {" folder", "/k folder", "/k/sub folder", "/k/sub/g file", "/kk folder", "/kk/sub folder",
          "/kk/sub/g file", "/file file"},
         {"p folder", "p/q folder", "p/q/c folder", "p/q/c/sub folder", "p/q/c/sub/g file"});
  EXPECT_EQ(Render(), model_);
  auto tree = TreeOf(*b_);
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->Folder("n/k")->id(), s.a.id()) << "a rename keeps the folder";
  const Item* copy = nullptr;
  for (const auto& [id, item] : tree->items) {
    if (item.path == "p/q/c/sub/g") copy = &item;
  }
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->id(), s.g.id());
  // The copy has a file key of its own, so the read below proves that B can open the content with
  // the new key and not merely that the source is still readable.
  EXPECT_NE(copy->entry().file_key, s.g.entry().file_key);
  auto content = Run(ReadAll(*b_, Ctx(), copy->id()));
  ASSERT_TRUE(content) << Code(content);
  EXPECT_EQ(*content, "content of g");
  EXPECT_EQ(tree->Find(s.g.id())->path, "n/k/sub/g") << "the source stays";
}

// A copy of 200 files: B reads every copy with the source's content (sha256), under new IDs.
TEST_F(DirectoryTest, CopyOfTwoHundredFiles) {
  const Item src = Mk("", "src");
  const Item deep = Mk(src.id(), "deep");
  std::map<std::string, std::string> digests;  // Path below src -> sha256 of the content.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "file" + std::to_string(i);
    // The lengths grow with i, from 1,001 characters for file0 to 8,366 for file199, so no two
    // files have the same content. A copy that received another file's chunks would show up as a
    // wrong digest.
    std::string text(1000 + 37 * i, static_cast<char>('a' + i % 26));
    text += std::to_string(i);
    Put(i % 2 == 0 ? src.id() : deep.id(), name, text);
    // Even numbers go straight into src and odd ones into src/deep, so the copy has to cover both
    // levels.
    digests[(i % 2 == 0 ? "" : "deep/") + name] =
        HexEncode(ByteView(crypto::Sha256(AsBytes(text))));
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Code(Run(a_->CopyFolder(Ctx(), "src", "dst", false))), "ok");
  auto tree = TreeOf(*b_);
  ASSERT_TRUE(tree);
  std::map<std::string, std::string> copied;
  for (const auto& [id, item] : tree->items) {
    if (item.folder() || !item.path.starts_with("dst/")) continue;
    EXPECT_EQ(tree->Find(id)->rec().previous, "") << "a new item";
    auto content = Run(ReadAll(*b_, Ctx(), id));
    ASSERT_TRUE(content) << Code(content);
    // Cuts off "dst/", which gives the same keys as the paths below src. Comparing the two maps
    // then finds missing, surplus and mixed-up files alike.
    copied[item.path.substr(4)] = HexEncode(ByteView(crypto::Sha256(AsBytes(*content))));
  }
  EXPECT_EQ(copied, digests);
}

// ---- Bounds ------------------------------------------------------------------------------------

// 255 items and their folder (256 records) move to a free name in another parent; over an empty
// folder (257 records) they are refused with nothing committed. A rename in place of a folder of
// 1,000 files commits one record, and B lists every file under the new name.
TEST_F(DirectoryTest, TransactionBounds) {
  const Item big = Mk("", "big");
  const Item inner = Mk(big.id(), "inner");
  Bulk(inner, "f", 254);  // inner, its 254 files and big: the folder moved holds 255 items.
  const Item dest = Mk("", "dest");
  const Item empty = Mk(dest.id(), "inner");
  ASSERT_FALSE(HasFailure());
  std::uint64_t before = Generation();
  // Moving big would be 257 records with big itself; inner (255 records) over dest/inner: 256.
  EXPECT_EQ(Code(Run(a_->MoveDirectory(Ctx(), big.id(), "x", dest.id(), false, false, {}))), "ok");
  // The moved records are big, inner and the 254 files, 256 in all and the most that one commit
  // takes. The name x is free, so no delete of a replaced folder is added.
  EXPECT_EQ(Generation(), before + 1);
  const Item other = Mk(dest.id(), "other");
  ASSERT_TRUE(Run(a_->PutAt(Ctx(), inner.id(), "f254", std::make_shared<TextSource>("z"), true,
                            std::string(), CallValues{})));
  before = Generation();
  // inner now holds 255 files: 256 records moved to a free name pass, 257 over a folder fail.
  EXPECT_EQ(Code(Run(a_->MoveDirectory(Ctx(), inner.id(), "inner", dest.id(), true, false, {}))),
            "limit: atomic directory move exceeds the supported transaction size");
  // The refused move would have held inner, its 255 files and the delete of the empty dest/inner,
  // 257 records in all. The same move to the name "free" needs no delete and fits exactly.
  EXPECT_EQ(Generation(), before);
  EXPECT_EQ(Code(Run(a_->MoveDirectory(Ctx(), inner.id(), "free", dest.id(), true, false, {}))),
            "ok");
  EXPECT_EQ(Generation(), before + 1);
  auto tree = TreeOf(*b_);
  ASSERT_TRUE(tree);
  std::size_t under = 0;
  for (const auto& [id, item] : tree->items) under += item.parent == "dest/free" ? 1 : 0;
  EXPECT_EQ(under, 255u);
  (void)empty;
  (void)other;

  // 1,000 files renamed in place with one record.
  const Item thousand = Mk("", "thousand");
  Bulk(thousand, "g", 1000);
  before = Generation();
  const std::size_t revisions = Revisions();
  ASSERT_EQ(Code(Run(a_->RenameFolder(Ctx(), "thousand", "renamed"))), "ok");
  EXPECT_EQ(Generation(), before + 1);
  // The record count stays at one whatever the folder holds, which is how a rename in place gets
  // past the limit that stops a move across parents.
  EXPECT_EQ(Revisions() - revisions, 1u);
  tree = TreeOf(*b_);
  ASSERT_TRUE(tree);
  std::set<std::string> names;
  for (const auto& [id, item] : tree->items) {
    if (item.parent == "renamed") names.insert(item.entry().name);
    EXPECT_NE(item.parent, "thousand");
  }
  EXPECT_EQ(names.size(), 1000u);
}

// A view whose files list many chunks: the move and the removal are refused by the encoded size
// before anything is built into a request; a removal batch stops short of the bound.
TEST_F(DirectoryTest, EncodedSizeBound) {
  const Bytes root_secret = record::testing::FolderSecret(owner_.key);
  record::Plain folder_plain = record::testing::NewPlain("heavy", true);
  const std::vector<std::string> folder_path = {record::testing::FolderID()};
  std::vector<store::RecordRef> heads;
  heads.push_back(store::MakeStored(record::testing::NewItemIn(
      owner_.key, ByteView(root_secret), "folder", folder_path, folder_plain)));
  // The files have to be sealed under heavy's own secret, which is derived from the folder's plain
  // part, for the view to open them as its children.
  const Bytes heavy_secret = record::testing::FolderKeyOf(folder_plain);
  record::Plain other_plain = record::testing::NewPlain("other", true);
  heads.push_back(store::MakeStored(record::testing::NewItemIn(
      owner_.key, ByteView(root_secret), "folder", {record::testing::FolderID()}, other_plain)));
  for (int i = 0; i < 12; ++i) {
    std::vector<record::Blob> blobs;
    // Random digests stand for chunks that were never stored, since the planning calls work from
    // the lists alone. Twelve files with 5,000 entries each make 60,000 entries in just 13 records
    // with the folder, far below the record limit, so the encoded size alone can cause the
    // refusals.
    for (int j = 0; j < 5000; ++j) blobs.push_back({crypto::digest(crypto::RandomKey()), 1000});
    heads.push_back(store::MakeStored(record::testing::NewItemIn(
        owner_.key, ByteView(heavy_secret), "file", folder_path,
        record::testing::NewPlain("f" + std::to_string(i)), std::move(blobs))));
  }
  auto view = a_->DecodeView(heads, nullptr);
  ASSERT_TRUE(view) << Code(view);
  const Item* heavy = view->Folder("heavy");
  const Item* other = view->Folder("other");
  ASSERT_TRUE(heavy && other);
  auto moved = PlanDirectoryMove(*a_, *view, DirectoryMove{heavy->id(), "heavy", other->id()}, {});
  EXPECT_EQ(Code(moved), "limit: atomic directory move exceeds the supported transaction size");
  auto removed = PlanDirectoryRemoval(*a_, *view, heavy->id(), true, {});
  EXPECT_EQ(Code(removed),
            "limit: atomic directory removal exceeds the supported transaction size");
  // Starts as true so that the check below proves the call has set it to false.
  bool last = true;
  auto batch = PlanRemovalBatch(*a_, *view, heavy->id(), &last);
  ASSERT_TRUE(batch) << Code(batch);
  EXPECT_FALSE(last);
  // The batch must hold at least one record, or a removal made of such batches would never
  // advance, and fewer than the 12 files, since all of them together exceed the bound.
  EXPECT_GT(batch->records.size(), 0u);
  EXPECT_LT(batch->records.size(), 12u);
  // Within the bound in place: only the folder's record.
  auto in_place = PlanDirectoryMove(*a_, *view, DirectoryMove{heavy->id(), "light", ""}, {});
  ASSERT_TRUE(in_place) << Code(in_place);
  EXPECT_EQ(in_place->plan.records.size(), 1u);
}

// Two folders on one display path, made with the record builders outside the coordinators: each
// writer seals under the secret of the item's own parent, found by identity.
TEST_F(DirectoryTest, ParentSecretsByIdentity) {
  const Bytes root_secret = record::testing::FolderSecret(owner_.key);
  std::vector<store::RecordRef> heads;
  std::vector<Bytes> secrets;
  std::vector<std::string> file_ids;
  for (int i = 0; i < 2; ++i) {
    record::Plain plain = record::testing::NewPlain("twin", true);
    const std::vector<std::string> path = {record::testing::FolderID()};
    heads.push_back(store::MakeStored(
        record::testing::NewItemIn(owner_.key, ByteView(root_secret), "folder", path, plain)));
    // The twins share a display name but not an ID or a secret, so a lookup by path could return
    // the wrong one. The secrets are kept in order so that secrets[i] belongs to file i.
    secrets.push_back(record::testing::FolderKeyOf(plain));
    record::Record file =
        record::testing::NewItemIn(owner_.key, ByteView(secrets.back()), "file", path,
                                   record::testing::NewPlain("f" + std::to_string(i)),
                                   {{crypto::digest(crypto::RandomKey()), 9}});
    file_ids.push_back(file.id);
    heads.push_back(store::MakeStored(std::move(file)));
  }
  record::Plain dest_plain = record::testing::NewPlain("dest", true);
  heads.push_back(store::MakeStored(record::testing::NewItemIn(
      owner_.key, ByteView(root_secret), "folder", {record::testing::FolderID()}, dest_plain)));
  auto view = a_->DecodeView(heads, nullptr);
  ASSERT_TRUE(view) << Code(view);
  const Item* dest = view->Folder("dest");
  ASSERT_TRUE(dest);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Item* file = view->Find(file_ids[i]);
    ASSERT_TRUE(file);
    // Finds the folder through the identity path in the file's record. The display path "twin"
    // would fit both folders.
    const Item* twin = ParentFolder(*view, file->rec());
    ASSERT_TRUE(twin);
    auto moved = PlanDirectoryMove(*a_, *view, DirectoryMove{twin->id(), "moved", dest->id()}, {});
    ASSERT_TRUE(moved) << Code(moved);
    auto removed = PlanDirectoryRemoval(*a_, *view, twin->id(), true, {});
    ASSERT_TRUE(removed) << Code(removed);
    auto deleted = a_->DeletedFile(*view, *file);
    ASSERT_TRUE(deleted) << Code(deleted);
    std::vector<record::Record> files = {*deleted};
    for (const auto& r : moved->plan.records)
      if (r.kind == "file") files.push_back(r);
    for (const auto& r : removed->records)
      if (r.kind == "file") files.push_back(r);
    // One file record comes from DeletedFile, one from the move plan and one from the removal
    // plan. Without this count, a plan that left out its file would pass the loop below unnoticed.
    ASSERT_EQ(files.size(), 3u);
    for (const record::Record& r : files) {
      auto plain = record::Decrypt(r, ByteView(secrets[i]));
      ASSERT_TRUE(plain) << "sealed under another folder's secret";
      EXPECT_EQ(plain->entry.name, "f" + std::to_string(i));
      // With two twins, 1 - i is the other one. That its secret fails shows that the success above
      // depends on the right parent.
      EXPECT_FALSE(record::Decrypt(r, ByteView(secrets[1 - i])));
    }
    // The moved folder itself goes under the destination's secret.
    for (const auto& r : moved->plan.records) {
      if (r.kind == "folder") {
        EXPECT_TRUE(record::Decrypt(r, ByteView(*dest->secret)));
      }
    }
  }
}

// ---- Retries ---------------------------------------------------------------------------------

// A writer on node B commits between every view and commit of A: exactly 32 commits, then the
// operation's busy text.
TEST_F(DirectoryTest, BusyAfterThirtyTwoCommits) {
  const Small s = MakeSmall("busy");
  int commits = 0;
  // Counts A's attempts, as B's exchanges go through its own environment.
  env_->hooks.before_exchange = [&commits](const record::FilesystemNode&, std::string_view,
                                           std::string_view operation) {
    if (operation == "commit") ++commits;
  };
  // Runs after A has taken its view and before it commits. B's no-op moves the generation on in
  // that gap, so the base A commits on is out of date each time.
  env_->hooks.after_view = [this]() -> Task<void> {
    auto noop = co_await LockedNoop(*b_, Ctx());
    EXPECT_TRUE(noop) << Code(noop);
  };
  EXPECT_EQ(Code(Run(a_->MoveDirectory(Ctx(), s.a.id(), "z", s.b.id(), false, false, {}))),
            "conflict: directory move remains busy after bounded retries");
  EXPECT_EQ(commits, 32);
  commits = 0;
  // Folder b is empty, so this removal would go through at once without the other writer; the
  // error comes from the retries alone.
  EXPECT_EQ(Code(Run(a_->RemoveDirectory(Ctx(), s.b.id(), false, {}))),
            "conflict: directory removal remains busy after bounded retries");
  EXPECT_EQ(commits, 32);
  env_->hooks = {};
  EXPECT_EQ(Render(), model_);
}

// ---- Large removals ----------------------------------------------------------------------------

// 700 items in nested folders go in three batches, deepest first; every state between them is a
// tree B decodes.
TEST_F(DirectoryTest, BatchedRemoval) {
  const Item top = Mk("", "top");
  for (int i = 0; i < 7; ++i) {
    const Item folder = Mk(top.id(), "d" + std::to_string(i));
    Bulk(folder, "f", 99);
  }
  // A neighbour outside top, which shows that the batches take nothing beyond the folder they were
  // asked to remove.
  const Item keep = Mk("", "keep");
  ASSERT_FALSE(HasFailure());
  std::vector<std::size_t> seen;
  env_->hooks.after_removal_batch = [&](std::size_t batches) { seen.push_back(batches); };
  ASSERT_EQ(Code(Run(a_->RemoveFolder(Ctx(), "top"))), "ok");
  // Seven folders with 99 files each and top itself are 701 items, which go as 256, 256 and 189.
  // The hook receives the number of batches done so far.
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(Render(), (Lines{"keep folder"}));
  (void)keep;
}

// ---- qtb-space ---------------------------------------------------------------------------------

class SpaceCommandTest : public DirectoryTest {
 protected:
  struct Ran {
    // Keeps the value -1 if the process could not be started, so a check for exit status 0 or 1
    // fails.
    int status = -1;
    std::vector<std::string> out;
    std::string err;
  };
  // Starts qtb-space with the owner's key on its own storage directory.
  std::unique_ptr<qtb::testing::ChildProcess> Start(std::vector<std::string> args) {
    const std::string key_file = dir_ / "owner.key";
    store::testdir::WriteAll(key_file, record::Encode(owner_.key));
    std::vector<std::string> argv = {
        QTB_SPACE_BINARY, "--root", dir_ / "space-cli", "--key-file", key_file, "--deadline", "5m"};
    argv.insert(argv.end(), args.begin(), args.end());
    qtb::testing::ChildProcess::Options options;
    options.env = {"QTB_RELAY_URLS=off"};
    // The number goes up with each start, so every process has an error file of its own. Space
    // reads the file back by the current number, which holds as long as no other start comes in
    // between.
    options.stderr_path = dir_ / ("space-" + std::to_string(++runs_) + ".stderr");
    // A command that fails reports on stderr and may print nothing on stdout, so starting it must
    // not depend on a first line.
    options.wait_first_line = false;
    auto child = qtb::testing::ChildProcess::Start(std::move(argv), options);
    EXPECT_TRUE(child) << child.error().message;
    return child ? std::move(*child) : nullptr;
  }
  Ran Space(std::vector<std::string> args) {
    Ran ran;
    auto child = Start(std::move(args));
    if (!child) return ran;
    ran.status = child->Wait(std::chrono::minutes(5));
    // The predicate never holds. The call is there to give the last lines up to five seconds to
    // arrive before Lines() is read.
    child->WaitUntil([](const auto&) { return false; }, std::chrono::seconds(5));
    ran.out = child->Lines();
    ran.err = store::testdir::ReadAll(dir_ / ("space-" + std::to_string(runs_) + ".stderr"));
    return ran;
  }
  // Items B sees at or below path.
  std::size_t CountUnder(const std::string& path) {
    auto tree = TreeOf(*b_);
    EXPECT_TRUE(tree) << Code(tree);
    std::size_t n = 0;
    if (!tree) return n;
    for (const auto& [id, item] : tree->items) {
      // Counts the folder itself as well as what is below it. The added slash keeps a neighbour
      // such as "topper" out of a count for "top".
      n += item.path == path || item.path.starts_with(path + "/") ? 1 : 0;
    }
    return n;
  }
  int runs_ = 0;
};

// The commands run in order and each works on the tree the one before it left. The copy is taken
// before b.txt is removed from docs, so b.txt survives in the copy alone, and the final mv leaves
// copy/of behind as an empty folder.
TEST_F(SpaceCommandTest, MoveCopyAndRemove) {
  const Item docs = Mk("", "docs");
  const Item sub = Mk(docs.id(), "sub");
  Put(docs.id(), "a.txt", "alpha");
  Put(sub.id(), "b.txt", "beta");
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"mv", "docs/a.txt", "docs/sub/c.txt"},
           std::vector<std::string>{"mv", "docs/sub", "docs/inner"},
           std::vector<std::string>{"cp", "docs", "copy/of/docs"},
           std::vector<std::string>{"rm", "docs/inner/b.txt"},
           std::vector<std::string>{"mv", "copy/of/docs", "moved"},
       }) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto ran = Space(args);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out.size(), 1u);
  }
  EXPECT_EQ(Render(), (Lines{"copy folder", "copy/of folder", "docs folder", "docs/inner folder",
                             "docs/inner/c.txt file", "moved folder", "moved/inner folder",
                             "moved/inner/b.txt file", "moved/inner/c.txt file"}));
  auto missing = Space({"rm", "docs/none"});
  EXPECT_EQ(missing.status, 1);
  // A failure exits with 1 and writes a single line of JSON to stderr, compared here byte for byte
  // with its line end.
  EXPECT_EQ(missing.err, R"({"code":"notfound","detail":"no file or folder at that path"})"
                         "\n");
}

// A removal of 700 items killed (SIGKILL) after its first batch: B's tree still decodes, holding
// what was left; a second removal finishes.
TEST_F(SpaceCommandTest, RemovalKilledBetweenBatches) {
  const Item top = Mk("", "top");
  for (int i = 0; i < 7; ++i) {
    const Item folder = Mk(top.id(), "d" + std::to_string(i));
    Bulk(folder, "f", 99);
  }
  Mk("", "keep");
  ASSERT_FALSE(HasFailure());
  // The folder top, seven folders and 7 x 99 files: 1 + 7 + 693 = 701.
  ASSERT_EQ(CountUnder("top"), 701u);
  // The option holds the process after its first batch, so the kill below lands between two
  // batches and not at a random point.
  auto child = Start({"rm", "top", "--pause-after-batches", "1"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->WaitFor([](const std::string& line) { return line == R"({"batches":1})"; },
                             std::chrono::minutes(5)))
      << "qtb-space rm did not report its first batch";
  // SIGKILL cannot be caught, so no clean-up code of the command runs. Whatever B sees next is
  // what the first batch committed.
  child->Signal(SIGKILL);
  child->Wait(std::chrono::minutes(1));
  // 445 items are left. They still form a tree B can decode because the deepest items go first, so
  // no item loses its parent before it is removed itself.
  EXPECT_EQ(CountUnder("top"), 701u - 256u) << "the first batch removed, the rest still there";
  // The second run uses the same storage directory as the killed one, so it also has to cope with
  // whatever that process left there.
  auto again = Space({"rm", "top"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Render(), (Lines{"keep folder"}));
}

}  // namespace
}  // namespace qtb::space::testing
