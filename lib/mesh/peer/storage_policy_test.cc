// Storage policy rules, workspaces and their file.

#include "mesh/peer/wire/storage_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "mesh/peer/testing/coordinator_double.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/fault_disk.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::peer {
namespace {

using store::testdir::ReadAll;

// Sixty-four copies of one character, the length Valid accepts for a space or a scope entry.
// Hex('a').substr(1) in the table below has 63 and is refused.
std::string Hex(char c) { return std::string(64, c); }

// Valid works from the outside in: the mode, then the replica and workspace counts, then the
// workspaces themselves. The policy with mode "Mirror", 129 workspaces and 0 replicas breaks three
// rules and must name the mode, so reordering the checks changes which message comes back.
TEST(StoragePolicy, ValidReportsTheFirstRuleBroken) {
  // The n entries are identical, so the 128-entry case also shows that Valid lets duplicate spaces
  // through.
  auto workspaces = [](std::size_t n) {
    std::vector<Workspace> list(n, Workspace{Hex('a'), std::nullopt});
    return std::optional<std::vector<Workspace>>(list);
  };
  // One entry more than the 24 that pass below. Too deep a scope is reported as "invalid
  // workspace", while a malformed entry inside a scope gives "invalid workspace scope".
  const std::vector<std::string> deep(25, Hex('c'));
  struct Case {
    StoragePolicy policy;
    std::string want;  // "" for valid
  };
  // The bounds are tested from both sides: replicas 1 and 8 pass, 0 and 9 fail; 128 workspaces
  // pass, 129 fail.
  const std::vector<Case> cases = {
      {{"mirror", std::nullopt, 2}, ""},
      {{"balanced", workspaces(128), 8}, ""},
      {{"mirror", workspaces(0), 1}, ""},
      {{"Mirror", std::nullopt, 2}, "invalid storage mode"},
      {{"", std::nullopt, 2}, "invalid storage mode"},
      {{"Mirror", workspaces(129), 0}, "invalid storage mode"},
      {{"mirror", std::nullopt, 0}, "invalid storage policy"},
      {{"mirror", std::nullopt, 9}, "invalid storage policy"},
      {{"mirror", workspaces(129), 2}, "invalid storage policy"},
      {{"mirror", std::vector<Workspace>{{Hex('a').substr(1), std::nullopt}}, 2},
       "invalid workspace"},
      {{"mirror", std::vector<Workspace>{{Hex('a'), deep}}, 2}, "invalid workspace"},
      {{"mirror", std::vector<Workspace>{{Hex('a'), std::vector<std::string>(24, Hex('C'))}}, 2},
       ""},
      {{"mirror", std::vector<Workspace>{{Hex('a'), std::vector<std::string>{"xyz"}}}, 2},
       "invalid workspace scope"},
      // Each workspace in order: its space before its scope, and before the next workspace.
      {{"mirror",
        std::vector<Workspace>{{Hex('a'), std::vector<std::string>{"xyz"}}, {"bad", std::nullopt}},
        2},
       "invalid workspace scope"},
  };
  for (const auto& c : cases) {
    // Cut to 200 characters because the cases with 128 or 129 workspaces would flood the failure
    // output.
    SCOPED_TRACE(json::Write(c.policy).substr(0, 200));
    auto r = Valid(c.policy);
    EXPECT_EQ(r ? "" : r.error().message, c.want);
  }
}

// The text must survive a read and a write byte for byte, so field order and spacing count as well
// as null against [].
TEST(StoragePolicy, NullAndEmptyListsStayApart) {
  for (const std::string& text : std::vector<std::string>{
           R"({"mode":"mirror","workspaces":null,"replicas":2})",
           R"({"mode":"mirror","workspaces":[],"replicas":2})",
           R"({"mode":"balanced","workspaces":[{"space":")" + Hex('a') +
               R"(","scope":null},{"space":")" + Hex('b') + R"(","scope":[]}],"replicas":3})"}) {
    auto policy = json::Read<StoragePolicy>(text);
    ASSERT_TRUE(policy);
    EXPECT_EQ(json::Write(*policy), text);
  }
}

// The second argument of within must be a leading part of the first: {b, a} contains a but does
// not start with it. For owns, the space must match and the record's scope must lie within the
// workspace's; a null scope and an empty one both cover the whole space.
TEST(StoragePolicy, WithinAndOwns) {
  const std::string a = Hex('a'), b = Hex('b');
  EXPECT_TRUE(within({}, {}));
  EXPECT_TRUE(within({a, b}, {}));
  EXPECT_TRUE(within({a, b}, {a}));
  EXPECT_TRUE(within({a, b}, {a, b}));
  EXPECT_FALSE(within({a}, {a, b}));
  EXPECT_FALSE(within({b, a}, {a}));

  auto key = record::NewKey({});
  auto root = record::testing::NewFile(key);
  auto deep = record::testing::NewFile(key, {a, b});
  const std::string space = key.capability.Space();
  EXPECT_TRUE(owns({{space, std::nullopt}}, root));
  EXPECT_TRUE(owns({{space, std::vector<std::string>{}}}, deep));
  EXPECT_TRUE(owns({{space, std::vector<std::string>{a}}}, deep));
  EXPECT_FALSE(owns({{space, std::vector<std::string>{a}}}, root));
  EXPECT_FALSE(owns({{space, std::vector<std::string>{b}}}, deep));
  EXPECT_FALSE(owns({{Hex('c'), std::nullopt}}, root));
  EXPECT_FALSE(owns({}, root));
}

// AddWorkspace as space keys are opened, with the policy file's writes counted (each write is
// one rename).
TEST(StoragePolicy, AddWorkspaceSequences) {
  testing::PeerHarness h;
  store::FaultDisk disk(store::DefaultDisk());
  auto peer = h.Open(h.Config(), nullptr, &disk);
  ASSERT_TRUE(peer) << peer.error().message;
  Peer& p = **peer;

  const std::string folder = record::testing::FolderID();
  const std::string inner = record::testing::FolderID();
  auto owner = record::NewKey({});
  auto scoped = record::testing::Delegate(owner, {folder});
  auto narrower = record::testing::Delegate(owner, {folder, inner});
  auto other = record::NewKey({});
  const std::string space = owner.capability.Space();
  const std::string other_space = other.capability.Space();

  // Arming a fault a million renames away makes nothing fail but restarts the count, so calls()
  // gives the renames of this one AddWorkspace.
  auto writes_of = [&](const record::Capability& capability) {
    disk.FailCall(1'000'000, store::DiskOp::kRename);
    p.AddWorkspace(capability);
    return disk.calls();
  };
  // Compared as JSON, so the order of the list matters, and so does a whole-space key being stored
  // with scope [] and not null.
  auto workspaces = [&] { return json::Write(p.Policy().workspaces); };
  auto ws = [](const std::string& s, const std::vector<std::string>& scope) {
    return R"({"space":")" + s + R"(","scope":)" + json::Write(scope) + "}";
  };

  struct Step {
    std::string name;
    const record::Key* key;
    int writes;
    std::string want;
  };
  // The steps share one peer, and each starts from the list the previous one left. After "another
  // space" the list is folder, other; the owner's empty scope covers the folder, so that entry
  // goes and the owner is appended, giving other, owner.
  const std::vector<Step> steps = {
      {"a folder key", &scoped, 1, "[" + ws(space, {folder}) + "]"},
      {"a narrower key is covered", &narrower, 0, "[" + ws(space, {folder}) + "]"},
      {"the same key again", &scoped, 0, "[" + ws(space, {folder}) + "]"},
      {"another space", &other, 1, "[" + ws(space, {folder}) + "," + ws(other_space, {}) + "]"},
      {"the owner replaces the folder, at the end", &owner, 1,
       "[" + ws(other_space, {}) + "," + ws(space, {}) + "]"},
      {"the owner twice", &owner, 0, "[" + ws(other_space, {}) + "," + ws(space, {}) + "]"},
      {"a folder key under the owner", &scoped, 0,
       "[" + ws(other_space, {}) + "," + ws(space, {}) + "]"},
  };
  std::uint64_t version = p.PolicyVersion();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(writes_of(step.key->capability), step.writes);
    EXPECT_EQ(workspaces(), step.want);
    // The version moves by one per write and stays put for a covered key. Peer::Storage has
    // policy_version_ in its cache key, so a change without a bump could leave an old offer in
    // use.
    EXPECT_EQ(p.PolicyVersion(), version + step.writes);
    version = p.PolicyVersion();
    EXPECT_EQ(ReadAll(h / "storage-policy.json"), json::Write(p.Policy()));
  }

  // A write that fails leaves the policy in memory and on disk as it was, unreported.
  const std::string before = ReadAll(h / "storage-policy.json");
  disk.FailCall(1, store::DiskOp::kRename);
  p.AddWorkspace(record::NewKey({}).capability);
  // Proves that the write was tried. Without this, the unchanged policy could also mean that the
  // key was skipped.
  EXPECT_TRUE(disk.fired());
  EXPECT_EQ(json::Write(p.Policy()), before);
  EXPECT_EQ(ReadAll(h / "storage-policy.json"), before);

  // SetPolicy reports both kinds of failure and changes nothing.
  StoragePolicy bad = p.Policy();
  bad.replicas = 9;
  EXPECT_EQ(p.SetPolicy(bad).error().message, "invalid storage policy");
  disk.FailCall(1, store::DiskOp::kRename);
  // A copy of the current policy with another valid mode, so the refusal comes from the failed
  // rename and not from a rule.
  StoragePolicy good = p.Policy();
  good.mode = "balanced";
  EXPECT_FALSE(p.SetPolicy(good));
  EXPECT_EQ(ReadAll(h / "storage-policy.json"), before);
  disk.Reset();
  ASSERT_TRUE(p.SetPolicy(good));
  EXPECT_EQ(p.Policy().mode, "balanced");
  EXPECT_EQ(ReadAll(h / "storage-policy.json"), json::Write(good));
}

// A coordinator stores every chunk staged to it; under "balanced" its admission would count them
// against a contribution limit of 0 and refuse every stage. It starts only in "mirror" and may
// not leave it later.
TEST(StoragePolicy, ACoordinatorStaysInMirror) {
  testing::PeerHarness h;
  auto f = testing::MakeCatalogFixture(1);
  testing::WriteIdentity(h.root(), f.self.seed);
  PeerConfig config = h.Config();
  config.durable = true;
  config.coordinator =
      testing::DoubleFactory(f.descriptor, std::make_shared<testing::CoordinatorScript>());
  auto peer = h.Open(config);
  ASSERT_TRUE(peer) << peer.error().message;
  Peer& p = **peer;
  const std::string saved = ReadAll(h.root() + "/storage-policy.json");

  // With no workspaces ComputeOffer sums a limit of 0, and UsesDedicatedQuota withholds the full
  // quota from a coordinator even when it is durable.
  auto refused = p.SetPolicy(DefaultPolicy(kModeBalanced));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a filesystem coordinator requires storage mode \"mirror\"");
  EXPECT_EQ(p.Policy().mode, kModeMirror);
  EXPECT_EQ(ReadAll(h.root() + "/storage-policy.json"), saved);

  // The mode alone is pinned: a new replica count is still accepted.
  StoragePolicy mirror = DefaultPolicy(kModeMirror);
  mirror.replicas = 3;
  ASSERT_TRUE(p.SetPolicy(mirror));
  EXPECT_EQ(p.Policy().replicas, 3);
}

TEST(StoragePolicy, TheHundredAndTwentyNinthWorkspaceIsNotRecorded) {
  testing::PeerHarness h;
  auto peer = h.Open(h.Config());
  ASSERT_TRUE(peer) << peer.error().message;
  StoragePolicy full = (*peer)->Policy();
  // Makes the list present and empty; push_back through a null optional would be undefined.
  full.workspaces.emplace();
  for (int i = 0; i < 128; ++i) {
    // Digests of "0" to "127" give 128 distinct spaces in valid form, which fills the list exactly
    // to its limit.
    full.workspaces->push_back({crypto::digest(std::to_string(i)), std::nullopt});
  }
  ASSERT_TRUE((*peer)->SetPolicy(full));
  (*peer)->AddWorkspace(record::NewKey({}).capability);
  // Comparing the whole policy also shows that no older workspace was dropped to make room.
  EXPECT_EQ(json::Write((*peer)->Policy()), json::Write(full));
}

}  // namespace
}  // namespace qtb::peer
