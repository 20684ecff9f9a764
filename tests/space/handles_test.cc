// File handles, byte-range writes and the local filesystem operation route, in process against
// two real coordinator processes (copies 2) over the real metadata cluster: random writes checked
// against a byte-array model with the chunks each one rewrote, the cases of a range write as one
// table, folder-secret changes that rotate the file key, handles that outlive their file's name,
// and the route's decoding, replays and identity reuse.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <limits>
#include <random>
#include <set>
#include <tuple>

#include "base/encoding.h"
#include "base/testing/wait.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/space/chunks.h"
#include "mesh/space/fsop.h"
#include "mesh/space/testing/file_node.h"
#include "mesh/space/write.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::space::testing {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

constexpr std::int64_t kMiB = 1'048'576;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The open operation of tag: its identity and input digest.
CallValues Op(const std::string& tag) {
  CallValues values;
  values.identity = OperationIdentity{crypto::digest("id:" + tag), crypto::digest("in:" + tag)};
  return values;
}

std::string Failure(const Error& error) {
  return std::string(record::filesystemErrorCode(error)) + " " + error.message;
}
template <class T>
std::string Failure(const Result<T>& r) {
  return r ? "ok" : Failure(r.error());
}

class HandlesTest : public SpaceFixture {
 protected:
  ClientEnvOptions EnvOptions() const override {
    ClientEnvOptions options;
    options.max_open_handles = 6;
    return options;
  }
  void SetUp() override {
    SpaceFixture::SetUp();
    if (HasFatalFailure()) return;
    client_ = OwnerClient();
    ASSERT_TRUE(client_);
    Initialize(*client_);
  }
  void TearDown() override {
    env_->hooks.after_view = nullptr;
    env_->hooks.read_blob = nullptr;
    client_.reset();
    SpaceFixture::TearDown();
  }

  template <class T>
  T Run(Task<T> task) {
    return qtb::testing::BoundedBlockOn(ex(), std::move(task));
  }
  Item PutOrFail(const std::string& name, const std::string& folder, const std::string& content) {
    auto put = Run(client_->Put(Ctx(), name, folder, std::make_shared<DripSource>(content, kMiB)));
    EXPECT_TRUE(put) << Failure(put);
    return put ? *put : Item();
  }
  std::string OpenOrFail(const std::string& tag, const std::string& inode, bool writable) {
    auto opened = Run(client_->OpenHandle(Ctx(), Op(tag), inode, writable));
    EXPECT_TRUE(opened) << Failure(opened);
    return opened ? opened->handle : "";
  }
  Result<Client::RangeWritten> Write(const std::string& handle, const std::string& data,
                                     std::int64_t offset, bool append = false,
                                     std::optional<std::int64_t> truncate = std::nullopt,
                                     std::string expected = "") {
    auto with = client_->HandleContext(CallValues(), handle, true);
    if (!with) return Fail(with.error());
    return Run(client_->WriteAt(Ctx(), with->first, with->second, data, offset, append, truncate,
                                std::move(expected)));
  }
  // The whole content through the handle, 1 MiB per read.
  std::string ReadAll(const std::string& handle) {
    std::string out;
    for (;;) {
      auto read =
          Run(client_->ReadHandle(Ctx(), handle, static_cast<std::int64_t>(out.size()), kMiB));
      EXPECT_TRUE(read) << Failure(read);
      if (!read || read->data.empty()) return out;
      out += read->data;
    }
  }
  // The space's generation after a refresh.
  std::uint64_t Generation() {
    EXPECT_TRUE(Run(client_->Refresh(Ctx())));
    store::Store& store = client_peer_->store();
    return store.CanonicalGeneration(client_->Space());
  }
  bool Pins() { return client_peer_->store().hasUploadPins(); }

  std::shared_ptr<Client> client_;
};

// The model of a write: the content after it.
void Apply(std::string& model, const std::string& data, std::int64_t offset, bool append,
           std::optional<std::int64_t> truncate) {
  const std::int64_t start =
      append ? truncate.value_or(static_cast<std::int64_t>(model.size())) : offset;
  if (truncate) model.resize(static_cast<std::size_t>(*truncate), '\0');
  if (data.empty()) return;
  const auto end = static_cast<std::size_t>(start) + data.size();
  if (end > model.size()) model.resize(end, '\0');
  model.replace(static_cast<std::size_t>(start), data.size(), data);
}

// The chunk indexes whose chunk differs between two revisions (created ones included).
std::set<std::int64_t> Changed(const record::Record& before, const record::Record& after) {
  std::set<std::int64_t> out;
  for (std::size_t i = 0; i < after.blobs.size(); ++i) {
    if (i >= before.blobs.size() || before.blobs[i].hash != after.blobs[i].hash) {
      out.insert(static_cast<std::int64_t>(i));
    }
  }
  return out;
}

// The chunks a write must rewrite, from the sizes and ranges alone: those the data overlaps, those
// a truncation cuts, and those whose length changes or that are new.
std::set<std::int64_t> Expected(std::int64_t old_size, std::int64_t new_size, std::int64_t start,
                                std::int64_t length, std::optional<std::int64_t> truncate) {
  std::set<std::int64_t> out;
  auto chunk_length = [](std::int64_t size, std::int64_t i) {
    return std::clamp<std::int64_t>(size - i * kMiB, 0, kMiB);
  };
  for (std::int64_t i = 0; i * kMiB < new_size; ++i) {
    const std::int64_t lo = i * kMiB, hi = lo + chunk_length(new_size, i);
    const bool touched = length > 0 && std::max(lo, start) < std::min(hi, start + length);
    const bool cut = truncate && *truncate < old_size && *truncate < lo + chunk_length(old_size, i);
    if (touched || cut || chunk_length(old_size, i) != chunk_length(new_size, i)) out.insert(i);
  }
  return out;
}

// Random writes, appends and truncations on a file of up to 5 MiB: after each step the content
// read through the handle is the model's, and exactly the chunks the step touched, cut, resized
// or created have new hashes.
TEST_F(HandlesTest, RangeWritesFollowAByteModel) {
  std::string model = TestContent(1'500'000);
  const Item file = PutOrFail("model.bin", "p", model);
  const std::string handle = OpenOrFail("model", file.id(), true);
  std::mt19937_64 random(20261218);
  auto pick = [&random](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(random);
  };
  record::Record before = file.rec();
  for (int step = 0; step < 24; ++step) {
    const int kind = static_cast<int>(pick(0, 3));
    std::string data;
    std::int64_t offset = 0;
    bool append = false;
    std::optional<std::int64_t> truncate;
    const std::int64_t limit = 5 * kMiB;
    if (kind == 0 || kind == 3) {  // A write somewhere, possibly past the end.
      data = TestContent(pick(1, kind == 3 ? 4096 : kMiB));
      data[0] = static_cast<char>(step);
      offset = pick(0, limit - static_cast<std::int64_t>(data.size()));
    } else if (kind == 1) {  // An append, at the end or at a new size.
      data = TestContent(pick(0, kMiB / 2));
      append = true;
      if (pick(0, 1) == 1) truncate = pick(0, limit - kMiB / 2);
      if (!truncate && static_cast<std::int64_t>(model.size() + data.size()) > limit) {
        truncate = 0;
      }
    } else {  // A truncation, shorter or longer.
      truncate = pick(0, limit);
    }
    const std::int64_t old_size = static_cast<std::int64_t>(model.size());
    const std::int64_t start = append ? truncate.value_or(old_size) : offset;
    auto written = Write(handle, data, offset, append, truncate);
    ASSERT_TRUE(written) << "step " << step << ": " << Failure(written);
    EXPECT_EQ(written->offset, start) << "step " << step;
    Apply(model, data, offset, append, truncate);
    const record::Record& after = written->file.rec();
    EXPECT_EQ(written->file.entry().size, static_cast<std::int64_t>(model.size()));
    if (data.empty() && (!truncate || *truncate == old_size)) {
      EXPECT_EQ(after.Hash(), before.Hash()) << "step " << step << ": nothing to change";
    } else {
      EXPECT_EQ(Changed(before, after),
                Expected(old_size, static_cast<std::int64_t>(model.size()), start,
                         static_cast<std::int64_t>(data.size()), truncate))
          << "step " << step << " kind " << kind;
    }
    ASSERT_EQ(ReadAll(handle), model) << "step " << step;
    before = after;
  }
  EXPECT_FALSE(Pins());
}

// The cases of a range write, each on a file of its own.
TEST_F(HandlesTest, RangeWriteCases) {
  struct Case {
    std::string name;
    std::int64_t size;  // Of the file before.
    std::string data;
    std::int64_t offset;
    bool append;
    std::optional<std::int64_t> truncate;
    std::set<std::int64_t> changed;         // Chunk indexes rewritten or created.
    std::vector<std::int64_t> chunk_sizes;  // Stored sizes after.
  };
  const std::int64_t three = 3 * kMiB;
  const std::vector<Case> cases = {
      {"ten at 5",
       three,
       "0123456789",
       5,
       false,
       {},
       {0},
       {kFullChunkSize, kFullChunkSize, kFullChunkSize}},
      {"ten across",
       three,
       "0123456789",
       1'048'570,
       false,
       {},
       {0, 1},
       {kFullChunkSize, kFullChunkSize, kFullChunkSize}},
      {"hole",
       three,
       "tail",
       4 * kMiB + 10,
       false,
       {},
       {3, 4},
       {kFullChunkSize, kFullChunkSize, kFullChunkSize, kFullChunkSize, 14 + kChunkOverhead}},
      {"truncate to 100", 2 * kMiB, "", 0, false, 100, {0}, {128}},
      {"truncate to 0", 2 * kMiB, "", 0, false, 0, {}, {}},
      {"cut and write", 1000, "abcdefghij", 200, false, 100, {0}, {210 + kChunkOverhead}},
      {"append at end", 1000, "xyz", 0, true, {}, {0}, {1003 + kChunkOverhead}},
      {"append at size", 1000, "xyz", 0, true, 10, {0}, {13 + kChunkOverhead}},
      {"nothing", 1000, "", 0, false, 1000, {}, {1000 + kChunkOverhead}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string model = TestContent(c.size);
    const Item file = PutOrFail("case" + std::to_string(n) + ".bin", "cases", model);
    const std::string handle = OpenOrFail("case" + std::to_string(n++), file.id(), true);
    const std::uint64_t generation = Generation();
    auto written = Write(handle, c.data, c.offset, c.append, c.truncate);
    ASSERT_TRUE(written) << Failure(written);
    Apply(model, c.data, c.offset, c.append, c.truncate);
    EXPECT_EQ(Changed(file.rec(), written->file.rec()), c.changed);
    std::vector<std::int64_t> sizes;
    for (const auto& blob : written->file.rec().blobs) sizes.push_back(blob.size);
    EXPECT_EQ(sizes, c.chunk_sizes);
    EXPECT_EQ(ReadAll(handle), model);
    EXPECT_EQ(Generation(), c.name == "nothing" ? generation : generation + 1);
    if (c.name == "cut and write") {
      EXPECT_EQ(model.substr(100, 100), std::string(100, '\0'));
      EXPECT_EQ(written->offset, 200);
    }
    if (c.name == "append at end") {
      EXPECT_EQ(written->offset, 1000);
    }
    if (c.name == "append at size") {
      EXPECT_EQ(written->offset, 10);
    }
    client_->CloseHandle(handle);
  }
  EXPECT_FALSE(Pins());
}

// The refusals of a range write: sizes, offsets at the edge of signed 64 bits, a stale expected
// revision, a write beyond the node's quota, and a read-only or closed handle. Nothing is
// committed and no pin is left.
TEST_F(HandlesTest, RangeWriteRefusals) {
  const std::string content = TestContent(5000);
  const Item file = PutOrFail("edge.bin", "", content);
  const std::string handle = OpenOrFail("edge", file.id(), true);
  const std::uint64_t generation = Generation();
  const std::string ten(10, 'x');
  EXPECT_EQ(Failure(Write(handle, std::string(kMiB + 1, 'y'), 0)),
            "invalid invalid filesystem byte-range operation");
  EXPECT_EQ(Failure(Write(handle, ten, -1)), "invalid invalid filesystem byte-range operation");
  EXPECT_EQ(Failure(Write(handle, ten, kMax - 10 + 1)),
            "invalid invalid filesystem byte-range operation");
  EXPECT_EQ(Failure(Write(handle, ten, 0, false, -1)),
            "invalid invalid filesystem byte-range operation");
  EXPECT_EQ(Failure(Write(handle, ten, 0, true, kMax - 10 + 1)), "invalid file range overflows");
  // At the very edge the range is valid, but the file would pass the node's quota.
  EXPECT_EQ(Failure(Write(handle, ten, kMax - 10)), "quota file exceeds the client allocation");
  EXPECT_EQ(Failure(Write(handle, ten, 0, true, kMax - 10)),
            "quota file exceeds the client allocation");
  EXPECT_EQ(Failure(Write(handle, "", 0, false, kMax)), "quota file exceeds the client allocation");
  std::string stale = file.rec().Hash();
  stale[0] = stale[0] == '0' ? '1' : '0';
  EXPECT_EQ(Failure(Write(handle, ten, 0, false, std::nullopt, stale)),
            "conflict file generation changed");
  EXPECT_EQ(Generation(), generation);
  EXPECT_FALSE(Pins());

  // The largest write is taken, with the current revision expected.
  auto full = Write(handle, std::string(kMiB, 'z'), 0, false, std::nullopt, file.rec().Hash());
  ASSERT_TRUE(full) << Failure(full);
  EXPECT_EQ(Generation(), generation + 1);

  // Read-only and closed handles.
  const std::string reader = OpenOrFail("edge-reader", file.id(), false);
  EXPECT_EQ(Failure(Write(reader, ten, 0)), "badfd file handle is read only");
  client_->CloseHandle(reader);
  client_->CloseHandle(reader);  // Again: no error.
  EXPECT_EQ(Failure(Write(reader, ten, 0)), "badfd file handle is no longer open");
  EXPECT_EQ(Failure(Run(client_->ReadHandle(Ctx(), reader, 0, 1))),
            "badfd file handle is no longer open");
  EXPECT_FALSE(Pins());
}

// Another writer commits between the write's view and its commit: without an expected revision
// the write is planned again and lands; with one, the conflict comes back. No pin stays.
TEST_F(HandlesTest, ConflictsArePlannedAgainUnlessExpected) {
  const Item file = PutOrFail("busy.bin", "", TestContent(3 * kMiB));
  const std::string handle = OpenOrFail("busy", file.id(), true);
  auto other = Open(owner_.key);
  ASSERT_TRUE(other);
  std::shared_ptr<Client> writer = *other;
  std::atomic<int> budget{1}, landed{0};
  env_->hooks.after_view = [&]() -> Task<void> {
    if (budget.fetch_sub(1) <= 0) co_return;
    Context ctx = Ctx();
    auto made = co_await writer->Mkdir(ctx, "other" + std::to_string(landed.fetch_add(1)));
    EXPECT_TRUE(made) << Failure(made);
  };
  auto written = Write(handle, "after a conflict", 2 * kMiB);
  ASSERT_TRUE(written) << Failure(written);
  EXPECT_EQ(landed.load(), 1);
  EXPECT_EQ(Changed(file.rec(), written->file.rec()), std::set<std::int64_t>{2});
  EXPECT_FALSE(Pins());

  budget = 1;
  auto expected = Write(handle, "x", 0, false, std::nullopt, written->file.rec().Hash());
  EXPECT_EQ(Failure(expected).substr(0, 9), "conflict ");
  EXPECT_EQ(landed.load(), 2);
  EXPECT_FALSE(Pins());
  env_->hooks.after_view = nullptr;
}

// After the file moves to a folder with another secret, and after a revocation gives its folder a
// new secret, the next write draws a new file key and rewrites every chunk.
TEST_F(HandlesTest, AChangedFolderSecretRewritesEveryChunk) {
  const std::string content = TestContent(2 * kMiB + 7);
  const Item file = PutOrFail("moving.bin", "from", content);
  const std::string handle = OpenOrFail("moving", file.id(), true);
  auto view = Run(client_->View(Ctx(), true));
  ASSERT_TRUE(view);
  auto to = Run(client_->MkdirAt(Ctx(), "", "to", CallValues()));
  ASSERT_TRUE(to) << Failure(to);
  auto moved =
      Run(client_->MoveFile(Ctx(), file.id(), "moved.bin", to->id(), false, false, CallValues()));
  ASSERT_TRUE(moved) << Failure(moved);

  auto written = Write(handle, "x", 5);
  ASSERT_TRUE(written) << Failure(written);
  EXPECT_EQ(Changed(file.rec(), written->file.rec()), (std::set<std::int64_t>{0, 1, 2}));
  EXPECT_NE(written->file.entry().file_key, file.entry().file_key);
  std::string model = content;
  model[5] = 'x';
  EXPECT_EQ(ReadAll(handle), model);
  // The same folder again: only the touched chunk.
  auto again = Write(handle, "y", 6);
  ASSERT_TRUE(again) << Failure(again);
  EXPECT_EQ(Changed(written->file.rec(), again->file.rec()), std::set<std::int64_t>{0});
  EXPECT_EQ(again->file.entry().file_key, written->file.entry().file_key);

  // A revocation rotates the folder's secret.
  auto shared = Run(client_->Share(Ctx(), "to", std::nullopt));
  ASSERT_TRUE(shared) << Failure(shared);
  auto revoked = Run(client_->Revoke(Ctx(), shared->grant.id));
  ASSERT_TRUE(revoked) << Failure(revoked);
  auto rotated = Write(handle, "z", 7);
  ASSERT_TRUE(rotated) << Failure(rotated);
  EXPECT_EQ(Changed(again->file.rec(), rotated->file.rec()), (std::set<std::int64_t>{0, 1, 2}));
  EXPECT_NE(rotated->file.entry().file_key, again->file.entry().file_key);
  model[6] = 'y';
  model[7] = 'z';
  EXPECT_EQ(ReadAll(handle), model);
  EXPECT_FALSE(Pins());
}

// Opening: one identity twice is one handle; another input under it is refused; read sizes; reads
// go on after the file is renamed, moved and unlinked while a new open fails; a write through the
// handle of an unlinked file stays invisible but readable; the cap on open handles.
TEST_F(HandlesTest, HandlesOutliveTheirName) {
  const std::string content = TestContent(kMiB + 100);
  const Item file = PutOrFail("kept.bin", "a", content);
  const Item other = PutOrFail("other.bin", "a", "other");
  auto first = Run(client_->OpenHandle(Ctx(), Op("kept"), file.id(), false));
  ASSERT_TRUE(first) << Failure(first);
  auto second = Run(client_->OpenHandle(Ctx(), Op("kept"), file.id(), false));
  ASSERT_TRUE(second) << Failure(second);
  EXPECT_EQ(first->handle, second->handle);
  EXPECT_EQ(first->handle.size(), 64u);
  EXPECT_EQ(client_->OpenHandleCount(), 1u);
  const std::string reused = "invalid open request identity was reused for different input";
  EXPECT_EQ(Failure(Run(client_->OpenHandle(Ctx(), Op("kept"), file.id(), true))), reused);
  EXPECT_EQ(Failure(Run(client_->OpenHandle(Ctx(), Op("kept"), other.id(), false))), reused);
  CallValues changed = Op("kept");
  changed.identity->input_hash = crypto::digest("another body");
  EXPECT_EQ(Failure(Run(client_->OpenHandle(Ctx(), changed, file.id(), false))), reused);
  EXPECT_EQ(
      Failure(Run(client_->OpenHandle(Ctx(), Op("folder"), file.rec().id.substr(0, 3), false))),
      "notfound file inode not found");
  const std::string h = first->handle;

  // Read sizes.
  auto read = [&](std::int64_t offset, std::int64_t size) {
    return Run(client_->ReadHandle(Ctx(), h, offset, size));
  };
  auto none = read(0, 0);
  ASSERT_TRUE(none) << Failure(none);
  EXPECT_EQ(none->data, "");
  auto whole = read(0, kMiB);
  ASSERT_TRUE(whole) << Failure(whole);
  EXPECT_EQ(whole->data, content.substr(0, kMiB));
  auto across = read(kMiB - 50, 100);
  ASSERT_TRUE(across) << Failure(across);
  EXPECT_EQ(across->data, content.substr(kMiB - 50, 100));
  auto past = read(kMiB + 100, 10);
  ASSERT_TRUE(past) << Failure(past);
  EXPECT_EQ(past->data, "");
  EXPECT_EQ(Failure(read(0, kMiB + 1)), "invalid invalid read range");
  EXPECT_EQ(Failure(read(-1, 1)), "invalid invalid read range");
  EXPECT_EQ(Failure(read(0, -1)), "invalid invalid read range");

  // Rename and move.
  auto b = Run(client_->MkdirAt(Ctx(), "", "b", CallValues()));
  ASSERT_TRUE(b) << Failure(b);
  auto moved =
      Run(client_->MoveFile(Ctx(), file.id(), "renamed.bin", b->id(), false, false, CallValues()));
  ASSERT_TRUE(moved) << Failure(moved);
  EXPECT_EQ(ReadAll(h), content);

  // A writer opened before the unlink; after it, reads and writes go on through the handles.
  const std::string writer = OpenOrFail("kept-writer", file.id(), true);
  auto unlinked = Run(client_->UnlinkFile(Ctx(), file.id(), CallValues()));
  ASSERT_TRUE(unlinked) << Failure(unlinked);
  EXPECT_EQ(ReadAll(h), content);
  EXPECT_EQ(Failure(Run(client_->OpenHandle(Ctx(), Op("kept-late"), file.id(), false))),
            "notfound file inode not found");
  auto retained = Write(writer, "still here", 0);
  ASSERT_TRUE(retained) << Failure(retained);
  EXPECT_TRUE(retained->file.rec().unlinked);
  std::string model = content;
  model.replace(0, 10, "still here");
  EXPECT_EQ(ReadAll(h), model);
  auto view = Run(client_->View(Ctx(), true));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Find(file.id()), nullptr) << "the unlinked file stays out of the namespace";
  // Another key's handle cannot be made to name the inode: without a handle it is not found.
  EXPECT_EQ(Failure(Run(client_->RefreshFilesystem(Ctx()))), "ok");
  EXPECT_FALSE(Pins());

  // The cap (6 in this fixture): handles 3 to 6 open, the seventh is refused; closing one frees
  // its place.
  const std::size_t open = client_->OpenHandleCount();
  ASSERT_EQ(open, 2u);
  for (int i = 0; i < 4; ++i) OpenOrFail("cap" + std::to_string(i), other.id(), false);
  EXPECT_EQ(Failure(Run(client_->OpenHandle(Ctx(), Op("cap-over"), other.id(), false))),
            "limit too many open file handles");
  // The same operation again is no new handle, so it is still answered.
  auto again = Run(client_->OpenHandle(Ctx(), Op("cap0"), other.id(), false));
  EXPECT_TRUE(again) << Failure(again);
  client_->CloseHandle(h);
  EXPECT_EQ(OpenOrFail("cap-over", other.id(), false).size(), 64u);
}

// A read through a handle fetches only the chunks its range spans, not a whole read-ahead window,
// when the chunks are held elsewhere.
TEST_F(HandlesTest, AReadFetchesOnlyTheChunksItSpans) {
  const std::string content = TestContent(4 * kMiB);
  const Item file = PutOrFail("far.bin", "", content);
  const std::string handle = OpenOrFail("far", file.id(), false);
  // The chunks leave this node; the fetches that replace the peers' are counted.
  auto held = std::make_shared<std::map<std::string, Bytes>>();
  for (const auto& blob : file.rec().blobs) {
    auto bytes = client_peer_->store().Blob(blob.hash);
    ASSERT_TRUE(bytes) << bytes.error().message;
    (*held)[blob.hash] = *bytes;
    ASSERT_TRUE(client_peer_->store().removeBlob(blob.hash));
  }
  auto fetches = std::make_shared<std::atomic<int>>(0);
  env_->hooks.read_blob = [held, fetches](Context, record::Blob blob) -> Task<Result<Bytes>> {
    ++*fetches;
    co_return held->at(blob.hash);
  };
  const std::vector<std::tuple<std::int64_t, std::int64_t, int>> reads = {
      {5, 10, 1}, {kMiB - 10, 20, 2}, {2 * kMiB, kMiB, 1}, {3 * kMiB + 1, kMiB, 1}};
  for (const auto& [offset, size, spans] : reads) {
    *fetches = 0;
    auto read = Run(client_->ReadHandle(Ctx(), handle, offset, size));
    ASSERT_TRUE(read) << Failure(read);
    EXPECT_EQ(read->data, content.substr(offset, size));
    EXPECT_EQ(fetches->load(), spans) << "at " << offset;
  }
  env_->hooks.read_blob = nullptr;
}

// A file whose folder shares its display path with another folder (a view decoded outside the
// coordinators): the handle keeps its own folder's secret, and the write is sealed under it.
TEST_F(HandlesTest, AShadowedFolderKeepsItsOwnSecret) {
  auto one = Run(client_->MkdirAt(Ctx(), "", "same", CallValues()));
  ASSERT_TRUE(one) << Failure(one);
  auto f = PutOrFail("inside.bin", "same", "inside the first");
  auto two = Run(client_->MkdirAt(Ctx(), "", "same2", CallValues()));
  ASSERT_TRUE(two) << Failure(two);
  // The second folder renamed to the first one's name would be refused by the authority; two
  // folders of one name are made by giving the second the same name in a private view instead.
  auto view = Run(client_->View(Ctx(), true));
  ASSERT_TRUE(view);
  auto shadowed = CloneView(*view);
  shadowed.folders["same"] = two->id();  // The display path now names the other folder.
  auto found = Run(RunBlocking(client_peer_->blocking(),
                               [&] { return client_->FileForIO(CallValues(), shadowed, f.id()); }));
  ASSERT_TRUE(found) << Failure(found);
  ASSERT_TRUE(found->second.secret);
  EXPECT_EQ(*found->second.secret, *one->secret);
  EXPECT_NE(*found->second.secret, *two->secret);
  auto planned =
      Run(client_->PrepareRange(Ctx(), found->second, found->first, "new", 0, std::nullopt));
  ASSERT_TRUE(planned) << Failure(planned);
  EXPECT_TRUE(record::Decrypt(planned->rec(), ByteView(*one->secret)));
  EXPECT_FALSE(record::Decrypt(planned->rec(), ByteView(*two->secret)));
  // The plan is not committed: its pins go.
  Run(client_->ReleaseUploadPins({planned->rec()}));
  EXPECT_FALSE(Pins());
}

// ---- The operation route -------------------------------------------------------------------

std::string Id(int n, bool upper = false) {
  std::string id = crypto::digest("request " + std::to_string(n));
  if (upper) {
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return id;
}

class RouteTest : public HandlesTest {
 protected:
  std::string Do(const std::string& body) {
    auto done = Run(FilesystemOperation(*client_, Ctx(), body));
    return done ? *done : "error " + Failure(done.error());
  }
  // The value of a text member of a flat answer.
  static std::string Member(const std::string& answer, const std::string& key) {
    auto object = json::Read<std::map<std::string, json::Raw>>(answer);
    if (!object || object->count(key) == 0) return "";
    auto text = json::Read<std::string>(object->at(key).text);
    return text ? *text : object->at(key).text;
  }
};

TEST_F(RouteTest, BodiesThatDoNotDecodeAreRefusedFirst) {
  const std::string identity = "error invalid a valid filesystem operation identity is required";
  const std::vector<std::pair<std::string, std::string>> table = {
      {R"({"op":"sync"})", identity},
      {R"({"request_id":")" + Id(1).substr(1) + R"(","op":"sync"})", identity},
      {R"({"request_id":")" + Id(1) + R"(0","op":"sync"})", identity},
      {R"({"request_id":")" + Id(1).substr(1) + R"(g","op":"sync"})", identity},
      {R"(close)", identity},
      {R"({"request_id":")" + Id(1) + R"(","op":"close","handle":5})", identity},
      {R"({"request_id":")" + Id(1) + R"(","op":"write","offset":9223372036854775808})", identity},
      {R"({"request_id":")" + Id(1) + R"(","op":"write","data":"aGk"})", identity},
      {R"({"request_id":")" + Id(1) + R"(","op":"rmdirs"})",
       "error invalid unknown local filesystem operation"},
      {R"({"request_id":")" + Id(1) + R"(","op":"close","handle":null,"x":[1]})", R"({"ok":true})"},
      {R"({"request_id":")" + Id(1) + R"(","op":"mkdir","parent":null,"name":"n1","offset":null})",
       ""},
      {std::string(kMaxOperationBody + 1, ' '), "error invalid request body too large"},
  };
  for (const auto& [body, want] : table) {
    const std::string got = Do(body);
    if (want.empty()) {
      EXPECT_EQ(Member(got, "id").size(), 36u) << got;
    } else {
      EXPECT_EQ(got, want) << body.substr(0, 120);
    }
  }
}

// Each changing operation repeated byte for byte is answered from its stored result without a new
// generation; another body under one identity is refused; an identity in upper case and then in
// lower case is one request.
TEST_F(RouteTest, RepeatsAreReplayed) {
  auto body = [](int n, const std::string& rest, bool upper = false) {
    return R"({"request_id":")" + Id(n, upper) + R"(",)" + rest + "}";
  };
  const std::string mkdir = body(1, R"("op":"mkdir","parent":"","name":"d")");
  const std::string made = Do(mkdir);
  const std::string folder = Member(made, "id");
  ASSERT_EQ(folder.size(), 36u) << made;
  const std::string create =
      body(2, R"("op":"create","parent":")" + folder + R"(","name":"f","data":"aGVsbG8=")");
  const std::string created = Do(create);
  const std::string file = Member(created, "id");
  ASSERT_EQ(file.size(), 36u) << created;
  const std::string opened =
      Do(body(3, R"("op":"open","inode":")" + file + R"(","writable":true)"));
  const std::string handle = Member(opened, "handle");
  ASSERT_EQ(handle.size(), 64u) << opened;
  EXPECT_EQ(Do(body(3, R"("op":"open","inode":")" + file + R"(","writable":true)")), opened);
  EXPECT_EQ(Do(body(3, R"("op":"open","inode":")" + file + R"(","writable":false)")),
            "error invalid open request identity was reused for different input");
  const std::string write =
      body(4, R"("op":"write","handle":")" + handle + R"(","offset":5,"data":"IHdvcmxk")");
  const std::string wrote = Do(write);
  EXPECT_EQ(Member(wrote, "offset"), "5") << wrote;
  const std::string rename =
      body(5, R"("op":"rename","inode":")" + file + R"(","parent":"","name":"g")");
  const std::string renamed = Do(rename);
  EXPECT_EQ(renamed, R"({"id":")" + file + R"("})");
  const std::string unlink = body(6, R"("op":"unlink","inode":")" + file + R"(")");
  EXPECT_EQ(Do(unlink), R"({"id":")" + file + R"("})");
  const std::string read =
      Do(body(7, R"("op":"read","handle":")" + handle + R"(","offset":0,"size":100)"));
  EXPECT_EQ(Member(read, "data"), "aGVsbG8gd29ybGQ=") << read;

  // Folders: renamed as a directory, then removed; the wrong kind of rename is refused.
  EXPECT_EQ(Do(body(10, R"("op":"rename","directory":false,"inode":")" + folder +
                            R"(","parent":"","name":"x")")),
            "error notfound file inode not found");
  const std::string folder_rename = body(
      11, R"("op":"rename","directory":true,"inode":")" + folder + R"(","parent":"","name":"e")");
  EXPECT_EQ(Do(folder_rename), R"({"id":")" + folder + R"("})");
  const std::string rmdir = body(12, R"("op":"rmdir","inode":")" + folder + R"(")");
  EXPECT_EQ(Do(rmdir), R"({"ok":true})");

  const std::uint64_t generation = Generation();
  EXPECT_EQ(Do(folder_rename), R"({"id":")" + folder + R"(","replayed":true})");
  EXPECT_EQ(Do(rmdir), R"({"replayed":true})");
  EXPECT_EQ(Do(mkdir), R"({"id":")" + folder + R"(","replayed":true})");
  EXPECT_EQ(Do(create), R"({"id":")" + file + R"(","replayed":true})");
  EXPECT_EQ(Do(write), R"({"id":")" + file + R"(","offset":5,"replayed":true})");
  EXPECT_EQ(Do(rename), R"({"id":")" + file + R"(","replayed":true})");
  EXPECT_EQ(Do(unlink), R"({"id":")" + file + R"(","replayed":true})");
  EXPECT_EQ(Generation(), generation);
  EXPECT_EQ(Do(body(1, R"("op":"mkdir","parent":"","name":"other")")),
            "error invalid request identity was reused for different input");
  EXPECT_EQ(Do(body(1, R"("op":"mkdir","parent":"","name":"d")", true)),
            R"({"id":")" + folder + R"(","replayed":true})");
  EXPECT_EQ(Generation(), generation);
  const std::string synced = Do(body(8, R"("op":"sync")"));
  EXPECT_EQ(synced, R"({"generation":)" + std::to_string(generation) + "}");
  EXPECT_EQ(Do(body(9, R"("op":"close","handle":")" + handle + R"(")")), R"({"ok":true})");
  EXPECT_EQ(Do(body(9, R"("op":"close","handle":")" + handle + R"(")")), R"({"ok":true})");
  EXPECT_FALSE(Pins());
}

// Two identical creates at once, both missing the receipt: one generation, and both answer the
// same ID (the loser's commit is the winner's, replayed).
TEST_F(RouteTest, TwoIdenticalCreatesAtOnceAnswerOneFile) {
  const std::string create = R"({"request_id":")" + Id(20) +
                             R"(","op":"create","parent":"","name":"twice","data":"dHdpY2U="})";
  const std::uint64_t generation = Generation();
  auto a = boost::asio::co_spawn(ex(), FilesystemOperation(*client_, Ctx(), create),
                                 boost::asio::use_future);
  auto b = boost::asio::co_spawn(ex(), FilesystemOperation(*client_, Ctx(), create),
                                 boost::asio::use_future);
  auto ra = qtb::testing::Get(a, "the first create");
  auto rb = qtb::testing::Get(b, "the second create");
  ASSERT_TRUE(ra) << Failure(ra);
  ASSERT_TRUE(rb) << Failure(rb);
  EXPECT_EQ(Member(*ra, "id"), Member(*rb, "id")) << *ra << " " << *rb;
  EXPECT_EQ(Generation(), generation + 1);
  auto view = Run(client_->View(Ctx(), true));
  ASSERT_TRUE(view);
  int named = 0;
  for (const auto& [id, item] : view->items) named += item.entry().name == "twice" ? 1 : 0;
  EXPECT_EQ(named, 1);
  EXPECT_FALSE(Pins());
}

// The cores of the upload routes' identity: the header, the stored result replayed, and the
// spooled body, which is unlinked while it is written.
TEST_F(RouteTest, UploadIdentityCores) {
  auto none = FilesystemIdentity(CallValues(), "", "{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->identity);
  EXPECT_EQ(Failure(FilesystemIdentity(CallValues(), "abc", "{}")),
            "invalid invalid persistent filesystem request identity");
  const std::string input = R"({"name":"up.bin","path":""})";
  auto upper = FilesystemIdentity(CallValues(), Id(30, true), input);
  ASSERT_TRUE(upper) << Failure(upper);
  EXPECT_EQ(upper->identity->id, Id(30));
  EXPECT_EQ(upper->identity->input_hash, crypto::digest(input));

  auto before = Run(ReplayStoredResult(*client_, Ctx(), *upper));
  ASSERT_TRUE(before) << Failure(before);
  EXPECT_FALSE(*before);
  auto put = Run(client_->PutFile(Ctx(), "up.bin", "", std::make_shared<DripSource>("up", 1), "",
                                  false, *upper, nullptr));
  ASSERT_TRUE(put) << Failure(put);
  auto after = Run(ReplayStoredResult(*client_, Ctx(), *upper));
  ASSERT_TRUE(after) << Failure(after);
  ASSERT_TRUE(*after);
  EXPECT_EQ(**after, R"({"durable_copies":2,"id":")" + put->id() + R"(","replayed":true})");

  const std::string content = TestContent(3 * kMiB + 5);
  auto spooled = Run(SpoolFilesystemBody(*client_, std::make_shared<DripSource>(content, 100'000)));
  ASSERT_TRUE(spooled) << Failure(spooled);
  EXPECT_EQ(spooled->digest(), crypto::digest(content));
  for (const auto& entry : std::filesystem::directory_iterator(client_peer_->config().root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".filesystem-api-")) << entry.path();
  }
  std::string back(content.size() + 1, '\0');
  std::size_t got = 0;
  for (ssize_t n; (n = ::read(spooled->fd(), back.data() + got, back.size() - got)) > 0;) {
    got += static_cast<std::size_t>(n);
  }
  back.resize(got);
  EXPECT_EQ(back, content);
}

}  // namespace
}  // namespace qtb::space::testing
