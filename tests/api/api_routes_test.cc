// The route table of the local API end to end (in the binary of api_end_to_end_test.cc, whose
// metadata cluster it shares): the node program's coordinators (node mode) over
// the real metadata cluster, and the local API of an in-process client node on 127.0.0.1. A space
// per test (the fixture's owner key, registered by the first request), seeded with signed
// folder and file records committed through the authority.
//
// What is proved here: every row of the table in its order with the consequences callers see;
// the tree's entity tag (stable, 304 for each way of naming it, 200 after a write, new after a
// restart and for another key of the space); the folder listing, item lookups, the name check
// and URI resolution as tables; the account object (fresh hints first, the token opening the
// same space on a second client node, the host owner rule); shared keys (shared, listed, revoked,
// then refused); file copies read back byte-equal.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/client.h"
#include "http/server.h"
#include "mesh/api/local_api.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/listing.h"
#include "mesh/space/transaction.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::api {
namespace {

using namespace record::testing;

// A folder of the seeded tree: its identity path and secret, and its record (none for the root).
struct Folder {
  // Folder IDs from the space root down to this folder, ending in its own ID. For the root it is
  // the scope of the owner's capability. NewFolder extends the parent's path by one ID, while
  // NewFileIn passes the folder's path unchanged.
  std::vector<std::string> path;
  // The secret handed to NewItemIn for the items directly inside this folder. The folder's own
  // record is made with its parent's secret instead, so mixing up the two levels would build
  // records with the wrong key.
  Bytes secret;
  record::Record record;
};

// The fixture runs a LocalAPI behind a real HTTP server and sends requests to it through Call.
// Call reads token_ and local_key_ afresh for each request, so a test acts as another key or on
// another node just by assigning them. That state carries over to the steps that follow, hence the
// tests that save the owner's token and put it back.
class RoutesTest : public space::testing::SpaceFixture {
 protected:
  bool NodeMode() const override { return true; }

  // The base fixture must come first, because StartAPI needs its client peer and environment. A
  // fatal failure in it does not unwind into this method, so it is checked by hand. The HTTP
  // client is made once here and outlives each StopAPI and StartAPI pair, and token_ starts as the
  // owner's own key.
  void SetUp() override {
    SpaceFixture::SetUp();
    if (HasFatalFailure()) return;
    http::ClientSettings client;
    client.timeout = std::chrono::minutes(2);  // Only a guard: the node answers first.
    http_ = http::Client::Make(ex(), client).value();
    StartAPI();
    token_ = record::Encode(owner_.key);
  }
  // The API goes before the base fixture, because LocalAPI was built on the fixture's client peer.
  void TearDown() override {
    StopAPI();
    SpaceFixture::TearDown();
  }

  // Starts a fresh LocalAPI and server, at test start and after a StopAPI. A local_key in the
  // given settings is overwritten with a new one, and port 0 lets the system pick a free port, so
  // both change with each start. The assertion leaves only this helper, so callers must check
  // HasFatalFailure before they use server_.
  void StartAPI(LocalAPISettings settings = {}) {
    settings.local_key = NewLocalCapability();
    // Copied before settings is moved into the LocalAPI, so that Call presents the key this run
    // expects.
    local_key_ = settings.local_key;
    api_ = std::make_unique<LocalAPI>(*client_peer_, env_, std::move(settings));
    auto server = http::Server::Listen(ex(), "127.0.0.1", 0, {}, api_->Dispatcher());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }
  // The server is closed and waited for before api_ is destroyed, since its dispatcher comes from
  // api_ and a request still running would otherwise outlive it. The null check lets this run
  // twice, as when a test stops the API and its restart then fails to listen before TearDown.
  void StopAPI() {
    if (server_) server_->CloseAndWait();
    server_.reset();
    api_.reset();
  }

  // Sends one request as the current key and waits for the answer. An empty base means this
  // fixture's server, whose address is read at each call because a restart changes the port;
  // another base reaches another node with the same two key headers. When no answer arrives, a
  // non-fatal failure is recorded and an empty response returned, so a table goes on to its next
  // row.
  http::ClientResponse Call(std::string method, std::string path,
                            std::map<std::string, std::string> headers = {}, std::string base = "",
                            std::string body = "") {
    http::ClientRequest request;
    request.method = std::move(method);
    request.body = std::move(body);
    request.url = (base.empty() ? "http://" + server_->address() : base) + path;
    request.headers.Set("X-QTB-Local-Key", local_key_);
    request.headers.Set("X-QTB-Token", token_);
    // Set after the two key headers, so that a test can replace these as well as add its own.
    for (auto& [name, value] : headers) request.headers.Set(name, value);
    auto answer = qtb::testing::BoundedBlockOn(ex(), http_->Do(Ctx(), std::move(request)));
    EXPECT_TRUE(answer) << path << ": " << answer.error().message;
    return answer ? std::move(*answer) : http::ClientResponse{};
  }

  // Commits records to the owner's space through the authority, against the node's generation.
  void Commit(const std::vector<record::Record>& records) {
    // The client is opened with whatever token_ holds now, so token_ must be a key that may write
    // to the owner's space when Commit is called.
    auto client = qtb::testing::BoundedBlockOn(ex(), api_->Client(Ctx(), token_));
    ASSERT_TRUE(client) << client.error().message;
    // The transaction names the generation this node currently holds as its base. It is read just
    // before the commit, so that a second Commit in a test builds on the first and not on an
    // outdated generation.
    const auto base = client_peer_->store().CanonicalGeneration(owner_.space());
    const auto tx = space::CommitTransaction(records, base, {}, std::nullopt);
    auto result =
        SpaceFixture::Call(**client, (*client)->FilesystemRequestOf(record::kOpCommit, tx));
    ASSERT_TRUE(result) << result.error().message;
  }

  // The record stays empty because the root has none to store. Use the result only as a parent and
  // never hand its record to Commit.
  Folder Root() const {
    return Folder{owner_.key.capability.Scope(), FolderSecret(owner_.key), {}};
  }
  // Builds a folder under parent without storing it; the record must still go through Commit. The
  // secret is taken from the same plain that goes into the record, so items later built with
  // f.secret belong to this very folder.
  Folder NewFolder(const Folder& parent, const std::string& name) const {
    Folder f;
    f.path = parent.path;
    // The new ID has to be on the path before NewItemIn runs, since the record is made for the
    // full path including the folder itself.
    f.path.push_back(FolderID());
    const record::Plain plain = NewPlain(name, true);
    f.secret = FolderKeyOf(plain);
    f.record = NewItemIn(owner_.key, parent.secret, "folder", f.path, plain);
    return f;
  }
  // Like NewFolder, this only builds the record. Its plain is made without the folder flag, and
  // the caller keeps the returned record for its id.
  record::Record NewFileIn(const Folder& parent, const std::string& name) const {
    return NewItemIn(owner_.key, parent.secret, "file", parent.path, NewPlain(name));
  }

  // The seeded tree: a/, a/b/, docs/, top.txt, a/one.txt, a/b/two.txt. The first request
  // registers the space.
  void Seed() {
    ASSERT_EQ(Call("GET", "/api/files/tree").status, 200);
    // Parents are built before their children, because a child needs its parent's path and secret:
    // the root first, then a/, then a/b/.
    const Folder root = Root();
    a_ = NewFolder(root, "a");
    b_ = NewFolder(a_, "b");
    docs_ = NewFolder(root, "docs");
    top_ = NewFileIn(root, "top.txt");
    one_ = NewFileIn(a_, "one.txt");
    two_ = NewFileIn(b_, "two.txt");
    // All six records go in one commit. The tree tag test expects generation 2 after Seed and 3
    // after one more commit, so splitting this one would change its numbers.
    Commit({a_.record, b_.record, docs_.record, top_, one_, two_});
  }

  std::string local_key_;
  std::string token_;
  std::unique_ptr<LocalAPI> api_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> http_;
  Folder a_, b_, docs_;
  record::Record top_, one_, two_;
};

// The account object as read back.
struct AccountText {
  std::string account_id;
  // The starting values here and below are ones the owner's account must not show: it is wanted
  // with is_default false, mesh true, peer_count at least 0 and an empty space_id. A member that
  // reading left untouched would therefore fail a check and not pass by luck.
  bool is_default = true;
  bool mesh = false;
  std::int64_t peer_count = -1;
  std::vector<std::string> permissions;
  std::string space_id = "x";
  std::string token;
  // Binds each JSON member name to its field for json::Read. The names must match those in the
  // answer exactly.
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("account_id", self.account_id);
    v("is_default", self.is_default);
    v("mesh", self.mesh);
    v("peer_count", self.peer_count);
    v("permissions", self.permissions);
    v("space_id", self.space_id);
    v("token", self.token);
  }
};

// The answer as one line: status and body, cut to the length of want when want ends with "...".
std::string Line(const http::ClientResponse& answer, std::string_view want) {
  // The single newline that ends a JSON body is dropped here, so the wanted lines leave it out.
  // Tests that compare answer.body directly must include it.
  std::string body = answer.body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  std::string line = std::to_string(answer.status) + " " + body;
  // Turns a prefix match into a plain equality. With a want of 200 {"id":"... the prefix is 11
  // characters, so the 16 characters of 200 {"id":"abc"} are cut to 11, get the dots and equal
  // want. A line of 11 characters or fewer is left whole and does not match, so the dots stand for
  // at least one more character. An empty want never cuts, which makes the comparison exact.
  if (want.ends_with("...") && line.size() > want.size() - 3) {
    line.resize(want.size() - 3);
    line += "...";
  }
  return line;
}

// Sends the rows from top to bottom against one seeded tree. Their order matters, because some
// rows write: the PUT of empty contents comes before the downloads that want an empty body, and
// the DELETE of top.txt comes after the rows that want 200 for that file.
TEST_F(RoutesTest, EveryRowInItsOrder) {
  Seed();
  ASSERT_FALSE(HasFatalFailure());
  const std::string file = top_.id, folder = a_.record.id;
  // The answer when no row of the table takes the request. It differs from "file not found", where
  // a row did match but its lookup failed: GET on /api/files/upload is read as a lookup of the
  // item "upload", while POST on /api/files/tree ends here.
  const std::string none = R"({"code":"invalid","detail":"API route not found"})";
  // No desktop host is configured; the coordinators offer no release.
  const std::string no_host =
      R"({"code":"invalid","detail":"host administration is not permitted for this space"})";
  // This text, like the other two, leaves out the status, which each row puts in front.
  const std::string no_release =
      R"({"code":"invalid","detail":"release not found on reachable peers"})";
  // The requests carry no body, so many writing rows want the refusal of an empty or malformed
  // body. That is enough to show which handler was reached, and it leaves the tree unchanged. PUT
  // on /api/storage and PATCH on /api/stats want 200, so a method check added to those routes
  // would break their rows.
  const struct {
    // Where want ends in dots, it stops before the parts that differ between runs, such as
    // generated IDs, or that are too long to spell out. The account row, for instance, checks the
    // first 57 characters of the space ID.
    std::string method, path, want;
  } rows[] = {
      {"POST", "/api/fs/v3/operation",
       R"(400 {"code":"invalid","detail":"a valid filesystem operation identity is required"})"},
      {"GET", "/api/updates", "403 " + no_host},
      {"POST", "/api/updates/check", "403 " + no_host},
      {"PUT", "/api/system/overview", "403 " + no_host},
      {"DELETE", "/api/mobile/peers", "403 " + no_host},
      {"GET", "/api/fs/metrics", "403 " + no_host},
      {"GET", "/api/mobile/release", "404 " + no_release},
      {"GET", "/api/mobile/release/download", "404 " + no_release},
      {"GET", "/api/account", R"(200 {"account_id":")" + owner_.space().substr(0, 57) + "..."},
      {"GET", "/api/files/tree",
       R"(200 {"files":[{"created_at":"2026-12-17T01:00:00Z","data_shards":1,"durable_c...)"},
      {"GET", "/api/files/browse",
       R"(200 {"breadcrumbs":[{"name":"All Files","path":""}],"file_count":3,"files":[...)"},
      {"POST", "/api/files/upload", R"(400 {"code":"invalid","detail":"not a multipart body"})"},
      {"POST", "/api/files/" + file + "/replicate", R"(200 {"copies":2})"},
      {"PUT", "/api/files/" + file + "/content",
       R"(200 {"created_at":"2026-12-17T01:00:00Z","data_shards":1,"durable_copies":2,...)"},
      {"GET", "/api/files/" + file + "/download", "200 "},  // Empty contents.
      {"HEAD", "/api/files/" + file + "/download", "200 "},
      {"POST", "/api/files/" + file + "/copy",
       R"(400 {"code":"invalid","detail":"invalid JSON...)"},
      {"POST", "/api/folders/copy", R"(400 {"code":"invalid","detail":"invalid JSON...)"},
      {"POST", "/api/files/upload-path",
       R"(400 {"code":"invalid","detail":"invalid JSON: unexpected end of input"})"},
      {"PATCH", "/api/folders", R"(400 {"code":"invalid","detail":"invalid JSON...)"},
      {"PUT", "/api/storage", R"(200 {"device":{"id":"...)"},
      {"POST", "/api/files/usage", R"(200 {"device":{"id":"...)"},
      {"GET", "/api/files/" + file,
       R"(200 {"created_at":"2026-12-17T01:00:00Z","data_shards":1,"durable_copies":2,...)"},
      {"GET", "/api/folders/" + folder,
       R"(200 {"id":")" + folder + R"(","name":"a","parent":"","path":"a"})"},
      {"PATCH", "/api/files/" + file, R"(400 {"code":"invalid","detail":"invalid JSON...)"},
      {"DELETE", "/api/files/" + file, R"(200 {"created_at":"2026-12-17T01:00:00Z",...)"},
      {"POST", "/api/folders",
       R"(400 {"code":"invalid","detail":"invalid JSON: unexpected end of input"})"},
      {"DELETE", "/api/folders", R"(403 {"code":"permission","detail":"...)"},  // Not the root.
      {"POST", "/api/spaces",
       R"(400 {"code":"invalid","detail":"invalid JSON: unexpected end of input"})"},
      {"GET", "/api/spaces", "200 []"},
      {"DELETE", "/api/spaces/" + std::string(64, 'c'),
       R"(404 {"code":"notfound","detail":"shared key not found"})"},
      {"GET", "/api/resolve", R"(404 {"code":"invalid","detail":"URI not found"})"},
      {"GET", "/api/files/exists?folder=a&name=one.txt", R"(200 {"exists":true})"},
      {"GET", "/api/health", R"(200 {"mesh":true,"node_id":"...)"},
      {"PATCH", "/api/stats", R"(200 {"mesh":true,"node_id":"...)"},
      {"POST", "/api/fs/metrics", R"(200 {"ok":true})"},
      // What the order makes of other requests.
      {"GET", "/api/files/upload", R"(404 {"code":"invalid","detail":"file not found"})"},
      {"GET", "/api/files/" + file + "/replicate",
       R"(404 {"code":"invalid","detail":"file not found"})"},
      {"PUT", "/api/folders", "404 " + none},
      // The download of the record "download".
      {"GET", "/api/files/download", R"(404 {"code":"invalid","detail":"file not found"})"},
      {"GET", "/api/files/", R"(404 {"code":"invalid","detail":"file not found"})"},
      {"DELETE", "/api/spaces/new",  // A revocation of "new".
       R"(404 {"code":"notfound","detail":"shared key not found"})"},
      {"POST", "/api/mesh/local/network/key", "404 " + none},
      {"POST", "/api/files/tree", "404 " + none},
      {"DELETE", "/api/files/exists",  // A change of the record "exists".
       R"(404 {"code":"notfound","detail":"file...)"},
      {"GET", "/api/nothing", "404 " + none},
  };
  // The two texts are collected over the whole loop and compared once, so one failure shows the
  // difference for all rows together and an early mismatch does not hide later ones.
  std::string want, got;
  for (const auto& row : rows) {
    const std::string name = row.method + " " + row.path + " -> ";
    want += name + row.want + "\n";
    got += name + Line(Call(row.method, row.path), row.want) + "\n";
  }
  EXPECT_EQ(got, want);
}

// Changes one input of the tag at a time, first the store, then the key, then the run of the API,
// and after each change asks with a tag that was valid before. A 304 at one of those points would
// leave a caller with a stale tree or one belonging to another key.
TEST_F(RoutesTest, TheTreeTagNamesTheKeyTheRevisionAndTheRun) {
  Seed();
  ASSERT_FALSE(HasFatalFailure());
  auto first = Call("GET", "/api/files/tree");
  const std::string tag = first.headers.Get("ETag");
  // The quotes are part of the tag: 66 characters are two quotes around 64. The list below relies
  // on this when it drops the first character to make a malformed tag.
  ASSERT_EQ(tag.size(), 66u) << tag;
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(R"("filesystem_protocol":3,)"), std::string::npos) << first.body;
  // Registration and the single commit of Seed have happened by now. The write further down must
  // raise this to 3.
  EXPECT_NE(first.body.find(R"("generation":2,)"), std::string::npos) << first.body;
  // With nothing changed between the two requests the tag has to repeat, otherwise no caller could
  // ever get a 304.
  EXPECT_EQ(Call("GET", "/api/files/tree").headers.Get("ETag"), tag);

  // HTTP compares If-None-Match weakly, so the W/ form counts as the same tag. The other values
  // cover blanks around the tag, a tag later in a list, and the star that matches whatever is
  // current, alone or in a list.
  for (const std::string& named : std::vector<std::string>{
           tag, "W/" + tag, "  " + tag + "\t", "\"other\", W/" + tag, "*", "\"other\" , *"}) {
    auto answer = Call("GET", "/api/files/tree", {{"If-None-Match", named}});
    EXPECT_EQ(answer.status, 304) << named;
    EXPECT_EQ(answer.body, "") << named;
    EXPECT_EQ(answer.headers.Get("ETag"), tag) << named;
    EXPECT_EQ(answer.headers.Get("Cache-Control"), "no-store") << named;
    // Even a 304 reports its timing, as two separate header values with refresh before index. The
    // size is asserted first because the next lines index into the vector.
    const auto timing = answer.headers.Values("Server-Timing");
    ASSERT_EQ(timing.size(), 2u) << named;
    EXPECT_TRUE(timing[0].starts_with("refresh;dur=")) << timing[0];
    EXPECT_TRUE(timing[1].starts_with("index;dur=")) << timing[1];
  }
  // None of these may match: a foreign tag, a weakness mark with no tag behind it, the tag without
  // its opening quote, and a star in quotes, which is an ordinary tag and not the wildcard.
  for (const std::string& other :
       std::vector<std::string>{"\"other\"", "W/", tag.substr(1), "\"*\""}) {
    EXPECT_EQ(Call("GET", "/api/files/tree", {{"If-None-Match", other}}).status, 200) << other;
  }

  // A write changes the store's revision.
  Commit({NewFileIn(Root(), "later.txt")});
  ASSERT_FALSE(HasFatalFailure());
  // The old tag is sent on purpose, so the 200 shows that the write made it stale.
  auto after = Call("GET", "/api/files/tree", {{"If-None-Match", tag}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.headers.Get("ETag"), tag);
  EXPECT_NE(after.body.find(R"("generation":3,)"), std::string::npos) << after.body;
  // The baseline for the next two parts, each of which changes one thing other than the store.
  const std::string current = after.headers.Get("ETag");

  // Another key of the same space (the owner's, without its certificate): another tag.
  record::Key plain_key = owner_.key;
  // The capability is untouched, so this key opens the same space, but its encoded token differs
  // from the owner's. If the tag ignored the key, a caller holding one key's tree could get a 304
  // while asking with another.
  plain_key.filesystem = json::Raw{};
  const std::string owner_token = token_;
  token_ = record::Encode(plain_key);
  auto other_key = Call("GET", "/api/files/tree", {{"If-None-Match", current}});
  EXPECT_EQ(other_key.status, 200) << other_key.body;
  EXPECT_NE(other_key.headers.Get("ETag"), current);
  // Restored before the restart, because that part must differ from the baseline by the run alone.
  // With the other key still set, its tag would differ even if restarts were ignored.
  token_ = owner_token;

  // A restart of the local API: the same revision, another tag.
  StopAPI();
  // This also gives a new local key and port, which Call picks up by itself.
  StartAPI();
  ASSERT_FALSE(HasFatalFailure());
  auto restarted = Call("GET", "/api/files/tree", {{"If-None-Match", current}});
  EXPECT_EQ(restarted.status, 200);
  EXPECT_NE(restarted.headers.Get("ETag"), current);
  // The content is the same byte for byte, so the new tag comes from the restart and not from a
  // changed tree.
  EXPECT_EQ(restarted.body, after.body);
}

// Every request here is a GET against the seeded tree, so the cases do not depend on each other's
// order and new ones can go anywhere.
TEST_F(RoutesTest, ListingsLookupsNameChecksAndResolution) {
  Seed();
  ASSERT_FALSE(HasFatalFailure());
  const std::string space = owner_.space();
  // Placed in the query with its colon and slashes unencoded, while other cases send them as
  // %3A%2F%2F. Both forms have to resolve.
  const std::string uri = "qtb://" + space;
  struct Case {
    std::string path, want;
  };
  // The routes treat a folder differently. Browse cleans its path, so /a//b/ opens a/b, but the
  // name check compares the folder as sent, so /a and a/ find nothing in a. It also looks at
  // direct children only: two.txt lies in a/b and does not exist in a. For URIs, an encoded ? or #
  // decodes to a?x=1 or a#top and must not be cut off to find folder a, and an @file address with
  // a folder's ID is refused.
  const std::vector<Case> cases = {
      // Folder listings.
      {"/api/files/browse",
       R"(200 {"breadcrumbs":[{"name":"All Files","path":""}],"file_count":3,"files":[...)"},
      {"/api/files/browse?path=%2Fa%2F%2Fb%2F&scope=x",
       R"(200 {"breadcrumbs":[{"name":"All Files","path":""},{"name":"a","path":"a"},{"nam...)"},
      {"/api/files/browse?path=..", R"(400 {"code":"invalid","detail":"invalid folder path"})"},
      {"/api/files/browse?path=missing", R"(404 {"code":"invalid","detail":"folder not found"})"},
      // Lookups of the wrong kind.
      {"/api/folders/" + top_.id, R"(404 {"code":"invalid","detail":"folder not found"})"},
      {"/api/files/" + b_.record.id, R"(404 {"code":"invalid","detail":"file not found"})"},
      {"/api/folders/" + b_.record.id,
       R"(200 {"id":")" + b_.record.id + R"(","name":"b","parent":"a","path":"a/b"})"},
      {"/api/folders/", R"(404 {"code":"invalid","detail":"folder not found"})"},
      // The name check: files and folders, the folder as sent.
      {"/api/files/exists?folder=a&name=one.txt", R"(200 {"exists":true})"},
      {"/api/files/exists?folder=a&name=b", R"(200 {"exists":true})"},
      {"/api/files/exists?name=top.txt", R"(200 {"exists":true})"},
      {"/api/files/exists?folder=%2Fa&name=one.txt", R"(200 {"exists":false})"},
      {"/api/files/exists?folder=a%2F&name=one.txt", R"(200 {"exists":false})"},
      {"/api/files/exists?folder=a&name=two.txt", R"(200 {"exists":false})"},
      // URI resolution.
      {"/api/resolve?uri=" + uri + "%2F%40file%2F" + two_.id, R"(200 {"download":"/api/files/)" +
                                                                  two_.id + R"(/download","id":")" +
                                                                  two_.id.substr(0, 22) + "..."},
      {"/api/resolve?uri=" + uri + "%2Fa%2Fone.txt", R"(200 {"download":"/api/files/)" + one_.id +
                                                         R"(/download","id":")" +
                                                         one_.id.substr(0, 22) + "..."},
      {"/api/resolve?uri=" + uri,
       R"(200 {"kind":"folder","path":"","uri":")" + uri.substr(0, 41) + "..."},
      {"/api/resolve?uri=QTB%3A%2F%2F" + space + "%2Fa%2Fb",
       R"(200 {"kind":"folder","path":"a/b","uri":"qtb://)" + space.substr(0, 30) + "..."},
      {"/api/resolve?uri=qtb%3A%2F%2F" + std::string(64, '0') + "%2Fa",
       R"(404 {"code":"invalid","detail":"URI not found"})"},
      {"/api/resolve?uri=" + uri + "%2Fa%3Fx%3D1",
       R"(404 {"code":"invalid","detail":"URI not found"})"},
      {"/api/resolve?uri=" + uri + "%2Fa%23top",
       R"(404 {"code":"invalid","detail":"URI not found"})"},
      {"/api/resolve?uri=" + uri + "%2Fmissing",
       R"(404 {"code":"invalid","detail":"URI not found"})"},
      {"/api/resolve?uri=" + uri + "%2F%40file%2F" + b_.record.id,
       R"(404 {"code":"invalid","detail":"URI not found"})"},
  };
  std::string want, got;
  for (const auto& c : cases) {
    want += c.path + " -> " + c.want + "\n";
    got += c.path + " -> " + Line(Call("GET", c.path), c.want) + "\n";
  }
  EXPECT_EQ(got, want);

  // Whole answers where the table shows only their start.
  auto resolved = Call("GET", "/api/resolve?uri=" + uri + "%2Fa%2Fone.txt");
  // A file asked for by its path comes back with a URI that names its ID, in the /@file/ form. The
  // display path is given beside it.
  EXPECT_EQ(resolved.body, R"({"download":"/api/files/)" + one_.id + R"(/download","id":")" +
                               one_.id + R"(","kind":"file","path":"a/one.txt","uri":")" + uri +
                               "/@file/" + one_.id + "\"}\n");
  auto root = Call("GET", "/api/resolve?uri=QTB%3A%2F%2F" + space + "%2Fa%2Fb");
  // A folder keeps its path in the URI, unlike a file. The scheme was sent as QTB and is answered
  // in lower case.
  EXPECT_EQ(root.body, R"({"kind":"folder","path":"a/b","uri":")" + uri + "/a/b\"}\n");
  auto listing = Call("GET", "/api/files/browse?path=a");
  EXPECT_NE(listing.body.find(R"("peer_count":)"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find(R"("path":"a/one.txt")"), std::string::npos) << listing.body;
  const auto timing = listing.headers.Values("Server-Timing");
  // Checked before timing[1] is read, since a missing header would otherwise index past the end.
  ASSERT_EQ(timing.size(), 2u);
  EXPECT_TRUE(timing[1].starts_with("index;dur=")) << timing[1];
}

// Uses an unseeded space, where the first GET does no more than register it, so x and x/y can only
// come from the request below.
TEST_F(RoutesTest, FolderCreationAnswersThePathAsSent) {
  ASSERT_EQ(Call("GET", "/api/files/tree").status, 200);
  auto post = [this](const std::string& body) {
    return Call("POST", "/api/folders", {{"Content-Type", "application/json"}}, "", body);
  };
  auto made = post(R"({"path":" /x//y/ "})");
  // The path is trimmed and its empty parts dropped, so " /x//y/ " makes x and, inside it, y in
  // one request. The answer repeats the text as sent, while the lookup and listing below show the
  // cleaned x/y.
  ASSERT_EQ(made.status, 200) << made.body;
  // A map of strings is enough because both members, id and path, are strings. The length check on
  // the ID comes before it is used to build further paths.
  const auto id = json::Read<std::map<std::string, std::string>>(made.body);
  ASSERT_TRUE(id) << made.body;
  ASSERT_EQ(id->at("id").size(), 36u) << made.body;
  EXPECT_EQ(id->at("path"), " /x//y/ ");
  EXPECT_EQ(Call("GET", "/api/folders/" + id->at("id")).body,
            R"({"id":")" + id->at("id") + R"(","name":"y","parent":"x","path":"x/y"})" + "\n");
  auto listing = Call("GET", "/api/files/browse?path=x");
  EXPECT_NE(listing.body.find(R"("path":"x/y")"), std::string::npos) << listing.body;

  // Creating a folder that exists answers 200 with its present ID, so a repeated request makes no
  // second folder. An empty path means the root, which has an empty ID. A path with .. is refused
  // and not reduced to b, unlike the destination folder of a folder copy, which is cleaned.
  const struct {
    std::string body, want;
  } cases[] = {
      {R"({"path":"x/y"})", R"(200 {"id":")" + id->at("id") + R"(","path":"x/y"})"},
      {R"({"path":""})", R"(200 {"id":"","path":""})"},
      {R"({"path":"a/../b"})", R"(400 {"code":"invalid","detail":"invalid folder path"})"},
      {"", R"(400 {"code":"invalid","detail":"...)"},
  };
  std::string want, got;
  for (const auto& c : cases) {
    want += c.body + " -> " + c.want + "\n";
    got += c.body + " -> " + Line(post(c.body), c.want) + "\n";
  }
  EXPECT_EQ(got, want);
}

// Checks the account of the owner's key, then uses the token it carries on a separate client node.
// That second half shows the token is complete in itself and does not lean on what the first node
// already knows.
TEST_F(RoutesTest, TheAccountCarriesFreshHintsAndOpensTheSpaceElsewhere) {
  Seed();
  ASSERT_FALSE(HasFatalFailure());
  auto answer = Call("GET", "/api/account");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto account = json::Read<AccountText>(answer.body);
  ASSERT_TRUE(account) << answer.body;
  EXPECT_EQ(account->account_id, owner_.space());
  EXPECT_FALSE(account->is_default);  // No desktop host configured.
  EXPECT_TRUE(account->mesh);
  EXPECT_GE(account->peer_count, 0);
  EXPECT_EQ(account->permissions, record::AllPermissions());
  // Empty because this is the owner's key and not a shared one. For a shared key the same member
  // holds that key's ID.
  EXPECT_EQ(account->space_id, "");
  auto key = record::ParseKey(account->token);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->capability.Space(), owner_.space());
  // The token carries the owner's certificate on with its text unchanged.
  EXPECT_EQ(key->filesystem.text, owner_.key.filesystem.text);
  // The coordinators the node knows (at the addresses of the descriptor) come first.
  ASSERT_GE(key->hints.size(), 2u);
  // Fresh hints are put in front, but the total must still stay within the limit for a key.
  EXPECT_LE(key->hints.size(), record::kMaxHints);
  // Their order among themselves is not fixed, so both lists are sorted before they are compared.
  // The first two hints must equal the descriptor's whole list of nodes, which means this check
  // expects a descriptor of exactly two.
  std::vector<std::string> coordinators;
  for (const auto& node : descriptor_.Nodes()) coordinators.push_back(node.url);
  std::sort(coordinators.begin(), coordinators.end());
  // Taking two elements is within bounds only because of the size assertion above.
  std::vector<std::string> first(key->hints.begin(), key->hints.begin() + 2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, coordinators);

  // The token opens the same space on another client node.
  ClientNode second;
  StartClientNode("second", second);
  ASSERT_FALSE(HasFatalFailure());
  // Both headers sent by Call must change: the second node accepts its own local key, and the
  // token is the one under test. From here on, calls need second.url as their base, since the
  // fixture's own server no longer matches local_key_.
  local_key_ = second.capability;
  token_ = account->token;
  auto there = Call("GET", "/api/files/browse?path=a%2Fb", {}, second.url);
  EXPECT_EQ(there.status, 200) << there.body;
  EXPECT_NE(there.body.find(R"("path":"a/b/two.txt")"), std::string::npos) << there.body;
  // Closing its input tells the child to end, so it has to come before the wait. Exit code 0 shows
  // that it shut down in order.
  second.child->CloseStdin();
  EXPECT_EQ(second.child->Wait(), 0);
}

// Restarts the API for each combination of host, configured key and calling key. Of the four,
// is_default is true only where a host is set and the configured key is also the caller's.
TEST_F(RoutesTest, OnlyTheConfiguredOwnerKeyOfAConfiguredHostIsTheDefault) {
  // A valid owner of a different space on the same cluster, so its account is answered with 200
  // and differs only in not being the default.
  const auto other = authority::testing::NewOwner(descriptor_);
  const std::string other_token = record::Encode(other.key);
  // The strings are copied when the table is built, so assigning token_ inside the loop does not
  // change the later cases.
  const struct {
    std::string name;
    bool host;
    std::string default_key;
    std::string token;
    bool want;
  } cases[] = {
      {"owner key, host configured", true, token_, token_, true},
      {"owner key, no host", false, token_, token_, false},
      {"another space, host configured", true, token_, other_token, false},
      {"no configured key", true, "", token_, false},
  };
  for (const auto& c : cases) {
    // Needed before StartAPI, which would otherwise replace api_ while the old server was still
    // using its dispatcher.
    StopAPI();
    LocalAPISettings settings;
    settings.default_key = c.default_key;
    if (c.host) {
      // The test starts no host at this address and still wants 200, so the account answer has to
      // come from the settings without reaching the host.
      settings.host_url = "http://127.0.0.1:9";
      settings.host_token = "desktop-token";
    }
    StartAPI(std::move(settings));
    ASSERT_FALSE(HasFatalFailure());
    token_ = c.token;
    auto answer = Call("GET", "/api/account");
    EXPECT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(std::string(R"("is_default":)") + (c.want ? "true" : "false")),
              std::string::npos)
        << c.name << ": " << answer.body;
  }
}

// A new shared key as POST "/api/spaces" answers it.
struct SharedText {
  std::string id, key, path;
  std::vector<std::string> permissions;
  // As in AccountText, this ties the JSON names to the fields for reading.
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("key", self.key);
    v("path", self.path);
    v("permissions", self.permissions);
  }
};

// Follows one shared key through its life, with each stage building on the last: shared by the
// owner, used, refused what it may not do, revoked, its folder deleted, and finally turned away.
// token_ switches between the owner's key and the shared one on the way.
TEST_F(RoutesTest, SharedKeysAreListedRevokedAndRefused) {
  Seed();
  ASSERT_FALSE(HasFatalFailure());
  const std::string json = "application/json";
  EXPECT_EQ(Line(Call("GET", "/api/spaces"), ""), "200 []");  // Never shared.

  auto made = Call("POST", "/api/spaces", {{"Content-Type", json}}, "",
                   R"({"path":"/docs/","permissions":["read"]})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto shared = json::Read<SharedText>(made.body);
  ASSERT_TRUE(shared) << made.body;
  EXPECT_EQ(shared->path, "/docs/");  // As sent.
  EXPECT_EQ(shared->permissions, std::vector<std::string>{"read"});
  ASSERT_EQ(shared->id.size(), 64u) << made.body;
  auto key = record::ParseKey(shared->key);
  ASSERT_TRUE(key) << key.error().message;
  // The listing and the revocation both name a shared key by this ID, so it must be the ID of the
  // capability inside the key just handed out.
  EXPECT_EQ(key->capability.ID(), shared->id);
  EXPECT_EQ(key->capability.Space(), owner_.space());
  EXPECT_EQ(key->filesystem.text, owner_.key.filesystem.text);
  // Saved before token_ is switched, because the owner has to come back to list and revoke.
  const std::string owner_token = token_;

  // The shared key reads its folder and nothing above it; its account names its grant.
  token_ = shared->key;
  auto account = json::Read<AccountText>(Call("GET", "/api/account").body);
  ASSERT_TRUE(account);
  // The two IDs differ in meaning here: space_id names the shared key itself, while account_id
  // still names the space it belongs to.
  EXPECT_EQ(account->space_id, shared->id);
  EXPECT_EQ(account->account_id, owner_.space());
  EXPECT_EQ(account->permissions, std::vector<std::string>{"read"});
  EXPECT_FALSE(account->is_default);
  auto tree = Call("GET", "/api/files/tree");
  EXPECT_EQ(tree.status, 200) << tree.body;
  // top.txt lies in the root, outside docs, so its name must not appear anywhere in the answer.
  EXPECT_EQ(tree.body.find("top.txt"), std::string::npos) << tree.body;
  // Without "share" it can neither share nor list.
  const std::string refused = R"({"code":"invalid","detail":"this key does not allow share"})";
  EXPECT_EQ(Line(Call("GET", "/api/spaces"), ""), "403 " + refused);
  EXPECT_EQ(Line(Call("POST", "/api/spaces", {}, "", R"({"path":""})"), ""), "403 " + refused);
  // The key may not even revoke itself. The owner's listing that follows still wants revoked
  // false, so an attempt that was refused but had an effect would show there.
  EXPECT_EQ(Call("DELETE", "/api/spaces/" + shared->id).status, 403);

  token_ = owner_token;
  const std::string listed =
      "200 [{\"id\":\"" + shared->id + R"(","path":"docs","permissions":["read"],"revoked":)";
  // Listed under the cleaned path docs, although the key was shared as /docs/.
  EXPECT_EQ(Line(Call("GET", "/api/spaces"), ""), listed + "false}]");
  EXPECT_EQ(Line(Call("DELETE", "/api/spaces/" + shared->id), ""), R"(200 {"revoked":true})");
  // A revoked key stays in the list with its flag changed. It is not removed.
  EXPECT_EQ(Line(Call("GET", "/api/spaces"), ""), listed + "true}]");
  // The ID has the usual 64 characters but belongs to no key, so this tests the lookup and not the
  // form of the ID.
  EXPECT_EQ(Line(Call("DELETE", "/api/spaces/" + std::string(64, 'c')), ""),
            R"(404 {"code":"notfound","detail":"shared key not found"})");
  // The owner still reads the folder, whose secret the revocation replaced.
  EXPECT_EQ(Call("GET", "/api/files/browse?path=docs").status, 200);
  // Once its folder is gone, a shared key is listed without a path.
  EXPECT_EQ(Line(Call("DELETE", "/api/folders?path=docs"), ""), R"(200 {"deleted":true})");
  EXPECT_EQ(
      Line(Call("GET", "/api/spaces"), ""),
      "200 [{\"id\":\"" + shared->id + R"(","path":"","permissions":["read"],"revoked":true}])");

  // The revoked key is refused at import and at every route.
  token_ = shared->key;
  // token_ stays the revoked key until the end of the test, so a step that needs the owner must go
  // before this point.
  auto imported = Call("POST", "/api/mesh/local/import");
  EXPECT_EQ(imported.status, 403) << imported.body;
  auto after = Call("GET", "/api/files/tree");
  EXPECT_EQ(after.status, 403) << after.body;
}

TEST_F(RoutesTest, SharingBodiesAndTheirRefusals) {
  Seed();
  ASSERT_FALSE(HasFatalFailure());
  // Leaving permissions out and sending null mean the same default, but an empty list is refused,
  // as it would grant nothing. The first two cases succeed and leave two shared keys for the
  // listing below.
  const struct {
    std::string body, want;
  } cases[] = {
      // No permissions named: the rights of the sharing key that a shared key may carry.
      {R"({"path":"a/b"})", R"(200 {"id":"...)"},
      {R"({"path":"a","permissions":null})", R"(200 {"id":"...)"},
      {R"({"path":"a","permissions":[]})", R"(400 {"code":"invalid","detail":"...)"},
      {R"({"path":"..","permissions":["read"]})",
       R"(400 {"code":"invalid","detail":"invalid folder path"})"},
      {"", R"(400 {"code":"invalid","detail":"invalid JSON: unexpected end of input"})"},
  };
  std::string want, got;
  for (const auto& c : cases) {
    want += c.body + " -> " + c.want + "\n";
    got += c.body + " -> " + Line(Call("POST", "/api/spaces", {}, "", c.body), c.want) + "\n";
  }
  EXPECT_EQ(got, want);

  auto list = Call("GET", "/api/spaces");
  ASSERT_EQ(list.status, 200) << list.body;
  // The default leaves out "share", although the owner has that right, so a shared key cannot be
  // passed on unless this is asked for. The list comes in alphabetical order, and each path is
  // matched together with its rights so that a and a/b are not confused.
  EXPECT_NE(list.body.find(R"("path":"a/b","permissions":["create","delete","read","update"])"),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find(R"("path":"a","permissions":["create","delete","read","update"])"),
            std::string::npos)
      << list.body;
}

// Reads a file of the owner's space whole, in process.
std::string ReadAll(Executor ex, Context ctx, space::Client& client, const std::string& id) {
  // Opens the file and appends block after block until the end. After an error it records a
  // failure and returns what it has so far, so the caller's comparison normally fails as well. The
  // client must be one that may read the file.
  auto reader = qtb::testing::BoundedBlockOn(ex, client.OpenFile(ctx, id));
  EXPECT_TRUE(reader) << reader.error().message;
  if (!reader) return "";
  std::string out;
  std::vector<char> buffer(65536);
  // A read of 0 bytes is the end of the file. Only the n bytes just read are appended, since the
  // rest of the buffer may hold an earlier block.
  for (;;) {
    auto n = qtb::testing::BoundedBlockOn(ex, (*reader)->Read(buffer));
    EXPECT_TRUE(n) << n.error().message;
    if (!n || *n == 0) break;
    out.append(buffer.data(), *n);
  }
  return out;
}

// The source is written and the copies are read through an in-process client, while the copying
// itself goes through the HTTP route. The bytes are thus compared without relying on the download
// route.
TEST_F(RoutesTest, AFileCopyReadsBackByteEqual) {
  Seed();
  ASSERT_FALSE(HasFatalFailure());
  auto client = qtb::testing::BoundedBlockOn(ex(), api_->Client(Ctx(), token_));
  ASSERT_TRUE(client) << client.error().message;
  std::string content(2'621'440, '\0');  // 2.5 MiB: three chunks.
  // The bytes begin 0, 18, 37 and repeat after 1,792 (7 times 256). No power of two is a multiple
  // of that, so megabyte blocks that were swapped or written twice would not compare equal, as
  // they could with constant contents.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 / 7);
  // The last argument is a symlink target. It is there so that the check on the copy's object can
  // show it is carried over.
  auto source = qtb::testing::BoundedBlockOn(
      ex(), (*client)->Put(Ctx(), "big.bin", "a", http::StringSource(content), "target"));
  ASSERT_TRUE(source) << source.error().message;

  auto copy = [this, &source](const std::string& body) {
    return Call("POST", "/api/files/" + source->id() + "/copy", {}, "", body);
  };
  // An empty name keeps the source's; the folder is made when missing; the symlink stays.
  auto answer = copy(R"({"name":"","folder":"copies"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto object = json::Read<space::FileObject>(answer.body);
  ASSERT_TRUE(object) << answer.body;
  EXPECT_EQ(object->path, "copies/big.bin");
  EXPECT_EQ(object->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(object->symlink, "target");
  // The copy is a file of its own and must not share the source's ID.
  EXPECT_NE(object->id, source->id());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both texts of 2.5 MiB on a failure.
  EXPECT_TRUE(ReadAll(ex(), Ctx(), **client, object->id) == content) << "the copy differs";

  // A name of its own, into the space root; a second copy of that name replaces the first.
  auto named = json::Read<space::FileObject>(copy(R"({"name":"again.bin"})").body);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->path, "again.bin");
  auto replaced = json::Read<space::FileObject>(copy(R"({"name":"again.bin"})").body);
  ASSERT_TRUE(replaced);
  // Replacing keeps the ID of the file already there and gives it a new revision, so links to it
  // by ID stay valid. The contents are then read through the first copy's ID.
  EXPECT_EQ(replaced->id, named->id);
  EXPECT_NE(replaced->revision, named->revision);
  EXPECT_TRUE(ReadAll(ex(), Ctx(), **client, named->id) == content) << "the second copy differs";

  // A folder's ID counts as a file not found, just like an unknown ID. The last two cases use a
  // file that does exist, so what is refused is the body.
  const struct {
    std::string path, body, want;
  } cases[] = {
      {"/api/files/" + a_.record.id + "/copy", "{}",
       R"(404 {"code":"invalid","detail":"file not found"})"},
      {"/api/files/missing/copy", "{}", R"(404 {"code":"invalid","detail":"file not found"})"},
      {"/api/files/" + source->id() + "/copy", R"({"folder":".."})",
       R"(400 {"code":"invalid","detail":"invalid folder path"})"},
      {"/api/files/" + source->id() + "/copy", "[",
       R"(400 {"code":"invalid","detail":"invalid JSON...)"},
  };
  std::string want, got;
  for (const auto& c : cases) {
    want += c.path + " " + c.body + " -> " + c.want + "\n";
    got +=
        c.path + " " + c.body + " -> " + Line(Call("POST", c.path, {}, "", c.body), c.want) + "\n";
  }
  EXPECT_EQ(got, want);
}

// Every display path the tree holds ("path" members, files and folders) but the root's, sorted,
// one per line.
std::string TreePaths(const std::string& tree) {
  std::vector<std::string> paths;
  const std::string key = R"("path":")";
  // Each match is 8 characters long, so at moves past it to the first character of the value, and
  // the value runs to the next quote. In "path":"a/b" this yields a/b. Moving at forward also
  // keeps the loop from finding the same match again. Escapes are not undone, so the tests use
  // names without quotes or backslashes.
  for (std::size_t at = tree.find(key); at != std::string::npos; at = tree.find(key, at)) {
    at += key.size();
    std::string path = tree.substr(at, tree.find('"', at) - at);
    if (!path.empty()) paths.push_back(std::move(path));  // Not the root.
  }
  std::sort(paths.begin(), paths.end());
  std::string out;
  for (const auto& p : paths) out += p + "\n";
  return out;
}

// Starts from an unseeded space and follows the tree through a rename, a copy, a move and a
// removal, comparing whole lists of paths. Each step uses the folders left by the one before, so
// the order is fixed.
TEST_F(RoutesTest, FoldersAreRenamedCopiedMovedAndRemoved) {
  ASSERT_EQ(Call("GET", "/api/files/tree").status, 200);
  auto client = qtb::testing::BoundedBlockOn(ex(), api_->Client(Ctx(), token_));
  ASSERT_TRUE(client) << client.error().message;
  // No folder exists yet: Put makes a and a/b on the way. These files have real contents, unlike a
  // tree committed as bare records.
  for (const auto& [name, folder] : std::vector<std::pair<std::string, std::string>>{
           {"one.txt", "a"}, {"two.txt", "a/b"}, {"top.txt", ""}}) {
    auto put = qtb::testing::BoundedBlockOn(
        ex(), (*client)->Put(Ctx(), name, folder, http::StringSource("content of " + name)));
    ASSERT_TRUE(put) << put.error().message;
  }
  const std::string json = "application/json";
  auto send = [&](const std::string& method, const std::string& path, const std::string& body) {
    return Line(Call(method, path, {{"Content-Type", json}}, "", body), "");
  };
  // Renaming a/b to a/c comes before the copy, so c and not b has to appear in the copy too.
  EXPECT_EQ(send("PATCH", "/api/folders", R"({"path":"a/b","name":"c"})"), R"(200 {"ok":true})");
  EXPECT_EQ(send("POST", "/api/folders/copy", R"({"path":"a","folder":"","name":"copy"})"),
            R"(200 {"ok":true})");
  // Only the status is compared, because the answer holds a newly made ID. The folder is needed by
  // the move below, which does not create a missing parent.
  EXPECT_EQ(send("POST", "/api/folders", R"({"path":"docs"})").substr(0, 4), "200 ");
  // The name is normalised, then joined to the folder and cleaned.
  EXPECT_EQ(send("POST", "/api/folders/copy",
                 R"({"path":"copy","folder":"docs/./x/..","name":" moved ","move":true})"),
            R"(200 {"ok":true})");
  // docs/./x/.. is reduced to docs although no x exists, and " moved " is trimmed. The path copy
  // is gone with everything in it, which makes this a move, while a, from which it was copied, is
  // still whole.
  EXPECT_EQ(TreePaths(Call("GET", "/api/files/tree").body),
            "a\na/c\na/c/two.txt\na/one.txt\ndocs\ndocs/moved\ndocs/moved/c\n"
            "docs/moved/c/two.txt\ndocs/moved/one.txt\ntop.txt\n");
  auto moved = Call("GET", "/api/files/browse?path=docs%2Fmoved");
  EXPECT_NE(moved.body.find(R"("path":"docs/moved/one.txt")"), std::string::npos) << moved.body;
  // A folder is removed with its contents. The list after it shows that a and its files do not
  // depend on the copy that was removed.
  EXPECT_EQ(send("DELETE", "/api/folders?path=docs%2Fmoved", ""), R"(200 {"deleted":true})");
  EXPECT_EQ(TreePaths(Call("GET", "/api/files/tree").body),
            "a\na/c\na/c/two.txt\na/one.txt\ndocs\ntop.txt\n");

  // The codes differ by route: a missing folder is "notfound" for a rename but "invalid" for the
  // source of a copy. A name must be a single part, so x/y, a lone slash and .. are refused.
  // Copying a into a would make a/in inside its own source, and an existing target such as docs is
  // a conflict and is not merged.
  const struct {
    std::string method, path, body, want;
  } cases[] = {
      {"PATCH", "/api/folders", R"({"path":"missing","name":"x"})",
       R"(404 {"code":"notfound","detail":"folder not found"})"},
      {"POST", "/api/folders/copy", R"({"path":"a","name":"x/y"})",
       R"(400 {"code":"invalid","detail":"invalid folder name"})"},
      {"POST", "/api/folders/copy", R"({"path":"a","name":" / "})",
       R"(400 {"code":"invalid","detail":"invalid folder name"})"},
      {"POST", "/api/folders/copy", R"({"path":"a","name":".."})",
       R"(400 {"code":"invalid","detail":"invalid folder name"})"},
      {"POST", "/api/folders/copy", R"({"path":"a","folder":"a","name":"in"})",
       R"(400 {"code":"invalid","detail":"cannot copy a folder into itself"})"},
      {"POST", "/api/folders/copy", R"({"path":"missing","name":"x"})",
       R"(404 {"code":"invalid","detail":"folder not found"})"},
      {"POST", "/api/folders/copy", R"({"path":"a","name":"docs"})",
       R"(409 {"code":"invalid","detail":"destination folder already exists"})"},
      {"POST", "/api/folders/copy", R"({"path":"a","folder":"none","name":"x","move":true})",
       R"(404 {"code":"notfound","detail":"destination parent directory not found"})"},
      {"DELETE", "/api/folders?path=missing", "",
       R"(404 {"code":"notfound","detail":"folder not found"})"},
      {"POST", "/api/folders/copy", "[", R"(400 {"code":"invalid","detail":"invalid JSON...)"},
  };
  std::string want, got;
  for (const auto& c : cases) {
    const std::string name = c.method + " " + c.path + " " + c.body + " -> ";
    want += name + c.want + "\n";
    got += name + Line(Call(c.method, c.path, {}, "", c.body), c.want) + "\n";
  }
  EXPECT_EQ(got, want);
  // Nothing of the refused requests changed the tree.
  EXPECT_EQ(TreePaths(Call("GET", "/api/files/tree").body),
            "a\na/c\na/c/two.txt\na/one.txt\ndocs\ntop.txt\n");
}

// Changes one file step by step and checks the path that each answer reports. The later refusals
// rely on where these steps leave the files.
TEST_F(RoutesTest, FileChangesAnswerTheFileObject) {
  Seed();
  ASSERT_FALSE(HasFatalFailure());
  auto change = [this](const std::string& id, const std::string& body) {
    return Call("PATCH", "/api/files/" + id, {}, "", body);
  };
  // Joins the status with the object's path, or with the raw body when that is no file object, so
  // a failed change shows the reason for its refusal.
  auto path_of = [](const http::ClientResponse& answer) {
    auto object = json::Read<space::FileObject>(answer.body);
    return std::to_string(answer.status) + " " + (object ? object->path : answer.body);
  };
  // A change touches only what it names: the rename keeps the folder and the move keeps the name.
  // A null member counts as not sent, whereas an empty folder means the root, so the last of the
  // four brings the file back from a/b to the top.
  EXPECT_EQ(path_of(change(top_.id, R"({"name":"renamed.txt"})")), "200 renamed.txt");
  EXPECT_EQ(path_of(change(top_.id, R"({"folder":"a/b"})")), "200 a/b/renamed.txt");
  EXPECT_EQ(path_of(change(top_.id, R"({"name":null,"folder":null})")), "200 a/b/renamed.txt");
  EXPECT_EQ(path_of(change(top_.id, R"({"name":"back.txt","folder":""})")), "200 back.txt");

  // DELETE answers the file as it was, then the file is gone.
  auto removed = Call("DELETE", "/api/files/" + one_.id);
  ASSERT_EQ(removed.status, 200) << removed.body;
  auto object = json::Read<space::FileObject>(removed.body);
  ASSERT_TRUE(object) << removed.body;
  EXPECT_EQ(object->id, one_.id);
  EXPECT_EQ(object->path, "a/one.txt");

  // The conflict case needs back.txt in the root, where the steps above left it. A missing target
  // folder is refused here, while a file copy would create it, and an empty name is an error,
  // while a copy would keep the old name. A missing file has the code "invalid" for GET but
  // "notfound" for DELETE and PATCH.
  const struct {
    std::string method, id, body, want;
  } cases[] = {
      {"GET", one_.id, "", R"(404 {"code":"invalid","detail":"file not found"})"},
      {"DELETE", one_.id, "", R"(404 {"code":"notfound","detail":"file not found"})"},
      {"PATCH", a_.record.id, R"({"name":"x"})",
       R"(404 {"code":"notfound","detail":"file not found"})"},
      {"PATCH", two_.id, R"({"folder":"missing"})",
       R"(404 {"code":"notfound","detail":"parent directory not found"})"},
      {"PATCH", two_.id, R"({"name":""})", R"(400 {"code":"invalid","detail":"...)"},
      {"PATCH", two_.id, R"({"name":"back.txt","folder":""})", R"(409 {"code":"exists",...)"},
      {"PATCH", two_.id, "", R"(400 {"code":"invalid","detail":"invalid JSON...)"},
  };
  std::string want, got;
  for (const auto& c : cases) {
    const std::string name = c.method + " " + c.id + " " + c.body + " -> ";
    want += name + c.want + "\n";
    got += name + Line(Call(c.method, "/api/files/" + c.id, {}, "", c.body), c.want) + "\n";
  }
  EXPECT_EQ(got, want);
  // two.txt is still in a/b, so none of the refused changes took effect in part. one.txt is gone
  // for good.
  EXPECT_EQ(TreePaths(Call("GET", "/api/files/tree").body),
            "a\na/b\na/b/two.txt\nback.txt\ndocs\n");
}

// Makes a folder and a file through operations, reads the file back, and then looks at it through
// the ordinary listing. Each operation takes its folder, file or handle from the answer before it,
// hence the assertions in between.
TEST_F(RoutesTest, TheFilesystemOperationRouteAppliesAndReplays) {
  ASSERT_EQ(Call("GET", "/api/files/tree").status, 200);
  auto op = [this](const std::string& body) {
    return Call("POST", "/api/fs/v3/operation", {{"Content-Type", "application/json"}}, "", body);
  };
  // Returns a string member without its quotes and another kind of value as its raw text. The
  // members are read raw first because answers mix strings with other types, as in
  // "replayed":true. A body that is no object, or lacks the member, gives an empty string, which
  // then fails the caller's check.
  auto field = [](const std::string& body, const std::string& name) {
    auto object = json::Read<std::map<std::string, json::Raw>>(body);
    if (!object || !object->contains(name)) return std::string();
    auto text = json::Read<std::string>(object->at(name).text);
    return text ? *text : object->at(name).text;
  };
  // Request identities of 64 characters. A distinct one is used for each of mkdir, create and
  // open, since the same identity with other input is refused for a mkdir, as the table below
  // shows.
  const std::string r1(64, '1'), r2(64, '2'), r3(64, '3'), r4(64, '4');
  const std::string mkdir =
      R"({"request_id":")" + r1 + R"(","op":"mkdir","parent":"","name":"fs"})";
  auto made = op(mkdir);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string folder = field(made.body, "id");
  ASSERT_EQ(folder.size(), 36u) << made.body;
  // The same request again, after a lost answer: the stored result, applied no second time.
  EXPECT_EQ(Line(op(mkdir), ""), R"(200 {"id":")" + folder + R"(","replayed":true})");

  auto created = op(R"({"request_id":")" + r2 + R"(","op":"create","parent":")" + folder +
                    R"(","name":"a.txt","data":"aGVsbG8="})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string file = field(created.body, "id");
  auto opened = op(R"({"request_id":")" + r3 + R"(","op":"open","inode":")" + file + R"("})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string handle = field(opened.body, "handle");
  auto read = op(R"({"request_id":")" + r4 + R"(","op":"read","handle":")" + handle +
                 R"(","offset":0,"size":5})");
  // The data must come back in the same encoded text in which the create sent it.
  EXPECT_EQ(field(read.body, "data"), "aGVsbG8=") << read.body;
  // The close uses the identity of the read again with a different body and still has to succeed,
  // so the rule against reuse must not be extended to this pair.
  EXPECT_EQ(
      Line(op(R"({"request_id":")" + r4 + R"(","op":"close","handle":")" + handle + R"("})"), ""),
      R"(200 {"ok":true})");
  auto listing = Call("GET", "/api/files/browse?path=fs");
  EXPECT_NE(listing.body.find(R"("path":"fs/a.txt")"), std::string::npos) << listing.body;

  // The oversized body also repeats the identity of the create, yet the answer wanted is about its
  // size: the bound is checked before the identity is looked at. A body that is missing altogether
  // is refused as one without an identity, not as invalid JSON.
  const struct {
    std::string body, want;
  } cases[] = {
      {R"({"op":"sync"})",
       R"(400 {"code":"invalid","detail":"a valid filesystem operation identity is required"})"},
      {"",
       R"(400 {"code":"invalid","detail":"a valid filesystem operation identity is required"})"},
      // The identity of the mkdir with another body.
      {R"({"request_id":")" + r1 + R"(","op":"mkdir","parent":"","name":"other"})",
       R"(400 {"code":"invalid","detail":"request identity was reused for different input"})"},
      // One byte over the bound.
      {R"({"request_id":")" + r2 + R"(","op":"sync","name":")" + std::string(2'097'152, 'x') +
           R"("})",
       R"(400 {"code":"invalid","detail":"request body too large"})"},
  };
  std::string want, got;
  for (const auto& c : cases) {
    // Cut to 60 characters to keep the body of more than 2 MiB out of the failure text.
    const std::string name = c.body.substr(0, 60) + " -> ";
    want += name + c.want + "\n";
    got += name + Line(op(c.body), c.want) + "\n";
  }
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qtb::api
