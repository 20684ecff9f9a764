// Opening a peer: identity, saved storage policy, known peers and their file.

#include "mesh/peer/peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/store/fault_disk.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::peer {
namespace {

using store::testdir::Exists;
using store::testdir::ReadAll;
using store::testdir::WriteAll;
using testing::PeerHarness;

// Policies are compared as JSON text, which keeps a null workspaces list distinct from an empty
// one.
std::string Describe(const StoragePolicy& policy) { return json::Write(policy); }

// Opens the same directory twice. The second opening gets neither seeds nor an authority, so the
// peers it knows must come from peers.json and its ID from identity.key.
TEST(OpenPeer, FreshDirectoryMakesAnIdentityKeptOnReopening) {
  PeerHarness h;
  PeerConfig config = h.Config();
  config.seeds = {"http://127.0.0.1:9001/", "http://127.0.0.1:9002"};
  config.authority = store::testing::NewDescriptor();
  config.url = "http://127.0.0.1:7000//";
  std::string id;
  {
    auto peer = h.Open(config);
    ASSERT_TRUE(peer) << peer.error().message;
    id = (*peer)->id();
    EXPECT_EQ(ReadAll(h / "identity.key").size(), 32u);
    EXPECT_EQ((*peer)->id(), crypto::publicKey(ByteView((*peer)->seed())));
    EXPECT_EQ((*peer)->url(), "http://127.0.0.1:7000");
    EXPECT_EQ(Describe((*peer)->Policy()), R"({"mode":"mirror","workspaces":null,"replicas":2})");
    // The seeds appear without their trailing slash; the two https URLs were not seeds and come
    // from the authority descriptor.
    std::vector<std::string> expected = {"http://127.0.0.1:9001", "http://127.0.0.1:9002",
                                         "https://127.0.0.1:1", "https://127.0.0.1:2"};
    EXPECT_EQ((*peer)->URLs(), expected);
    EXPECT_EQ((*peer)->BootstrapURLs(), expected);
    (*peer)->FlushPeersFile();
    EXPECT_EQ(ReadAll(h / "peers.json"), json::Write(expected));
    EXPECT_TRUE((*peer)->store().requireCanonical());
  }
  // The first opening ran as mirror, yet this one comes up balanced: a default policy does not
  // bind later openings, whereas a saved one does.
  config.storage_mode = "balanced";
  config.seeds.clear();
  config.authority.reset();
  auto again = h.Open(config);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ((*again)->id(), id);
  EXPECT_EQ(Describe((*again)->Policy()), R"({"mode":"balanced","workspaces":null,"replicas":2})");
  // Saved peers come back as ordinary peers: not bootstrap.
  EXPECT_EQ((*again)->URLs().size(), 4u);
  EXPECT_TRUE((*again)->BootstrapURLs().empty());
}

TEST(OpenPeer, IdentityOfAnotherLengthIsRefusedAndLeftAlone) {
  // An empty file, then one byte to either side of the 32 a seed takes. An empty file counts as a
  // damaged identity, not a missing one: replacing it would give the node a new ID.
  for (std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    PeerHarness h;
    const std::string content(length, 'k');
    WriteAll(h / "identity.key", content);
    auto peer = h.Open(h.Config());
    ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error().message, "invalid peer identity; restore its backup");
    EXPECT_EQ(ReadAll(h / "identity.key"), content);
  }
}

// Each case writes a policy file and opens with a configured mode. Fields the file lacks are
// filled in: mode from the configuration, or mirror when that is empty too, workspaces as null,
// replicas as 2. Fields it has win, so a balanced file opened with mirror stays balanced. Mode
// names are case-sensitive, and an empty file is an error rather than a missing one.
TEST(OpenPeer, SavedStoragePolicy) {
  struct Case {
    std::string file;
    std::string mode;  // PeerConfig::storage_mode
    std::string want;  // the policy, or the error
  };
  const std::string space(64, 'a');
  const std::vector<Case> cases = {
      {R"({"replicas":3})", "", R"({"mode":"mirror","workspaces":null,"replicas":3})"},
      {R"({"mode":"balanced"})", "mirror", R"({"mode":"balanced","workspaces":null,"replicas":2})"},
      {R"({"workspaces":[]})", "balanced", R"({"mode":"balanced","workspaces":[],"replicas":2})"},
      {R"({"mode":"mirror","workspaces":[{"space":")" + space + R"(","scope":null}],"replicas":8})",
       "",
       R"({"mode":"mirror","workspaces":[{"space":")" + space +
           R"(","scope":null}],"replicas":8})"},
      {R"({"mode":"Mirror"})", "", "invalid saved storage policy"},
      {R"({"replicas":0})", "", "invalid saved storage policy"},
      {R"({"workspaces":[{"space":"x"}]})", "", "invalid saved storage policy"},
      {"mirror", "", "invalid saved storage policy"},
      {"", "", "invalid saved storage policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    PeerHarness h;
    WriteAll(h / "storage-policy.json", c.file);
    PeerConfig config = h.Config();
    config.storage_mode = c.mode;
    auto peer = h.Open(config);
    // One comparison serves both outcomes, so a case that fails unexpectedly shows its error
    // message in the mismatch.
    EXPECT_EQ(peer ? Describe((*peer)->Policy()) : peer.error().message, c.want);
  }
}

// Only a missing policy file gives the default: a file that cannot be read stops the opening, so
// that a read error never turns a "mirror" node into a pruning "balanced" one.
TEST(OpenPeer, UnreadablePolicyFileStopsTheOpening) {
  PeerHarness h;
  WriteAll(h / "storage-policy.json", R"({"mode":"mirror"})");
  PeerConfig config = h.Config();
  config.storage_mode = "balanced";

  // Count the reads of a clean opening: the policy is the next to last (peers.json is last).
  store::FaultDisk counting(store::DefaultDisk());
  // The fault is set for the millionth read, far beyond what an opening makes, so this disk only
  // counts.
  counting.FailCall(1'000'000, store::DiskOp::kReadFile);
  ASSERT_TRUE(h.Open(config, nullptr, &counting));
  const int reads = counting.calls();

  store::FaultDisk faulty(store::DefaultDisk());
  // Calls count from 1: if the clean opening made 5 reads, call 4 is the policy and call 5 is
  // peers.json. A new read after the policy would shift this, and the file name check below would
  // show it.
  faulty.FailCall(reads - 1, store::DiskOp::kReadFile);
  auto peer = h.Open(config, nullptr, &faulty);
  ASSERT_FALSE(peer);
  EXPECT_TRUE(faulty.fired());
  EXPECT_NE(peer.error().message.find("storage-policy.json"), std::string::npos)
      << peer.error().message;
  EXPECT_EQ(peer.error().os_errno, EIO);

  // A directory in the file's place is present but unreadable, so it must stop the opening too,
  // here without an injected fault.
  PeerHarness d;
  std::filesystem::create_directory(d / "storage-policy.json");
  auto dir = d.Open(d.Config());
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().message.find("storage-policy.json"), std::string::npos)
      << dir.error().message;
}

// The seed takes one of the 128 places before the saved URLs are added, so ports 10000 to 10126
// fit and 10127 is left out.
TEST(OpenPeer, FullSavedTableKeepsTheSeed) {
  PeerHarness h;
  std::vector<std::string> saved;
  for (int i = 0; i < 128; ++i) saved.push_back("http://127.0.0.1:" + std::to_string(10000 + i));
  WriteAll(h / "peers.json", json::Write(saved));
  PeerConfig config = h.Config();
  config.seeds = {"http://127.0.0.2:80"};
  auto peer = h.Open(config);
  ASSERT_TRUE(peer) << peer.error().message;
  auto urls = (*peer)->URLs();
  EXPECT_EQ(urls.size(), 128u);
  EXPECT_TRUE(std::find(urls.begin(), urls.end(), "http://127.0.0.2:80") != urls.end());
  // The last saved URL found the table full.
  EXPECT_TRUE(std::find(urls.begin(), urls.end(), saved.back()) == urls.end());
  EXPECT_EQ((*peer)->BootstrapURLs(), std::vector<std::string>{"http://127.0.0.2:80"});
}

// An unparsable peers.json costs the node its saved peers but not its opening, while a configured
// authority with an invalid field ends the opening.
TEST(OpenPeer, BadSavedPeersAreIgnoredAndABadAuthorityIsRefused) {
  PeerHarness h;
  WriteAll(h / "peers.json", "{not json");
  auto peer = h.Open(h.Config());
  ASSERT_TRUE(peer) << peer.error().message;
  EXPECT_TRUE((*peer)->URLs().empty());

  PeerConfig config = h.Config();
  config.authority = store::testing::NewDescriptor();
  config.authority->copies = 9;
  auto refused = h.Open(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid filesystem authority descriptor");
}

}  // namespace
}  // namespace qtb::peer
