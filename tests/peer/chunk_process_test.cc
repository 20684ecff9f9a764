// Chunk movement between qtb-testpeer processes on 127.0.0.1, relays off (QTB_RELAY_URLS=off,
// network mode "disabled") and no LAN discovery: new writes replicated to durable peers, reads
// through the mesh, with liars among the peers (they claim every chunk they know of and send
// wrong bytes).
//
// The durable peers, the liars and the writer of 200 chunks of 1 MiB are shared by the suite: they
// are the expensive part.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "mesh/record/record.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"
#include "tests/peer/testing/test_peer.h"
#include "tests/process/child_process.h"

namespace qtb {
namespace {

using qtb::testing::BoundedBlockOn;

using namespace std::chrono_literals;
using store::testdir::ReadAll;
using store::testdir::TestDir;
using testing::ChildProcess;

// Only against hangs: every step ends long before.
constexpr auto kCommandBound = 120s;

// A running test peer and its storage directory.
struct TestPeer {
  testing::TestPeer started;
  std::string root;
  ChildProcess* process() const { return started.process.get(); }
  const std::string& id() const { return started.id; }
  std::string url() const { return started.url(); }
  std::string Ask(const std::string& command) {
    auto answer = started.process->Ask(command, kCommandBound);
    return answer ? *answer : answer.error().message;
  }
};

Result<TestPeer> StartPeer(const std::string& root, std::vector<std::string> args) {
  std::vector<std::string> argv = {"--root", root, "--network-mode", "disabled",
                                   "--exit-on-stdin-close"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = testing::StartTestPeer(std::move(argv), "", 60s);
  if (!started) return Fail(started.error());
  return TestPeer{std::move(*started), root};
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// The chunk list a fixture peer wrote.
std::vector<record::Blob> ChunksOf(const TestPeer& peer) {
  auto chunks = json::Read<std::vector<record::Blob>>(ReadAll(peer.root + "/chunks.json"));
  return chunks ? *chunks : std::vector<record::Blob>{};
}

// The upload-pinned chunk hashes of a peer's store, from its pin file.
std::set<std::string> PinsOf(const TestPeer& peer) {
  auto pins = json::Read<std::map<std::string, bool>>(ReadAll(peer.root + "/pins.json"));
  std::set<std::string> out;
  if (pins) {
    for (const auto& [hash, on] : *pins) {
      if (on) out.insert(hash);
    }
  }
  return out;
}

std::set<std::string> HashesOf(const std::vector<record::Blob>& chunks) {
  std::set<std::string> out;
  for (const auto& c : chunks) out.insert(c.hash);
  return out;
}

class ChunkProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TestDir;
    for (const char* name : {"durable1", "durable2"}) {
      durable_.push_back(Started(name, {"--durable", "--storage-mode", "mirror"}));
    }
    for (const char* name : {"liar1", "liar2"}) {
      liars_.push_back(Started(name, {"--durable", "--storage-mode", "mirror", "--liar"}));
    }
    // The writer: 200 upload-pinned chunks of 1 MiB, two durable peers.
    writer_ = new TestPeer(Started(
        "writer", {"--chunk-fixture", "200", "--upload-pin", "--authority-nodes",
                   Join({durable_[0].id(), durable_[1].id()}), "--peers", Join(Urls(durable_))}));
  }
  static void TearDownTestSuite() {
    delete writer_;
    writer_ = nullptr;
    durable_.clear();
    liars_.clear();
    delete dir_;
    dir_ = nullptr;
  }

  static TestPeer Started(const std::string& name, std::vector<std::string> args) {
    auto peer = StartPeer(*dir_ / name, std::move(args));
    EXPECT_TRUE(peer) << name << ": " << peer.error().message;
    return peer ? std::move(*peer) : TestPeer{};
  }
  static std::vector<std::string> Urls(const std::vector<TestPeer>& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p.url());
    return out;
  }
  static std::vector<std::string> Ids(const std::vector<TestPeer>& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p.id());
    return out;
  }

  // Whether the peer at url serves the chunk whole and intact.
  bool HoldsIntact(const std::string& url, const record::Blob& chunk) {
    http::ClientRequest request;
    request.method = "GET";
    request.url = url + "/api/mesh/v2/objects/" + chunk.hash;
    auto answer = BoundedBlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
    return answer && answer->status == 200 &&
           static_cast<std::int64_t>(answer->body.size()) == chunk.size &&
           crypto::digest(std::string_view(answer->body)) == chunk.hash;
  }
  // How many of the chunks the peer at url holds intact.
  int IntactCount(const std::string& url, const std::vector<record::Blob>& chunks) {
    int n = 0;
    for (const auto& c : chunks) n += HoldsIntact(url, c) ? 1 : 0;
    return n;
  }

  void TearDown() override { client_->CloseIdle(); }

  static TestDir* dir_;
  static std::vector<TestPeer> durable_;
  static std::vector<TestPeer> liars_;
  static TestPeer* writer_;

  Runtime rt_{Runtime::Options{2, 2}};
  std::shared_ptr<http::Client> client_ =
      http::Client::Make(rt_.executor(), http::ClientSettings{}).value();
};

TestDir* ChunkProcess::dir_ = nullptr;
std::vector<TestPeer> ChunkProcess::durable_;
std::vector<TestPeer> ChunkProcess::liars_;
TestPeer* ChunkProcess::writer_ = nullptr;

TEST_F(ChunkProcess, ReplicationReleasesPinsOnlyForProvenDurableCopies) {
  ASSERT_TRUE(writer_->process());
  const std::vector<record::Blob> chunks = ChunksOf(*writer_);
  ASSERT_EQ(chunks.size(), 200u);
  ASSERT_EQ(PinsOf(*writer_), HashesOf(chunks));

  EXPECT_EQ(writer_->Ask("replicate"), "2");
  EXPECT_TRUE(PinsOf(*writer_).empty());
  for (const auto& d : durable_) EXPECT_EQ(IntactCount(d.url(), chunks), 200) << d.root;

  // Two durable peers that only claim the chunks: nothing counts and every pin stays.
  TestPeer fooled =
      Started("fooled", {"--chunk-fixture", "6", "--chunk-size", "65536", "--upload-pin",
                         "--authority-nodes", Join(Ids(liars_)), "--peers", Join(Urls(liars_))});
  const std::vector<record::Blob> small = ChunksOf(fooled);
  ASSERT_EQ(small.size(), 6u);
  EXPECT_EQ(fooled.Ask("replicate"), "0");
  EXPECT_EQ(PinsOf(fooled), HashesOf(small));
  // The liars do claim them: a HEAD alone would have been believed.
  http::ClientRequest head;
  head.method = "HEAD";
  head.url = liars_[0].url() + "/api/mesh/v2/objects/" + small[0].hash;
  auto claimed = BoundedBlockOn(rt_.executor(), client_->Do(Context(), std::move(head)));
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->status, 200);
  EXPECT_EQ(claimed->headers.Get("X-QTB-SHA256"), small[0].hash);
  EXPECT_EQ(claimed->headers.Get("Content-Length"), "65536");
}

TEST_F(ChunkProcess, ReadsSkipLiarsAndKeepWhatTheyRead) {
  // A writer whose records reach the liars (its pinned chunks do not), so that they claim them.
  TestPeer writer = Started("read-source", {"--chunk-fixture", "4", "--chunk-size", "100000",
                                            "--upload-pin", "--peers", Join(Urls(liars_))});
  const std::vector<record::Blob> chunks = ChunksOf(writer);
  ASSERT_EQ(chunks.size(), 4u);
  ASSERT_EQ(writer.Ask("replicate"), "0");
  std::vector<std::string> sources = Urls(liars_);
  sources.push_back(writer.url());
  TestPeer reader = Started("reader", {"--peers", Join(sources)});
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(reader.Ask("read " + chunks[i].hash + " " + std::to_string(chunks[i].size)),
              "ok " + std::to_string(chunks[i].size));
    EXPECT_TRUE(HoldsIntact(reader.url(), chunks[i]));
  }
  // A chunk nobody holds; the liars know no record of it and do not claim it.
  const std::string unknown = crypto::digest(std::string_view("no such chunk"));
  EXPECT_EQ(reader.Ask("read " + unknown + " 1000"),
            "no reachable peer holds a valid requested encrypted chunk");
  EXPECT_EQ(reader.Ask("read nothex 1000"), "invalid encrypted chunk request");
  EXPECT_EQ(reader.Ask("fly"), "unknown command: fly");
  reader.process()->CloseStdin();
  EXPECT_EQ(reader.process()->Wait(), 0);
}

TEST_F(ChunkProcess, AFreshMirrorFillsItselfFromTheMesh) {
  ASSERT_TRUE(writer_->process());
  const std::vector<record::Blob> chunks = ChunksOf(*writer_);
  ASSERT_EQ(chunks.size(), 200u);
  // It learns the records from the peers and the chunks they list from the writer's catalog; the
  // writer, and the durable peers once replication has run, are its sources.
  std::vector<std::string> sources = Urls(durable_);
  sources.push_back(writer_->url());
  TestPeer mirror =
      Started("mirror", {"--storage-mode", "mirror", "--run", "--interval", "200ms", "--authority",
                         writer_->root + "/authority.json", "--peers", Join(sources)});
  ASSERT_TRUE(mirror.process());
  const auto give_up = std::chrono::steady_clock::now() + kCommandBound;
  int held = 0;
  while (held < 200 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(200ms);
    held = 0;
    for (const auto& c : chunks) {
      held += std::filesystem::exists(mirror.root + "/objects/" + c.hash) ? 1 : 0;
    }
  }
  EXPECT_EQ(IntactCount(mirror.url(), chunks), 200);
}

// A balanced peer that is not durable and has no workspaces: placement puts every chunk on the
// durable peers, so it gives a chunk up once two durable peers of its authority prove they hold
// it, and only then.
TEST_F(ChunkProcess, ABalancedPeerGivesUpOnlyWhatTwoDurablePeersProve) {
  TestPeer third = Started("durable3", {"--durable", "--storage-mode", "mirror"});
  ASSERT_TRUE(third.process());
  auto writer = [&](const std::string& name, std::vector<TestPeer*> peers, bool pinned) {
    std::vector<std::string> ids, urls;
    for (const TestPeer* p : peers) {
      ids.push_back(p->id());
      urls.push_back(p->url());
    }
    std::vector<std::string> args = {"--chunk-fixture",   "8",       "--chunk-size", "65536",
                                     "--authority-nodes", Join(ids), "--peers",      Join(urls)};
    if (pinned) args.push_back("--upload-pin");
    return Started(name, args);
  };
  TestPeer* d1 = &durable_[0];
  TestPeer* d2 = &durable_[1];
  TestPeer* l1 = &liars_[0];
  TestPeer* l2 = &liars_[1];

  // Two honest durable peers and two liars. Upload pins hold everything until replication.
  TestPeer both = writer("gives-up", {d1, d2, l1, l2}, true);
  const std::vector<record::Blob> chunks = ChunksOf(both);
  ASSERT_EQ(chunks.size(), 8u);
  EXPECT_EQ(both.Ask("prune"), "removed 0 held 8");
  EXPECT_EQ(both.Ask("replicate"), "2");
  EXPECT_EQ(both.Ask("prune"), "removed 8 held 0");
  for (const TestPeer* d : {d1, d2}) EXPECT_EQ(IntactCount(d->url(), chunks), 8) << d->root;

  // One of the two honest copies gone with its peer: the liars' claims make up for nothing.
  TestPeer stopped = writer("one-stopped", {d1, &third, l1, l2}, true);
  EXPECT_EQ(stopped.Ask("replicate"), "2");
  third.process()->CloseStdin();
  EXPECT_EQ(third.process()->Wait(), 0);
  EXPECT_EQ(stopped.Ask("prune"), "removed 0 held 8");

  // Only liars, who learnt the records (the chunks carry no pins, so nothing is uploaded).
  TestPeer fooled = writer("only-liars", {l1, l2}, false);
  (void)fooled.Ask("replicate");
  EXPECT_EQ(fooled.Ask("prune"), "removed 0 held 8");
}

}  // namespace
}  // namespace qtb
