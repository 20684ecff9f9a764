// The file reader over files prepared on a real peer: reads that never cross a chunk boundary,
// fixed windows of fetches ahead of the reader (counted where chunks are fetched through the
// peer), one-chunk windows for chunks held here, seeks, a failure repeated within its window and
// logged once, a chunk changed on disk fetched again, manifests refused, and no fetch left
// running after Close.

#include "mesh/space/file_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "base/testing/wait.h"
#include "mesh/space/chunks.h"
#include "mesh/space/client.h"
#include "mesh/space/testing/file_node.h"

namespace qtb::space {
namespace {

using testing::DripSource;

class FileReaderTest : public testing::FileNodeTest {
 protected:
  void SetUp() override {
    Open();
    env_->log_sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    // Chunks "elsewhere" are served from remote_, each fetch counted by index.
    env_->hooks.read_blob = [this](Context ctx, record::Blob chunk) -> Task<Result<Bytes>> {
      std::int64_t index = -1;
      Result<Bytes> out = Fail("no peer holds the chunk");
      bool hang = false;
      {
        std::lock_guard lock(mu_);
        if (index_.count(chunk.hash) != 0) index = index_[chunk.hash];
        fetched_.push_back(index);
        if (failing_.count(index) != 0)
          out = Fail("chunk " + std::to_string(index) + " refused");
        else if (remote_.count(chunk.hash) != 0)
          out = remote_[chunk.hash];
        hang = hanging_.count(index) != 0;
      }
      if (hang) {
        ++running_;
        Signal never;
        auto waited = co_await never.Wait(ctx);
        --running_;
        co_return Fail(waited ? Error::Plain("woke") : waited.error());
      }
      co_return out;
    };
  }

  // A file of size bytes prepared here; with remote, its chunks then leave this store and are
  // served only through the fetch hook.
  Item File(std::int64_t size, bool remote) {
    content_ = Content(size);
    auto item = Prepare(Root(), std::nullopt, "f", std::make_shared<DripSource>(content_, 1 << 20));
    EXPECT_TRUE(item) << item.error().message;
    const auto& blobs = item->rec().blobs;
    EXPECT_TRUE(peer_->store().Pin(blobs, false));
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      std::lock_guard lock(mu_);
      index_[blobs[i].hash] = static_cast<std::int64_t>(i);
      if (remote) {
        remote_[blobs[i].hash] = *peer_->store().Blob(blobs[i].hash);
        EXPECT_TRUE(peer_->store().removeBlob(blobs[i].hash));
      }
    }
    return *item;
  }
  std::unique_ptr<FileReader> Reader(const Item& item, int read_ahead = kDefaultReadAhead) {
    auto reader = client_->NewFileReader(Context(), item);
    EXPECT_TRUE(reader) << reader.error().message;
    (*reader)->set_read_ahead(read_ahead);
    return std::move(*reader);
  }
  // Reads with buffers of size n until the end: the byte counts of each read.
  std::vector<std::size_t> ReadAll(FileReader& reader, std::size_t n, std::string* out) {
    std::vector<std::size_t> counts;
    std::string buffer(n, '\0');
    for (;;) {
      auto got = Run(reader.Read(std::span<char>(buffer.data(), buffer.size())));
      EXPECT_TRUE(got) << got.error().message;
      if (!got || *got == 0) return counts;
      counts.push_back(*got);
      out->append(buffer.data(), *got);
    }
  }
  std::vector<std::int64_t> Fetched() {
    std::lock_guard lock(mu_);
    return fetched_;
  }

  std::mutex mu_;
  std::map<std::string, Bytes> remote_;
  std::map<std::string, std::int64_t> index_;
  std::set<std::int64_t> failing_;
  std::set<std::int64_t> hanging_;
  std::vector<std::int64_t> fetched_;
  std::vector<std::string> log_;
  std::atomic<int> running_{0};
  std::string content_;
};

std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (auto i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Twenty chunks held elsewhere, read front to back: windows open at 0, 8 and 16 (the last cut at
// the end), each fetching its chunks together; the bytes are the content.
TEST_F(FileReaderTest, RemoteChunksComeInFixedWindows) {
  const Item item = File(20 * kPieceSize - 5, true);
  auto reader = Reader(item);
  std::string read;
  const auto counts = ReadAll(*reader, 4 << 20, &read);
  EXPECT_EQ(counts.size(), 20u);
  EXPECT_EQ(read, content_);
  auto fetched = Fetched();
  ASSERT_EQ(fetched.size(), 20u);
  for (auto [from, to] : {std::pair{0, 8}, std::pair{8, 16}, std::pair{16, 20}}) {
    std::vector<std::int64_t> window(fetched.begin() + from, fetched.begin() + to);
    std::sort(window.begin(), window.end());
    EXPECT_EQ(window, Range(from, to));
  }
  EXPECT_TRUE(log_.empty());
}

// Reads stop at chunk boundaries; a chunk held here opens a window of its own even with
// read-ahead 8 and is read in place (no fetch); with read-ahead 1, moving between chunks 0 and 5
// fetches again on every move; an empty file ends at once without a fetch.
TEST_F(FileReaderTest, BoundariesLocalWindowsAndSeeks) {
  const Item item = File(2'500'000, false);
  auto reader = Reader(item);
  std::string read;
  EXPECT_EQ(ReadAll(*reader, 4 << 20, &read),
            (std::vector<std::size_t>{1'048'576, 1'048'576, 402'848}));
  EXPECT_EQ(read, content_);
  EXPECT_TRUE(Fetched().empty());
  ASSERT_EQ(*reader->Seek(1'048'575, 0), 1'048'575);
  char ten[10];
  EXPECT_EQ(*Run(reader->Read(ten)), 1u);
  EXPECT_EQ(ten[0], content_[1'048'575]);
  EXPECT_EQ(*Run(reader->Read(ten)), 10u);
  EXPECT_EQ(std::string(ten, 10), content_.substr(1'048'576, 10));
  EXPECT_EQ(*reader->Seek(0, 2), 2'500'000);
  ASSERT_TRUE(reader->Seek(0, 0));
  EXPECT_EQ(reader->Seek(-1, 1).error().message, "negative seek");
  EXPECT_EQ(reader->Seek(0, 3).error().message, "invalid seek");
  EXPECT_EQ(reader->offset(), 0);
  reader->Close();
  reader->Close();
  EXPECT_EQ(Run(reader->Read(ten)).error().message, "file reader is closed");

  // Chunks 0..5 elsewhere but chunk 3 here: a window at 3 holds only 3; one at 4 fetches 4 and 5.
  const Item mixed = File(6 * kPieceSize, true);
  {
    std::lock_guard lock(mu_);
    const auto& b = mixed.rec().blobs[3];
    ASSERT_TRUE(peer_->store().PutBlob(b.hash, b.size, remote_[b.hash]));
    fetched_.clear();
  }
  auto windows = Reader(mixed);
  ASSERT_TRUE(windows->Seek(3 * kPieceSize, 0));
  EXPECT_EQ(*Run(windows->Read(ten)), 10u);
  EXPECT_TRUE(Fetched().empty());
  ASSERT_TRUE(windows->Seek(4 * kPieceSize, 0));
  EXPECT_EQ(*Run(windows->Read(ten)), 10u);
  EXPECT_EQ(std::string(ten, 10), content_.substr(4 * kPieceSize, 10));
  EXPECT_EQ(Fetched(), (std::vector<std::int64_t>{4, 5}));

  auto seeking = Reader(mixed, 1);
  {
    std::lock_guard lock(mu_);
    fetched_.clear();
  }
  for (int round = 0; round < 3; ++round) {
    for (std::int64_t chunk : {0, 5}) {
      ASSERT_TRUE(seeking->Seek(chunk * kPieceSize + 7, 0));
      EXPECT_EQ(*Run(seeking->Read(ten)), 10u);
      EXPECT_EQ(std::string(ten, 10), content_.substr(chunk * kPieceSize + 7, 10));
    }
  }
  EXPECT_EQ(Fetched(), (std::vector<std::int64_t>{0, 5, 0, 5, 0, 5}));

  const Item empty = File(0, true);
  auto nothing = Reader(empty);
  EXPECT_EQ(*Run(nothing->Read(ten)), 0u);
  EXPECT_EQ(Fetched().size(), 6u);
}

// A fetch that fails is logged once and fails every read of its chunk within the window; a chunk
// changed on disk here (its modification time kept, so it is read without hashing) is fetched
// again and read right; a chunk served for another index fails decryption.
TEST_F(FileReaderTest, FailuresRepeatWithinTheWindowAndDamageIsRecovered) {
  const Item item = File(3 * kPieceSize, true);
  {
    std::lock_guard lock(mu_);
    failing_.insert(1);
  }
  auto reader = Reader(item);
  char buf[16];
  EXPECT_EQ(*Run(reader->Read(buf)), 16u);
  ASSERT_TRUE(reader->Seek(kPieceSize, 0));
  for (int i = 0; i < 2; ++i) {
    auto failed = Run(reader->Read(buf));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "chunk 1 refused");
    EXPECT_EQ(reader->offset(), kPieceSize);
  }
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            "mesh file chunk read failed: file=" + item.id() + " chunk=1 error=chunk 1 refused");
  EXPECT_EQ(Fetched(), (std::vector<std::int64_t>{0, 1, 2}));

  // Chunk 2's bytes given for chunk 0.
  const Item swapped = File(3 * kPieceSize, true);
  {
    std::lock_guard lock(mu_);
    remote_[swapped.rec().blobs[0].hash] = remote_[swapped.rec().blobs[2].hash];
  }
  auto wrong = Reader(swapped);
  EXPECT_EQ(Run(wrong->Read(buf)).error().message, "chunk failed decryption");

  const Item local = File(2 * kPieceSize, false);
  const auto& first = local.rec().blobs[0];
  auto file = peer_->store().VerifiedChunkFile(first.hash);
  ASSERT_TRUE(file);
  {
    std::lock_guard lock(mu_);
    remote_[first.hash] = *peer_->store().Blob(first.hash);
    fetched_.clear();
  }
  const auto stamp = std::filesystem::last_write_time(file->path);
  {
    std::fstream f(file->path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x55');
  }
  std::filesystem::last_write_time(file->path, stamp);
  auto recovered = Reader(local);
  std::string read;
  ReadAll(*recovered, 1 << 20, &read);
  EXPECT_EQ(read, content_);
  EXPECT_EQ(Fetched(), (std::vector<std::int64_t>{0}));
}

// Key not 32 bytes, sizes that do not add up, and a short chunk before the last (sizes that add
// up but would misplace bytes): all refused at opening. A folder's ID or an unknown one: "file not
// found".
TEST_F(FileReaderTest, ManifestsAreCheckedAtOpening) {
  const Item item = File(kPieceSize + 1000, false);
  struct Case {
    const char* what;
    std::function<void(record::Record&, record::Entry&)> change;
  };
  const Case cases[] = {
      {"short key", [](record::Record&, record::Entry& e) { e.file_key = e.file_key.substr(4); }},
      {"size off by one", [](record::Record&, record::Entry& e) { e.size += 1; }},
      {"uneven chunks",
       [](record::Record& r, record::Entry&) {
         r.blobs[0].size = 1028;
         r.blobs[1].size = kFullChunkSize;
       }},
      {"empty last chunk",
       [](record::Record& r, record::Entry& e) {
         r.blobs[1].size = kChunkOverhead;
         e.size = kPieceSize;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record::Record r = item.rec();
    record::Plain plain = *item.plain;
    c.change(r, plain.entry);
    Item changed = item;
    changed.record = store::MakeStored(r);
    changed.plain = std::make_shared<const record::Plain>(plain);
    auto reader = client_->NewFileReader(Context(), changed);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().message, "invalid encrypted file manifest");
  }
  EXPECT_EQ(Run(client_->OpenFile(Context(), "no-such-id")).error().message, "file not found");
  EXPECT_EQ(Run(client_->OpenFile(Context(), "")).error().message, "file not found");
}

// Close with fetches of the window still running returns at once; they end under the cancelled
// window, nobody waiting for them.
TEST_F(FileReaderTest, CloseCancelsRunningFetches) {
  const Item item = File(4 * kPieceSize, true);
  {
    std::lock_guard lock(mu_);
    hanging_ = {1, 2, 3};
  }
  auto reader = Reader(item);
  char buf[8];
  EXPECT_EQ(*Run(reader->Read(buf)), 8u);
  ASSERT_TRUE(qtb::testing::Eventually([&] { return running_.load() == 3; }))
      << "the window's three other fetches did not start";
  reader->Close();
  ASSERT_TRUE(qtb::testing::Eventually([&] { return running_.load() == 0; }))
      << running_.load() << " fetches still running after Close";
  reader.reset();
}

}  // namespace
}  // namespace qtb::space
