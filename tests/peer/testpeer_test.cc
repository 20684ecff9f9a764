// qtb-testpeer as a real process on 127.0.0.1, relays off (QTB_RELAY_URLS=off), no LAN
// discovery.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "mesh/peer/wire/info.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "meshnet/http_auth.h"
#include "meshnet/policy.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"
#include "tests/peer/testing/test_peer.h"
#include "tests/process/child_process.h"

namespace qtb {
namespace {

using qtb::testing::BoundedBlockOn;

using store::testdir::ReadAll;
using store::testdir::TestDir;
using store::testdir::WriteAll;
using testing::ChildProcess;
using testing::StartTestPeer;

// One ledger page as served.
struct LedgerPage {
  // Cursor for the following page: the hash of the last record on this one, or empty once a page
  // holds no records.
  std::string next;
  std::vector<record::Record> records;
  // Ties each JSON name to its member for json::Read. Self is deduced, so the one list serves
  // const and mutable pages alike.
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("next", self.next);
    v("records", self.records);
  }
};

// Each test starts its own peers as locals and talks to them through Call. Those locals are gone
// before the fixture's members are, so a peer's root directory outlives its process.
class TestPeerProcess : public ::testing::Test {
 protected:
  // Blocks the test thread until the answer is in, with a bound on the wait. The request is taken
  // by value, so a caller that passes a named request keeps its own copy.
  Result<http::ClientResponse> Call(http::ClientRequest request) {
    return BoundedBlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
  }
  Result<http::ClientResponse> Call(std::string method, std::string url, std::string body = "") {
    http::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = std::move(body);
    return Call(std::move(request));
  }

  // Declared before client_, whose initializer takes this runtime's executor. Members are
  // destroyed in reverse order, so the fixture lets go of the client before the runtime ends.
  Runtime rt_{Runtime::Options{2, 2}};
  std::shared_ptr<http::Client> client_ = http::Client::Make(rt_.executor(), {}).value();
  TestDir dir_;
};

// Runs the peer twice on one root and compares the ID it prints with the one it serves, then the
// second run's ID with the first's.
TEST_F(TestPeerProcess, PrintedIdentityIsServedAndKeptAcrossRestarts) {
  const std::string log = dir_ / "requests.log";
  std::string first_id;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto peer = StartTestPeer({"--root", dir_.path(), "--request-log", log});
    ASSERT_TRUE(peer) << peer.error().message;
    auto answer = Call("GET", peer->url() + "/api/mesh/v2/info");
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(answer->status, 200);
    auto info = json::Read<peer::PeerInfo>(answer->body);
    ASSERT_TRUE(info);
    EXPECT_TRUE(peer::Valid(*info));
    EXPECT_EQ(info->id, peer->id);
    EXPECT_EQ(info->url, peer->url());
    // In run 0 the comparison below holds trivially; it is run 1 that shows the ID was read back
    // from the root.
    if (run == 0) first_id = peer->id;
    EXPECT_EQ(peer->id, first_id);
    if (run == 0) {
      EXPECT_EQ(peer->process->Stop(), 0);  // SIGTERM ends it cleanly.
    } else {
      peer->process->CloseStdin();  // Without --exit-on-stdin-close this changes nothing.
      EXPECT_TRUE(peer->process->Running());
      EXPECT_EQ(peer->process->Stop(), 0);
    }
  }
  // Each request is logged: remote, method, target, status, body sizes, network target.
  const std::string text = ReadAll(log);
  // One request in each of two runs gives two lines, so the second start must append to the log
  // instead of truncating it. Both processes have exited by now, so no line is still being
  // written.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // Status 200 and an empty request body. The response size that follows is left open, since it
  // depends on what the peer announces.
  EXPECT_NE(text.find(" GET /api/mesh/v2/info 200 0 "), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("127.0.0.1:")) << text;
  EXPECT_TRUE(text.ends_with(" -\n")) << text;

  // With the flag, closing the pipe is enough: no signal is sent, and Wait sees exit status 0.
  auto stdin_peer = StartTestPeer({"--root", dir_.path(), "--exit-on-stdin-close"});
  ASSERT_TRUE(stdin_peer);
  stdin_peer->process->CloseStdin();
  EXPECT_EQ(stdin_peer->process->Wait(), 0);
}

TEST_F(TestPeerProcess, PostedRecordsWalkBackThroughLedgerPages) {
  auto peer = StartTestPeer({"--root", dir_.path()});
  ASSERT_TRUE(peer) << peer.error().message;
  auto key = record::NewKey({});
  std::vector<record::Record> records;
  std::vector<std::string> posted;
  for (int i = 0; i < 100; ++i) {
    records.push_back(record::testing::NewFile(key));
    posted.push_back(records.back().Hash());
  }
  auto stored = Call("POST", peer->url() + "/records", json::Write(records));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "{\"stored\":true}\n");

  std::vector<std::string> walked;
  std::string after;
  // 100 records at 7 a page make 14 full pages (98), one page of 2 and an empty one, so 16
  // requests. The limit of 50 keeps a cursor that never advances from looping forever.
  for (int page = 0; page < 50; ++page) {
    // The cursor is empty on the first request, which starts the walk at the beginning of the
    // ledger.
    auto answer = Call("GET", peer->url() + "/api/mesh/v2/ledger?limit=7&after=" + after);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    auto read = json::Read<LedgerPage>(answer->body);
    ASSERT_TRUE(read) << read.error().message;
    if (read->records.empty()) {
      EXPECT_EQ(read->next, "");
      break;
    }
    EXPECT_LE(read->records.size(), 7u);
    for (const auto& r : read->records) walked.push_back(r.Hash());
    // The cursor is exclusive: sent back as "after", it must not bring this record again, or the
    // final comparison would find a duplicate.
    EXPECT_EQ(read->next, walked.back());
    after = read->next;
  }
  // Only the posted hashes are sorted. The walk is compared as it came, so this checks ascending
  // hash order as well as gaps and repeats.
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(walked, posted);
}

TEST_F(TestPeerProcess, AnUploadedChunkIsServedWithRangesAndHead) {
  const std::string log = dir_ / "requests.log";
  // A mirror admits every chunk; the test peer's default, "balanced" without workspaces, refuses
  // a foreign chunk beyond its (here zero) contribution limit.
  auto peer =
      StartTestPeer({"--root", dir_.path(), "--request-log", log, "--storage-mode", "mirror"});
  ASSERT_TRUE(peer) << peer.error().message;
  std::string bytes(4096, '\0');
  // Neighbouring bytes differ (0, 7, 14, and at index 37 259 wraps to 3), so a range that is off
  // by one shows up as different content. The pattern repeats every 256 bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const std::string hash = crypto::digest(bytes);
  auto key = record::NewKey({});
  auto file = record::testing::NewFile(key);
  file.blobs = {record::Blob{hash, static_cast<std::int64_t>(bytes.size())}};
  // The blob list was changed after NewFile had made the record, so it is signed again before it
  // is posted and before its hash goes into the upload's header.
  record::testing::Resign(file, key);
  ASSERT_EQ(Call("POST", peer->url() + "/records", json::Write(std::vector{file}))->status, 200);
  http::ClientRequest upload;
  upload.method = "POST";
  upload.url = peer->url() + "/api/mesh/v2/objects/" + hash;
  upload.headers.Set("X-QTB-Record", file.Hash());
  upload.body = bytes;
  auto stored = Call(upload);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->body, "{\"stored\":true}\n");

  // An empty range sends no Range header, which asks for the whole chunk.
  auto get = [&](std::string method, std::string range) {
    http::ClientRequest request;
    request.method = std::move(method);
    request.url = peer->url() + "/api/mesh/v2/objects/" + hash;
    if (!range.empty()) request.headers.Set("Range", std::move(range));
    return Call(std::move(request));
  };
  auto one = get("GET", "bytes=100-199");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 206);
  EXPECT_EQ(one->headers.Get("Content-Range"), "bytes 100-199/4096");
  // Both ends of a byte range are inclusive, so 100-199 is 100 bytes.
  EXPECT_EQ(one->body, bytes.substr(100, 100));
  auto several = get("GET", "bytes=0-9,4000-");
  ASSERT_TRUE(several);
  EXPECT_EQ(several->status, 206);
  EXPECT_TRUE(several->headers.Get("Content-Type").starts_with("multipart/byteranges"));
  // The open range 4000- runs to the end, the last 96 bytes. They are searched for because part
  // headers and boundaries surround them in the body.
  EXPECT_NE(several->body.find(bytes.substr(4000)), std::string::npos);
  auto head = get("HEAD", "");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Content-Length"), "4096");
  EXPECT_EQ(head->headers.Get("X-QTB-SHA256"), hash);
  EXPECT_EQ(head->body, "");
  auto whole = get("GET", "");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body, bytes);
  // The log counts the bytes a streamed answer put on the wire.
  EXPECT_TRUE(qtb::testing::Eventually([&] {
    return ReadAll(log).find(" GET /api/mesh/v2/objects/" + hash + " 200 0 4096 -\n") !=
           std::string::npos;
  })) << ReadAll(log);
  EXPECT_NE(ReadAll(log).find(" GET /api/mesh/v2/objects/" + hash + " 206 0 100 -\n"),
            std::string::npos);
}

TEST_F(TestPeerProcess, APrivatePeerAnswersOnlySignedRequests) {
  const std::string key = meshnet::NewPrivateKey();
  // The file ends in a newline but policy.key below does not, so the signed request succeeds only
  // if the peer drops it when reading the key.
  WriteAll(dir_ / "network.key", key + "\n");
  auto peer = StartTestPeer({"--root", dir_.path(), "--network-mode", "private",
                             "--network-key-file", dir_ / "network.key"});
  ASSERT_TRUE(peer) << peer.error().message;

  auto unsigned_answer = Call("GET", peer->url() + "/api/mesh/v2/info");
  ASSERT_TRUE(unsigned_answer);
  EXPECT_EQ(unsigned_answer->status, 403);
  EXPECT_EQ(unsigned_answer->body, "{\"detail\":\"private network membership required\"}\n");

  meshnet::Policy policy;
  policy.mode = "private";
  policy.key = key;
  // The signing key is fresh and unknown to the peer: sharing the network key is what makes a
  // member.
  meshnet::RequestSigner signer(policy, crypto::SigningKey(crypto::RandomKey()));
  http::ClientRequest request;
  request.url = peer->url() + "/api/mesh/v2/info";
  ASSERT_TRUE(meshnet::SignClientRequest(request, signer, peer->id));
  auto signed_answer = Call(request);
  ASSERT_TRUE(signed_answer);
  EXPECT_EQ(signed_answer->status, 200);
  // The policy was saved as the node saves it.
  EXPECT_EQ(ReadAll(dir_ / "network.json"), meshnet::PolicyFileText(policy));
}

TEST_F(TestPeerProcess, StartUpFailuresExitWithStatusOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stderr_has;
    bool relays_from_file = false;
  };
  // A directory stands where the policy file belongs, so reading it fails even for a user whom
  // permission bits would not stop.
  std::filesystem::create_directories(dir_ / "unreadable/storage-policy.json");
  const std::vector<Case> cases = {
      {"an unreadable storage policy", {"--root", dir_ / "unreadable"}, "storage-policy.json"},
      {"no root", {}, "--root is required"},
      {"coordinators", {"--root", dir_.path(), "--filesystem-config", "x"}, "--filesystem-config"},
      {"a relay off loopback",
       {"--root", dir_.path(), "--network-config", dir_ / "relayed.json"},
       "off loopback",
       true},
      {"an unknown flag", {"--root", dir_.path(), "--bogus"}, "unknown flag --bogus"},
      // The stored policy fails before the flags could replace every part of it.
      {"a broken stored policy",
       {"--root", dir_ / "broken", "--network-mode", "public"},
       "network mode must be public or private"},
  };
  // The cases above hold only paths, so these files need to exist just before the loop starts the
  // peers.
  std::filesystem::create_directories(dir_ / "broken");
  WriteAll(dir_ / "broken/network.json", R"({"mode":"open","relays":null})");
  WriteAll(dir_ / "relayed.json",
           R"({"mode":"public","relays":["https://relay.example/quintarbloom"]})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started without StartTestPeer, which treats a missing port and ID line as an error, while
    // here that is the expected outcome.
    std::vector<std::string> argv = {QTB_TESTPEER_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess::Options options;
    options.stderr_path = dir_ / "stderr.txt";
    // Relays stay off, but where the file's relay list is what the peer must refuse.
    if (!c.relays_from_file) options.env = {"QTB_RELAY_URLS=off"};
    auto child = ChildProcess::Start(argv, options);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ((*child)->first_line(), "");
    // Waiting for the exit first means the message is completely written when the file is read
    // below.
    EXPECT_EQ((*child)->Wait(), 1);
    EXPECT_NE(ReadAll(dir_ / "stderr.txt").find(c.stderr_has), std::string::npos)
        << ReadAll(dir_ / "stderr.txt");
  }
}

}  // namespace
}  // namespace qtb
