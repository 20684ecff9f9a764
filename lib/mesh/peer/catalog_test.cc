// The placement catalog: the route, the pages, the walks of a coordinator's catalog, the merge
// of several coordinators and the storage records it feeds.

#include "mesh/peer/wire/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/coordinator_double.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "meshnet/policy.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using store::testdir::ReadAll;
using store::testdir::WriteAll;
using testing::CatalogFixture;
using testing::CoordinatorScript;
using testing::FakeServer;
using testing::MakeCatalogFixture;
using testing::PeerHarness;
using testing::ServedPeer;

// Flattens a result to one string so that a test can compare it with "ok". When the comparison
// fails, gtest prints the store's own error message instead of a bare false.
std::string Message(const Result<>& result) { return result ? "ok" : result.error().message; }

// Gives the harness directory the identity of the fixture's self node, so that the peer opened
// there signs as a node its descriptor names. Call it before opening, with the same harness that
// will open the peer. The script is shared: a test that keeps its pointer can still change the
// double's answers afterwards, under the script's lock.
PeerConfig CoordinatorConfig(PeerHarness& h, const CatalogFixture& f,
                             std::shared_ptr<CoordinatorScript> script) {
  testing::WriteIdentity(h.root(), f.self.seed);
  PeerConfig config = h.Config();
  config.durable = true;
  config.coordinator = testing::DoubleFactory(f.descriptor, std::move(script));
  return config;
}

// Applies the commits in the order given, so a caller lists the generations of a space in
// ascending order. ASSERT_EQ leaves only this helper on a failure; the calling test is marked as
// failed but goes on.
void ApplyCommits(Peer& peer, const std::vector<record::FilesystemCommit>& commits) {
  for (const auto& commit : commits) {
    ASSERT_EQ(Message(peer.store().ApplyCanonical(commit)), "ok");
  }
}

// Stores records as replication brings them, without any canonical state.
void Replicate(Peer& peer, const std::vector<record::Record>& records) {
  // The store takes a limited number of records per batch, so the list is cut into runs of that
  // length and the min keeps the last run inside the vector. With a limit of 400, say, 1,001
  // records would go in as 400, 400 and 201.
  for (std::size_t i = 0; i < records.size(); i += store::kMaxBatchRecords) {
    std::vector<record::Record> batch(
        records.begin() + static_cast<std::ptrdiff_t>(i),
        records.begin() +
            static_cast<std::ptrdiff_t>(std::min(records.size(), i + store::kMaxBatchRecords)));
    ASSERT_EQ(Message(peer.store().ApplyBatch(batch, true)), "ok");
  }
}

// Builds the expected entries from the records themselves, without asking a peer. They are sorted
// by record hash because the pages of a catalog must ascend by record, and because the state is
// computed over the list in that order.
std::vector<PlacementEntry> EntriesOf(const std::string& space,
                                      const std::vector<record::Record>& records) {
  std::vector<PlacementEntry> entries;
  for (const auto& r : records) entries.push_back(PlacementEntry{space, r.Hash()});
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.record < b.record; });
  return entries;
}

// A catalog as a coordinator would serve it, before signing: pages of per_page entries.
std::vector<PlacementPage> PagesOf(const record::testing::Coordinator& c,
                                   const std::vector<PlacementEntry>& entries,
                                   const std::map<std::string, std::uint64_t>& generations,
                                   const std::map<std::string, record::FilesystemSpec>& certs,
                                   std::size_t per_page = kMaxCatalogPage) {
  // The state covers the whole catalog, not one page, so it is computed once before the cut and
  // repeated on each page. A reader uses it to tell that its pages belong together.
  const std::string state = PlacementState(entries, generations);
  std::vector<PlacementPage> pages;
  std::size_t start = 0;
  // The body runs at least once, so a catalog without entries still gives one page with its state
  // and generations. FakeCatalog::Serve relies on that, since it reads the first page. per_page
  // must be at least 1, or start would not advance.
  do {
    const std::size_t end = std::min(entries.size(), start + per_page);
    PlacementPage page;
    page.node_id = c.node.id;
    page.state = state;
    page.generations = generations;
    page.entries.assign(entries.begin() + static_cast<std::ptrdiff_t>(start),
                        entries.begin() + static_cast<std::ptrdiff_t>(end));
    // A page carries the certificates of the spaces its own entries name, each once however many
    // entries share the space. A space missing from certs is skipped without an error.
    std::set<std::string> spaces;
    for (const auto& e : page.entries) spaces.insert(e.space);
    for (const auto& space : spaces) {
      if (certs.contains(space)) page.certificates.push_back(certs.at(space));
    }
    // The cursor is the last record listed, and it is set only when entries remain. Six entries at
    // two a page give pages ending at 2, 4 and 6; the third reaches the end, keeps an empty next
    // and so closes the walk.
    if (end < entries.size()) page.next = page.entries.back().record;
    pages.push_back(std::move(page));
    start = end;
  } while (start < entries.size());
  return pages;
}

// Takes the page by value, so the signature lands on a copy and the caller's page stays as it was.
// The same pages can therefore be served again under another seed, which the test of a wrong
// signer uses.
std::string Signed(PlacementPage page, const crypto::Key32& seed) {
  page.signature = crypto::sign(ByteView(seed), page);
  return json::Write(page);
}

// A scripted coordinator's catalog route: pages by their "after", and the answer to a caller
// that already holds the state.
class FakeCatalog {
 public:
  // Router() runs while the object is still being built, and its handler captures this. That works
  // because server_ is the last member: the mutex and the answers already exist when the server
  // gets the handler.
  explicit FakeCatalog(PeerHarness& h) : server_(h, Router()) {}
  bool ok() const { return server_.ok(); }
  std::string url() const { return server_.url(); }

  // Serves the pages signed by seed (pages[i] under the "next" of pages[i - 1]).
  void Serve(const std::vector<PlacementPage>& pages, const crypto::Key32& seed) {
    // The handler takes the same lock, so a request meets either the old catalog or the new one in
    // full. Signing everything here also means that a request only looks up finished text.
    MutexLock lock(&mu_);
    by_after_.clear();
    std::string after;
    // Each page is filed under the next of the page before it, right or wrong. A catalog with a
    // false cursor can thus still be walked to its end, and it is left to the peer to notice the
    // fault. The pages must not be empty, since the first one is copied below.
    for (const auto& page : pages) {
      by_after_.emplace(after, Signed(page, seed));
      after = page.next;
    }
    // The first page lends its node id, state and generations to the two short answers. Entries,
    // certificates and next are cleared, so neither answer lists a record or leads to a further
    // page.
    PlacementPage same = pages.front();
    same.entries.clear();
    same.certificates.clear();
    same.next.clear();
    // What a coordinator answers past its last record: the state and the generations alone.
    probe_ = Signed(same, seed);
    // Set only after the probe has been signed: the probe answer must not claim to be unchanged,
    // while the answer to a known state must. Swapping these steps would mark both.
    same.unchanged = true;
    state_ = same.state;
    unchanged_ = Signed(same, seed);
  }
  // Counts since construction, and Serve does not reset it. A test that changes the catalog midway
  // takes the count before and compares the difference.
  int Requests() {
    MutexLock lock(&mu_);
    return requests_;
  }
  // Returns a copy made under the lock, so a test can look through it while further requests
  // arrive. The targets stand in order of arrival and span all catalogs served so far.
  std::vector<std::string> Targets() {
    MutexLock lock(&mu_);
    return targets_;
  }

 private:
  http::Router Router() {
    http::Router router;
    router.Handle(
        "GET", std::string(kCatalogRoute),
        [this](http::Request request) -> Task<http::Response> { co_return Answer(request); });
    return router;
  }
  http::Response Answer(const http::Request& request) {
    // The request is counted and its target kept before an answer is chosen, so requests that end
    // in a 404 show up in Requests and Targets as well.
    MutexLock lock(&mu_);
    ++requests_;
    targets_.push_back(request.target);
    const std::string after = QueryValue(request.query, "after").value_or("");
    // A known state counts only at the start of a walk. Once a cursor is given the page itself is
    // sent, even if the caller names the current state, just as the real route does in the "known
    // state with a cursor" case.
    if (after.empty() && QueryValue(request.query, "state") == state_) {
      return http::Response::Json(200, unchanged_);
    }
    if (after == std::string(64, 'f')) return http::Response::Json(200, probe_);
    // Only the cursor selects a page. A limit in the query is ignored, because the page sizes were
    // fixed by whoever built the pages.
    auto it = by_after_.find(after);
    if (it == by_after_.end()) return DetailAnswer(404, "no such page");
    return http::Response::Json(200, it->second);
  }

  Mutex mu_;
  std::map<std::string, std::string> by_after_ GUARDED_BY(mu_);
  std::string state_ GUARDED_BY(mu_);
  std::string unchanged_ GUARDED_BY(mu_);
  std::string probe_ GUARDED_BY(mu_);
  int requests_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> targets_ GUARDED_BY(mu_);
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them. Moving it up would let a late request reach a mutex or map that is already gone.
  FakeServer server_;
};

PeerInfo InfoOf(const record::testing::Coordinator& c, const std::string& url) {
  PeerInfo info;
  info.id = c.node.id;
  info.url = url;
  return info;
}

// Blocks until the refresh has finished, so a test can check its effects on the next line. No
// outcome is handed back: tests see a refused catalog by the unchanged PlacementVersion, storage
// records and catalog file.
void Refresh(PeerHarness& h, Peer& peer, std::vector<PeerInfo> peers) {
  BoundedBlockOn(h.runtime().executor(), peer.RefreshPlacement(Context(), std::move(peers)));
}

// The hashes of the storage records, ascending.
std::vector<std::string> StorageHashes(Peer& peer) {
  // Sorted, so that the result can be compared directly with HashesOf whatever order the peer
  // keeps its records in. Repeated hashes are not merged, so a record listed twice would fail the
  // comparison.
  std::vector<std::string> hashes;
  for (const auto& stored : *peer.StorageRecords()) hashes.push_back(stored->hash);
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

std::vector<std::string> HashesOf(const std::vector<record::Record>& records) {
  std::vector<std::string> hashes;
  for (const auto& r : records) hashes.push_back(r.Hash());
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

// ---- The route ----------------------------------------------------------------------------------

TEST(CatalogRoute, AnswersTable) {
  PeerHarness h;
  const CatalogFixture f = MakeCatalogFixture(4);
  auto script = std::make_shared<CoordinatorScript>();
  ServedPeer coordinator(h, CoordinatorConfig(h, f, script));
  ASSERT_TRUE(coordinator.ok()) << coordinator.error();
  ApplyCommits(coordinator.peer(), f.commits);
  // The node without a coordinator gets a harness of its own, since the first harness's directory
  // already holds the coordinator's identity and commits.
  PeerHarness plain_h;
  ServedPeer plain(plain_h, plain_h.Config());
  ASSERT_TRUE(plain.ok()) << plain.error();

  // The expected answers come from the fixture and not from the peer under test. Generation 1
  // means that all four files are expected to arrive in the first commit of the space.
  const auto entries = EntriesOf(f.space_id(), f.files);
  const std::map<std::string, std::uint64_t> generations{{f.space_id(), 1}};
  const std::string state = PlacementState(entries, generations);
  const std::string no_coordinator = R"({"detail":"placement requires an approved coordinator"})";

  struct Case {
    const char* name;
    ServedPeer* peer;
    std::string method, target;
    int status;
    // For 200: the records listed, "next", and "unchanged"; else the detail body.
    std::vector<PlacementEntry> entries;
    std::string next;
    bool unchanged = false;
    std::string body;
  };
  // The cursors are taken from the sorted entries, so each case can name exactly what must follow.
  // After the second of four records, for example, a limit of 2 returns the third and fourth and
  // an empty next.
  const std::string first = entries[0].record, second = entries[1].record;
  const std::string last = entries[3].record;
  // The table pins three rules: a limit is accepted from 1 to 1024, a cursor must be 64 hex
  // digits, and a matching state shortens the answer only when no cursor is given. A request other
  // than GET gets the same 404 as a node without a coordinator.
  const std::vector<Case> cases = {
      {"no coordinator", &plain, "GET", "/api/mesh/v2/catalog", 404, {}, "", false, no_coordinator},
      {"no coordinator, short path", &plain, "GET", "/catalog", 404, {}, "", false, no_coordinator},
      {"not a GET",
       &coordinator,
       "POST",
       "/api/mesh/v2/catalog",
       404,
       {},
       "",
       false,
       no_coordinator},
      {"cursor of 63 digits",
       &coordinator,
       "GET",
       "/catalog?after=" + first.substr(1),
       400,
       {},
       "",
       false,
       R"({"detail":"invalid placement cursor"})"},
      {"cursor not hex",
       &coordinator,
       "GET",
       "/catalog?after=" + std::string(64, 'g'),
       400,
       {},
       "",
       false,
       R"({"detail":"invalid placement cursor"})"},
      {"limit 0",
       &coordinator,
       "GET",
       "/catalog?limit=0",
       400,
       {},
       "",
       false,
       R"({"detail":"invalid placement limit"})"},
      {"limit 1025",
       &coordinator,
       "GET",
       "/catalog?limit=1025",
       400,
       {},
       "",
       false,
       R"({"detail":"invalid placement limit"})"},
      {"limit a word",
       &coordinator,
       "GET",
       "/catalog?limit=many",
       400,
       {},
       "",
       false,
       R"({"detail":"invalid placement limit"})"},
      {"limit negative",
       &coordinator,
       "GET",
       "/catalog?limit=-1",
       400,
       {},
       "",
       false,
       R"({"detail":"invalid placement limit"})"},
      {"whole catalog", &coordinator, "GET", "/api/mesh/v2/catalog", 200, entries, "", false, ""},
      {"empty limit is the default", &coordinator, "GET", "/catalog?limit=", 200, entries, "",
       false, ""},
      {"limit 2 from the start",
       &coordinator,
       "GET",
       "/catalog?limit=2",
       200,
       {entries[0], entries[1]},
       second,
       false,
       ""},
      {"limit 2 after the second",
       &coordinator,
       "GET",
       "/catalog?limit=2&after=" + second,
       200,
       {entries[2], entries[3]},
       "",
       false,
       ""},
      {"after the last record",
       &coordinator,
       "GET",
       "/catalog?after=" + last,
       200,
       {},
       "",
       false,
       ""},
      {"known state", &coordinator, "GET", "/catalog?state=" + state, 200, {}, "", true, ""},
      {"known state with a cursor",
       &coordinator,
       "GET",
       "/catalog?state=" + state + "&after=" + first,
       200,
       {entries[1], entries[2], entries[3]},
       "",
       false,
       ""},
      {"another state", &coordinator, "GET", "/catalog?state=" + std::string(64, '0'), 200, entries,
       "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.peer->Call(c.method, c.target);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    if (c.status != 200) {
      // The route ends its JSON with a newline, which the bodies in the table leave out.
      EXPECT_EQ(answer->body, c.body + "\n");
      continue;
    }
    auto received = DecodePage(answer->body);
    ASSERT_TRUE(received) << received.error().message;
    const PlacementPage& page = received->page;
    // Checks the page as a receiving node would, against the fixture's node and descriptor. It
    // runs for the short answers too, so an unchanged page must be signed and verifiable as well.
    EXPECT_EQ(Message(coordinator.peer().VerifyPlacement(*received, f.self.node, f.descriptor)),
              "ok");
    // The same full state is expected in every 200 answer, even when a limit of 2 cuts the page:
    // it describes the catalog and not the slice sent.
    EXPECT_EQ(page.state, state);
    EXPECT_EQ(json::Write(page.generations), json::Write(generations));
    EXPECT_EQ(json::Write(page.entries), json::Write(c.entries));
    EXPECT_EQ(page.next, c.next);
    EXPECT_EQ(page.unchanged, c.unchanged);
    // All four files lie in one space, so a page with entries carries one certificate. A page
    // without entries carries none, although its generations still name the space.
    EXPECT_EQ(page.certificates.size(), c.entries.empty() ? 0u : 1u);
  }
}

// Deleted files, files under a deleted folder and uncertified spaces stay out; a space certified
// to this coordinator stays in the generations even without entries.
TEST(CatalogSnapshot, TakesLiveVisibleFilesOfCertifiedSpaces) {
  using namespace record::testing;
  PeerHarness h;
  CatalogFixture f = MakeCatalogFixture(2);
  auto script = std::make_shared<CoordinatorScript>();
  auto peer = h.Open(CoordinatorConfig(h, f, script));
  ASSERT_TRUE(peer) << peer.error().message;
  Peer& p = **peer;
  ApplyCommits(p, f.commits);

  // The folder and the file inside it arrive at generation 2. At generation 3 the folder is
  // deleted but the file gets no deletion of its own, so it can only drop out because its parent
  // is gone.
  const record::Record folder = NewItem(f.space.key, "folder", {FolderID()}, "docs");
  const record::Record inside = NewFile(f.space.key, *folder.path);
  const record::Record deleted = Next(f.files[1], f.space.key, "delete");
  const record::Record gone_folder = Next(folder, f.space.key, "delete");
  ApplyCommits(p, {store::testing::Commit(f.space, 2, {folder, inside},
                                          store::testing::HeadsOf({folder, inside}))});
  // Three entries: the two files of the fixture and the one inside the folder. The folder is
  // itself a live record but is not listed, as the catalog holds files only.
  EXPECT_EQ(p.PlacementCatalog()->entries.size(), 3u);
  ApplyCommits(p, {store::testing::Commit(f.space, 3, {deleted, gone_folder},
                                          store::testing::HeadsOf({deleted, gone_folder}))});
  // A second space of this authority, with its only file deleted.
  store::testing::CertifiedSpace empty = store::testing::NewCertifiedSpace(f.descriptor);
  const record::Record lone = NewFile(empty.key);
  const record::Record lone_deleted = Next(lone, empty.key, "delete");
  ApplyCommits(p, {store::testing::Commit(empty, 1, {lone}, store::testing::HeadsOf({lone})),
                   store::testing::Commit(empty, 2, {lone_deleted},
                                          store::testing::HeadsOf({lone_deleted}))});
  // A space of another authority.
  store::testing::CertifiedSpace foreign = store::testing::NewCertifiedSpace();
  const record::Record foreign_file = NewFile(foreign.key);
  ApplyCommits(p, {store::testing::Commit(foreign, 1, {foreign_file},
                                          store::testing::HeadsOf({foreign_file}))});

  auto snapshot = p.PlacementCatalog();
  // The foreign space stays out too: its certificate names another authority, and a page
  // carrying it would be refused by every node that trusts this one.
  EXPECT_EQ(json::Write(snapshot->entries), json::Write(EntriesOf(f.space_id(), {f.files[0]})));
  // The fixture's space stands at generation 3 after its commits. The second space stands at 2
  // with no file left, and its generation must still be announced so that other nodes learn of the
  // deletion.
  const std::map<std::string, std::uint64_t> want{{f.space_id(), 3},
                                                  {empty.key.capability.Space(), 2}};
  EXPECT_EQ(json::Write(snapshot->generations), json::Write(want));
  // Recomputing the state from the snapshot's own lists shows that it also covers the generations
  // of a space without entries.
  EXPECT_EQ(snapshot->state, PlacementState(snapshot->entries, snapshot->generations));
  // Cached by store revision.
  EXPECT_EQ(p.PlacementCatalog(), snapshot);
  h.Close(p);
}

TEST(CatalogRoute, ThousandsOfEntriesTakeThreePagesThatVerifyInPython) {
  PeerHarness h;
  const CatalogFixture f = MakeCatalogFixture(2500);
  auto script = std::make_shared<CoordinatorScript>();
  ServedPeer coordinator(h, CoordinatorConfig(h, f, script));
  ASSERT_TRUE(coordinator.ok()) << coordinator.error();
  ApplyCommits(coordinator.peer(), f.commits);

  std::vector<ReceivedPage> pages;
  std::string target = "/api/mesh/v2/catalog";
  // The bound of five pages ends the loop even if the route kept handing out cursors. The 2,500
  // entries need 1,024 + 1,024 + 452, so the third page must come with an empty next.
  while (pages.size() < 5) {
    auto answer = coordinator.Call("GET", target);
    ASSERT_TRUE(answer && answer->status == 200);
    auto received = DecodePage(answer->body);
    ASSERT_TRUE(received);
    pages.push_back(std::move(*received));
    if (pages.back().page.next.empty()) break;
    target = "/api/mesh/v2/catalog?after=" + pages.back().page.next;
  }
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].page.entries.size(), 1024u);
  EXPECT_EQ(pages[1].page.entries.size(), 1024u);
  EXPECT_EQ(pages[2].page.entries.size(), 452u);
  EXPECT_EQ(pages[0].page.next, pages[0].page.entries.back().record);
  EXPECT_EQ(pages[1].page.next, pages[1].page.entries.back().record);
  EXPECT_TRUE(CompletePlacement(pages));
  std::vector<PlacementEntry> all;
  for (const auto& p : pages) all.insert(all.end(), p.page.entries.begin(), p.page.entries.end());
  // The pages joined in order must equal the sorted list, which shows that no record is lost,
  // repeated or out of place where one page ends and the next begins.
  EXPECT_EQ(json::Write(all), json::Write(EntriesOf(f.space_id(), f.files)));

  // Independently: each page's signature, and the state recomputed from the entries.
  std::string list = "[";
  // Joins the text kept with each decoded page rather than writing the pages anew, so the script
  // judges what the route sent and not this test's own encoding of it.
  for (const auto& p : pages) list += (list.size() > 1 ? "," : "") + p.text;
  WriteAll(h / "catalog.json", list + "]");
  EXPECT_EQ(qtb::testing::RunCommand(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                                     "/lib/mesh/peer/testdata/catalog_crosscheck.py " +
                                     (h / "catalog.json")),
            "ok 3 2500\n");
  // A page changed after signing fails there too.
  pages[1].page.entries.pop_back();
  // The page is written again with one entry fewer but with its old signature, so the script must
  // refuse it at the signature.
  WriteAll(h / "tampered.json", "[" + json::Write(pages[1].page) + "]");
  EXPECT_EQ(qtb::testing::RunCommand(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                                     "/lib/mesh/peer/testdata/catalog_crosscheck.py " +
                                     (h / "tampered.json")),
            "bad signature InvalidSignature\n");
}

TEST(CatalogPages, CompletePlacementTable) {
  const auto c = record::testing::NewCoordinator("https://127.0.0.1:1");
  const CatalogFixture f = MakeCatalogFixture(6);
  const auto entries = EntriesOf(f.space_id(), f.files);
  const std::map<std::string, std::uint64_t> generations{{f.space_id(), 1}};
  const std::map<std::string, record::FilesystemSpec> certs{{f.space_id(), f.space.spec}};
  // Builds a fresh set for each case, so one case's change cannot leak into the next. Six entries
  // at two a page give three pages: a first, a middle and a last, which the cases alter
  // separately.
  auto three = [&] { return PagesOf(c, entries, generations, certs, 2); };
  struct Case {
    const char* name;
    std::function<void(std::vector<PlacementPage>&)> change;
    bool complete;
  };
  // Most cases break one link between pages that otherwise agree. The last one gives all pages the
  // same wrong state, so comparing the states with each other would not be enough: the function
  // has to recompute the state from the entries. The text "zz" sorts after any hex digit, so that
  // record does not break the ascending order.
  const std::vector<Case> cases = {
      {"as served", [](auto&) {}, true},
      {"no pages", [](auto& p) { p.clear(); }, false},
      {"last page cut off", [](auto& p) { p.pop_back(); }, false},
      {"an unchanged page", [](auto& p) { p[1].unchanged = true; }, false},
      {"states differ", [](auto& p) { p[2].state = std::string(64, 'a'); }, false},
      {"generations differ", [&](auto& p) { p[1].generations[f.space_id()] = 2; }, false},
      {"not ascending across pages", [](auto& p) { std::swap(p[0].entries[1], p[1].entries[0]); },
       false},
      {"not ascending in a page", [](auto& p) { std::swap(p[1].entries[0], p[1].entries[1]); },
       false},
      {"a record repeated", [](auto& p) { p[1].entries[0] = p[0].entries[1]; }, false},
      {"next is not the last record", [](auto& p) { p[0].next = p[0].entries[0].record; }, false},
      {"an empty middle page", [](auto& p) { p[1].entries.clear(); }, false},
      {"a record that is not a hash", [](auto& p) { p[2].entries[1].record = "zz"; }, false},
      {"state of other entries",
       [&](auto& p) {
         for (auto& page : p) page.state = PlacementState({}, generations);
       },
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto pages = three();
    test.change(pages);
    std::vector<ReceivedPage> received;
    // The pages stay unsigned here. CompletePlacement judges how they fit together, and the
    // signatures are checked apart from it, by VerifyPlacement.
    for (const auto& page : pages) received.push_back(ReceivedPage{json::Write(page), page});
    EXPECT_EQ(CompletePlacement(received), test.complete);
  }
  // The empty catalog's state is the digest of its fixed text.
  EXPECT_EQ(PlacementState({}, {}),
            crypto::digest(std::string_view(R"({"Entries":[],"Generations":{}})")));
}

// ---- Fetching and merging -----------------------------------------------------------------------

// A durable follower holding the fixture's records (replicated, no canonical state) that trusts
// the fixture's authority, and one scripted coordinator (the fixture's "other").
class CatalogWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // One more than a thousand files, so that the same fixture served at one entry a page makes a
    // walk of 1,001 pages.
    f_ = MakeCatalogFixture(1001);
    PeerConfig config = h_.Config();
    config.durable = true;
    config.authority = f_.descriptor;
    auto peer = h_.Open(config);
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    // The peer must hold the records, because a catalog naming one it lacks is refused. They bring
    // no canonical state with them, so what StorageHashes returns in these tests comes from the
    // catalog.
    Replicate(*peer_, f_.files);
    ASSERT_TRUE(fake_.ok());
    entries_ = EntriesOf(f_.space_id(), f_.files);
    generations_ = {{f_.space_id(), 1}};
    certs_ = {{f_.space_id(), f_.space.spec}};
  }
  // Some tests close the peer themselves and leave peer_ null, so it is checked before closing.
  void TearDown() override {
    if (peer_) h_.Close(*peer_);
  }
  // Leaves out the first skip records and computes the state over the rest, so the result is a
  // sound catalog that differs from the full one. All 1,001 entries make pages of 400, 400 and
  // 201; Good(1) makes 400, 400 and 200.
  std::vector<PlacementPage> Good(std::size_t skip = 0) {
    std::vector<PlacementEntry> entries(entries_.begin() + static_cast<std::ptrdiff_t>(skip),
                                        entries_.end());
    return PagesOf(f_.other, entries, generations_, certs_, 400);
  }
  // This member hides the free function of the same name, hence the qualified call.
  void Refresh() { qtb::peer::Refresh(h_, *peer_, {InfoOf(f_.other, fake_.url())}); }
  std::string CatalogFile() { return ReadAll(h_ / std::string(kCatalogFile)); }

  PeerHarness h_;
  CatalogFixture f_;
  std::unique_ptr<Peer> peer_;
  // Built from h_, so it has to stay below it in the class: members are built from top to bottom
  // and destroyed in reverse, which keeps the harness alive as long as the server.
  FakeCatalog fake_{h_};
  std::vector<PlacementEntry> entries_;
  std::map<std::string, std::uint64_t> generations_;
  std::map<std::string, record::FilesystemSpec> certs_;
};

TEST_F(CatalogWalk, BrokenWalksAreRefusedAndThePreviousCatalogKept) {
  fake_.Serve(Good(), f_.other.seed);
  Refresh();
  ASSERT_EQ(peer_->PlacementVersion(), 1u);
  const auto held = StorageHashes(*peer_);
  ASSERT_TRUE(held == HashesOf(f_.files));
  const std::string file = CatalogFile();
  ASSERT_FALSE(file.empty());

  // Each broken catalog leaves out the first record, so that it differs from the one held.
  const auto foreign = store::testing::NewCertifiedSpace();
  // The digest of a random key has the form of a record hash but belongs to no record of the
  // fixture. The case that uses it fails only because this node does not hold such a record.
  const std::string lacking = crypto::digest(crypto::RandomKey());
  struct Case {
    const char* name;
    std::function<std::vector<PlacementPage>()> pages;
    crypto::Key32 seed;
  };
  // Each change is made after the pages were built, except for the lacking record: there the state
  // is computed with the foreign hash included, so the catalog agrees with itself. The last case
  // leaves the pages sound and naming the other coordinator, but signs them with the self node's
  // seed.
  const std::vector<Case> cases = {
      {"states differ",
       [&] {
         auto p = Good(1);
         p[1].state = std::string(64, 'a');
         return p;
       },
       f_.other.seed},
      {"records not ascending",
       [&] {
         auto p = Good(1);
         std::swap(p[0].entries[3], p[0].entries[4]);
         return p;
       },
       f_.other.seed},
      {"next is not the last record",
       [&] {
         auto p = Good(1);
         p[0].next = p[0].entries[100].record;
         return p;
       },
       f_.other.seed},
      {"a foreign descriptor's certificate",
       [&] {
         auto p = Good(1);
         p[0].certificates = {foreign.spec};
         return p;
       },
       f_.other.seed},
      {"a record this node lacks",
       [&] {
         auto entries = std::vector<PlacementEntry>(entries_.begin() + 1, entries_.end());
         entries.push_back(PlacementEntry{f_.space_id(), lacking});
         std::sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.record < b.record; });
         return PagesOf(f_.other, entries, generations_, certs_, 400);
       },
       f_.other.seed},
      {"signed by another coordinator", [&] { return Good(1); }, f_.self.seed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Serve(c.pages(), c.seed);
    const int before = fake_.Requests();
    Refresh();
    // Shows that the refresh did reach the coordinator. Without it the checks below would also
    // pass if the peer had simply not asked.
    EXPECT_GT(fake_.Requests(), before);
    EXPECT_EQ(peer_->PlacementVersion(), 1u);
    EXPECT_TRUE(StorageHashes(*peer_) == held);
    EXPECT_TRUE(CatalogFile() == file);
  }
  // A sound catalog with the same change is taken: the cases failed for their fault alone.
  fake_.Serve(Good(1), f_.other.seed);
  Refresh();
  EXPECT_EQ(peer_->PlacementVersion(), 2u);
  EXPECT_EQ(StorageHashes(*peer_).size(), f_.files.size() - 1);
  EXPECT_TRUE(CatalogFile() != file);
}

// A walk of 1,001 pages is given up after 1,000 requests, the previous catalog kept; 1,000
// pages make a complete catalog.
TEST_F(CatalogWalk, WalksStopAtAThousandPages) {
  fake_.Serve(Good(), f_.other.seed);
  Refresh();
  ASSERT_EQ(peer_->PlacementVersion(), 1u);
  const std::string file = CatalogFile();
  const int before = fake_.Requests();
  // The higher generation changes the state. With the old one, the peer would name the state it
  // holds and get the short unchanged answer, and no long walk would begin.
  const std::map<std::string, std::uint64_t> later{{f_.space_id(), 2}};
  fake_.Serve(PagesOf(f_.other, entries_, later, certs_, 1), f_.other.seed);
  Refresh();
  EXPECT_EQ(fake_.Requests() - before, 1000);
  EXPECT_EQ(peer_->PlacementVersion(), 1u);
  EXPECT_TRUE(CatalogFile() == file);
  EXPECT_EQ(StorageHashes(*peer_).size(), 1001u);
  // Dropping one record leaves 1,000 entries and so 1,000 pages. The last of them has an empty
  // next, so the walk ends by itself exactly at the limit.
  std::vector<PlacementEntry> fewer(entries_.begin() + 1, entries_.end());
  fake_.Serve(PagesOf(f_.other, fewer, later, certs_, 1), f_.other.seed);
  Refresh();
  EXPECT_EQ(peer_->PlacementVersion(), 2u);
  EXPECT_EQ(StorageHashes(*peer_).size(), 1000u);
}

TEST_F(CatalogWalk, KnownStateIsAskedAndUnchangedKeepsTheCatalog) {
  fake_.Serve(Good(), f_.other.seed);
  Refresh();
  ASSERT_EQ(peer_->PlacementVersion(), 1u);
  const auto targets = fake_.Targets();
  // The 1,001 entries take three pages of up to 400. The first request names no state, since the
  // peer holds no catalog yet, and the second carries the cursor of the first page.
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0], "/api/mesh/v2/catalog");
  EXPECT_EQ(targets[1], "/api/mesh/v2/catalog?after=" + Good()[0].next);
  Refresh();
  const auto again = fake_.Targets();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(again[3], "/api/mesh/v2/catalog?state=" + Good()[0].state);
  EXPECT_EQ(peer_->PlacementVersion(), 1u);  // Unchanged: no merge.

  // Restarted on the same directory: the file gives the pages back, the first refresh asks with
  // their state and merges them although nothing was fetched.
  h_.Close(*peer_);
  // The old peer is closed and destroyed before its directory is opened again, so the new one
  // finds the finished catalog file. fake_ lives on, and its list of targets continues across the
  // restart.
  peer_.reset();
  PeerConfig config = h_.Config();
  config.durable = true;
  config.authority = f_.descriptor;
  auto reopened = h_.Open(config);
  ASSERT_TRUE(reopened);
  peer_ = std::move(*reopened);
  Refresh();
  EXPECT_EQ(fake_.Targets().back(), "/api/mesh/v2/catalog?state=" + Good()[0].state);
  EXPECT_EQ(peer_->PlacementVersion(), 1u);
  EXPECT_TRUE(StorageHashes(*peer_) == HashesOf(f_.files));
}

TEST_F(CatalogWalk, AnAuthorityLearnedFromARelayIsFollowed) {
  // The follower again, now trusting no authority of its own: a relay of its policy names one.
  h_.Close(*peer_);
  peer_.reset();
  // The relay answers any path below its authority prefix with the fixture's descriptor and
  // everything else with a 404. The records replicated in SetUp are still in the directory, so the
  // reopened peer can accept the full catalog.
  http::Router router;
  router.HandlePrefix("", "/quintarbloom/", [this](http::Request r) -> Task<http::Response> {
    if (r.decoded_path.starts_with("/quintarbloom/authority/")) {
      co_return http::Response::Json(200, json::Write(f_.descriptor));
    }
    co_return http::Response::Detail(404, "not found");
  });
  FakeServer relay(h_, std::move(router));
  ASSERT_TRUE(relay.ok());
  PeerConfig config = h_.Config();
  config.durable = true;
  meshnet::Policy policy;
  policy.mode = "disabled";
  policy.relays = std::vector<std::string>{relay.url() + "/quintarbloom"};
  config.network = policy.Normalized();
  auto reopened = h_.Open(config);
  ASSERT_TRUE(reopened) << reopened.error().message;
  peer_ = std::move(*reopened);
  fake_.Serve(Good(), f_.other.seed);

  Refresh();
  EXPECT_EQ(fake_.Requests(), 0) << "no authority trusted yet";
  // Resolving the authority is a step of its own. The refresh before it sent no request, and the
  // same refresh after it fetches and merges the catalog.
  auto learned = BoundedBlockOn(h_.runtime().executor(), peer_->ResolveDefaultAuthority(Context()));
  ASSERT_TRUE(learned);
  ASSERT_EQ(json::Write(*learned), json::Write(f_.descriptor));
  Refresh();
  EXPECT_EQ(peer_->PlacementVersion(), 1u);
  EXPECT_TRUE(StorageHashes(*peer_) == HashesOf(f_.files));
}

TEST_F(CatalogWalk, UndecodableCatalogFileGivesAnEmptyTable) {
  h_.Close(*peer_);
  peer_.reset();
  // Each text fails in its own way, for instance an object that is never closed or a version that
  // is a word. The file is written while no peer is open, and the peer must still open and carry
  // on without any pages.
  for (const std::string text : {"", "{", "[]", R"({"x":[{"version":"one"}]})"}) {
    SCOPED_TRACE(text);
    WriteAll(h_ / std::string(kCatalogFile), text);
    PeerConfig config = h_.Config();
    config.durable = true;
    config.authority = f_.descriptor;
    auto peer = h_.Open(config);
    ASSERT_TRUE(peer);
    // No coordinator reachable: the merge runs over what the file gave.
    qtb::peer::Refresh(h_, **peer, {});
    EXPECT_EQ((*peer)->PlacementVersion(), 1u);
    // The records are on disk, but neither a catalog nor a canonical state names them, so none
    // counts as a storage record.
    EXPECT_TRUE(StorageHashes(**peer).empty());
    h_.Close(**peer);
  }
}

TEST(CatalogMerge, EachSpaceComesFromTheHigherGeneration) {
  using namespace record::testing;
  PeerHarness h;
  const CatalogFixture f = MakeCatalogFixture(3);
  const auto second = store::testing::NewCertifiedSpace(f.descriptor);
  const record::Record b1 = NewFile(second.key), b2 = NewFile(second.key);
  PeerConfig config = h.Config();
  config.durable = true;
  config.authority = f.descriptor;
  auto opened = h.Open(config);
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  Replicate(peer, {f.files[0], f.files[1], f.files[2], b1, b2});
  FakeCatalog first(h), other(h);
  ASSERT_TRUE(first.ok() && other.ok());
  const std::string s1 = f.space_id(), s2 = second.key.capability.Space();
  const std::map<std::string, record::FilesystemSpec> certs{{s1, f.space.spec}, {s2, second.spec}};
  // Sorts by record across both spaces, so their entries may interleave. Putting one space after
  // the other would break the ascending order that a complete catalog needs.
  auto entries = [&](std::vector<record::Record> a, std::vector<record::Record> b) {
    auto e = EntriesOf(s1, a);
    auto e2 = EntriesOf(s2, b);
    e.insert(e.end(), e2.begin(), e2.end());
    std::sort(e.begin(), e.end(), [](const auto& x, const auto& y) { return x.record < y.record; });
    return e;
  };
  // The first coordinator is ahead in s1, the other in s2 (where it lists no file at all).
  first.Serve(PagesOf(f.self, entries({f.files[0], f.files[1]}, {b1}), {{s1, 3}, {s2, 1}}, certs),
              f.self.seed);
  // Here the second space has a higher generation and no files. That must count as news of a
  // deletion and win over the older list that still names b1.
  other.Serve(PagesOf(f.other, entries({f.files[2]}, {}), {{s1, 2}, {s2, 4}}, certs), f.other.seed);
  // A refresh stops at the first complete catalog: one coordinator reachable at a time.
  Refresh(h, peer, {InfoOf(f.self, first.url())});
  EXPECT_EQ(StorageHashes(peer), HashesOf({f.files[0], f.files[1], b1}));
  Refresh(h, peer, {InfoOf(f.other, other.url())});
  EXPECT_EQ(peer.PlacementVersion(), 2u);
  // The first space comes from the first coordinator, as 3 is above 2, and the second from the
  // other, as 4 is above 1. With that, b1 disappears. The first coordinator's pages still count
  // although this refresh did not ask it.
  EXPECT_EQ(StorageHashes(peer), HashesOf({f.files[0], f.files[1]}));
  // Equal generations: the earlier node of the descriptor wins.
  other.Serve(PagesOf(f.other, entries({f.files[2]}, {}), {{s1, 3}, {s2, 4}}, certs), f.other.seed);
  Refresh(h, peer, {InfoOf(f.other, other.url())});
  EXPECT_EQ(StorageHashes(peer), HashesOf({f.files[0], f.files[1]}));

  // The pages table on disk verifies independently, one catalog per coordinator.
  EXPECT_EQ(qtb::testing::RunCommand(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                                     "/lib/mesh/peer/testdata/catalog_crosscheck.py " +
                                     (h / std::string(kCatalogFile))),
            f.self.node.id < f.other.node.id ? "ok 1 3\nok 1 1\n" : "ok 1 1\nok 1 3\n");
  h.Close(peer);
}

// computeStorageRecords: a space this node lags in takes the catalog's records; once the node has
// caught up, its own.
TEST(CatalogMerge, StorageRecordsBeforeAndAfterCatchingUp) {
  using namespace record::testing;
  PeerHarness h;
  CatalogFixture f = MakeCatalogFixture(1);
  const record::Record a = f.files[0];
  const record::Record a2 = Next(a, f.space.key);
  const record::Record b = NewFile(f.space.key);
  const record::Record c = NewFile(f.space.key);
  const auto commit2 =
      store::testing::Commit(f.space, 2, {a2, b}, store::testing::HeadsOf({a2, b}));
  const auto commit3 = store::testing::Commit(f.space, 3, {c}, store::testing::HeadsOf({c}));
  PeerConfig config = h.Config();
  config.durable = true;
  config.authority = f.descriptor;
  auto opened = h.Open(config);
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  ApplyCommits(peer, {f.commits[0]});
  // The later records are held in advance but not yet committed here. That lets the peer accept
  // the catalog at generation 2, while c is named by nobody until the third commit.
  Replicate(peer, {a2, b, c});
  FakeCatalog fake(h);
  ASSERT_TRUE(fake.ok());
  fake.Serve(PagesOf(f.other, EntriesOf(f.space_id(), {a2, b}), {{f.space_id(), 2}},
                     {{f.space_id(), f.space.spec}}),
             f.other.seed);

  // Without a catalog the peer falls back on its own canonical state, which at generation 1 names
  // only the first version of the file.
  EXPECT_EQ(StorageHashes(peer), HashesOf({a}));
  Refresh(h, peer, {InfoOf(f.other, fake.url())});
  EXPECT_EQ(StorageHashes(peer), HashesOf({a2, b}));  // Behind: the catalog's.
  ApplyCommits(peer, {commit2});
  EXPECT_EQ(StorageHashes(peer), HashesOf({a2, b}));  // Level: its own, the same.
  ApplyCommits(peer, {commit3});
  EXPECT_EQ(StorageHashes(peer), HashesOf({a2, b, c}));  // Ahead: its own.
  h.Close(peer);
}

TEST(CatalogRefresh, NodesThatAreNotDurableWaitThreeHundredSeconds) {
  PeerHarness h;
  ManualClock clock;
  const CatalogFixture f = MakeCatalogFixture(2);
  PeerConfig config = h.Config();
  config.authority = f.descriptor;
  auto opened = h.Open(config, &clock);
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  Replicate(peer, f.files);
  FakeCatalog fake(h);
  ASSERT_TRUE(fake.ok());
  fake.Serve(PagesOf(f.other, EntriesOf(f.space_id(), f.files), {{f.space_id(), 1}},
                     {{f.space_id(), f.space.spec}}),
             f.other.seed);
  const std::vector<PeerInfo> peers{InfoOf(f.other, fake.url())};
  struct Step {
    Duration advance;
    int requests;  // Total after the refresh.
  };
  using std::chrono::seconds;
  // The refreshes fall at 0, 0, 299, 300, 310 and 600 seconds. The wait runs from the last fetch
  // and not from the last attempt: the skipped call at 310 does not push back the one at 600. Each
  // fetch costs one request, as two entries fit on one page and later answers are the short
  // unchanged one.
  const std::vector<Step> steps = {
      {seconds(0), 1}, {seconds(0), 1},  {seconds(299), 1},
      {seconds(1), 2}, {seconds(10), 2}, {seconds(290), 3},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.Advance(steps[i].advance);
    Refresh(h, peer, peers);
    EXPECT_EQ(fake.Requests(), steps[i].requests);
  }
  EXPECT_EQ(StorageHashes(peer), HashesOf(f.files));
  h.Close(peer);
}

// A coordinator probes the other coordinators' states and catches up with the commit log of the
// spaces it lags in; a failed catch-up sends it to fetch the catalog like any node.
TEST(CatalogRefresh, CoordinatorCatchesUpThroughItsProbe) {
  // Six files at two a commit give generations 1 to 3. The peer gets only the first commit, while
  // the script holds all three for the catch-up.
  PeerHarness h;
  CatalogFixture f = MakeCatalogFixture(6, 2);  // Three commits.
  auto script = std::make_shared<CoordinatorScript>();
  {
    // The lock is held only while the script is filled. The double needs the script during a
    // refresh, so holding the lock any longer could block the catch-up.
    MutexLock lock(&script->mu);
    script->commits[f.space_id()] = f.commits;
  }
  auto opened = h.Open(CoordinatorConfig(h, f, script));
  ASSERT_TRUE(opened);
  Peer& peer = **opened;
  ApplyCommits(peer, {f.commits[0]});
  Replicate(peer, f.files);
  FakeCatalog fake(h);
  ASSERT_TRUE(fake.ok());
  const std::map<std::string, record::FilesystemSpec> certs{{f.space_id(), f.space.spec}};
  const std::vector<PeerInfo> peers{InfoOf(f.other, fake.url())};
  // Generations 3 at the other coordinator: one catch-up of the space, to generation 3.
  fake.Serve(PagesOf(f.other, EntriesOf(f.space_id(), f.files), {{f.space_id(), 3}}, certs),
             f.other.seed);
  Refresh(h, peer, peers);
  EXPECT_EQ(script->Calls(), std::vector<std::string>{f.space_id()});
  EXPECT_EQ(peer.store().CanonicalGeneration(f.space_id()), 3u);
  const auto targets = fake.Targets();
  ASSERT_EQ(targets.size(), 1u);
  // A cursor of 64 f digits is the highest a hash can be, so no record follows it. The answer
  // brings the state and generations without entries, which is all the peer needs to see where it
  // lags.
  EXPECT_EQ(targets[0], "/api/mesh/v2/catalog?after=" + std::string(64, 'f') + "&limit=1");
  EXPECT_EQ(peer.PlacementVersion(), 0u);  // The probe sufficed: no catalog fetched.

  // The same state again: no catch-up.
  Refresh(h, peer, peers);
  // The count is still one: the peer now stands at generation 3 itself and the probe shows nothing
  // newer.
  EXPECT_EQ(script->Calls().size(), 1u);

  // A new state ahead of this node, and a failing catch-up: the catalog is fetched instead.
  {
    MutexLock lock(&script->mu);
    script->fail = true;
  }
  fake.Serve(PagesOf(f.other, EntriesOf(f.space_id(), f.files), {{f.space_id(), 4}}, certs),
             f.other.seed);
  Refresh(h, peer, peers);
  // The catch-up was tried once more and failed, which is what sends the peer on to the catalog.
  // That request names no state, since no catalog of this coordinator had been fetched before.
  EXPECT_EQ(script->Calls().size(), 2u);
  EXPECT_EQ(peer.PlacementVersion(), 1u);
  EXPECT_EQ(fake.Targets().back(), "/api/mesh/v2/catalog");
  h.Close(peer);
}

}  // namespace
}  // namespace qtb::peer
