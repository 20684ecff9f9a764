// Revocation through the space client against two coordinator processes (copies 2, named
// directly, no proxy) over a real metadata cluster. In each run, in a new space, on a scope of
// 2,000 items in 20 folders (planted through a coordinator's test client) shared for a key B and a
// key H:
//  - Revoke(B): the "revoke" record alone, then 20 rotation transactions (each a refresh, a
//    view, the folder's "keys" record and its rewraps), in seconds and per committed record;
//  - the baseline, in the same run: one transaction of 255 rewraps of the items of one folder
//    through the same client's write frame (refresh, view, build, commit), per record; the
//    shape of a directory move of 255 items;
//  - H's first decode of the space after the rotation (a new client's first view, the journal
//    already pulled), beside another new client's first view of the same key just before it.
// The machine's load average is printed before and after.
// Usage: space_share_bench [runs]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/key.h"
#include "mesh/space/namespace.h"
#include "mesh/space/write.h"
#include "tests/space/testing/planted_scope.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::Die;
using Clock = std::chrono::steady_clock;
using qtb::testing::Series;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// One transaction of the rewraps of every item directly in the folder at joined, under the
// folder's own secret. Returns the records committed.
Task<Result<std::size_t>> RewrapChildren(space::Client& c, std::string joined) {
  Context ctx = authority::testing::BenchContext();
  auto lock = co_await c.LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  space::WriteFrame frame;
  frame.build = [&c, joined](const space::View& v) -> Result<space::WritePlan> {
    const space::Item* folder = v.FolderByIdentity(joined);
    if (folder == nullptr) return Fail("folder not found");
    space::WritePlan plan;
    for (const auto& [id, item] : v.items) {
      if (space::ParentIdentity(item.rec()) != joined) continue;
      auto r = c.Rewrap(item, *folder->secret, *item.plain);
      if (!r) return Fail(r.error());
      plan.records.push_back(std::move(*r));
    }
    return plan;
  };
  auto written = co_await c.Write(ctx, *lock, std::move(frame));
  if (!written) co_return Fail(written.error());
  co_return written->plan.records.size();
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // Figures as they come, also when cut short.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  constexpr int kSubfolders = 19, kFilesEach = 99;  // 20 folders, 2,000 items.
  constexpr int kMoved = 255;
  auto bench = space::testing::BenchSpace::Start();
  const Executor ex = bench->executor();
  const record::FilesystemDescriptor d = bench->descriptor;
  peer::Peer& peer = *bench->peer;
  authority::testing::RpcClient rpc(ex, (*d.nodes)[0].url, (*d.nodes)[0]);
  auto open = [&](const record::Key& key) {
    auto opened = BlockOn(ex, space::NewClient(peer, record::Encode(key), bench->env));
    if (!opened) Die("open", opened.error());
    return *opened;
  };
  auto first_view = [&](space::Client& holder) {
    const auto start = Clock::now();
    auto view = BlockOn(ex, holder.View(authority::testing::BenchContext(), false));
    if (!view) Die("view", view.error());
    const double ms = 1000 * Seconds(start);
    if (view->items.size() != static_cast<std::size_t>(kSubfolders + 20 * kFilesEach)) {
      Die("view", Error::Plain("the holder does not see every item of its scope"));
    }
    return ms;
  };

  std::printf("load before: %s\n", Load().c_str());
  Series revoke_s, revoke_ms, baseline_ms, ratio, decode_after, decode_before;
  for (int run = 0; run < runs; ++run) {
    // A space of its own in every run, so that runs do not grow the space the next one revokes in.
    const auto owner = authority::testing::NewOwner(d);
    const std::shared_ptr<space::Client> owner_client = open(owner.key);
    space::Client& c = *owner_client;
    auto refresh = [&] {
      if (auto ok = BlockOn(ex, c.Refresh(authority::testing::BenchContext())); !ok) {
        Die("refresh", ok.error());
      }
    };
    refresh();
    auto scope =
        space::testing::PlantScope(rpc, owner.key, peer.store().CanonicalGeneration(c.Space()),
                                   "scope" + std::to_string(run), kSubfolders, kFilesEach);
    if (!scope) Die("plant scope", scope.error());
    auto moved = space::testing::PlantScope(rpc, owner.key, scope->generation,
                                            "moved" + std::to_string(run), 0, kMoved);
    if (!moved) Die("plant folder", moved.error());
    refresh();
    const std::string path = "scope" + std::to_string(run);
    auto b = BlockOn(
        ex, c.Share(authority::testing::BenchContext(), path, std::vector<std::string>{"read"}));
    if (!b) Die("share", b.error());
    auto h = BlockOn(
        ex, c.Share(authority::testing::BenchContext(), path, std::vector<std::string>{"read"}));
    if (!h) Die("share", h.error());
    refresh();
    decode_before.Add(first_view(*open(h->key)));

    auto start = Clock::now();
    if (auto ok = BlockOn(ex, c.Revoke(authority::testing::BenchContext(), b->grant.id)); !ok) {
      Die("revoke", ok.error());
    }
    const double seconds = Seconds(start);
    // The rewraps of every item of the scope, a "keys" record per folder, the "revoke" record.
    const int records = scope->items + static_cast<int>(scope->folders.size()) + 1;
    revoke_s.Add(seconds);
    revoke_ms.Add(1000 * seconds / records);

    start = Clock::now();
    auto rewrapped =
        BlockOn(ex, RewrapChildren(c, record::JoinPath(record::Elements(moved->top.path))));
    if (!rewrapped) Die("rewrap", rewrapped.error());
    if (*rewrapped != static_cast<std::size_t>(kMoved)) Die("rewrap", Error::Plain("short"));
    const double per = 1000 * Seconds(start) / kMoved;
    baseline_ms.Add(per);
    ratio.Add(revoke_ms.values.back() / per);

    refresh();
    decode_after.Add(first_view(*open(h->key)));
    std::printf(
        "run %d: revocation %.2f s (%d records, %.3f ms each), baseline %.3f ms per "
        "record, holder's first view %.1f ms after, %.1f ms before\n",
        run + 1, seconds, records, revoke_ms.values.back(), per, decode_after.values.back(),
        decode_before.values.back());
  }
  std::printf("load after: %s\n", Load().c_str());
  std::printf("revocation of 2,000 items in 20 folders: %s\n", revoke_s.Text("s", 2).c_str());
  std::printf("  per committed record:                 %s\n", revoke_ms.Text("ms", 3).c_str());
  std::printf("baseline, 255 rewraps in one commit:    %s per record\n",
              baseline_ms.Text("ms", 3).c_str());
  std::printf("revocation per record / baseline:       %s (goal <= 1.5)\n",
              ratio.Text("x", 2).c_str());
  std::printf("holder's first view after the rotation: %s\n", decode_after.Text("ms", 1).c_str());
  std::printf("  the same key's first view before it:  %s\n", decode_before.Text("ms", 1).c_str());
  bench->Stop();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
