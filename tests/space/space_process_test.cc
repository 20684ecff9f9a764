// The space client as a process (qtb-space) against the coordinator processes: a new certified
// space made and registered, opened, and called while the first coordinator is killed and then
// paused; failures and usage errors as the driver reports them; files put on one node and read on
// another, a 64 MiB put landing while another node commits every 20 ms, a put killed while staging
// and swept by the next run, and an exclusive create raced by two nodes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/wait.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/listing.h"
#include "mesh/space/testing/file_node.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

using Mode = CoordinatorProxy::Mode;

// What put prints, in part.
struct FileAnswer {
  std::string id;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
  }
};

class SpaceProcessTest : public SpaceFixture {
 protected:
  struct Run {
    int status = -1;
    std::vector<std::string> out;
    std::string err;
  };

  // A started run of qtb-space and where its standard error goes.
  struct Started {
    std::unique_ptr<qtb::testing::ChildProcess> child;
    std::string stderr_path;
  };

  // Starts qtb-space on the storage directory root (default: the client directory) with args.
  Started Start(std::vector<std::string> args, std::string root = "") {
    if (root.empty()) root = dir_ / "space-client";
    std::vector<std::string> argv = {QTB_SPACE_BINARY, "--root", root};
    argv.insert(argv.end(), args.begin(), args.end());
    qtb::testing::ChildProcess::Options options;
    options.env = {"QTB_RELAY_URLS=off"};
    options.stderr_path = dir_ / ("space-" + std::to_string(++runs_) + ".stderr");
    options.wait_first_line = false;
    Started started;
    started.stderr_path = options.stderr_path;
    auto child = qtb::testing::ChildProcess::Start(std::move(argv), options);
    EXPECT_TRUE(child) << child.error().message;
    if (child) started.child = std::move(*child);
    return started;
  }
  // Waits for a started run to end.
  Run Finish(Started started) {
    Run run;
    if (!started.child) return run;
    run.status = started.child->Wait(std::chrono::minutes(5));
    // Until the output has ended (the predicate never holds).
    started.child->WaitUntil([](const auto&) { return false; }, std::chrono::seconds(30));
    run.out = started.child->Lines();
    run.err = store::testdir::ReadAll(started.stderr_path);
    return run;
  }
  // One run of qtb-space on the client directory with args.
  Run Space(std::vector<std::string> args) { return Finish(Start(std::move(args))); }
  std::string KeyFile() const { return dir_ / "owner.key"; }
  std::string DescriptorFile() {
    const std::string path = dir_ / "descriptor.json";
    store::testdir::WriteAll(path, json::Write(descriptor_));
    return path;
  }

  int runs_ = 0;
};

TEST_F(SpaceProcessTest, InitOpenAndCallsPastAKilledThenPausedCoordinator) {
  auto init = Space({"init", "--descriptor", DescriptorFile(), "--key-file", KeyFile()});
  ASSERT_EQ(init.status, 0) << init.err;
  ASSERT_EQ(init.out.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto key = record::ParseKey(store::testdir::ReadAll(KeyFile()));
  ASSERT_TRUE(key) << key.error().message;
  const std::string space = key->capability.Space();
  EXPECT_EQ(init.out[0], R"({"generation":1,"space":")" + space + R"("})");
  EXPECT_TRUE(key->capability.Chain().empty()) << "an owner key";

  auto open = Space({"--key-file", KeyFile(), "open"});
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(open.out, std::vector<std::string>{R"({"certified":true,"space":")" + space + R"("})"});

  Kill(0);
  auto spec = Space({"--key-file", KeyFile(), "call", "spec"});
  ASSERT_EQ(spec.status, 0) << spec.err;
  ASSERT_EQ(spec.out.size(), 1u);
  EXPECT_NE(spec.out[0].find(R"("status":"ready")"), std::string::npos) << spec.out[0];
  EXPECT_NE(spec.out[0].find(space), std::string::npos);

  Launch(0);
  Pause(0);
  const std::size_t second = coordinators_[1].proxy->Count("/rpc");
  spec = Space({"--key-file", KeyFile(), "--exchange-timeout", "3s", "call", "spec"});
  Resume(0);
  ASSERT_EQ(spec.status, 0) << spec.err;
  EXPECT_NE(spec.out.at(0).find(space), std::string::npos);
  EXPECT_EQ(coordinators_[1].proxy->Count("/rpc"), second + 1);
}

TEST_F(SpaceProcessTest, FailuresAndUsageErrors) {
  ASSERT_EQ(Space({"init", "--descriptor", DescriptorFile(), "--key-file", KeyFile()}).status, 0);
  auto ahead = Space({"--key-file", KeyFile(), "call", "sync", R"({"since":99})"});
  EXPECT_EQ(ahead.status, 1);
  EXPECT_TRUE(ahead.out.empty());
  EXPECT_EQ(ahead.err,
            R"({"code":"conflict","detail":"client cursor is ahead of this certified authority"})"
            "\n");
  auto again = Space({"--key-file", KeyFile(), "call", "initialize"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, R"({"code":"exists","detail":"filesystem space already registered"})"
                       "\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--key-file", KeyFile()},
        std::vector<std::string>{"--key-file", KeyFile(), "call"}, std::vector<std::string>{"open"},
        std::vector<std::string>{"--key", "qtb2.x", "open"},
        std::vector<std::string>{"--key-file", KeyFile(), "rename"}}) {
    EXPECT_EQ(Space(args).status, 2) << args.back();
  }
}

TEST_F(SpaceProcessTest, ASubmissionKilledBeforeOrAfterTheAuthoritySawItCommitsOnceLater) {
  ASSERT_EQ(Space({"init", "--descriptor", DescriptorFile(), "--key-file", KeyFile()}).status, 0);
  auto key = record::ParseKey(store::testdir::ReadAll(KeyFile()));
  ASSERT_TRUE(key);
  const std::string space = key->capability.Space();
  auto sync = Space({"--key-file", KeyFile(), "sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.out, std::vector<std::string>{R"({"generation":1,"space":")" + space + R"("})"});
  // The requests are signed in-process with the same key.
  auto signer = Open(*key);
  ASSERT_TRUE(signer) << signer.error().message;
  const std::string pending = dir_ / "space-client" + "/filesystem-pending/" + space + "/" + space;
  std::uint64_t generation = 1;
  for (const Mode hold : {Mode::kHoldBefore, Mode::kHoldAfter}) {
    const char* name = hold == Mode::kHoldBefore ? "held before forwarding" : "answer held";
    record::FilesystemTransaction tx;
    tx.noop = true;
    tx.base = generation;
    const auto request = (*signer)->FilesystemRequestOf(record::kOpCommit, tx);
    const std::string file = dir_ / ("request-" + std::to_string(generation) + ".json");
    store::testdir::WriteAll(file, json::Write(request));
    for (auto& c : coordinators_) c.proxy->SetRouteMode("/rpc", hold);
    std::vector<std::string> argv = {
        QTB_SPACE_BINARY, "--root", dir_ / "space-client", "--key-file", KeyFile(), "submit", file};
    qtb::testing::ChildProcess::Options options;
    options.env = {"QTB_RELAY_URLS=off"};
    options.stderr_path = dir_ / ("submit-" + std::to_string(generation) + ".stderr");
    options.wait_first_line = false;
    auto child = qtb::testing::ChildProcess::Start(std::move(argv), options);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_TRUE(qtb::testing::Eventually([&] { return coordinators_[0].proxy->Waiting() > 0; },
                                         qtb::testing::kProcessHangBound))
        << name << ": the submission never reached the first proxy";
    // Journaled before any coordinator could see it.
    EXPECT_TRUE(std::filesystem::exists(pending + "/" + request.id + ".json")) << name;
    (*child)->Signal(SIGKILL);
    (*child)->Wait(std::chrono::minutes(5));
    for (auto& c : coordinators_) {
      c.proxy->Release();
      c.proxy->Reset();
    }
    sync = Space({"--key-file", KeyFile(), "sync"});
    ASSERT_EQ(sync.status, 0) << name << ": " << sync.err;
    ++generation;
    EXPECT_EQ(sync.out, std::vector<std::string>{R"({"generation":)" + std::to_string(generation) +
                                                 R"(,"space":")" + space + R"("})"})
        << name << ": exactly one new generation";
    EXPECT_FALSE(std::filesystem::exists(pending + "/" + request.id + ".json")) << name;
  }
}

// Two nodes register one brand-new space at the same moment: their first requests are held at
// the proxies until both are there, then go on together. Both runs of "sync" end at generation
// 1, and the authority holds one genesis.
TEST_F(SpaceProcessTest, TwoNodesRegisteringOneNewSpaceAtOnceBothReachTheOneGenesis) {
  store::testdir::WriteAll(KeyFile(), record::Encode(owner_.key));
  ASSERT_EQ(::chmod(KeyFile().c_str(), 0600), 0);
  const std::string space = owner_.space();
  for (auto& c : coordinators_) c.proxy->SetRouteMode("/rpc", Mode::kHoldBefore);
  std::vector<Started> runs;
  for (const char* node : {"node-a", "node-b"}) {
    runs.push_back(Start({"--key-file", KeyFile(), "sync"}, dir_ / node));
  }
  ASSERT_TRUE(qtb::testing::Eventually([&] { return coordinators_[0].proxy->Waiting() == 2; },
                                       qtb::testing::kProcessHangBound))
      << "the two runs never both reached the first proxy";
  for (auto& c : coordinators_) c.proxy->Reset();
  for (auto& started : runs) {
    const Run run = Finish(std::move(started));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::vector<std::string>{R"({"generation":1,"space":")" + space + R"("})"});
  }
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  auto sync = Call(*client, client->FilesystemRequestOf(record::kOpSync, record::SyncArguments{0}));
  ASSERT_TRUE(sync) << Outcome(sync);
  auto page = json::Read<record::FilesystemSync>(sync->text);
  ASSERT_TRUE(page) << sync->text;
  EXPECT_EQ(page->generation, 1u);
  ASSERT_TRUE(page->commits);
  EXPECT_EQ(page->commits->size(), 1u);
}

// A tree planted through the coordinators' own test client, then listed by qtb-space on fresh
// nodes: the owner's key sees the whole tree, a key shared for one folder exactly that subtree,
// each equal to the tree object the test builds from what it planted.
// mkdir made by one node is the tree another node pulls; "a" present, "a/b/c" takes two commits.
TEST_F(SpaceProcessTest, MkdirOnOneNodeIsTheTreeOfAnother) {
  ASSERT_EQ(Space({"init", "--descriptor", DescriptorFile(), "--key-file", KeyFile()}).status, 0);
  auto a = Space({"--key-file", KeyFile(), "mkdir", "a"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(a.out.size(), 1u);
  EXPECT_NE(a.out[0].find(R"("path":"a")"), std::string::npos) << a.out[0];
  auto sync = Space({"--key-file", KeyFile(), "sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  ASSERT_EQ(sync.out.size(), 1u);
  EXPECT_NE(sync.out[0].find(R"("generation":2)"), std::string::npos) << sync.out[0];
  auto abc = Space({"--key-file", KeyFile(), "mkdir", "a/b/c"});
  ASSERT_EQ(abc.status, 0) << abc.err;
  EXPECT_NE(abc.out.at(0).find(R"("path":"a/b/c")"), std::string::npos) << abc.out[0];

  const std::string other = dir_ / "space-other";
  auto tree = Finish(Start({"--key-file", KeyFile(), "tree"}, other));
  ASSERT_EQ(tree.status, 0) << tree.err;
  ASSERT_EQ(tree.out.size(), 1u);
  for (const char* path : {R"("path":"a")", R"("path":"a/b")", R"("path":"a/b/c")"}) {
    EXPECT_NE(tree.out[0].find(path), std::string::npos) << path << " in " << tree.out[0];
  }
  auto synced = Finish(Start({"--key-file", KeyFile(), "sync"}, other));
  ASSERT_EQ(synced.status, 0) << synced.err;
  EXPECT_NE(synced.out.at(0).find(R"("generation":4)"), std::string::npos) << synced.out[0];
  EXPECT_EQ(Space({"--key-file", KeyFile(), "mkdir"}).status, 2);
}

// A file put on one node (read from a file, then again from standard input) is the same bytes
// when another node gets it: the chunks come from the coordinators that staged them.
TEST_F(SpaceProcessTest, PutOnOneNodeGetOnAnother) {
  ASSERT_EQ(Space({"init", "--descriptor", DescriptorFile(), "--key-file", KeyFile()}).status, 0);
  const std::string source = dir_ / "content.bin";
  store::testdir::WriteAll(source, space::testing::TestContent(20 * 1'048'576 + 17));
  auto put = Space({"--key-file", KeyFile(), "put", "c.bin", "in/here", source, "--timings"});
  ASSERT_EQ(put.status, 0) << put.err;
  ASSERT_EQ(put.out.size(), 1u);
  EXPECT_NE(put.out[0].find(R"("size":20971537)"), std::string::npos) << put.out[0];
  EXPECT_NE(put.out[0].find(R"("total_ms":)"), std::string::npos) << put.out[0];
  const std::string id = json::Read<FileAnswer>(put.out[0]).value().id;

  const auto expected = qtb::testing::RunCommand("sha256sum < " + source);
  const std::string other = dir_ / "space-other";
  const std::string get = std::string(QTB_SPACE_BINARY) + " --root " + other + " --key-file " +
                          KeyFile() + " get " + id + " | sha256sum";
  EXPECT_EQ(qtb::testing::RunCommand("QTB_RELAY_URLS=off " + get), expected);

  // The next revision from standard input; the other node reads the new bytes.
  auto again = qtb::testing::RunCommand(
      "printf 'short' | QTB_RELAY_URLS=off " + std::string(QTB_SPACE_BINARY) + " --root " +
      (dir_ / "space-client") + " --key-file " + KeyFile() + " put c.bin in/here");
  EXPECT_NE(again.find(id), std::string::npos) << again;
  EXPECT_EQ(
      qtb::testing::RunCommand("QTB_RELAY_URLS=off " + std::string(QTB_SPACE_BINARY) + " --root " +
                               other + " --key-file " + KeyFile() + " get " + id),
      "short");
  auto create = Space({"--key-file", KeyFile(), "put", "c.bin", "in/here", source, "--create"});
  EXPECT_EQ(create.status, 1);
  EXPECT_NE(create.err.find("file already exists"), std::string::npos) << create.err;
}

// A 64 MiB put on node A (qtb-space) while node B (the client in this process, same key) commits
// a folder every 20 ms until the put ends: the put's commit, overtaken by B's commits, is retried
// past them and lands; node B reads the put's bytes.
TEST_F(SpaceProcessTest, APutLandsWhileAnotherNodeCommitsEvery20ms) {
  store::testdir::WriteAll(KeyFile(), record::Encode(owner_.key));
  ASSERT_EQ(::chmod(KeyFile().c_str(), 0600), 0);
  auto b = OwnerClient();
  ASSERT_TRUE(b);
  Initialize(*b);
  const std::string source = dir_ / "content.bin";
  const std::string content = space::testing::TestContent(64 * 1'048'576);
  store::testdir::WriteAll(source, content);
  Started put = Start({"--key-file", KeyFile(), "--deadline", "5m", "put", "big.bin", "", source});
  int made = 0;
  while (put.child && put.child->Running() && made < 10'000) {
    auto folder = qtb::testing::BoundedBlockOn(ex(), b->Mkdir(Ctx(), "b" + std::to_string(made)));
    ASSERT_TRUE(folder) << folder.error().message;
    ++made;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Run done = Finish(std::move(put));
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_GE(made, 2) << "node B committed too little while the put ran";
  ASSERT_EQ(done.out.size(), 1u);
  const std::string id = json::Read<FileAnswer>(done.out[0]).value().id;
  auto reader = qtb::testing::BoundedBlockOn(ex(), b->OpenFile(Ctx(), id));
  if (!reader) {
    ASSERT_TRUE(qtb::testing::BoundedBlockOn(ex(), b->Refresh(Ctx())));
    reader = qtb::testing::BoundedBlockOn(ex(), b->OpenFile(Ctx(), id));
  }
  ASSERT_TRUE(reader) << reader.error().message;
  std::string read, buffer(1 << 20, '\0');
  for (;;) {
    auto n = qtb::testing::BoundedBlockOn(ex(), (*reader)->Read(buffer));
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    read.append(buffer.data(), *n);
  }
  EXPECT_TRUE(read == content) << "node B read " << read.size() << " bytes that differ";
}

// What a crashed upload can leave in a storage directory: staging directories, and the upload
// pins of pins.json ({"<chunk hash>":true,...}).
struct Leftovers {
  int staging = 0;
  int pins = 0;
};
Leftovers LeftoversIn(const std::string& root) {
  Leftovers out;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".upload-")) ++out.staging;
  }
  const std::string pins = store::testdir::ReadAll(root + "/pins.json");
  for (std::size_t at = 0; (at = pins.find(":true", at)) != std::string::npos; ++at) ++out.pins;
  return out;
}

// A put killed (SIGKILL) while its chunks are being staged to the coordinators leaves its staging
// directory and its chunks' upload pins behind; the next run on that storage directory sweeps both
// before its operation. While the put runs, another run on its directory is refused by the storage
// lock and sweeps nothing from under it.
TEST_F(SpaceProcessTest, APutKilledWhileStagingIsSweptByTheNextRun) {
  ASSERT_EQ(Space({"init", "--descriptor", DescriptorFile(), "--key-file", KeyFile()}).status, 0);
  const std::string root = dir_ / "space-client";
  const std::string source = dir_ / "content.bin";
  store::testdir::WriteAll(source, space::testing::TestContent(3 * 1'048'576 + 5));
  for (auto& c : coordinators_) c.proxy->SetRouteMode("/stage", Mode::kHoldBefore);
  Started put = Start({"--key-file", KeyFile(), "put", "k.bin", "", source});
  ASSERT_TRUE(qtb::testing::Eventually([&] { return coordinators_[0].proxy->Waiting() > 0; },
                                       qtb::testing::kProcessHangBound))
      << "the put never staged a chunk to the first coordinator";
  // The chunks are pinned before the first is staged.
  Leftovers during = LeftoversIn(root);
  EXPECT_EQ(during.staging, 1);
  EXPECT_EQ(during.pins, 4);

  const Run refused = Space({"--key-file", KeyFile(), "open"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("another native mesh process owns this storage directory"),
            std::string::npos)
      << refused.err;
  during = LeftoversIn(root);
  EXPECT_EQ(during.staging, 1) << "the refused run swept the running put's staging";
  EXPECT_EQ(during.pins, 4) << "the refused run released the running put's pins";

  put.child->Signal(SIGKILL);
  put.child->Wait(std::chrono::minutes(5));
  for (auto& c : coordinators_) c.proxy->Reset();
  const Leftovers left = LeftoversIn(root);
  EXPECT_EQ(left.staging, 1);
  EXPECT_EQ(left.pins, 4);

  auto key = record::ParseKey(store::testdir::ReadAll(KeyFile()));
  ASSERT_TRUE(key);
  const Run sync = Space({"--key-file", KeyFile(), "sync"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(sync.out, std::vector<std::string>{R"({"generation":1,"space":")" +
                                               key->capability.Space() + R"("})"})
      << "the killed put committed nothing";
  const Leftovers after = LeftoversIn(root);
  EXPECT_EQ(after.staging, 0);
  EXPECT_EQ(after.pins, 0);
}

// Two nodes create one name at once (put --create): both find the name free and stage their
// chunk, held at the proxies until both are there. Exactly one commit lands; the other run ends
// with "filesystem name already exists" and leaves no pins or staging; a third node reads the
// winner's bytes under that name.
TEST_F(SpaceProcessTest, AnExclusiveCreateRaceBetweenTwoNodesHasOneWinner) {
  ASSERT_EQ(Space({"init", "--descriptor", DescriptorFile(), "--key-file", KeyFile()}).status, 0);
  const std::vector<std::string> nodes = {"node-a", "node-b"};
  std::vector<std::string> sources;
  for (const auto& node : nodes) {
    sources.push_back(dir_ / (node + ".bin"));
    store::testdir::WriteAll(sources.back(), "written by " + node);
  }
  for (auto& c : coordinators_) c.proxy->SetRouteMode("/stage", Mode::kHoldBefore);
  std::vector<Started> runs;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    runs.push_back(
        Start({"--key-file", KeyFile(), "put", "race.txt", "shared", sources[i], "--create"},
              dir_ / nodes[i]));
  }
  // One chunk each, staged to both coordinators at once.
  ASSERT_TRUE(qtb::testing::Eventually(
      [&] {
        return coordinators_[0].proxy->Waiting() == 2 && coordinators_[1].proxy->Waiting() == 2;
      },
      qtb::testing::kProcessHangBound))
      << "the two creates never both reached staging";
  for (auto& c : coordinators_) c.proxy->Reset();

  std::vector<Run> done;
  for (auto& started : runs) done.push_back(Finish(std::move(started)));
  int winner = -1;
  for (int i = 0; i < 2; ++i) {
    if (done[i].status == 0) {
      EXPECT_EQ(winner, -1) << "both creates succeeded";
      winner = i;
      continue;
    }
    EXPECT_EQ(done[i].status, 1);
    EXPECT_EQ(done[i].err, R"({"code":"exists","detail":"filesystem name already exists"})"
                           "\n")
        << nodes[i];
    const Leftovers left = LeftoversIn(dir_ / nodes[i]);
    EXPECT_EQ(left.staging, 0) << nodes[i];
    EXPECT_EQ(left.pins, 0) << nodes[i] << ": the losing upload kept its pins";
  }
  ASSERT_NE(winner, -1) << "neither create succeeded: " << done[0].err << done[1].err;
  ASSERT_EQ(done[winner].out.size(), 1u);
  const std::string id = json::Read<FileAnswer>(done[winner].out[0]).value().id;

  const std::string third = dir_ / "node-c";
  const Run listing = Finish(Start({"--key-file", KeyFile(), "ls", "shared"}, third));
  ASSERT_EQ(listing.status, 0) << listing.err;
  ASSERT_EQ(listing.out.size(), 1u);
  const std::string& listed = listing.out[0];
  const auto first = listed.find(R"("name":"race.txt")");
  EXPECT_NE(first, std::string::npos) << listed;
  EXPECT_EQ(listed.find(R"("name":"race.txt")", first + 1), std::string::npos) << listed;
  EXPECT_EQ(
      qtb::testing::RunCommand("QTB_RELAY_URLS=off " + std::string(QTB_SPACE_BINARY) + " --root " +
                               third + " --key-file " + KeyFile() + " get " + id),
      "written by " + nodes[winner]);
}

TEST_F(SpaceProcessTest, TreeOnAFreshNodeShowsWhatWasPlanted) {
  using namespace record::testing;
  const record::Key& owner = owner_.key;
  auto client = OwnerClient();
  ASSERT_TRUE(client);
  Initialize(*client);

  // The model: folders and files with their display paths (from the owner's root).
  struct Planted {
    record::Record record;
    std::string path;
    Bytes secret;  // Folders: their own secret.
    std::int64_t size = 0;
  };
  std::vector<Planted> planted;
  auto folder = [&](const Planted* parent, const std::string& name) {
    std::vector<std::string> path =
        parent ? record::Elements(parent->record.path) : std::vector<std::string>{};
    path.push_back(FolderID());
    const record::Plain plain = NewPlain(name, true);
    Planted f{
        NewItemIn(owner, parent ? parent->secret : FolderSecret(owner), "folder", path, plain),
        parent ? parent->path + "/" + name : name, FolderKeyOf(plain), 0};
    planted.push_back(f);
    return f;
  };
  auto file = [&](const Planted* parent, const std::string& name, std::int64_t size) {
    record::Plain plain = NewPlain(name);
    plain.entry.size = size;
    plain.entry.hash = crypto::digest(name);
    planted.push_back(Planted{
        NewItemIn(owner, parent ? parent->secret : FolderSecret(owner), "file",
                  parent ? record::Elements(parent->record.path) : std::vector<std::string>{},
                  plain),
        parent ? parent->path + "/" + name : name,
        {},
        size});
  };
  const Planted docs = folder(nullptr, "docs");
  const Planted deep = folder(&docs, "deep");
  const Planted photos = folder(nullptr, "photos");
  file(&docs, "a.txt", 11);
  file(&deep, "b.bin", 2000);
  file(&photos, "c.jpg", 300);
  file(nullptr, "readme", 4);

  record::FilesystemTransaction tx;
  tx.base = 1;
  tx.records.emplace();
  for (const auto& p : planted) tx.records->push_back(p.record);
  authority::testing::RpcClient rpc(ex(), coordinators_[0].node.url, (*descriptor_.nodes)[0]);
  auto committed = rpc.Call(SignedRequest(owner, json::Write(tx)));
  ASSERT_TRUE(committed && committed->code.empty()) << authority::testing::Outcome(committed);

  // The tree object of the planted items below `top` (display paths cut below it).
  const std::string space = owner_.space();
  auto model = [&](const std::string& top) {
    auto inside = [&](const std::string& path) {
      return top.empty() ? path : path.substr(top.size() + 1);
    };
    std::map<std::string, std::pair<std::string, TreeFolder>> folders;  // path -> (id, entry)
    BasicTreeObject<FileObject> tree;                                   // With files of their own.
    TreeFolder root;
    root.name = "All Files";
    folders[""] = {"", root};
    for (const auto& p : planted) {
      if (!top.empty() && !p.path.starts_with(top + "/")) continue;
      const std::string path = inside(p.path);
      const auto slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
      if (p.record.kind == "folder") {
        TreeFolder f;
        f.id = p.record.id;
        f.name = name;
        f.parent = parent;
        f.path = path;
        folders[path] = {p.record.id, f};
        continue;
      }
      FileObject f;
      f.created_at = "2026-12-17T01:00:00Z";
      f.durable_copies = descriptor_.copies;
      f.folder = parent;
      f.id = p.record.id;
      f.name = name;
      f.path = path;
      f.path_uri = "qtb://" + space + "/" + path;
      f.revision = p.record.Hash();
      f.sha256 = crypto::digest(name);
      f.size = p.size;
      f.uri = "qtb://" + space + "/@file/" + p.record.id;
      tree.files.push_back(f);
      tree.total_files += 1;
      tree.total_size += p.size;
      for (std::string at = parent;;) {
        folders[at].second.file_count += 1;
        folders[at].second.size += p.size;
        if (at.empty()) break;
        const auto cut = at.rfind('/');
        at = cut == std::string::npos ? "" : at.substr(0, cut);
      }
    }
    std::sort(tree.files.begin(), tree.files.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    for (auto& [path, entry] : folders) tree.folders.push_back(entry.second);
    return json::Write(tree);
  };

  // The owner's key on a fresh node.
  store::testdir::WriteAll(KeyFile(), record::Encode(owner));
  const Run whole = Space({"--key-file", KeyFile(), "tree"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  ASSERT_EQ(whole.out.size(), 1u);
  EXPECT_EQ(whole.out[0], model(""));

  // A key shared for docs, on another fresh node that knows the authority only as trusted.
  const std::string shared_file = dir_ / "docs.key";
  store::testdir::WriteAll(
      shared_file,
      record::Encode(
          record::Share(owner, record::Elements(docs.record.path), docs.secret).value()));
  const std::string authority = dir_ / "authority.json";
  store::testdir::WriteAll(authority, json::Write(descriptor_));
  const Run shared = Finish(
      Start({"--key-file", shared_file, "--authority", authority, "tree"}, dir_ / "shared-node"));
  ASSERT_EQ(shared.status, 0) << shared.err;
  ASSERT_EQ(shared.out.size(), 1u);
  EXPECT_EQ(shared.out[0], model("docs"));

  // ls of a folder, and of one the key does not see.
  const Run listing = Finish(Start(
      {"--key-file", shared_file, "--authority", authority, "ls", "/deep/"}, dir_ / "shared-node"));
  ASSERT_EQ(listing.status, 0) << listing.err;
  ASSERT_EQ(listing.out.size(), 1u);
  // The listing of deep: its one file and the way back to the root.
  const std::string& listed = listing.out[0];
  EXPECT_NE(listed.find(
                R"("breadcrumbs":[{"name":"All Files","path":""},{"name":"deep","path":"deep"}])"),
            std::string::npos)
      << listed;
  EXPECT_NE(listed.find(R"("path":"deep/b.bin")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("file_count":1,"files":[{)"), std::string::npos) << listed;
  const Run missing = Finish(Start(
      {"--key-file", shared_file, "--authority", authority, "ls", "photos"}, dir_ / "shared-node"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(R"({"code":"notfound","detail":"folder not found"})"),
            std::string::npos)
      << missing.err;
}

// A stand-in mount client: qtb-space fsops, one operation per line.
class FsopsTest : public SpaceProcessTest {
 protected:
  void StartFsops() {
    std::vector<std::string> argv = {QTB_SPACE_BINARY, "--root",  dir_ / "space-client",
                                     "--key-file",     KeyFile(), "fsops"};
    qtb::testing::ChildProcess::Options options;
    options.env = {"QTB_RELAY_URLS=off"};
    options.stderr_path = dir_ / ("fsops-" + std::to_string(++runs_) + ".stderr");
    options.wait_first_line = false;
    options.stdin_pipe = true;
    auto child = qtb::testing::ChildProcess::Start(std::move(argv), options);
    ASSERT_TRUE(child) << child.error().message;
    fsops_ = std::move(*child);
    answered_ = 0;
  }
  // Sends one operation and waits for its answer line.
  std::string Ask(const std::string& body) {
    if (!fsops_) return "";
    EXPECT_TRUE(fsops_->WriteStdin(body + "\n"));
    const std::size_t want = ++answered_;
    const bool got = fsops_->WaitUntil([want](const auto& lines) { return lines.size() >= want; },
                                       qtb::testing::kProcessHangBound);
    EXPECT_TRUE(got) << "fsops gave no answer to " << body.substr(0, 200);
    auto lines = fsops_->Lines();
    return lines.size() >= want ? lines[want - 1] : "";
  }
  static std::string Body(int n, const std::string& rest) {
    return R"({"request_id":")" + crypto::digest("fsops " + std::to_string(n)) + R"(",)" + rest +
           "}";
  }
  static std::string Member(const std::string& answer, const std::string& key) {
    auto object = json::Read<std::map<std::string, json::Raw>>(answer);
    if (!object || object->count(key) == 0) return "";
    auto text = json::Read<std::string>(object->at(key).text);
    return text ? *text : object->at(key).text;
  }
  // The generation after a refresh, through the running fsops.
  std::uint64_t Generation() {
    const std::string text = Member(Ask(Body(1000 + ++syncs_, R"("op":"sync")")), "generation");
    return text.empty() ? 0 : std::stoull(text);
  }

  std::unique_ptr<qtb::testing::ChildProcess> fsops_;
  std::size_t answered_ = 0;
  int syncs_ = 0;
};

// create, open, write, read, rename, unlink, read through the old handle, rmdir, sync.
TEST_F(FsopsTest, AMountClientSession) {
  ASSERT_EQ(Space({"init", "--descriptor", DescriptorFile(), "--key-file", KeyFile()}).status, 0);
  StartFsops();
  const std::string folder = Member(Ask(Body(1, R"("op":"mkdir","parent":"","name":"d")")), "id");
  ASSERT_EQ(folder.size(), 36u);
  const std::string created =
      Ask(Body(2, R"("op":"create","parent":")" + folder + R"(","name":"f","data":"aGVsbG8=")"));
  const std::string file = Member(created, "id");
  ASSERT_EQ(file.size(), 36u) << created;
  const std::string handle =
      Member(Ask(Body(3, R"("op":"open","inode":")" + file + R"(","writable":true)")), "handle");
  ASSERT_EQ(handle.size(), 64u);
  const std::string wrote =
      Ask(Body(4, R"("op":"write","handle":")" + handle + R"(","offset":5,"data":"IHdvcmxk")"));
  EXPECT_EQ(Member(wrote, "offset"), "5") << wrote;
  const std::string read =
      Body(5, R"("op":"read","handle":")" + handle + R"(","offset":0,"size":1048576)");
  EXPECT_EQ(Member(Ask(read), "data"), "aGVsbG8gd29ybGQ=");  // "hello world"
  EXPECT_EQ(Ask(Body(6, R"("op":"rename","inode":")" + file + R"(","parent":"","name":"g",)" +
                            R"("source_parent":")" + folder + R"(","source_name":"f")")),
            R"({"id":")" + file + R"("})");
  EXPECT_EQ(Ask(Body(7, R"("op":"unlink","inode":")" + file +
                            R"(","source_parent":"","source_name":"g")")),
            R"({"id":")" + file + R"("})");
  EXPECT_EQ(Member(Ask(Body(8, R"("op":"read","handle":")" + handle + R"(","offset":6,"size":5)")),
                   "data"),
            "d29ybGQ=");  // "world"
  const std::string rmdir = Ask(
      Body(9, R"("op":"rmdir","inode":")" + folder + R"(","source_parent":"","source_name":"d")"));
  EXPECT_EQ(rmdir, R"({"ok":true})");
  const std::string synced = Ask(Body(10, R"("op":"sync")"));
  EXPECT_EQ(Member(synced, "generation").empty(), false) << synced;
  EXPECT_EQ(Ask(Body(11, R"("op":"close","handle":")" + handle + R"(")")), R"({"ok":true})");
  EXPECT_EQ(Ask(Body(12, R"("op":"read","handle":")" + handle + R"(","offset":0,"size":1)")),
            R"({"code":"badfd","detail":"file handle is no longer open"})");
  EXPECT_EQ(Ask(std::string(2'097'153, ' ')),
            R"({"code":"invalid","detail":"request body too large"})");
  EXPECT_EQ(Ask("close"),
            R"({"code":"invalid","detail":"a valid filesystem operation identity is required"})");
  fsops_->CloseStdin();
  EXPECT_EQ(fsops_->Wait(std::chrono::minutes(5)), 0);
}

// fsops is killed while a proxy holds the answer to its write's commit: started again, the same
// write is answered from the stored result, and the generation moved once.
TEST_F(FsopsTest, AWriteKilledAfterItsCommitIsReplayedAfterARestart) {
  ASSERT_EQ(Space({"init", "--descriptor", DescriptorFile(), "--key-file", KeyFile()}).status, 0);
  StartFsops();
  const std::string created =
      Ask(Body(1, R"("op":"create","parent":"","name":"f","data":"aGVsbG8=")"));
  const std::string file = Member(created, "id");
  ASSERT_EQ(file.size(), 36u) << created;
  const std::string handle =
      Member(Ask(Body(2, R"("op":"open","inode":")" + file + R"(","writable":true)")), "handle");
  ASSERT_EQ(handle.size(), 64u);
  const std::uint64_t before = Generation();

  // The write's chunk is held on its way to the coordinators; meanwhile its commit's answer is
  // set to be held, then the chunk goes on.
  const std::string write =
      Body(3, R"("op":"write","handle":")" + handle + R"(","offset":0,"data":"SEVMTE8=")");
  const std::string id = crypto::digest("fsops 3");
  for (auto& c : coordinators_) c.proxy->SetRouteMode("/stage", Mode::kHoldBefore);
  ASSERT_TRUE(fsops_->WriteStdin(write + "\n"));
  ASSERT_TRUE(qtb::testing::Eventually(
      [&] { return coordinators_[0].proxy->Waiting() + coordinators_[1].proxy->Waiting() > 0; },
      qtb::testing::kProcessHangBound))
      << "the write's chunk never reached a proxy";
  for (auto& c : coordinators_) {
    c.proxy->SetEnvelopeMode(id, Mode::kHoldAfter);
    c.proxy->SetRouteMode("/stage", Mode::kPass);
    c.proxy->Release();
  }
  auto commit_held = [&] {
    for (auto& c : coordinators_) {
      const auto seen = c.proxy->Envelopes();
      // Seen twice: the receipt lookup, then the commit, which waits now.
      if (c.proxy->Waiting() > 0 && std::count(seen.begin(), seen.end(), id) >= 2) return true;
    }
    return false;
  };
  ASSERT_TRUE(qtb::testing::Eventually(commit_held, qtb::testing::kProcessHangBound))
      << "the write's commit was never held after forwarding";
  fsops_->Signal(SIGKILL);
  fsops_->Wait(std::chrono::minutes(5));
  for (auto& c : coordinators_) {
    c.proxy->Release();
    c.proxy->Reset();
  }

  StartFsops();
  EXPECT_EQ(Ask(write), R"({"id":")" + file + R"(","offset":0,"replayed":true})");
  EXPECT_EQ(Generation(), before + 1);
  // The content is the write's: a new handle reads it.
  const std::string again =
      Member(Ask(Body(4, R"("op":"open","inode":")" + file + R"(","writable":false)")), "handle");
  EXPECT_EQ(Member(Ask(Body(5, R"("op":"read","handle":")" + again + R"(","offset":0,"size":5)")),
                   "data"),
            "SEVMTE8=");
  fsops_->CloseStdin();
  EXPECT_EQ(fsops_->Wait(std::chrono::minutes(5)), 0);
}

}  // namespace
}  // namespace qtb::space::testing
