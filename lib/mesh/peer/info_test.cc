// Signed announcements: the acceptance test, exact re-encoding, and an independent check of the
// signatures in Python.

#include "mesh/peer/wire/info.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::peer {
namespace {

using qtb::testing::RunCommand;
using store::testdir::ReadAll;
using store::testdir::WriteAll;

// Ends in a slash, so file names are appended to it directly.
const std::string kDir = std::string(QTB_SOURCE_DIR) + "/lib/mesh/peer/testdata/";

// Byte i is i * 7 + 1, that is 1, 8, 15 and so on, so each run signs with the same identity.
crypto::Key32 FixedSeed() {
  crypto::Key32 seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return seed;
}

// The id and box keys are filled in before signing because they are part of the announcement being
// signed; a signed field changed after this needs a new signature.
PeerInfo Signed(PeerInfo info, const crypto::Key32& seed) {
  info.id = crypto::publicKey(ByteView(seed));
  info.box = crypto::boxPublic(ByteView(seed));
  info.signature = crypto::sign(ByteView(seed), info);
  return info;
}

// Two announcements of a fixed identity: one with "peers": null (a sender that never filled the
// list), one of a coordinator (protocol 3) with a descriptor and a private network's claims.
std::vector<std::pair<std::string, PeerInfo>> Fixtures() {
  PeerInfo plain;
  plain.url = "http://127.0.0.1:4001";
  plain.state = crypto::digest("[]");
  PeerInfo coordinator;
  coordinator.network = std::string(64, 'b');
  coordinator.membership = "proof";
  coordinator.protocol = kProtocolFilesystem;
  coordinator.url = "https://127.0.0.1:1";
  coordinator.peers = std::vector<std::string>{"http://127.0.0.1:4001", "https://127.0.0.1:2"};
  coordinator.durable = true;
  coordinator.state = crypto::digest("state");
  coordinator.records = 12;
  coordinator.bytes = 3456;
  coordinator.chunks = 7;
  // Protocol 3 needs a descriptor: Valid refuses this same announcement once its descriptor is
  // removed, as a case below checks.
  coordinator.filesystem = store::testing::NewDescriptor();
  return {{"info_null_peers.json", Signed(plain, FixedSeed())},
          {"info_coordinator.json", Signed(coordinator, FixedSeed())}};
}

TEST(PeerInfo, FixturesReencodeByteForByteAndVerifyInPython) {
  auto fixtures = Fixtures();
  // With QTB_WRITE_GOLDEN set, the files are rewritten from Fixtures() and the test ends in FAIL,
  // so a run that rewrites its own expectations never counts as a pass.
  if (std::getenv("QTB_WRITE_GOLDEN")) {
    for (const auto& [file, info] : fixtures) WriteAll(kDir + file, json::Write(info));
    FAIL() << "fixtures rewritten under " << kDir;
  }
  std::string command = std::string(QTB_PYTHON) + " " + kDir + "info_crosscheck.py";
  for (const auto& [file, info] : fixtures) {
    SCOPED_TRACE(file);
    // The text in the file is what gets parsed, written again and compared, so a change in field
    // order, spacing or null handling shows up as a byte difference.
    const std::string text = ReadAll(kDir + file);
    ASSERT_FALSE(text.empty());
    auto read = json::Read<PeerInfo>(text);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(json::Write(*read), text);
    EXPECT_TRUE(Valid(*read));
    command += " " + kDir + file;
  }
  EXPECT_NE(ReadAll(kDir + "info_null_peers.json").find("\"peers\":null"), std::string::npos);
  // The script gets both files in one call and must print one "ok" line for each.
  EXPECT_EQ(RunCommand(command), "ok\nok\n");
}

TEST(PeerInfo, ValidRefusesWhatItShould) {
  const auto seed = FixedSeed();
  const PeerInfo good = Fixtures()[1].second;
  ASSERT_TRUE(Valid(good));
  struct Case {
    std::string name;
    std::function<void(PeerInfo&)> change;
    // True where Valid must refuse the content itself: the changed announcement is signed again,
    // so a stale signature cannot be the reason. False where the signature must no longer fit, or
    // where signing again would overwrite what the case changed.
    bool resign;
  };
  const std::vector<Case> cases = {
      {"null peers read as []", [](PeerInfo& i) { i.peers = std::vector<std::string>{}; }, false},
      {"a changed count", [](PeerInfo& i) { i.records += 1; }, false},
      {"another signer",
       [](PeerInfo& i) { i.id = crypto::publicKey(ByteView(crypto::RandomKey())); }, false},
      {"protocol 4", [](PeerInfo& i) { i.protocol = 4; }, true},
      {"protocol 3 without a descriptor", [](PeerInfo& i) { i.filesystem.reset(); }, true},
      {"a bad descriptor", [](PeerInfo& i) { i.filesystem->copies = 1; }, true},
      {"an ID of 31 bytes", [](PeerInfo& i) { i.id = i.id.substr(2); }, false},
      {"a signature of another text",
       [](PeerInfo& i) { i.signature = Fixtures()[0].second.signature; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerInfo changed = good;
    // Each case starts from null peers, so the first one changes only null to [] and shows that
    // the two are signed as different texts. Dropping the list changes the signed content, so the
    // announcement is signed again and checked before the case touches it; otherwise a refusal
    // could come from the reset.
    changed.peers.reset();
    changed.signature = crypto::sign(ByteView(seed), changed);
    ASSERT_TRUE(Valid(changed));
    c.change(changed);
    if (c.resign) changed.signature = crypto::sign(ByteView(seed), changed);
    EXPECT_FALSE(Valid(changed));
  }
  // Signed again after the descriptor is added, so the result depends only on whether protocol 2
  // tolerates one.
  PeerInfo protocol2 = Fixtures()[0].second;
  protocol2.filesystem = store::testing::NewDescriptor();
  protocol2.signature = crypto::sign(ByteView(seed), protocol2);
  EXPECT_TRUE(Valid(protocol2)) << "protocol 2 does not look at the descriptor";
}

TEST(PeerInfo, ServedAnnouncementVerifiesInPython) {
  testing::PeerHarness h;
  PeerConfig config = h.Config();
  config.url = "http://127.0.0.1:7777";
  config.seeds = {"http://127.0.0.1:7778"};
  config.durable = true;
  testing::ServedPeer served(h, config);
  ASSERT_TRUE(served.ok()) << served.error();
  auto answer = served.Call("GET", "/api/mesh/v2/info");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  ASSERT_TRUE(answer->body.ends_with("}\n"));
  // The body is saved exactly as it was served, final line feed included, so the script judges the
  // bytes a client would receive.
  WriteAll(h / "served.json", answer->body);
  EXPECT_EQ(RunCommand(std::string(QTB_PYTHON) + " " + kDir + "info_crosscheck.py " +
                       (h / "served.json")),
            "ok\n");
  auto info = json::Read<PeerInfo>(answer->body);
  ASSERT_TRUE(info);
  // A good signature only shows that the announcement matches the ID inside it; this ties that ID
  // to the peer under test.
  EXPECT_EQ(info->id, served.peer().id());
  EXPECT_TRUE(info->durable);
  // The seed is not verified yet, so only the peer's own URL is vouched for.
  EXPECT_EQ(json::Write(info->peers), R"(["http://127.0.0.1:7777"])");
}

}  // namespace
}  // namespace qtb::peer
