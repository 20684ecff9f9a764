// Durable copies across coordinator processes: two qtb-testpeer coordinators in storage mode
// "mirror" (copies 2) each stage and attest a file's chunks over their endpoints (one stage sent
// by curl as a plain form), a commit through one names both manifest receipts and the other
// serves it; another file commits on its chunk receipts alone; with one node killed, nothing
// that needs no copies stops, and content waits for the second copy.

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/json.h"
#include "mesh/authority/coordinator.h"
#include "mesh/authority/operations.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/filesystem_transport.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/pinlog.h"
#include "mesh/store/testing/store_testing.h"
#include "tests/authority/process_fixture.h"

namespace qtb::authority {
namespace {

using record::Blob;
using record::FilesystemCommit;
using record::FilesystemReceipt;
using record::FilesystemReply;
using record::FilesystemRequest;
using record::Key;
using record::Record;
using store::testing::Chunk;
using testing::ClusterEnvironment;
using testing::CoordinatorProcess;
using testing::Outcome;
using testing::Owner;
using testing::RpcClient;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment());

std::string Text(const Chunk& c) { return std::string(AsText(c.bytes)); }

Record FileWith(const Key& key, const std::vector<Blob>& blobs, const std::string& name) {
  Record r = record::testing::NewItem(key, "file", {}, name);
  r.blobs = blobs;
  record::testing::Resign(r, key);
  return r;
}

FilesystemRequest Request(const Key& key, std::string_view operation, std::string arguments) {
  return record::testing::SignedRequest(key, std::move(arguments), std::string(operation));
}
FilesystemRequest StageRequest(const Key& key, const Record& r, const Blob& b) {
  return Request(key, kOpStage,
                 "{\"record\":" + json::Write(r) + ",\"blob\":" + json::Write(b) + "}");
}
FilesystemRequest AttestRequest(const Key& key, const Record& r) {
  return Request(key, kOpAttest, "{\"record\":" + json::Write(r) + "}");
}
FilesystemRequest CommitRequest(const Key& key, std::uint64_t base, std::vector<Record> records,
                                std::vector<FilesystemReceipt> receipts = {}) {
  record::FilesystemTransaction t;
  t.base = base;
  t.records = std::move(records);
  t.receipts = std::move(receipts);
  return Request(key, kOpCommit, json::Write(t));
}

// The reply's result as T, failing the test on an error reply.
template <class T>
T ResultOf(const Result<FilesystemReply>& reply) {
  EXPECT_TRUE(reply && reply->code.empty()) << Outcome(reply);
  if (!reply || !reply->code.empty()) return T{};
  auto value = json::Read<T>(reply->result.text);
  EXPECT_TRUE(value) << reply->result.text;
  return value ? std::move(*value) : T{};
}

std::vector<std::string> Hashes(const std::vector<Blob>& blobs) {
  std::vector<std::string> out;
  for (const auto& b : blobs) out.push_back(b.hash + ":" + std::to_string(b.size));
  return out;
}

class StagingProcessTest : public CoordinatorProcess {
 protected:
  void SetUp() override {
    ASSERT_NE(ClusterEnvironment::fixture(), nullptr);
    a_ = NewNode("a", self_, {"--storage-mode", "mirror"});
    b_ = NewNode("b", other_, {"--storage-mode", "mirror"});
    ASSERT_TRUE(a_.child && b_.child);
  }

  RpcClient ClientOf(const Node& node) {
    return RpcClient(rt_.executor(), node.url, NodeOf(&node == &a_ ? self_ : other_));
  }

  // Stages the chunk as a plain form posted by curl: the sealed request as the "request" field,
  // the chunk's bytes as the "payload" file. The answer is accepted as the space client would.
  Result<FilesystemReply> CurlStage(const Node& node, const FilesystemRequest& request,
                                    const Chunk& chunk) {
    const record::FilesystemNode to = NodeOf(&node == &a_ ? self_ : other_);
    auto sealed = record::filesystemSealRequest(to, "/stage", request);
    if (!sealed) return Fail(sealed.error());
    const std::string sealed_path = dir_ / "curl-request.json";
    const std::string chunk_path = dir_ / "curl-chunk.bin";
    store::testdir::WriteAll(sealed_path, *sealed);
    store::testdir::WriteAll(chunk_path, Text(chunk));
    qtb::testing::ChildProcess::Options options;
    options.wait_first_line = false;
    auto curl = qtb::testing::ChildProcess::Start(
        {"curl", "--silent", "--show-error", "--noproxy", "*", "--write-out", "%{http_code}\n",
         "-F", "request=<" + sealed_path, "-F",
         "payload=@" + chunk_path + ";type=application/octet-stream",
         node.url + "/api/mesh/v3/fs/stage"},
        options);
    if (!curl) return Fail(curl.error());
    if (int status = (*curl)->Wait(); status != 0) {
      return Fail("curl exited with " + std::to_string(status));
    }
    // The answer's body ends with its own line feed; the status follows on a line of its own.
    const auto lines = (*curl)->Lines();
    if (lines.size() != 2) return Fail("unexpected curl output");
    http::ClientResponse answer;
    answer.status = std::stoi(lines[1]);
    answer.body = lines[0] + "\n";
    return RpcClient::Accept(answer, request, to.id);
  }

  // The hashes listed in a node's pin log.
  static std::string PinLog(const Node& node) {
    return store::testdir::ReadAll(node.root + "/" + std::string(store::kPinLogName));
  }

  Runtime rt_{Runtime::Options{1, 1}};
  Node a_, b_;
};

// Certify, register, then a 3-chunk file: A lacks all three; each node stages them (one stage
// by curl); both attest; a commit through A names both manifest receipts. B's "sync" brings the
// commit, the same request sent to B answers with the stored commit without a new generation.
// A second file is committed with its chunk receipts from both nodes instead of manifest
// receipts; a third, staged on A alone, is refused. Both files' chunks are stored and pinned on
// both nodes.
TEST_F(StagingProcessTest, AFileIsStagedOnBothNodesAndCommittedOnce) {
  RpcClient a = ClientOf(a_), b = ClientOf(b_);
  const Owner o = testing::NewOwner(descriptor_);
  const std::string s = o.space();
  ASSERT_EQ(Outcome(a.Call(testing::InitializeRequest(o))).substr(0, 2), "ok");
  const std::vector<Chunk> chunks = {store::testing::MakeChunk(1000), store::testing::MakeChunk(28),
                                     store::testing::MakeChunk(1 << 20)};
  std::vector<Blob> blobs;
  for (const auto& c : chunks) blobs.push_back(c.blob());
  const Record file = FileWith(o.key, blobs, "report.pdf");

  const Attestation first = ResultOf<Attestation>(a.Call(AttestRequest(o.key, file)));
  EXPECT_FALSE(first.receipt);
  EXPECT_EQ(Hashes(first.missing), Hashes(blobs));

  for (auto* node : {&a, &b}) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const FilesystemRequest request = StageRequest(o.key, file, blobs[i]);
      const bool by_curl = node == &b && i == 0;
      auto staged =
          by_curl ? CurlStage(b_, request, chunks[i]) : node->Stage(request, Text(chunks[i]));
      const auto receipt = ResultOf<FilesystemReceipt>(staged);
      EXPECT_EQ(receipt.hash, blobs[i].hash);
      EXPECT_EQ(receipt.node_id, node->node().id);
      EXPECT_EQ(Value(StagedKey(s, blobs[i].hash, node->node().id)), json::Write(receipt));
    }
  }
  std::vector<FilesystemReceipt> manifests;
  for (auto* node : {&a, &b}) {
    const Attestation attested = ResultOf<Attestation>(node->Call(AttestRequest(o.key, file)));
    ASSERT_TRUE(attested.receipt);
    EXPECT_TRUE(attested.missing.empty());
    EXPECT_EQ(attested.receipt->manifest, file.Hash());
    manifests.push_back(*attested.receipt);
  }

  const FilesystemRequest commit = CommitRequest(o.key, 1, {file}, manifests);
  auto committed = a.Call(commit);
  ASSERT_TRUE(committed && committed->code.empty()) << Outcome(committed);
  EXPECT_EQ(committed->result.text, Value(LogKey(s, 2)));

  const FilesystemSync page =
      ResultOf<FilesystemSync>(b.Call(Request(o.key, kOpSync, R"({"since":1})")));
  EXPECT_EQ(page.generation, 2u);
  ASSERT_TRUE(page.commits);
  ASSERT_EQ(page.commits->size(), 1u);
  EXPECT_EQ(json::Write(page.commits->front()), committed->result.text);
  auto again = b.Call(commit);
  ASSERT_TRUE(again && again->code.empty()) << Outcome(again);
  EXPECT_EQ(again->result.text, committed->result.text);
  EXPECT_EQ(Value(GenerationKey(s)), "2");

  // A second file goes by the chunk route: staged on both nodes and committed with the chunk
  // receipts alone, no attestation. With a chunk staged on A only, A's receipt is one copy short.
  const std::vector<Chunk> second_chunks = {store::testing::MakeChunk(5000),
                                            store::testing::MakeChunk(700)};
  std::vector<Blob> second_blobs;
  for (const auto& c : second_chunks) second_blobs.push_back(c.blob());
  const Record second = FileWith(o.key, second_blobs, "notes.txt");
  std::vector<FilesystemReceipt> staged;
  for (auto* node : {&a, &b}) {
    for (std::size_t i = 0; i < second_chunks.size(); ++i) {
      staged.push_back(ResultOf<FilesystemReceipt>(
          node->Stage(StageRequest(o.key, second, second_blobs[i]), Text(second_chunks[i]))));
    }
  }
  const Chunk lone = store::testing::MakeChunk(300);
  const Record third = FileWith(o.key, {lone.blob()}, "draft.txt");
  const auto on_a_only =
      ResultOf<FilesystemReceipt>(a.Stage(StageRequest(o.key, third, lone.blob()), Text(lone)));
  EXPECT_EQ(Outcome(a.Call(CommitRequest(o.key, 2, {third}, {on_a_only}))),
            "durability: payload lacks the required independent durable copies");
  EXPECT_EQ(Value(GenerationKey(s)), "2");

  auto by_chunks = a.Call(CommitRequest(o.key, 2, {second}, staged));
  ASSERT_TRUE(by_chunks && by_chunks->code.empty()) << Outcome(by_chunks);
  EXPECT_EQ(by_chunks->result.text, Value(LogKey(s, 3)));
  const FilesystemSync next =
      ResultOf<FilesystemSync>(b.Call(Request(o.key, kOpSync, R"({"since":2})")));
  EXPECT_EQ(next.generation, 3u);

  for (Node* node : {&a_, &b_}) {
    SCOPED_TRACE(node->root);
    ASSERT_EQ(node->child->Stop(), 0);
    const std::string pins = PinLog(*node);
    auto store = testing::OpenNodeStore(node->root);
    ASSERT_TRUE(store) << store.error().message;
    for (const Record* committed_file : {&file, &second}) {
      auto head = (*store)->Head(s, committed_file->id);
      ASSERT_NE(head, nullptr) << "the commit is in the journal";
      EXPECT_EQ(head->hash, committed_file->Hash());
      for (const auto& blob : committed_file->blobs) {
        EXPECT_TRUE((*store)->HasBlob(blob.hash, blob.size));
        EXPECT_NE(pins.find(blob.hash + "\n"), std::string::npos) << "pinned " << blob.hash;
      }
    }
    EXPECT_EQ((*store)->Head(s, third.id), nullptr) << "the refused commit is not in the journal";
  }
}

// With B killed, what needs no second copy still works through A: "spec", "sync", "receipt" and
// a commit without content. A content commit with A's receipt alone is refused; once B is back
// and has staged and attested, the commit with both receipts goes through.
TEST_F(StagingProcessTest, ContentWaitsForTheSecondCopyWhileTheRestGoesOn) {
  RpcClient a = ClientOf(a_);
  const Owner o = testing::NewOwner(descriptor_);
  const std::string s = o.space();
  // A receipt is looked up under the request's ID with the same input.
  const std::string input = crypto::digest(std::string_view("the owner's upload"));
  const FilesystemRequest init = testing::InitializeRequest(o, false, input);
  ASSERT_EQ(Outcome(a.Call(init)).substr(0, 2), "ok");
  b_.child->Signal(SIGKILL);
  EXPECT_EQ(b_.child->Wait(), 128 + SIGKILL);

  EXPECT_EQ(ResultOf<SpecResult>(a.Call(Request(o.key, kOpSpec, "null"))).space.status,
            std::string(kStatusReady));
  EXPECT_EQ(ResultOf<FilesystemSync>(a.Call(Request(o.key, kOpSync, R"({"since":0})"))).generation,
            1u);
  FilesystemRequest receipt = Request(o.key, kOpReceipt, "null");
  receipt.id = init.id;
  receipt.input_hash = input;
  receipt.signature = crypto::sign(record::testing::SeedOf(o.key), receipt);
  EXPECT_TRUE(ResultOf<ReceiptResult>(a.Call(receipt)).found);
  Record folder = record::testing::NewItem(o.key, "folder", {record::testing::FolderID()}, "docs");
  auto plain = a.Call(CommitRequest(o.key, 1, {folder}));
  ASSERT_EQ(Outcome(plain).substr(0, 2), "ok") << Outcome(plain);

  const Chunk chunk = store::testing::MakeChunk(4096);
  const Record file = FileWith(o.key, {chunk.blob()}, "photo.jpg");
  ASSERT_EQ(Outcome(a.Stage(StageRequest(o.key, file, chunk.blob()), Text(chunk))).substr(0, 2),
            "ok");
  const Attestation on_a = ResultOf<Attestation>(a.Call(AttestRequest(o.key, file)));
  ASSERT_TRUE(on_a.receipt);
  EXPECT_EQ(Outcome(a.Call(CommitRequest(o.key, 2, {file}, {*on_a.receipt}))),
            "durability: manifest lacks independent durable copies");
  EXPECT_EQ(Value(GenerationKey(s)), "2");

  Launch(b_, {"--storage-mode", "mirror"});
  ASSERT_TRUE(b_.child);
  RpcClient b = ClientOf(b_);
  ASSERT_EQ(Outcome(b.Stage(StageRequest(o.key, file, chunk.blob()), Text(chunk))).substr(0, 2),
            "ok");
  const Attestation on_b = ResultOf<Attestation>(b.Call(AttestRequest(o.key, file)));
  ASSERT_TRUE(on_b.receipt);
  auto both = a.Call(CommitRequest(o.key, 2, {file}, {*on_a.receipt, *on_b.receipt}));
  ASSERT_TRUE(both && both->code.empty()) << Outcome(both);
  EXPECT_EQ(Value(GenerationKey(s)), "3");
  for (Node* node : {&a_, &b_}) EXPECT_EQ(node->child->Stop(), 0);
}

}  // namespace
}  // namespace qtb::authority
