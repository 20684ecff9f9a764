// The namespace on a real store of about 100,000 records, no network. Each figure beside its
// baseline in the same run, 5 runs (or argv[1]), median and range:
//  - a full decode (DecodeView) beside a loop of Decrypt and nameTag over the same records;
//  - the snapshot after one changed record beside the first snapshot of a new client (both
//    through Client::Namespace: records taken from the store, decode, children and totals);
//  - the tree of 100,000 files and the listing of a 10,000-child folder, built and written,
//    beside writing the same objects prebuilt;
//  - the snapshot's heap bytes per item.
//
//   build/release/lib/mesh/space/namespace_bench [runs] [files]

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/series.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/client.h"
#include "mesh/space/listing.h"
#include "mesh/space/namespace.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::space {
namespace {

using namespace record::testing;
using Clock = std::chrono::steady_clock;
using qtb::testing::Series;

// Fractional milliseconds since start. The steady clock never steps back, so a change of the
// system time cannot distort a figure.
double Ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Moves the value out of a result, or stops the run naming the step that failed. The dereference
// after the check relies on Fatal not returning.
template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Fatal(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}

void MustOk(const Result<>& r, const char* what) {
  if (!r) Fatal(std::string(what) + ": " + r.error().message);
}

// Keeps the optimiser from dropping a result.
volatile std::size_t g_sink = 0;

// Fills the store, takes a reference snapshot, then runs the timed loop, measures the heap and
// prints. Each loop run commits one more change to the store, while the full decode and its
// baseline keep working on the heads taken before the loop, so their input is the same in every
// run.
int Run(int runs, int files) {
  peer::testing::PeerHarness h;
  auto peer = Must(h.Open(h.Config()), "peer");
  auto env = Must(ClientEnv::Make(h.runtime().executor()), "environment");
  const auto space = store::testing::NewCertifiedSpace();
  const record::Key& owner = space.key;
  store::Store& store = peer->store();

  // One folder of 10,000 files ("big") and folders of 1,000 files for the rest.
  std::fprintf(stderr, "building %d file records...\n", files);
  const Bytes root_secret = FolderSecret(owner);
  std::vector<record::Record> records;
  // Adds a folder under the root and hands back its own secret through the parameter. The files
  // put in it must be sealed under that secret, because DecodeView opens an item with its
  // parent's.
  auto folder = [&](const std::string& name, Bytes& secret) {
    const record::Plain plain = NewPlain(name, true);
    secret = FolderKeyOf(plain);
    records.push_back(NewItemIn(owner, root_secret, "folder", {FolderID()}, plain));
    // Returned by value: the lambda's deduced return type drops the reference, so the path
    // survives the growth of records while the folder is filled.
    return record::Elements(records.back().path);
  };
  auto fill = [&](const std::vector<std::string>& path, const Bytes& secret, int count) {
    for (int i = 0; i < count; ++i) {
      record::Plain plain = NewPlain("file-" + std::to_string(i) + ".dat");
      plain.entry.size = 1000 + i;
      plain.entry.hash = crypto::digest(plain.entry.name);
      records.push_back(NewItemIn(owner, secret, "file", path, plain,
                                  {record::Blob{crypto::digest(plain.entry.name), 1028}}));
    }
  };
  Bytes big_secret;
  const auto big = folder("big", big_secret);
  // main admits no fewer than 10,000 files, so this folder gets exactly 10,000, the count the
  // listing check in the loop expects.
  fill(big, big_secret, std::min(files, 10'000));
  // With 100,000 files, 90,000 are left and go into folder-0 to folder-89. With 10,500, a single
  // folder takes the last 500.
  for (int n = 0, left = files - 10'000; left > 0; ++n, left -= 1000) {
    Bytes secret;
    const auto path = folder("folder-" + std::to_string(n), secret);
    fill(path, secret, std::min(left, 1000));
  }
  std::fprintf(stderr, "applying %zu records...\n", records.size());
  std::uint64_t generation = 0;
  // Commits in slices of 256 under consecutive generations; the last slice may be shorter. 100,000
  // files and 91 folders make 100,091 records: 390 full slices and one of 251.
  for (std::size_t at = 0; at < records.size(); at += 256) {
    std::vector<record::Record> part(
        records.begin() + at, records.begin() + std::min<std::size_t>(at + 256, records.size()));
    MustOk(store.ApplyCanonical(
               store::testing::Commit(space, ++generation, part, store::testing::HeadsOf(part))),
           "commit");
  }

  auto open = [&] {
    return Must(qtb::testing::BoundedBlockOn(h.runtime().executor(),
                                             NewClient(*peer, record::Encode(owner), env)),
                "client");
  };
  // Passing false skips the refresh, so the time covers the local work of Namespace only.
  auto snapshot_of = [&](Client& client) {
    return Must(qtb::testing::BoundedBlockOn(
                    h.runtime().executor(),
                    client.Namespace(Context().WithTimeout(std::chrono::minutes(10)), false)),
                "namespace");
  };
  auto client = open();
  const auto heads = store.filesystemSnapshot(owner.capability.Space()).heads;
  const auto reference = snapshot_of(*client);
  const View& view = reference->view;
  std::fprintf(stderr, "%zu items decoded\n\n", view.items.size());

  // The baseline's work: each record's payload opened under its parent's secret, its name tag
  // made. The secrets are looked up beforehand.
  struct Work {
    const record::Record* record;
    crypto::Key32 secret;
  };
  // The entries point into the records that heads holds, so heads must outlive this list.
  std::vector<Work> work;
  for (const auto& ref : heads) {
    const Item* parent = ParentFolder(view, ref->record);
    if (parent != nullptr) work.push_back(Work{&ref->record, *parent->secret});
  }

  Series decode, baseline, redecode, first, tree, tree_base, browse, browse_base;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    // Without a previous view no plaintext can be reused, so every visible item is decrypted and
    // its name tag checked.
    auto decoded = Must(client->DecodeView(heads, nullptr), "decode");
    decode.Add(Ms(start));
    g_sink = g_sink + decoded.items.size();

    // The same decryption and tag work without the sorting, path lookups and maps; the ratio to
    // the decode shows what those add.
    start = Clock::now();
    std::size_t names = 0;
    for (const Work& w : work) {
      auto plain = record::Decrypt(*w.record, w.secret);
      if (!plain) Fatal("baseline decrypt");
      names += record::nameTag(w.secret, plain->entry.name).size();
    }
    baseline.Add(Ms(start));
    g_sink = g_sink + names;

    // A new client's first snapshot, then one record changed and the next snapshot.
    auto fresh = open();
    // The client is opened before the clock starts, so opening it is not part of the figure.
    start = Clock::now();
    auto full = snapshot_of(*fresh);
    first.Add(Ms(start));
    // records[0] is the big folder itself, so run 0 changes its first file and each later run the
    // next one. The index must stay among that folder's files, since the change is sealed under
    // big_secret.
    const record::Record& old = full->view.items.at(records[1 + run].id).rec();
    // A copy, because the snapshot's plaintext is shared and read-only.
    record::Plain plain = *full->view.items.at(old.id).plain;
    plain.entry.name = "renamed-" + std::to_string(run);
    const record::Record changed = NextIn(old, owner, big_secret, plain);
    // Committed outside both timings. The new store revision makes the next Namespace call decode
    // again instead of returning its cached snapshot.
    MustOk(store.ApplyCanonical(store::testing::Commit(space, ++generation, {changed},
                                                       store::testing::HeadsOf({changed}))),
           "change");
    start = Clock::now();
    auto next = snapshot_of(*fresh);
    redecode.Add(Ms(start));
    // Earlier renames were already in this client's first snapshot, so one signature differs and
    // every other plaintext is reused. Another count would mean the timing was not of a one-record
    // change.
    if (next->decrypted != 1) Fatal("the re-decode decrypted more than the changed record");

    start = Clock::now();
    std::string text = json::Write(TreeOf(next->view, owner.capability.Space(), 2));
    tree.Add(Ms(start));
    // Built again outside the clock, so the next timing is of writing alone.
    const TreeObject prebuilt = TreeOf(next->view, owner.capability.Space(), 2);
    start = Clock::now();
    std::string again = json::Write(prebuilt);
    tree_base.Add(Ms(start));
    if (text != again) Fatal("tree texts differ");

    const std::string big_path = "big";
    start = Clock::now();
    text = json::Write(BrowseOf(*next, big_path, owner.capability.Space(), 2));
    browse.Add(Ms(start));
    const FolderListing listing = BrowseOf(*next, big_path, owner.capability.Space(), 2);
    start = Clock::now();
    again = json::Write(listing);
    browse_base.Add(Ms(start));
    // A rename keeps the number of files, so the count holds in every run.
    if (text != again || listing.files.size() != 10'000u) Fatal("listing differs");
  }

  // Heap bytes of one snapshot decoded afresh (the records themselves are the store's).
  std::size_t bytes = 0;
  {
    // The difference is read while built is still alive. The view is moved into it, not copied, so
    // its maps count once.
    const std::size_t before = mallinfo2().uordblks;
    auto decoded = Must(client->DecodeView(heads, nullptr), "decode");
    // The revision and the decrypted count are only stored in the snapshot, so these values do not
    // affect its size.
    auto built = BuildSnapshot(1, std::move(decoded), 0);
    bytes = mallinfo2().uordblks - before;
    g_sink = g_sink + built->view.items.size();
  }

  // Medians of 30 ms and 25 ms print as 1.20x.
  auto ratio = [](const Series& a, const Series& b) { return a.Median() / b.Median(); };
  std::printf("namespace of %zu items (%zu records in the store), %d runs\n", view.items.size(),
              heads.size(), runs);
  std::printf("full decode (DecodeView)            %s\n", decode.Text("ms").c_str());
  std::printf("  baseline: Decrypt + nameTag loop  %s\n", baseline.Text("ms").c_str());
  std::printf("  ratio %.2fx (goal at most 1.5x)\n", ratio(decode, baseline));
  std::printf("snapshot after one changed record   %s\n", redecode.Text("ms").c_str());
  std::printf("  first snapshot of a new client    %s\n", first.Text("ms").c_str());
  std::printf("  ratio %.1f%% (goal at most 20%%)\n", 100 * ratio(redecode, first));
  // Folders are items too, so they are left out here. The view predates the renames, which do not
  // change the count.
  std::size_t file_items = 0;
  for (const auto& [id, item] : view.items) file_items += item.folder() ? 0 : 1;
  std::printf("tree of %zu files, built and written %s\n", file_items, tree.Text("ms").c_str());
  std::printf("  baseline: writing it prebuilt     %s\n", tree_base.Text("ms").c_str());
  std::printf("  ratio %.2fx (goal at most 1.5x)\n", ratio(tree, tree_base));
  std::printf("listing of a 10,000-child folder    %s\n", browse.Text("ms", 2).c_str());
  std::printf("  baseline: writing it prebuilt     %s\n", browse_base.Text("ms", 2).c_str());
  std::printf("  ratio %.2fx (goal at most 1.5x)\n", ratio(browse, browse_base));
  std::printf("snapshot heap bytes per item        %.0f\n",
              static_cast<double>(bytes) / static_cast<double>(view.items.size()));
  h.Close(*peer);
  return 0;
}

}  // namespace
}  // namespace qtb::space

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int files = argc > 2 ? std::atoi(argv[2]) : 100'000;
  // atoi gives 0 for text that is not a number, so such an argument ends here as well.
  if (runs < 1 || files < 10'000) {
    std::fprintf(stderr, "usage: namespace_bench [runs] [files >= 10000]\n");
    return 2;
  }
  return qtb::space::Run(runs, files);
}
