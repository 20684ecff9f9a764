// The file object, the tree object and the folder listing, written by the exact JSON writer and
// compared whole against hand-written texts; "durable_copies" from the client's certified spec.

#include "mesh/space/listing.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/space/client.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::space {
namespace {

// A view built by hand: fixed record IDs and record hashes, so that the objects are fixed texts.
class ViewBuilder {
 public:
  // The root has no ID and is kept apart from the items, but it needs its entry in folders, from
  // which TreeOf makes the "All Files" folder.
  ViewBuilder() {
    record::Record root;
    root.kind = "folder";
    view_.root.record = Stored(std::move(root), "");
    view_.root.plain = std::make_shared<const record::Plain>();
    view_.folders.emplace("", "");
  }

  // A folder at display path; of folders sharing a path the greater ID is kept by path.
  ViewBuilder& Folder(const std::string& id, const std::string& path) {
    record::Record r;
    r.id = id;
    r.kind = "folder";
    record::Plain plain;
    plain.entry.name = Last(path);
    // The item is stored even when another folder has the same path, so both can appear as
    // children in a listing.
    Add(std::move(r), std::move(plain), path, "h-" + id);
    // emplace leaves an existing entry alone, so the next line has to raise it: adding "d-1" after
    // "d-2" keeps "d-2", and the opposite order ends with "d-2" as well.
    auto [it, added] = view_.folders.emplace(path, id);
    if (!added && it->second < id) it->second = id;
    return *this;
  }
  // Returns the builder, so that calls can be chained. The enclosing folders are not created, so a
  // test adds the ones it expects to see.
  ViewBuilder& File(const std::string& id, const std::string& path, std::int64_t size,
                    int chunks = 1, const std::string& symlink = "", const std::string& sha = "") {
    record::Record r;
    r.id = id;
    r.kind = "file";
    // The blob size of 40 is unrelated to the size argument. The file object takes its size from
    // the entry and only the number of chunks from the blobs.
    for (int i = 0; i < chunks; ++i) r.blobs.push_back(record::Blob{"c" + std::to_string(i), 40});
    record::Plain plain;
    plain.entry.name = Last(path);
    // A fixed time lets the written JSON be compared whole.
    plain.entry.created_at = "2026-12-01T10:00:00Z";
    plain.entry.size = size;
    plain.entry.symlink = symlink;
    plain.entry.hash = sha;
    // The hash is derived from the ID, so the revision of "x-1" is expected as "h-x-1".
    Add(std::move(r), std::move(plain), path, "h-" + id);
    return *this;
  }
  const View& view() const { return view_; }
  // Each call builds a new snapshot from the view as it stands, so files added later show up in
  // the next one.
  std::shared_ptr<const NamespaceSnapshot> Snapshot() const { return BuildSnapshot(7, view_, 0); }

 private:
  static store::RecordRef Stored(record::Record r, std::string hash) {
    auto stored = std::make_shared<store::StoredRecord>();
    stored->record = std::move(r);
    stored->hash = std::move(hash);
    return stored;
  }
  // Without a slash rfind returns npos, and adding 1 wraps it to 0, so "top" comes back whole.
  static std::string Last(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  void Add(record::Record r, record::Plain plain, const std::string& path, std::string hash) {
    Item item;
    // Copied first, because r is moved from on the next line and the ID is still needed as the map
    // key.
    const std::string id = r.id;
    item.record = Stored(std::move(r), std::move(hash));
    item.plain = std::make_shared<const record::Plain>(std::move(plain));
    item.path = path;
    const auto slash = path.rfind('/');
    item.parent = slash == std::string::npos ? "" : path.substr(0, slash);
    // Adding the same ID again replaces the earlier item.
    view_.items.insert_or_assign(id, std::move(item));
  }
  View view_;
};

constexpr std::string_view kSpace = "SPACE";

// The tree refers to texts in the builder's view, so it is written out at once, while b is alive.
std::string TreeText(const ViewBuilder& b, std::int64_t copies = 2) {
  return json::Write(TreeOf(b.view(), kSpace, copies));
}
std::string BrowseText(const ViewBuilder& b, std::string_view path) {
  // The temporary snapshot lives until the end of this full expression. The listing refers to its
  // texts, so writing must happen here and not in a later statement.
  return json::Write(BrowseOf(*b.Snapshot(), path, kSpace, 2));
}

TEST(Listing, AnEmptySpace) {
  ViewBuilder b;
  // The root is present even in an empty space. Its parent is null in the tree, but "" in the
  // listing below.
  EXPECT_EQ(TreeText(b),
            R"({"files":[],"folders":[{"file_count":0,"id":"","name":"All Files","parent":null,)"
            R"("path":"","size":0}],"total_files":0,"total_size":0})");
  EXPECT_EQ(BrowseText(b, ""),
            R"({"breadcrumbs":[{"name":"All Files","path":""}],"file_count":0,"files":[],)"
            R"("folders":[],"mesh":true,"name":".","parent":"","path":"","size":0})");
}

TEST(Listing, NestedFoldersASymlinkAndAThreeChunkFile) {
  ViewBuilder b;
  // The symlink has size 0 and no chunks: it raises the file counts of "a" and the root without
  // changing their bytes.
  b.Folder("f-a", "a")
      .Folder("f-b", "a/b")
      .File("x-1", "a/b/c.txt", 10, 3, "", "abc")
      .File("x-2", "a/link", 0, 0, "b/c.txt")
      .File("x-3", "top", 7);
  const std::string c_txt =
      R"({"created_at":"2026-12-01T10:00:00Z","data_shards":1,"durable_copies":2,"folder":"a/b",)"
      R"("id":"x-1","mesh":true,"name":"c.txt","path":"a/b/c.txt",)"
      R"("path_uri":"qtb://SPACE/a/b/c.txt","revision":"h-x-1","sha256":"abc",)"
      R"("shards_available":3,"shards_total":3,"size":10,"status":"ready","symlink":"",)"
      R"("uri":"qtb://SPACE/@file/x-1"})";
  const std::string link =
      R"({"created_at":"2026-12-01T10:00:00Z","data_shards":1,"durable_copies":2,"folder":"a",)"
      R"("id":"x-2","mesh":true,"name":"link","path":"a/link","path_uri":"qtb://SPACE/a/link",)"
      R"("revision":"h-x-2","sha256":"","shards_available":0,"shards_total":0,"size":0,)"
      R"("status":"ready","symlink":"b/c.txt","uri":"qtb://SPACE/@file/x-2"})";
  const std::string top =
      R"({"created_at":"2026-12-01T10:00:00Z","data_shards":1,"durable_copies":2,"folder":"",)"
      R"("id":"x-3","mesh":true,"name":"top","path":"top","path_uri":"qtb://SPACE/top",)"
      R"("revision":"h-x-3","sha256":"","shards_available":1,"shards_total":1,"size":7,)"
      R"("status":"ready","symlink":"","uri":"qtb://SPACE/@file/x-3"})";
  // Files come in path order: "a/b/c.txt", "a/link", "top". The sizes add up to 10 for "a/b", 10 +
  // 0 for "a" and 10 + 0 + 7 = 17 for the root.
  EXPECT_EQ(TreeText(b),
            R"({"files":[)" + c_txt + "," + link + "," + top +
                R"(],"folders":[)"
                R"({"file_count":3,"id":"","name":"All Files","parent":null,"path":"","size":17},)"
                R"({"file_count":2,"id":"f-a","name":"a","parent":"","path":"a","size":10},)"
                R"({"file_count":1,"id":"f-b","name":"b","parent":"a","path":"a/b","size":10}],)"
                R"("total_files":3,"total_size":17})");
  // Only "top" lies directly in the root, yet file_count is 3, since the totals include everything
  // below.
  EXPECT_EQ(BrowseText(b, ""),
            R"({"breadcrumbs":[{"name":"All Files","path":""}],"file_count":3,"files":[)" + top +
                R"(],"folders":[{"file_count":2,"id":"f-a","name":"a","parent":"","path":"a",)"
                R"("size":10}],"mesh":true,"name":".","parent":"","path":"","size":17})");
  // The link is listed here as a direct child, while "c.txt" shows only through the numbers of
  // "b".
  EXPECT_EQ(BrowseText(b, "a"),
            R"({"breadcrumbs":[{"name":"All Files","path":""},{"name":"a","path":"a"}],)"
            R"("file_count":2,"files":[)" +
                link +
                R"(],"folders":[{"file_count":1,"id":"f-b","name":"b","parent":"a","path":"a/b",)"
                R"("size":10}],"mesh":true,"name":"a","parent":"","path":"a","size":10})");
  // The deepest case: three breadcrumbs, each with the full path down to its folder, and a parent
  // of "a".
  EXPECT_EQ(BrowseText(b, "a/b"),
            R"({"breadcrumbs":[{"name":"All Files","path":""},{"name":"a","path":"a"},)"
            R"({"name":"b","path":"a/b"}],"file_count":1,"files":[)" +
                c_txt +
                R"(],"folders":[],"mesh":true,"name":"b","parent":"a","path":"a/b","size":10})");
}

TEST(Listing, TwoFoldersOfOneNameAndSumsNearTheLimit) {
  ViewBuilder b;
  // The greater ID is added first, so the later "d-1" must not displace it. The two sizes,
  // INT64_MAX - 1 and 5, would overflow if added plainly.
  b.Folder("d-2", "dup")
      .Folder("d-1", "dup")
      .File("p", "dup/p", INT64_MAX - 1, 0)
      .File("q", "dup/q", 5, 0);
  // One tree entry (the folder kept by path), two entries in the parent's listing; the sums stop
  // at the largest signed 64-bit number.
  EXPECT_EQ(TreeText(b, 0).substr(TreeText(b, 0).find(R"("folders")")),
            R"("folders":[)"
            R"({"file_count":2,"id":"","name":"All Files","parent":null,"path":"",)"
            R"("size":9223372036854775807},)"
            R"({"file_count":2,"id":"d-2","name":"dup","parent":"","path":"dup",)"
            R"("size":9223372036854775807}],)"
            R"("total_files":2,"total_size":9223372036854775807})");
  // Both folders report the two files under "dup", because totals go by path. The root still
  // counts 2 and not 4, as each file is summed once.
  EXPECT_EQ(BrowseText(b, ""),
            R"({"breadcrumbs":[{"name":"All Files","path":""}],"file_count":2,"files":[],)"
            R"("folders":[)"
            R"({"file_count":2,"id":"d-1","name":"dup","parent":"","path":"dup",)"
            R"("size":9223372036854775807},)"
            R"({"file_count":2,"id":"d-2","name":"dup","parent":"","path":"dup",)"
            R"("size":9223372036854775807}],)"
            R"("mesh":true,"name":".","parent":"","path":"","size":9223372036854775807})");
}

// "durable_copies" is the copies of the client's certified authority, 0 without one; the space
// ID in the URIs is the client's.
TEST(Listing, DurableCopiesComeFromTheClientsCertifiedSpec) {
  peer::testing::PeerHarness h;
  auto peer = h.Open(h.Config());
  ASSERT_TRUE(peer) << peer.error().message;
  auto env = ClientEnv::Make(h.runtime().executor());
  ASSERT_TRUE(env);
  using namespace record::testing;
  // The descriptor names three coordinators and asks for 3 copies, which is the number expected
  // from the first client.
  const auto three = store::testing::NewCertifiedSpace(
      DescriptorOf({NewCoordinator("https://127.0.0.1:1"), NewCoordinator("https://127.0.0.1:2"),
                    NewCoordinator("https://127.0.0.1:3")},
                   3));
  // A key made without a certified space, so its client has no spec to read copies from and must
  // report 0.
  const record::Key bare = record::NewKey({});
  ViewBuilder b;
  // The view is built by hand and shared by both clients. Only the space ID and the number of
  // copies come from the client.
  b.File("x", "x", 1);
  // Runs the same checks with both keys, each paired with its expected count.
  for (const auto& [key, copies] :
       std::vector<std::pair<record::Key, std::int64_t>>{{three.key, 3}, {bare, 0}}) {
    // NewClient is asynchronous, so the test drives it on the harness's executor and waits for the
    // result.
    auto client = qtb::testing::BoundedBlockOn(h.runtime().executor(),
                                               NewClient(**peer, record::Encode(key), *env));
    ASSERT_TRUE(client) << client.error().message;
    const Client& c = **client;
    const FileObject file = File(c, b.view().items.at("x"));
    EXPECT_EQ(file.durable_copies, copies);
    EXPECT_EQ(file.uri, "qtb://" + c.Space() + "/@file/x");
    // The space ID differs between the clients, so no fixed text can be used. The forms taking a
    // client are compared with those given the ID and copies directly, whose output the tests
    // above pin down.
    EXPECT_EQ(json::Write(Tree(c, b.view())), json::Write(TreeOf(b.view(), c.Space(), copies)));
    EXPECT_EQ(json::Write(Browse(c, *b.Snapshot(), "")),
              json::Write(BrowseOf(*b.Snapshot(), "", c.Space(), copies)));
  }
  // The peer is closed after the loop, when both clients have gone out of scope.
  h.Close(**peer);
}

}  // namespace
}  // namespace qtb::space
