// File uploads up to the signed record (PrepareFile) on a real peer and store: the chunk format
// checked by an independent AES-GCM implementation and by sha256sum, full pieces from a source
// that gives a few bytes per read, the entry and the record, the quota refusal that leaves store
// and pins untouched, cancellation while storing, replacements and the right to write.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "base/encoding.h"
#include "base/testing/wait.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/record/validate.h"
#include "mesh/space/chunks.h"
#include "mesh/space/client.h"
#include "mesh/space/testing/file_node.h"
#include "mesh/space/transaction.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::space {
namespace {

using testing::DripSource;
using testing::FileNodeTest;

// Sizes around the piece boundary and a file of several pieces, each read 3 bytes at a time: the
// pieces are full, the chunks are the stored form named by their digest (sha256sum agrees), an
// independent AES-GCM decrypts them under "chunk:<id>:<index>" to the content, and the entry and
// record are what a reader and the authority need.
TEST_F(FileNodeTest, PreparedChunksFollowTheFormat) {
  Open();
  const Item root = Root();
  struct Case {
    std::int64_t size;
    std::vector<std::int64_t> chunks;
  };
  const Case cases[] = {
      {0, {}},
      {1'048'576, {1'048'604}},
      {1'048'577, {1'048'604, 29}},
      {2'500'000, {1'048'604, 1'048'604, 402'876}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = Content(c.size);
    auto item = Prepare(root, std::nullopt, "f.bin", std::make_shared<DripSource>(content, 3));
    ASSERT_TRUE(item) << item.error().message;
    const record::Record& r = item->rec();
    const record::Entry& e = item->entry();
    std::vector<std::int64_t> sizes;
    for (const auto& b : r.blobs) sizes.push_back(b.size);
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(r.kind, "file");
    EXPECT_EQ(r.action, "create");
    EXPECT_EQ(r.path, root.rec().path);
    EXPECT_EQ(r.name_tag, record::nameTag(ByteView(*root.secret), "f.bin"));
    // Empty content lists no chunks at all.
    EXPECT_EQ(json::Write(r).find("\"blobs\"") != std::string::npos, !r.blobs.empty());
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.hash, crypto::digest(std::string_view(content)));
    EXPECT_EQ(e.file_key.size(), 43u);
    EXPECT_EQ(e.salt.size(), 43u);
    EXPECT_EQ(e.key_epoch, ContentEpoch(*root.secret));
    EXPECT_TRUE(std::regex_match(e.created_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
        << e.created_at;
    EXPECT_EQ(item->path, "f.bin");
    EXPECT_EQ(item->parent, "");
    // The payload opens under the folder's secret to the same entry, and the record is signed.
    auto opened = record::Decrypt(r, ByteView(*root.secret));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(json::Write(*opened), json::Write(*item->plain));
    EXPECT_TRUE(record::Validate(nullptr, r).has_value());

    std::string paths;
    for (const auto& b : r.blobs) {
      EXPECT_TRUE(peer_->store().HasBlob(b.hash, b.size));
      auto file = peer_->store().VerifiedChunkFile(b.hash);
      ASSERT_TRUE(file);
      paths += " " + file->path;
      EXPECT_EQ(qtb::testing::RunCommand("sha256sum " + file->path).substr(0, 64), b.hash);
    }
    EXPECT_TRUE(peer_->store().Pinned(r.blobs) || r.blobs.empty());
    const std::string out = qtb::testing::RunCommand(
        std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
        "/lib/mesh/space/testdata/chunk_crosscheck.py " + e.file_key + " " + r.id + paths);
    ASSERT_FALSE(out.empty()) << "python3-cryptography is needed for this test";
    EXPECT_EQ(out, e.hash + " " + std::to_string(c.size) + "\n");
    EXPECT_EQ(StagingLeft(), 0);
  }
}

// The same content twice gives other chunk names and salts; a replacement keeps the ID and the
// creation time, draws a new key and needs "update": a key that may only create is refused before
// anything is staged.
TEST_F(FileNodeTest, ReplacementsKeepIdentityAndNeedUpdate) {
  Open();
  const Item root = Root();
  const std::string content = Content(1'500'000);
  auto first = Prepare(root, std::nullopt, "a", std::make_shared<DripSource>(content, 1 << 20));
  auto second = Prepare(root, std::nullopt, "a", std::make_shared<DripSource>(content, 1 << 20));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->rec().blobs[0].hash, second->rec().blobs[0].hash);
  EXPECT_NE(first->entry().salt, second->entry().salt);
  EXPECT_NE(first->id(), second->id());

  auto next = Prepare(root, *first, "a", std::make_shared<DripSource>("new", 2));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->id(), first->id());
  EXPECT_EQ(next->rec().action, "update");
  EXPECT_EQ(next->rec().previous, first->rec().Hash());
  EXPECT_EQ(next->rec().clock, 2);
  EXPECT_EQ(next->entry().created_at, first->entry().created_at);
  EXPECT_NE(next->entry().file_key, first->entry().file_key);

  const record::Key creator =
      record::testing::Delegate(key_, {}, std::vector<std::string>{"read", "create"});
  auto client = NewClientOf(creator);
  const auto objects = peer_->store().ObjectCount();
  auto refused = Run(client->PrepareFile(Context(), Root(*client), *first, "a",
                                         std::make_shared<DripSource>(content, 7), ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "this key does not allow update");
  EXPECT_EQ(peer_->store().ObjectCount(), objects);
  EXPECT_EQ(StagingLeft(), 0);
}

// Over the quota after the second piece: the plain error, nothing stored, no pin added, no staging
// left. Cancelled while the chunks are stored: the cancellation, and the pins released again.
TEST_F(FileNodeTest, QuotaAndCancellationLeaveNothingPinned) {
  Open(2'000'000);
  const Item root = Root();
  auto over =
      Prepare(root, std::nullopt, "big", std::make_shared<DripSource>(Content(2'000'001), 4096));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "upload exceeds this client's storage limit");
  EXPECT_EQ(peer_->store().ObjectCount(), 0);
  EXPECT_FALSE(peer_->store().hasUploadPins());
  EXPECT_EQ(StagingLeft(), 0);

  Context ctx = Context().WithCancel();
  PrepareOptions options;
  int staged_chunks = 0;
  options.stage = [&](Context stage_ctx, PreparedFile prepared) -> Task<Result<>> {
    // The staged files are there while the stores run.
    for (const auto& b : prepared.item.rec().blobs) {
      staged_chunks += std::filesystem::exists(prepared.StagedPath(b)) ? 1 : 0;
    }
    stage_ctx.Cancel();
    co_return Result<>{};
  };
  auto cancelled = Run(client_->PrepareFile(ctx, root, std::nullopt, "c",
                                            std::make_shared<DripSource>(Content(1'900'000), 65536),
                                            "", options));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().IsCancelledOrDeadline()) << cancelled.error().message;
  EXPECT_EQ(staged_chunks, 2);
  EXPECT_FALSE(peer_->store().hasUploadPins());
  EXPECT_EQ(StagingLeft(), 0);
}

// After a crash: the staging directories and operation spools go; an upload's pins go unless a
// stored record or a request waiting in the pending-request journal lists its chunks.
TEST_F(FileNodeTest, SweepReleasesOnlyUnlistedUploadPins) {
  Open();
  const Item root = Root();
  auto prepare = [&](const char* name) {
    auto item = Prepare(root, std::nullopt, name, std::make_shared<DripSource>(Content(1500), 99));
    EXPECT_TRUE(item) << item.error().message;
    return item->rec();
  };
  const record::Record orphan = prepare("orphan");
  const record::Record journaled = prepare("journaled");
  const record::Record committed = prepare("committed");
  ASSERT_TRUE(peer_->store().ApplyCanonical(
      store::testing::Commit(space_, 1, {committed}, store::testing::HeadsOf({committed}))));
  const auto request =
      client_->FilesystemRequestOf("commit", CommitTransaction({journaled}, 1, {}, std::nullopt));
  const std::string dir = client_->PendingDirectory();
  std::filesystem::create_directories(dir);
  store::testdir::WriteAll(dir + "/" + request.id + ".json", json::Write(request));
  std::filesystem::create_directories(h_.root() + "/.upload-left/sub");
  store::testdir::WriteAll(h_.root() + "/.upload-left/sub/chunk", "plaintext");
  store::testdir::WriteAll(h_.root() + "/.filesystem-api-7", "plaintext");

  ASSERT_TRUE(SweepLeftovers(*peer_));
  EXPECT_FALSE(peer_->store().Pinned(orphan.blobs));
  EXPECT_TRUE(peer_->store().Pinned(journaled.blobs));
  EXPECT_TRUE(peer_->store().Pinned(committed.blobs));
  EXPECT_EQ(StagingLeft(), 0);
  EXPECT_FALSE(std::filesystem::exists(h_.root() + "/.filesystem-api-7"));
}

}  // namespace
}  // namespace qtb::space
