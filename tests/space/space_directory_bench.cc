// Directory moves, removals and copies through the space client against two coordinator
// processes (copies 2) over a real metadata cluster, each beside a baseline measured in the same
// run:
//  - a rename in place of a folder holding 1,000 files (MoveDirectory, same parent) beside a
//    one-record commit through the same frame (MkdirAt): goal <= 1.5x;
//  - a move of a folder holding 255 items to another parent (256 records) beside the same
//    one-record commit: goal <= 5x;
//  - a recursive removal of 2,000 items (RemoveFolder, in batches) per record beside the 255-item
//    move per record: goal <= 2x;
//  - a copy of 200 files of 64 KiB (CopyFolder) beside storing the same 200 files with Put, one
//    after the other: goal >= 50% of the Put rate.
// Usage: space_directory_bench [runs]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "http/body.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/namespace.h"
#include "mesh/space/write.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::BenchContext;
using authority::testing::Die;
using Clock = std::chrono::steady_clock;
using qtb::testing::Series;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class TextSource final : public http::BodySource {
 public:
  explicit TextSource(std::string text) : text_(std::move(text)) {}
  std::optional<std::uint64_t> Size() const override { return text_.size(); }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    const std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buffer.data());
    at_ += n;
    co_return n;
  }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

Task<Result<record::FilesystemCommit>> LockedCommit(space::Client& c,
                                                    std::vector<record::Record> records) {
  auto lock = co_await c.LockWrites(BenchContext());
  if (!lock) co_return Fail(lock.error());
  const std::uint64_t base = c.peer().store().CanonicalGeneration(c.Space());
  space::CallValues values;
  space::CommitOptions options;
  co_return co_await c.CommitFilesystem(BenchContext(), *lock, std::move(records), base,
                                        std::nullopt, std::move(values), std::move(options));
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  auto bench = space::testing::BenchSpace::Start();
  const Executor ex = bench->executor();
  peer::Peer& peer = *bench->peer;
  const auto owner = authority::testing::NewOwner(bench->descriptor);
  auto client = BlockOn(ex, space::NewClient(peer, record::Encode(owner.key), bench->env));
  if (!client) Die("client", client.error());
  space::Client& c = **client;
  if (auto ok = BlockOn(ex, c.Refresh(BenchContext())); !ok) Die("refresh", ok.error());

  auto mkdir = [&](const std::string& parent, const std::string& name) {
    auto made = BlockOn(ex, c.MkdirAt(BenchContext(), parent, name, space::CallValues{}));
    if (!made) Die("mkdir", made.error());
    return *made;
  };
  // n empty files in folder, straight from the record builders, 256 per commit.
  auto bulk = [&](const space::Item& folder, const std::string& prefix, int n) {
    std::vector<record::Record> batch;
    for (int i = 0; i < n; ++i) {
      batch.push_back(record::testing::NewItemIn(
          owner.key, ByteView(*folder.secret), "file", record::Elements(folder.rec().path),
          record::testing::NewPlain(prefix + std::to_string(i))));
      if (batch.size() == 256 || i + 1 == n) {
        auto done = BlockOn(ex, LockedCommit(c, std::move(batch)));
        if (!done) Die("bulk commit", done.error());
        batch.clear();
      }
    }
  };
  auto move = [&](const space::Item& folder, const std::string& name, const std::string& parent) {
    auto moved = BlockOn(ex, c.MoveDirectory(BenchContext(), folder.id(), name, parent, false,
                                             false, space::CallValues{}));
    if (!moved) Die("move", moved.error());
  };

  // The trees the moves work on.
  const space::Item thousand = mkdir("", "thousand");
  bulk(thousand, "f", 1000);
  const space::Item left = mkdir("", "left");
  const space::Item right = mkdir("", "right");
  const space::Item moving = mkdir(left.id(), "moving");
  const space::Item inner = mkdir(moving.id(), "inner");
  bulk(inner, "g", 253);  // moving, inner and 253 files below moving: 255 items, 256 records.

  Series one_ms, rename_ms, move_ms, remove_ms, rename_x, move_x, remove_x;
  Series put_rate, copy_rate, copy_pct;
  for (int run = 0; run < runs; ++run) {
    const std::string r = std::to_string(run);
    // One-record commits through the frame, the baseline of the first two.
    const int ones = 20;
    auto start = Clock::now();
    for (int i = 0; i < ones; ++i) mkdir("", "one-" + r + "-" + std::to_string(i));
    const double one = Seconds(start) * 1000 / ones;
    // Renames in place, alternating names.
    const int renames = 20;
    start = Clock::now();
    for (int i = 0; i < renames; ++i) move(thousand, "thousand-" + r + "-" + std::to_string(i), "");
    const double rename = Seconds(start) * 1000 / renames;
    // Moves to the other parent and back.
    const int moves = 10;
    start = Clock::now();
    for (int i = 0; i < moves; ++i) move(moving, "moving", i % 2 == 0 ? right.id() : left.id());
    const double moved = Seconds(start) * 1000 / moves;
    // 2,000 items in 8 folders, removed in batches.
    const space::Item gone = mkdir("", "gone-" + r);
    for (int k = 0; k < 8; ++k) bulk(mkdir(gone.id(), "d" + std::to_string(k)), "h", 249);
    start = Clock::now();
    if (auto ok = BlockOn(ex, c.RemoveFolder(BenchContext(), "gone-" + r)); !ok) {
      Die("remove", ok.error());
    }
    const double removed = Seconds(start) * 1000;
    // 200 files of 64 KiB stored one after the other, then copied.
    const std::string src = "src-" + r;
    mkdir("", src);
    std::string content(64 * 1024, 'x');
    start = Clock::now();
    for (int i = 0; i < 200; ++i) {
      content[0] = static_cast<char>('a' + i % 26);
      content[1] = static_cast<char>('a' + run);
      std::shared_ptr<http::BodySource> body = std::make_shared<TextSource>(content);
      auto stored = BlockOn(ex, c.Put(BenchContext(), "f" + std::to_string(i), src, body));
      if (!stored) Die("put", stored.error());
    }
    const double puts = 200 / Seconds(start);
    start = Clock::now();
    if (auto ok = BlockOn(ex, c.CopyFolder(BenchContext(), src, "dst-" + r, false)); !ok) {
      Die("copy", ok.error());
    }
    const double copies = 200 / Seconds(start);

    one_ms.Add(one);
    rename_ms.Add(rename);
    move_ms.Add(moved);
    remove_ms.Add(removed);
    rename_x.Add(rename / one);
    move_x.Add(moved / one);
    remove_x.Add((removed / 2001) / (moved / 256));
    put_rate.Add(puts);
    copy_rate.Add(copies);
    copy_pct.Add(100 * copies / puts);
  }
  std::printf("one-record commit (MkdirAt):              %s\n", one_ms.Text("ms", 2).c_str());
  std::printf("rename in place, 1,000-file folder:       %s\n", rename_ms.Text("ms", 2).c_str());
  std::printf("  beside the one-record commit:           %s (goal <= 1.5x)\n",
              rename_x.Text("x", 2).c_str());
  std::printf("move of 255 items to another parent:      %s\n", move_ms.Text("ms", 2).c_str());
  std::printf("  beside the one-record commit:           %s (goal <= 5x)\n",
              move_x.Text("x", 2).c_str());
  std::printf("removal of 2,000 items in batches:        %s\n", remove_ms.Text("ms", 1).c_str());
  std::printf("  per record beside the move per record:  %s (goal <= 2x)\n",
              remove_x.Text("x", 2).c_str());
  std::printf("Put of 200 x 64 KiB, one after another:   %s\n", put_rate.Text("files/s").c_str());
  std::printf("copy of those 200 files:                  %s\n", copy_rate.Text("files/s").c_str());
  std::printf("  share of the Put rate:                  %s (goal >= 50%%)\n",
              copy_pct.Text("%").c_str());
  BlockOn(ex, peer.Close());
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
