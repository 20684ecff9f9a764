// Sharing and revocation between nodes: each node is its own run of qtb-space on its own storage
// directory, against two coordinator processes over the real metadata cluster. The owner shares a
// folder, the holder lists and writes from another node, the owner revokes; the stored records are
// then checked in-process and by an independent Python check of every secret the revoked key
// could know. A large scope's revocation is cut part-way (the process ends after three rotation
// commits) and completed by a second run.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/testing/wait.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/record/key.h"
#include "mesh/space/listing.h"
#include "mesh/space/namespace.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/planted_scope.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

constexpr std::string_view kRevoked = "this key has been revoked";

// What share prints.
struct ShareAnswer {
  std::string id;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
  }
};

class ShareProcessTest : public SpaceFixture {
 protected:
  struct Run {
    int status = -1;
    std::vector<std::string> out;
    std::string err;
  };

  void SetUp() override {
    SpaceFixture::SetUp();
    if (HasFatalFailure()) return;
    store::testdir::WriteAll(KeyFile("owner"), record::Encode(owner_.key));
    ASSERT_EQ(::chmod(KeyFile("owner").c_str(), 0600), 0);
    owner_client_ = OwnerClient();
    ASSERT_TRUE(owner_client_);
    Initialize(*owner_client_);
    space_ = owner_client_->Space();
  }
  void TearDown() override {
    owner_client_.reset();
    SpaceFixture::TearDown();
  }

  std::string KeyFile(const std::string& name) const { return dir_ / (name + ".key"); }

  // One run of qtb-space on node's own storage directory with the key named key.
  Run Space(const std::string& node, const std::string& key, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        QTB_SPACE_BINARY, "--root", dir_ / ("node-" + node), "--key-file", KeyFile(key),
        "--deadline",     "10m"};
    argv.insert(argv.end(), args.begin(), args.end());
    qtb::testing::ChildProcess::Options options;
    options.env = {"QTB_RELAY_URLS=off"};
    options.stderr_path = dir_ / ("run-" + std::to_string(++runs_) + ".stderr");
    options.wait_first_line = false;
    Run run;
    auto child = qtb::testing::ChildProcess::Start(std::move(argv), options);
    EXPECT_TRUE(child) << child.error().message;
    if (!child) return run;
    run.status = (*child)->Wait(std::chrono::minutes(10));
    // Until the output has ended (the predicate never holds).
    (*child)->WaitUntil([](const auto&) { return false; }, std::chrono::seconds(30));
    run.out = (*child)->Lines();
    run.err = store::testdir::ReadAll(options.stderr_path);
    return run;
  }
  // Shares path from node with key; the new key goes to the key file out. Returns the grant ID.
  std::string Share(const std::string& node, const std::string& key, const std::string& path,
                    const std::string& permissions, const std::string& out) {
    Run run =
        Space(node, key, {"share", path, "--permissions", permissions, "--out", KeyFile(out)});
    EXPECT_EQ(run.status, 0) << "share " << path << ": " << run.err;
    if (run.status != 0 || run.out.size() != 1) return "";
    auto answer = json::Read<ShareAnswer>(run.out[0]);
    EXPECT_TRUE(answer) << run.out[0];
    return answer ? answer->id : "";
  }
  // A content file of the test directory.
  std::string Content(const std::string& name, const std::string& text) {
    const std::string path = dir_ / ("content-" + name);
    store::testdir::WriteAll(path, text);
    return path;
  }
  void Put(const std::string& node, const std::string& key, const std::string& name,
           const std::string& folder) {
    Run run = Space(node, key, {"put", name, folder, Content(name, "content of " + name)});
    EXPECT_EQ(run.status, 0) << "put " << name << ": " << run.err;
  }
  // The tree a node lists with a key.
  BasicTreeObject<FileObject> Tree(const std::string& node, const std::string& key) {
    Run run = Space(node, key, {"tree"});
    EXPECT_EQ(run.status, 0) << node << " tree: " << run.err;
    if (run.status != 0 || run.out.empty()) return {};
    auto tree = json::Read<BasicTreeObject<FileObject>>(run.out[0]);
    EXPECT_TRUE(tree) << run.out[0];
    return tree ? *tree : BasicTreeObject<FileObject>{};
  }
  // The owner's view on the in-process node, refreshed.
  View OwnerView() {
    auto view = qtb::testing::BoundedBlockOn(ex(), owner_client_->View(Ctx(), true));
    EXPECT_TRUE(view) << view.error().message;
    return view ? *view : View{};
  }
  store::RecordRef KeysHead(const Item& folder) {
    return client_peer_->store().Head(
        space_, owner_client_->KeysRecordID(record::Elements(folder.rec().path)));
  }
  // The revocation records of the space's commit log: generation -> kinds committed there.
  std::map<std::uint64_t, std::vector<std::string>> CommitLog() {
    std::map<std::uint64_t, std::vector<std::string>> log;
    for (std::uint64_t since = 0;;) {
      auto page = Call(*owner_client_, owner_client_->FilesystemRequestOf(
                                           record::kOpSync, record::SyncArguments{since}));
      EXPECT_TRUE(page) << Outcome(page);
      if (!page) return log;
      auto sync = json::Read<record::FilesystemSync>(page->text);
      EXPECT_TRUE(sync) << page->text;
      if (!sync || !sync->commits || sync->commits->empty()) return log;
      for (const auto& commit : *sync->commits) {
        auto& kinds = log[commit.generation];
        if (commit.records) {
          for (const auto& r : *commit.records) kinds.push_back(r.kind + "/" + r.action);
        }
        since = commit.generation;
      }
      if (!sync->more) return log;
    }
  }

  std::shared_ptr<Client> owner_client_;
  std::string space_;
  int runs_ = 0;
};

std::vector<std::string> Paths(const BasicTreeObject<FileObject>& tree) {
  std::vector<std::string> out;
  for (const auto& f : tree.folders) out.push_back(f.path + "/");
  for (const auto& f : tree.files) out.push_back(f.path + " " + f.id + " " + f.revision);
  std::sort(out.begin(), out.end());
  return out;
}

// The script of a share and a revocation between nodes A (owner), B (holder of a key for P/F,
// with "share"), D (a key B made for F/G), P (a key for P, above F) and Q (a key for a folder
// beside P). Before B's key, an earlier key for P/F was revoked, so F and G already have "keys"
// records; B's share and revocation carry their chains on.
TEST_F(ShareProcessTest, ShareListRevokeBetweenNodes) {
  ASSERT_EQ(Space("a", "owner", {"mkdir", "P/F/G"}).status, 0);
  Put("a", "owner", "a.txt", "P/F");
  Put("a", "owner", "g.txt", "P/F/G");
  Put("a", "owner", "q.txt", "Q");
  const std::string id_p = Share("a", "owner", "P", "read", "p");
  const std::string id_q = Share("a", "owner", "Q", "read", "q");
  const std::string id_early = Share("a", "owner", "P/F", "read", "early");
  ASSERT_FALSE(id_p.empty() || id_q.empty() || id_early.empty());
  ASSERT_EQ(Space("a", "owner", {"revoke", id_early}).status, 0);

  View view = OwnerView();
  const Item* f = view.Folder("P/F");
  const Item* g = view.Folder("P/F/G");
  ASSERT_TRUE(f != nullptr && g != nullptr);
  store::RecordRef f_keys = KeysHead(*f), g_keys = KeysHead(*g);
  ASSERT_TRUE(f_keys != nullptr && g_keys != nullptr);
  EXPECT_EQ(f_keys->record.clock, 1);

  // B's key: written to its file only (mode 0600); standard output carries the grant ID alone.
  Run shared = Space("a", "owner",
                     {"share", "P/F", "--permissions", "create,read,share", "--out", KeyFile("b")});
  ASSERT_EQ(shared.status, 0) << shared.err;
  ASSERT_EQ(shared.out.size(), 1u);
  const std::string id_b = json::Read<ShareAnswer>(shared.out[0]).value().id;
  EXPECT_EQ(shared.out[0], R"({"id":")" + id_b + R"("})");
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string b_text = store::testdir::ReadAll(KeyFile("b"));
  auto b_key = record::ParseKey(b_text);
  ASSERT_TRUE(b_key) << b_key.error().message;
  EXPECT_EQ(shared.err.find(b_key->seed), std::string::npos);

  // The rotated folders got one envelope for B: clock 2, previous the earlier head.
  view = OwnerView();
  f = view.Folder("P/F");
  g = view.Folder("P/F/G");
  for (auto [folder, earlier] : {std::pair{f, f_keys}, std::pair{g, g_keys}}) {
    store::RecordRef now = KeysHead(*folder);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->record.clock, earlier->record.clock + 1) << folder->path;
    EXPECT_EQ(now->record.previous, earlier->record.Hash()) << folder->path;
    EXPECT_EQ(now->record.envelopes.size(), earlier->record.envelopes.size() + 1) << folder->path;
    EXPECT_EQ(now->record.envelopes.count(id_b), 1u) << folder->path;
  }
  f_keys = KeysHead(*f);
  g_keys = KeysHead(*g);

  // B on its own node sees exactly F's subtree, as A lists it.
  const auto whole = Tree("a", "owner");
  BasicTreeObject<FileObject> expected;
  for (auto file : whole.files) {
    if (!file.path.starts_with("P/F/")) continue;
    file.path = file.path.substr(4);
    expected.files.push_back(file);
  }
  expected.folders.push_back(TreeFolder{0, "", "", std::nullopt, "", 0});
  expected.folders.push_back(TreeFolder{0, "", "", std::nullopt, "G", 0});
  EXPECT_EQ(Paths(Tree("b", "b")), Paths(expected));

  // B writes and shares G onward; D lists G.
  Put("b", "b", "by-b.txt", "G");
  const std::string id_d = Share("b", "b", "G", "read", "d");
  ASSERT_FALSE(id_d.empty());
  Run d_ls = Space("d", "d", {"ls"});
  ASSERT_EQ(d_ls.status, 0) << d_ls.err;
  EXPECT_NE(d_ls.out.at(0).find("by-b.txt"), std::string::npos) << d_ls.out[0];

  // What B could read before the revocation, and the heads signed through B's chain.
  view = OwnerView();
  const std::vector<std::string> f_path = b_key->capability.Scope();
  std::vector<record::Record> before;
  std::vector<std::string> frozen;
  for (const auto& head : client_peer_->store().Active(space_)) {
    const record::Record& r = head->record;
    if (ChainHolds(r.capability, id_b)) frozen.push_back(r.Hash());
    if (view.Find(r.id) != nullptr && view.Find(r.id) != view.Folder("P/F") &&
        record::IsPrefix(f_path, record::Elements(r.path))) {
      before.push_back(r);
    }
  }
  EXPECT_EQ(before.size(), 4u) << "a.txt, G, g.txt, by-b.txt";
  // B signed its file, D's grant and G's "keys" revision that added D's envelope.
  EXPECT_EQ(frozen.size(), 3u);
  store::RecordRef g_with_d = KeysHead(*view.Folder("P/F/G"));
  ASSERT_NE(g_with_d, nullptr);
  EXPECT_EQ(g_with_d->record.clock, g_keys->record.clock + 1);
  EXPECT_EQ(g_with_d->record.previous, g_keys->record.Hash());
  EXPECT_TRUE(ChainHolds(g_with_d->record.capability, id_b));
  g_keys = g_with_d;

  Run revoke = Space("a", "owner", {"revoke", id_b});
  ASSERT_EQ(revoke.status, 0) << revoke.err;
  EXPECT_EQ(revoke.out, std::vector<std::string>{R"({"revoked":")" + id_b + R"("})"});

  // B, and the key B made, are refused on their nodes; so is B's own refresh.
  for (const auto& [node, key] : {std::pair{"b", "b"}, std::pair{"d", "d"}}) {
    Run ls = Space(node, key, {"ls"});
    EXPECT_EQ(ls.status, 1) << key;
    EXPECT_NE(ls.err.find(kRevoked), std::string::npos) << key << ": " << ls.err;
  }
  Run b_sync = Space("b", "b", {"sync"});
  EXPECT_EQ(b_sync.status, 1);
  EXPECT_NE(b_sync.err.find(kRevoked), std::string::npos) << b_sync.err;
  EXPECT_EQ(Space("b", "b", {"put", "late.txt", "", Content("late", "late")}).status, 1);

  // A and the key above F still list F's folder G, B's file included.
  for (const auto& [node, key, path] :
       {std::tuple{"a", "owner", "P/F/G"}, std::tuple{"p", "p", "F/G"}}) {
    Run ls = Space(node, key, {"ls", path});
    ASSERT_EQ(ls.status, 0) << key << ": " << ls.err;
    EXPECT_NE(ls.out.at(0).find("by-b.txt"), std::string::npos) << key << ": " << ls.out[0];
  }

  // The stored records: frozen names exactly B's heads; the "keys" chains go on; envelopes for
  // the owner and P only, each opening to the folder's current secret.
  view = OwnerView();
  f = view.Folder("P/F");
  g = view.Folder("P/F/G");
  ASSERT_TRUE(f != nullptr && g != nullptr);
  store::RecordRef revocation = client_peer_->store().Head(
      space_, record::managementID(record::kKindRevoke, space_, f_path, id_b));
  ASSERT_NE(revocation, nullptr);
  EXPECT_EQ(revocation->record.frozen, frozen);
  auto p_key = record::ParseKey(store::testdir::ReadAll(KeyFile("p")));
  auto q_key = record::ParseKey(store::testdir::ReadAll(KeyFile("q")));
  auto d_key = record::ParseKey(store::testdir::ReadAll(KeyFile("d")));
  ASSERT_TRUE(p_key && q_key && d_key);
  const std::map<std::string, const record::Key*> holders = {{space_, &owner_.key},
                                                             {id_p, &*p_key}};
  for (auto [folder, earlier] : {std::pair{f, f_keys}, std::pair{g, g_keys}}) {
    store::RecordRef now = KeysHead(*folder);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->record.clock, earlier->record.clock + 1) << folder->path;
    EXPECT_EQ(now->record.previous, earlier->record.Hash()) << folder->path;
    std::vector<std::string> ids;
    for (const auto& [id, sealed] : now->record.envelopes) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{std::min(space_, id_p), std::max(space_, id_p)}))
        << folder->path;
    const auto path = record::Elements(folder->rec().path);
    for (const auto& [id, sealed] : now->record.envelopes) {
      auto opened = crypto::openKey(sealed, record::testing::SeedOf(*holders.at(id)),
                                    crypto::keyAAD(space_, path, id));
      ASSERT_TRUE(opened) << folder->path << " for " << id;
      EXPECT_TRUE(std::equal(opened->begin(), opened->end(), folder->secret->begin()));
      for (const record::Key* other : {&*b_key, &*d_key, &*q_key}) {
        EXPECT_FALSE(crypto::openKey(sealed, record::testing::SeedOf(*other),
                                     crypto::keyAAD(space_, path, other->capability.ID())));
      }
    }
  }

  // The independent check: every current payload of the scope (F's own record included), and
  // the secret that must open it.
  std::string after = "[", control = "{";
  int current = 0;
  for (const auto& [id, item] : view.items) {
    // F's own record lies at F's identity path too (a folder's path is its own).
    if (!record::IsPrefix(f_path, record::Elements(item.rec().path))) continue;
    const Item* parent = ParentFolder(view, item.rec());
    ASSERT_NE(parent, nullptr) << item.path;
    after += (current++ ? "," : "") + json::Write(item.rec());
    control += (control.size() > 1 ? "," : "") + json::Write(item.id()) + ":" +
               json::Write(Base64URLEncode(ByteView(*parent->secret)));
  }
  EXPECT_EQ(current, 5) << "F, a.txt, G, g.txt, by-b.txt";
  std::string before_text = "[";
  for (const auto& r : before) before_text += (before_text.size() > 1 ? "," : "") + json::Write(r);
  store::testdir::WriteAll(dir_ / "before.json", before_text + "]");
  store::testdir::WriteAll(dir_ / "after.json", after + "]");
  store::testdir::WriteAll(dir_ / "control.json", control + "}");
  const std::string checked =
      qtb::testing::RunCommand(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                               "/tests/space/testdata/revoked_secrets_check.py " + KeyFile("b") +
                               " " + (dir_ / "before.json") + " " + (dir_ / "after.json") + " " +
                               (dir_ / "control.json") + " 2>&1");
  EXPECT_EQ(checked, "known 2 before 4/4 current 5 opened 0 control 5\n")
      << "python3-cryptography is needed for this check";
}

// 600 items in 12 folders: the revocation's process ends after three rotation commits. The
// revocation is in the log before every rotation; every tree decodes on every node, for the owner
// and for a key beside the revoked one, and the revoked key stays refused. A second run
// completes the rotation.
TEST_F(ShareProcessTest, LargeScopeRevokedPartWayThenCompleted) {
  authority::testing::RpcClient rpc(ex(), coordinators_[0].node.url, (*descriptor_.nodes)[0]);
  auto planted = PlantScope(rpc, owner_.key, 1, "F", 11, 49);
  ASSERT_TRUE(planted) << planted.error().message;
  ASSERT_EQ(planted->items, 600);
  const std::string id_b = Share("a", "owner", "F", "read", "b");
  const std::string id_s = Share("a", "owner", "F", "read", "s");
  ASSERT_FALSE(id_b.empty() || id_s.empty());
  Run b_tree = Space("b", "b", {"tree"});
  ASSERT_EQ(b_tree.status, 0) << b_tree.err;

  Run cut = Space("a", "owner", {"revoke", id_b, "--exit-after-rotations", "3"});
  ASSERT_EQ(cut.status, 3) << cut.err;

  // Three folders rotated (F first), nine not yet.
  View view = OwnerView();
  auto rotated = [&] {
    int n = 0;
    for (const auto& folder : planted->folders) {
      const Item* item = view.Find(folder.id);
      if (item != nullptr && KeysHead(*item) != nullptr) ++n;
    }
    return n;
  };
  EXPECT_EQ(rotated(), 3);
  EXPECT_NE(KeysHead(*view.Find(planted->top.id)), nullptr);
  EXPECT_EQ(view.items.size(), 600u);

  auto check_trees = [&](const char* when) {
    for (const auto& [node, key, files] :
         {std::tuple{"a", "owner", 588}, std::tuple{"c", "owner", 588},
          std::tuple{"s", "s", 588}}) {
      const auto tree = Tree(node, key);
      EXPECT_EQ(tree.total_files, files) << when << ": " << node;
      EXPECT_EQ(tree.folders.size(), std::string(key) == "owner" ? 13u : 12u)
          << when << ": " << node;
    }
    Run ls = Space("b", "b", {"ls"});
    EXPECT_EQ(ls.status, 1) << when;
    EXPECT_NE(ls.err.find(kRevoked), std::string::npos) << when << ": " << ls.err;
  };
  check_trees("cut");

  Run completed = Space("a", "owner", {"revoke", id_b});
  ASSERT_EQ(completed.status, 0) << completed.err;
  view = OwnerView();
  EXPECT_EQ(rotated(), 12);
  check_trees("completed");

  // The commit log: the revocation alone in its generation, before every rotation.
  std::uint64_t revoked_at = 0;
  std::vector<std::uint64_t> rotations;
  for (const auto& [generation, kinds] : CommitLog()) {
    if (kinds == std::vector<std::string>{"revoke/revoke"}) revoked_at = generation;
    if (std::find(kinds.begin(), kinds.end(), "keys/rotate") != kinds.end()) {
      rotations.push_back(generation);
    }
  }
  ASSERT_NE(revoked_at, 0u);
  EXPECT_EQ(rotations.size(), 15u) << "three, then twelve";
  for (std::uint64_t at : rotations) EXPECT_GT(at, revoked_at);
}

}  // namespace
}  // namespace qtb::space::testing
