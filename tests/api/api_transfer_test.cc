// The routes that move file contents, end to end (in the binary of api_end_to_end_test.cc, whose
// metadata cluster it shares): the node program's coordinators over the real metadata cluster, the
// local API of an in-process client node on 127.0.0.1, and for what only a whole node shows
// (its own files refused, its quota, SIGTERM mid-upload) a quintarbloom-mesh client node.
//
// What is proved here: multipart uploads round trip at the chunk edges and download whole, ranged
// and as HEAD; If-None-Match; the operation identity (replayed once, refused for other bytes); the
// form's rules; content replacement's revision rules; the download's headers (media type, a
// hostile name kept inside one header); the upload of a local file and its refusals; replication.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "http/client.h"
#include "http/server.h"
#include "mesh/api/local_api.h"
#include "mesh/api/transfer.h"
#include "mesh/record/key.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::api {
namespace {

// The tests send requests over loopback HTTP to a LocalAPI built on an in-process client peer, and
// check both the answers and what lies in the storage directory. TransferTest builds the server
// and offers helpers that go from a form, through Call, to a parsed FileAnswer; an id from one
// answer then drives the next download, replacement or replication. Where the HTTP client would
// hide a detail, Connect and RawHead speak over a raw socket. The last tests start separate node
// processes and judge them by their descriptors, byte counters, exit code and standard error.
constexpr std::string_view kBoundary = "qtbtestboundary";

// Read fills this from an answer that describes a file. The id goes into later URLs, and revision
// is what If-Match is compared with, so tests compare revisions to learn whether content was
// stored again.
struct FileAnswer {
  std::string id, name, path, revision;
  std::int64_t size = 0;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("name", self.name);
    v("path", self.path);
    v("revision", self.revision);
    v("size", self.size);
  }
};

// The seed fixes the bytes, so a failure repeats with the same content. Each byte is the low eight
// bits of one generator draw; n = 0 gives an empty string.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// One part of a hand-made form: disposition parameters written as given.
struct FormPart {
  std::string disposition;  // e.g. R"(name="file"; filename="a.txt")"
  std::string body;
};
// Parts keep the order of the vector, which matters to the tests that put a nameless part ahead of
// a named one. Nothing is escaped, so a body must not contain the delimiter line itself. With no
// parts the form is just the closing delimiter.
std::string Form(const std::vector<FormPart>& parts) {
  std::string out;
  for (const FormPart& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; " + p.disposition +
           "\r\n\r\n" + p.body + "\r\n";
  }
  // The two extra dashes after the boundary mark the end of the form; without them a multipart
  // reader would still expect another part.
  out += "--" + std::string(kBoundary) + "--\r\n";
  return out;
}
std::string FormType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// A fresh API and server stand on the base fixture's client peer for each test. server_ dispatches
// into api_, and api_ is built on *client_peer_, so the three must be taken down in that order.
class TransferTest : public space::testing::SpaceFixture {
 protected:
  bool NodeMode() const override { return true; }

  void SetUp() override {
    SpaceFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // code below would go on to use a client_peer_ that may not exist.
    if (HasFatalFailure()) return;
    http::ClientSettings client;
    client.timeout = std::chrono::minutes(3);  // Only a guard: the node answers first.
    http_ = http::Client::Make(ex(), client).value();
    config_dir_ = std::string(dir_ / "client-config");
    std::filesystem::create_directories(config_dir_);
    // A node's own files are declared in two ways, and each needs a target on disk: mesh.json is
    // covered because it lies in the config directory, the connection file because it is listed by
    // its full path outside that directory.
    store::testdir::WriteAll(config_dir_ + "/mesh.json", "{\"secret\":1}");
    connection_ = std::string(dir_ / "elsewhere-connection.json");
    store::testdir::WriteAll(connection_, "{\"capability\":\"x\"}");
    LocalAPISettings settings;
    settings.local_key = NewLocalCapability();
    settings.node_files.config_dir = config_dir_;
    settings.node_files.files = {connection_};
    // The key is copied here because settings is moved into the LocalAPI on the next line; Call
    // needs the copy for each request.
    local_key_ = settings.local_key;
    api_ = std::make_unique<LocalAPI>(*client_peer_, env_, std::move(settings));
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide. The port chosen is read back through server_->address().
    auto server = http::Server::Listen(ex(), "127.0.0.1", 0, {}, api_->Dispatcher());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    token_ = record::Encode(owner_.key);
    ASSERT_EQ(Call("GET", "/api/files/tree").status, 200);  // Registers the space.
  }
  // CloseAndWait comes first so that no request is still running in api_ when it is destroyed; the
  // base class, which holds the client peer, goes last. The null check covers a SetUp that stopped
  // before the server listened.
  void TearDown() override {
    if (server_) server_->CloseAndWait();
    server_.reset();
    api_.reset();
    SpaceFixture::TearDown();
  }

  // Blocks until the answer has arrived. An HTTP error status is an ordinary result, left to the
  // caller to check. Only a failed exchange is recorded as a test failure, and then a default
  // response is returned so the test can go on without touching an empty result.
  http::ClientResponse Call(std::string method, std::string path,
                            std::map<std::string, std::string> headers = {},
                            std::string body = "") {
    http::ClientRequest request;
    request.method = std::move(method);
    request.body = std::move(body);
    request.url = "http://" + server_->address() + path;
    request.headers.Set("X-QTB-Local-Key", local_key_);
    request.headers.Set("X-QTB-Token", token_);
    for (auto& [name, value] : headers) request.headers.Set(name, value);
    auto answer = qtb::testing::BoundedBlockOn(ex(), http_->Do(Ctx(), std::move(request)));
    EXPECT_TRUE(answer) << path << ": " << answer.error().message;
    return answer ? std::move(*answer) : http::ClientResponse{};
  }

  // Content-Type is written over whatever the caller passed, because it must carry the same
  // boundary that Form puts between the parts.
  http::ClientResponse UploadForm(const std::string& form,
                                  std::map<std::string, std::string> headers = {}) {
    headers["Content-Type"] = FormType();
    return Call("POST", "/api/files/upload", std::move(headers), form);
  }
  // The folder field is sent even when empty, and ahead of the file. The name is pasted between
  // quotes as it stands, so a name with a quote, a line break or letters outside ASCII must go
  // through UploadForm with filename* instead.
  http::ClientResponse Upload(const std::string& name, const std::string& content,
                              std::map<std::string, std::string> headers = {},
                              const std::string& folder = "") {
    return UploadForm(
        Form({{R"(name="folder")", folder}, {R"(name="file"; filename=")" + name + "\"", content}}),
        std::move(headers));
  }
  // An unreadable body is recorded as a failure and gives an empty FileAnswer, so a test that goes
  // on afterwards works with an empty id.
  static FileAnswer Read(const http::ClientResponse& answer) {
    auto file = json::Read<FileAnswer>(answer.body);
    EXPECT_TRUE(file) << answer.body;
    return file ? *file : FileAnswer{};
  }
  // Expects exactly 200, so ranged requests, which answer 206 or 416, have to use Call.
  std::string Download(const std::string& id, std::map<std::string, std::string> headers = {}) {
    auto answer = Call("GET", "/api/files/" + id + "/download", std::move(headers));
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.body;
  }
  // Names in the client node's storage directory that start with prefix.
  std::vector<std::string> Leftovers(std::string_view prefix) const {
    // Only directory entries are seen: a spool that is unlinked but still open does not appear
    // here. To find one of those a test has to look at the process's descriptors.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(client_peer_->config().root)) {
      const std::string name = e.path().filename();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  std::string local_key_, token_, config_dir_, connection_;
  std::unique_ptr<LocalAPI> api_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> http_;
};

TEST_F(TransferTest, UploadsRoundTripAtTheChunkEdgesAndIfNoneMatchTakesOnlyABareStar) {
  // With chunks of 1 MiB these are: nothing, one byte, exactly one full chunk, one full chunk plus
  // a single byte, and two full chunks plus 402,848 bytes (2,500,000 - 2 * 1,048,576).
  const std::size_t sizes[] = {0, 1, 1 << 20, (1 << 20) + 1, 2'500'000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = RandomBytes(size, static_cast<unsigned>(size));
    const std::string name = "f" + std::to_string(size) + ".bin";
    auto answer = Upload(name, content, {}, "in/here");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const FileAnswer file = Read(answer);
    EXPECT_EQ(file.name, name);
    EXPECT_EQ(file.path, "in/here/" + name);
    EXPECT_EQ(file.size, static_cast<std::int64_t>(size));
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, so that a mismatch does not print
    // megabytes of binary data.
    EXPECT_TRUE(Download(file.id) == content);
  }
  EXPECT_TRUE(Leftovers(kUploadSpoolPrefix).empty());

  // A taken name: "*" refuses; a quoted star or a list is an ordinary tag and replaces. (A blank
  // before the star is no different from "*": HTTP drops it with the field's white space.)
  auto first = Read(Upload("same.txt", "one"));
  auto refused = Upload("same.txt", "two", {{"If-None-Match", "*"}});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find(R"("code":"exists")"), std::string::npos) << refused.body;
  // The tag doubles as the new content, so the two replacements differ from each other and the
  // download shows which one is stored. The id must stay that of the first upload while the
  // revision moves on.
  for (const char* tag : {"\"*\"", "*, \"x\""}) {
    auto replaced = Upload("same.txt", tag, {{"If-None-Match", tag}});
    ASSERT_EQ(replaced.status, 200) << tag << " " << replaced.body;
    const FileAnswer file = Read(replaced);
    EXPECT_EQ(file.id, first.id);
    EXPECT_NE(file.revision, first.revision);
    EXPECT_EQ(Download(file.id), tag);
  }
}

TEST_F(TransferTest, ARequestIdentityStoresOnceAndRefusesOtherBytes) {
  // An identity is 64 hexadecimal digits. The letter 'a' is used because it has a capital form,
  // which the repeat below needs.
  const std::string id(64, 'a');
  auto answer = Upload("once.txt", "content", {{"X-QTB-Request-ID", id}});
  ASSERT_EQ(answer.status, 200) << answer.body;
  const FileAnswer file = Read(answer);
  // The same identity in capitals is the same identity.
  auto again = Upload("once.txt", "content", {{"X-QTB-Request-ID", std::string(64, 'A')}});
  EXPECT_EQ(again.status, 200) << again.body;
  // The replayed answer is shorter than the first: just the copies and the id, compared byte for
  // byte. The unchanged revision on the next line shows that the repeat did not store the content
  // again.
  EXPECT_EQ(again.body, R"({"durable_copies":2,"id":")" + file.id + "\"}\n");
  EXPECT_EQ(Read(Call("GET", "/api/files/" + file.id)).revision, file.revision);

  auto other = Upload("once.txt", "other bytes", {{"X-QTB-Request-ID", id}});
  EXPECT_EQ(other.status, 400) << other.body;
  EXPECT_NE(other.body.find("request identity was reused for different input"), std::string::npos)
      << other.body;
  // One digit short of 64, so the identity is refused for its form before it could be matched with
  // an earlier one.
  auto malformed = Upload("once.txt", "x", {{"X-QTB-Request-ID", std::string(63, 'a')}});
  EXPECT_EQ(malformed.status, 400) << malformed.body;
  EXPECT_NE(malformed.body.find(kInvalidIdentity), std::string::npos) << malformed.body;
}

TEST_F(TransferTest, TheFormsRules) {
  struct Case {
    std::string label;
    std::vector<FormPart> parts;
    int status;
    std::string detail;  // For a failure.
  };
  // 8,192 bytes that make a valid folder: white space around the path is dropped.
  const std::string field = "docs" + std::string(kFormFieldLimit - 4, ' ');
  // The limit is tried on both sides: "docs" plus 8,188 blanks is 8,192 bytes and passes. The
  // added "f" makes 8,193, and as it is not a blank, trimming the end cannot bring the field back
  // under the limit.
  const std::vector<Case> cases = {
      {"folder of 8,192 bytes",
       {{R"(name="folder")", field}, {R"(name="file"; filename="a")", "x"}},
       200,
       ""},
      {"folder of 8,193 bytes",
       {{R"(name="folder")", field + "f"}, {R"(name="file"; filename="a")", "x"}},
       400,
       "invalid folder"},
      {"symlink of 8,193 bytes",
       {{R"(name="symlink")", field + "f"}, {R"(name="file"; filename="a")", "x"}},
       400,
       "invalid symlink"},
      {"two named file parts",
       {{R"(name="file"; filename="a")", "x"}, {R"(name="file"; filename="b")", "y"}},
       400,
       "one file required"},
      {"no file part", {{R"(name="folder")", "x"}}, 400, "a single file name is required"},
      {"a nameless file part", {{R"(name="file")", "x"}}, 400, "a single file name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto answer = UploadForm(Form(c.parts));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_NE(answer.body.find(c.detail), std::string::npos) << answer.body;
    }
  }

  // A nameless part first: its bytes go first, and the named one that follows names the file.
  auto joined = UploadForm(Form({{R"(name="file")", "front-"},
                                 {R"(name="other")", "dropped"},
                                 {R"(name="file"; filename="dir/joined.txt")", "back"}}));
  // The name sent was "dir/joined.txt", of which only the last component is kept. The content is
  // "front-" followed by "back"; the part named "other" lies between them in the form and adds
  // nothing.
  ASSERT_EQ(joined.status, 200) << joined.body;
  const FileAnswer file = Read(joined);
  EXPECT_EQ(file.name, "joined.txt");
  EXPECT_EQ(Download(file.id), "front-back");

  auto plain = Call("POST", "/api/files/upload", {{"Content-Type", "text/plain"}}, "x");
  EXPECT_EQ(plain.status, 400) << plain.body;
  // Checked after accepted and refused forms alike, so a spool left by either kind would show up
  // here.
  EXPECT_TRUE(Leftovers(kUploadSpoolPrefix).empty());
}

TEST_F(TransferTest, ContentReplacementTakesTheRevisionInAnyCaseOrNone) {
  const FileAnswer file = Read(Upload("doc.txt", "v0"));
  // This follows the current revision through the table. The lambdas below capture it by
  // reference, so each case reads the value left by the cases before it, not the one from the
  // start.
  std::string revision = file.revision;
  const auto put = [&](std::map<std::string, std::string> headers, const std::string& body) {
    return Call("PUT", "/api/files/" + file.id + "/content", std::move(headers), body);
  };
  // if_match is a function because the right value is known only when the case runs. absent
  // separates a request without the header from one whose header is empty.
  struct Case {
    std::string label;
    std::function<std::string()> if_match;
    bool absent;
    int status;
    std::string detail;
  };
  std::string stale = revision;
  const std::vector<Case> cases = {
      {"exact", [&] { return revision; }, false, 200, ""},
      {"quoted", [&] { return "\"" + revision + "\""; }, false, 200, ""},
      {"upper case",
       [&] {
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values, which a plain char may hold.
         std::string u = revision;
         for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return u;
       },
       false, 200, ""},
      {"63 digits", [&] { return revision.substr(1); }, false, 400, std::string(kInvalidRevision)},
      {"weak", [&] { return "W/\"" + revision + "\""; }, false, 400, std::string(kInvalidRevision)},
      {"stale", [&] { return stale; }, false, 409, ""},
      {"absent", [] { return std::string(); }, true, 200, ""},
  };
  // The counter also advances for refused cases, so each body is unique, from v1 to v7, and a
  // download cannot match by chance what another case wrote.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, std::string> headers;
    if (!c.absent) headers["If-Match"] = c.if_match();
    const std::string body = "v" + std::to_string(++n);
    auto answer = put(headers, body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_NE(answer.body.find(c.detail), std::string::npos) << answer.body;
    }
    if (answer.status == 200) {
      const FileAnswer now = Read(answer);
      EXPECT_EQ(now.id, file.id);
      EXPECT_EQ(Download(file.id), body);
      // stale must take the old value before revision is overwritten. After the three accepted
      // cases it holds the revision of v2 while the file is at v3; the two malformed cases change
      // neither, so the "stale" case really sends an outdated revision and gets 409.
      stale = revision;
      revision = now.revision;
    }
  }

  // With an identity: the body is spooled, the repeat answered from the receipt.
  const std::string id(64, 'c');
  auto first = put({{"X-QTB-Request-ID", id}, {"If-Match", revision}}, "spooled");
  ASSERT_EQ(first.status, 200) << first.body;
  // The first request has already moved the file past this revision. Judged afresh, the repeat
  // would be refused as stale with 409; it gets 200 because the identity is recognized.
  auto again = put({{"X-QTB-Request-ID", id}, {"If-Match", revision}}, "spooled");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find("\"durable_copies\":2"), std::string::npos) << again.body;
  EXPECT_EQ(Download(file.id), "spooled");
  EXPECT_TRUE(Leftovers(kContentSpoolPrefix).empty());

  EXPECT_EQ(Call("PUT", "/api/files/nosuchfile/content", {}, "x").status, 404);
}

TEST_F(TransferTest, DownloadsServeRangesHeadAndSafeHeaders) {
  const std::string content = RandomBytes(2'500'000, 7);
  const FileAnswer file = Read(Upload("movie.PDF", content));
  const std::string path = "/api/files/" + file.id + "/download";
  // Used as the total in the expected Content-Range values and as the first offset past the end,
  // where a range can no longer be satisfied.
  const std::string size = std::to_string(content.size());

  auto whole = Call("GET", path);
  EXPECT_EQ(whole.status, 200);
  // The extension was sent as "PDF", so the media type lookup must ignore case, while the file
  // name in the next header keeps its capitals.
  EXPECT_EQ(whole.headers.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(whole.headers.Get("Content-Disposition"), "attachment; filename=\"movie.PDF\"");
  EXPECT_EQ(whole.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(whole.headers.Has("Content-Security-Policy"));
  // Server-Timing can occur several times in one answer, so all its values are searched for the
  // index entry instead of just one.
  const auto timings = whole.headers.Values("Server-Timing");
  EXPECT_TRUE(std::any_of(timings.begin(), timings.end(),
                          [](const std::string& t) { return t.starts_with("index;dur="); }));

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  // Range ends are inclusive: 0-9 is ten bytes, and -5 gives 2499995-2499999. The range
  // 1048570-1048585 crosses the first chunk edge at 1,048,576, taking 6 bytes from one chunk and
  // 10 from the next. The last case starts at the size itself, one past the final byte, hence 416.
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, content.substr(0, 10)},
      {"bytes=-5", 206,
       "bytes " + std::to_string(content.size() - 5) + "-" + std::to_string(content.size() - 1) +
           "/" + size,
       content.substr(content.size() - 5)},
      {"bytes=1048570-1048585", 206, "bytes 1048570-1048585/" + size, content.substr(1048570, 16)},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    // Each range is asked for without and with a read-ahead of 8. The header may change how chunks
    // are fetched, but never the status, the range or the bytes.
    for (const char* ahead : {"", "8"}) {
      std::map<std::string, std::string> headers{{"Range", c.range}};
      if (*ahead) headers[std::string(kReadAheadHeader)] = ahead;
      auto answer = Call("GET", path, headers);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.headers.Get("Content-Range"), c.content_range);
      if (c.status == 206) {
        EXPECT_TRUE(answer.body == c.body);
      }
    }
  }
  // Two ranges: multipart/byteranges with both pieces.
  auto two = Call("GET", path, {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.headers.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(two.body.find("Content-Range: bytes 0-1/" + size + "\r\n\r\n" + content.substr(0, 2)),
            std::string::npos);
  EXPECT_NE(two.body.find("Content-Range: bytes 4-5/" + size + "\r\n\r\n" + content.substr(4, 2)),
            std::string::npos);
  // No entity tag: any If-Range gets the whole file.
  auto if_range = Call("GET", path, {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(if_range.status, 200);
  EXPECT_EQ(if_range.body.size(), content.size());
  auto head = Call("HEAD", path);
  EXPECT_EQ(head.status, 200);
  // A HEAD answer still names the full length of the file, although no body follows.
  EXPECT_EQ(head.headers.Get("Content-Length"), size);
  EXPECT_TRUE(head.body.empty());

  // Media types by name; a name outside ASCII goes in filename*.
  const FileAnswer bare = Read(Upload("README", "r"));
  // A name with no extension gives no hint of a type and falls back to plain bytes.
  EXPECT_EQ(Call("GET", "/api/files/" + bare.id + "/download").headers.Get("Content-Type"),
            "application/octet-stream");
  auto accented =
      UploadForm(Form({{R"(name="file"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt)", "cv"}}));
  ASSERT_EQ(accented.status, 200) << accented.body;
  auto cv = Call("GET", "/api/files/" + Read(accented).id + "/download");
  EXPECT_EQ(cv.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  // The name was sent percent-encoded as UTF-8, was decoded on the way in, and must come out in
  // the same encoding.
  EXPECT_NE(cv.headers.Get("Content-Disposition").find("filename*=UTF-8''r%C3%A9sum%C3%A9.txt"),
            std::string::npos)
      << cv.headers.Get("Content-Disposition");

  EXPECT_EQ(Call("GET", "/api/files/nosuchfile/download").status, 404);
}

// A TCP connection to 127.0.0.1:port (raw), or -1.
int Connect(const std::string& address) {
  // Only the port after the last colon is used; the connection goes to loopback whatever host the
  // address names. The caller owns the returned descriptor and must close it.
  const std::size_t colon = address.rfind(':');
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The head of an answer read from a raw socket, so that nothing parses it for us.
std::string RawHead(const std::string& address, const std::string& request) {
  const int fd = Connect(address);
  if (fd < 0) return "";
  timeval tv{60, 0};  // Only a guard against a hang.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::write(fd, request.data(), request.size());
  // Read one byte at a time so that reading stops right at the blank line and takes nothing of the
  // body. If the connection closes or the guard time passes first, the part read so far is
  // returned, and the caller's check of the status line or header has to catch it.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  ::close(fd);
  return head;
}

TEST_F(TransferTest, AHostileNameStaysInsideOneHeader) {
  // CR, LF and a double quote: the space takes them in a name, the header never carries them raw.
  auto answer = UploadForm(
      Form({{R"(name="file"; filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20x%3D1%22.txt)", "bad"}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string id = Read(answer).id;
  const std::string head = RawHead(
      server_->address(), "GET /api/files/" + id + "/download HTTP/1.1\r\nHost: x\r\n" +
                              "X-QTB-Local-Key: " + local_key_ + "\r\nX-QTB-Token: " + token_ +
                              "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  // If the CR and LF of the name reached the header raw, the rest of the name would start a header
  // line of its own, and this search would find it.
  EXPECT_EQ(head.find("\r\nSet-Cookie"), std::string::npos) << head;
  const std::size_t at = head.find("\r\nContent-Disposition: ");
  ASSERT_NE(at, std::string::npos) << head;
  // at points to the CR LF before the header, so at + 2 is its first letter; the length runs up to
  // the next CR LF. The result is the one whole line without its line ends.
  const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
  // In the plain filename CR, LF and the quote each become one underscore, which gives "evil__"
  // and "x=1_". The exact name survives only in filename*, where those bytes stay percent-encoded.
  EXPECT_EQ(line,
            "Content-Disposition: attachment; filename=\"evil__Set-Cookie: x=1_.txt\"; "
            "filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20x%3D1%22.txt")
      << head;
}

TEST_F(TransferTest, UploadOfALocalFileRefusesSpecialAndNodeFiles) {
  const std::string scratch = std::string(dir_ / "scratch");
  std::filesystem::create_directories(scratch);
  store::testdir::WriteAll(scratch + "/photo.jpg", "jpeg bytes");
  std::filesystem::create_symlink(scratch + "/photo.jpg", scratch + "/link.jpg");
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait forever. The
  // refusal must therefore come without waiting for a writer.
  ASSERT_EQ(::mkfifo((scratch + "/fifo").c_str(), 0600), 0);
  const std::string root = client_peer_->config().root;
  // The link's own path lies outside the storage directory while its target lies inside, so a
  // check on the text of the path alone would let it through.
  std::filesystem::create_symlink(root + "/identity.key", scratch + "/key-link");
  // A socket bound in the scratch directory.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un su{};
  su.sun_family = AF_UNIX;
  const std::string sock_path = scratch + "/sock";
  // sun_path is a small fixed array. The strict comparison leaves room for the terminating null,
  // which the copy below includes.
  ASSERT_LT(sock_path.size(), sizeof su.sun_path);
  std::memcpy(su.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&su), sizeof su), 0);

  struct Case {
    std::string path;
    int status;
    std::string detail;
  };
  const std::string dotdot =
      scratch + "/../" + std::filesystem::path(root).filename().string() + "/identity.key";
  // Three kinds of outcome are told apart: 400 for what cannot be opened or is not a regular file,
  // 403 for the node's own files, 200 for the rest. The socket counts as unavailable, not as
  // irregular, because open() fails on a socket. A link to an ordinary file is accepted.
  const std::vector<Case> cases = {
      {"relative/photo.jpg", 400, std::string(kFileUnavailable)},
      {scratch + "/missing", 400, std::string(kFileUnavailable)},
      {scratch, 400, std::string(kNotRegular)},
      {scratch + "/fifo", 400, std::string(kNotRegular)},
      {"/dev/zero", 400, std::string(kNotRegular)},
      {sock_path, 400, std::string(kFileUnavailable)},
      {root + "/identity.key", 403, std::string(kNodeFileRefused)},
      {scratch + "/key-link", 403, std::string(kNodeFileRefused)},
      {config_dir_ + "/mesh.json", 403, std::string(kNodeFileRefused)},
      {connection_, 403, std::string(kNodeFileRefused)},
      {scratch + "/link.jpg", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = Call(
        "POST", "/api/files/upload-path", {},
        json::Write(std::map<std::string, std::string>{{"folder", "picked"}, {"path", c.path}}));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_NE(answer.body.find(c.detail), std::string::npos) << answer.body;
    }
    if (answer.status == 200) {
      const FileAnswer file = Read(answer);
      // The stored name is that of the link, not of photo.jpg behind it, while the content is the
      // target's.
      EXPECT_EQ(file.path, "picked/link.jpg");
      EXPECT_EQ(Download(file.id), "jpeg bytes");
    }
  }
  // ".." resolved by the descriptor, not the text: the storage directory is still refused
  // (the scratch directory and the root lie side by side only in some layouts; skip otherwise).
  if (std::filesystem::path(root).parent_path() == std::filesystem::path(scratch).parent_path()) {
    auto answer = Call("POST", "/api/files/upload-path", {},
                       json::Write(std::map<std::string, std::string>{{"path", dotdot}}));
    EXPECT_EQ(answer.status, 403) << answer.body;
  }
  ::close(sock);
}

TEST_F(TransferTest, ReplicationPushesAFileAndRefusesAFolder) {
  const FileAnswer file = Read(Upload("keep.bin", RandomBytes(3 << 20, 3), {}, "box"));
  auto pushed = Call("POST", "/api/files/" + file.id + "/replicate");
  EXPECT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(pushed.body, "{\"copies\":2}\n");
  // The listing of the top folder is searched for its first id, which is that of "box", the folder
  // made by the upload above.
  auto folder = Call("GET", "/api/files/browse?path=");
  const std::size_t at = folder.body.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos) << folder.body;
  // The 6 is the length of the searched text "id":" with its quotes, so the id runs from there to
  // the next quote.
  const std::string folder_id = folder.body.substr(at + 6, folder.body.find('"', at + 6) - at - 6);
  auto refused = Call("POST", "/api/files/" + folder_id + "/replicate");
  EXPECT_EQ(refused.status, 404) << refused.body;
  // A folder's id gets the same kind of answer as an id that does not exist, so the route serves
  // files alone.
  EXPECT_NE(refused.body.find("file not found"), std::string::npos);
}

// The descriptors of a process, with what each points at.
std::vector<std::string> Descriptors(pid_t pid) {
  std::vector<std::string> out;
  // Descriptors can close while they are being listed. With the error code, a link that has
  // vanished yields an empty string, which still counts in the size, instead of an exception that
  // would end the test.
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    out.push_back(std::filesystem::read_symlink(e.path(), ec).string());
  }
  return out;
}

TEST_F(TransferTest, ANodeKeepsItsOwnFilesAndNothingOfAnUpload) {
  ClientNode small;
  StartClientNode("small", small, {"--quota", "1048576"});
  if (HasFatalFailure()) return;
  // Unlike the fixture's Call, this one takes the address, key and token from the given node,
  // because each node process has its own.
  const auto call = [&](const ClientNode& node, const std::string& path, std::string body,
                        std::map<std::string, std::string> headers) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = node.url + path;
    request.body = std::move(body);
    request.headers.Set("X-QTB-Local-Key", node.capability);
    request.headers.Set("X-QTB-Token", node.token);
    for (auto& [name, value] : headers) request.headers.Set(name, value);
    auto answer = qtb::testing::BoundedBlockOn(ex(), http_->Do(Ctx(), std::move(request)));
    EXPECT_TRUE(answer) << path << ": " << answer.error().message;
    return answer ? std::move(*answer) : http::ClientResponse{};
  };
  const std::string root = small.dir + "/root";
  const auto spools = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      const std::string name = e.path().filename();
      if (name.starts_with(kUploadSpoolPrefix)) out.push_back(name);
    }
    return out;
  };
  const pid_t pid = small.child->pid();

  // Its own files, by the paths the node command was given.
  for (const std::string& own :
       {root + "/identity.key", small.dir + "/config/mesh.json", small.dir + "/connection.json"}) {
    auto answer = call(small, "/api/files/upload-path",
                       json::Write(std::map<std::string, std::string>{{"path", own}}), {});
    EXPECT_EQ(answer.status, 403) << own << ": " << answer.body;
    EXPECT_NE(answer.body.find(kNodeFileRefused), std::string::npos) << answer.body;
  }

  // Over the quota and its 1 MiB margin: refused, nothing left behind, no descriptor kept.
  const std::size_t before = Descriptors(pid).size();
  // The content is 3 MiB, while the quota of 1 MiB and the margin of 1 MiB together allow 2 MiB,
  // so the limit is passed well before the body ends.
  auto over = call(small, "/api/files/upload",
                   Form({{R"(name="file"; filename="big.bin")", RandomBytes(3 << 20, 5)}}),
                   {{"Content-Type", FormType()}});
  EXPECT_EQ(over.status, 400) << over.body;
  EXPECT_TRUE(spools().empty());
  // Polled, because the node may release a descriptor only after its answer has arrived. The
  // comparison is "at most", as unrelated descriptors may have closed in the meantime.
  EXPECT_TRUE(qtb::testing::Eventually([&] { return Descriptors(pid).size() <= before; }))
      << "the node still holds " << Descriptors(pid).size() << " descriptors, " << before
      << " before the upload";
  // A small file still fits after the refusal, which shows that the refused bytes were not left
  // counted against the quota.
  auto fits =
      call(small, "/api/files/upload", Form({{R"(name="file"; filename="fits.txt")", "fits"}}),
           {{"Content-Type", FormType()}});
  EXPECT_EQ(fits.status, 200) << fits.body;

  // SIGTERM while a body is still arriving: the run ends cleanly, and the spool, unlinked from
  // the start, is gone with it.
  const std::string form_head = "--" + std::string(kBoundary) +
                                "\r\nContent-Disposition: form-data; name=\"file\"; "
                                "filename=\"slow.bin\"\r\n\r\n";
  const std::string address = small.url.substr(small.url.find("://") + 3);
  const int sock = Connect(address);
  ASSERT_GE(sock, 0);
  // The request promises 1,000,000 bytes but sends just the part's head and 4,096 bytes, so the
  // node keeps waiting for the rest. The promised length is below the quota of 1,048,576, so it
  // gives no reason to refuse the upload early.
  const std::string head =
      "POST /api/files/upload HTTP/1.1\r\nHost: x\r\nX-QTB-Local-Key: " + small.capability +
      "\r\nX-QTB-Token: " + small.token + "\r\nContent-Type: " + FormType() +
      "\r\nContent-Length: 1000000\r\n\r\n" + form_head + std::string(4096, 'x');
  ASSERT_EQ(::write(sock, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Linux adds " (deleted)" to the link of an open file that has no name any more. Waiting for it
  // also fixes the order: the signal must not be sent before the node has really begun to spool.
  EXPECT_TRUE(qtb::testing::Eventually([&] {
    for (const std::string& target : Descriptors(pid)) {
      if (target.find(std::string(kUploadSpoolPrefix)) != std::string::npos &&
          target.ends_with(" (deleted)")) {
        return true;
      }
    }
    return false;
  })) << "the node never held an unlinked upload spool";
  EXPECT_TRUE(spools().empty());  // Open, yet without a name.
  // The socket is still open on the test's side, so the node cannot count on the client going
  // away; it has to give up the half-received upload by itself and still exit with 0 within 60
  // seconds.
  EXPECT_EQ(small.child->Stop(std::chrono::seconds(60)), 0);
  ::close(sock);
  EXPECT_TRUE(spools().empty());

  // The largest quota: the margin saturates instead of wrapping to nothing.
  ClientNode large;
  StartClientNode("large", large, {"--quota", "9223372036854775807"});
  if (HasFatalFailure()) return;
  auto works =
      call(large, "/api/files/upload", Form({{R"(name="file"; filename="any.txt")", "works"}}),
           {{"Content-Type", FormType()}});
  EXPECT_EQ(works.status, 200) << works.body;
}

struct TransferCounts {
  std::int64_t received_bytes = 0;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("received_bytes", self.received_bytes);
  }
};
// Mirrors the nesting of the answer, {"transfers":{"received_bytes":N}}, down to the one counter
// that the test needs.
struct PeersAnswer {
  TransferCounts transfers;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("transfers", self.transfers);
  }
};

TEST_F(TransferTest, ARangedReadOnAnEmptyNodeFetchesOnlyItsWindow) {
  // The plain 1,048,576 bytes plus 28 that encryption adds. The counter measures what crosses the
  // network, so expected values must be multiples of this size and not of 1 MiB.
  constexpr std::int64_t kChunk = 1'048'604;  // One encrypted chunk of 1 MiB.
  const std::string content = RandomBytes(20 << 20, 20);
  const FileAnswer file = Read(Upload("twenty.bin", content));
  ASSERT_EQ(file.size, 20 << 20);
  ClientNode reader;
  // No background placement: only the reads below move chunks to it.
  StartClientNode("reader", reader, {"--background=false"});
  if (HasFatalFailure()) return;
  const auto call = [&](const std::string& path, std::map<std::string, std::string> headers) {
    http::ClientRequest request;
    request.url = reader.url + path;
    request.headers.Set("X-QTB-Local-Key", reader.capability);
    request.headers.Set("X-QTB-Token", token_);  // The space of the first node.
    for (auto& [name, value] : headers) request.headers.Set(name, value);
    auto answer = qtb::testing::BoundedBlockOn(ex(), http_->Do(Ctx(), std::move(request)));
    EXPECT_TRUE(answer) << path << ": " << answer.error().message;
    return answer ? std::move(*answer) : http::ClientResponse{};
  };
  // The counter is a running total, so the test always compares two readings. A failed read gives
  // -1 and is recorded as a failure too.
  const auto received = [&] {
    auto answer = call("/api/mesh/local/peers", {});
    auto peers = json::Read<PeersAnswer>(answer.body);
    EXPECT_TRUE(peers) << answer.body;
    return peers ? peers->transfers.received_bytes : -1;
  };
  const std::string path = "/api/files/" + file.id + "/download";

  // Three chunks read through a window of one: exactly those three come over the network.
  std::int64_t before = received();
  // 3145727 is 3 * 1,048,576 - 1, the last byte of the third chunk. One byte more would touch a
  // fourth chunk and break the exact count of 3,145,812 bytes checked below.
  auto three = call(path, {{"Range", "bytes=0-3145727"}});
  EXPECT_EQ(three.status, 206);
  EXPECT_TRUE(three.body == content.substr(0, 3 << 20));
  EXPECT_EQ(received() - before, 3 * kChunk);

  // The wide window on chunks not yet held: more than the range, never more than eight.
  before = received();
  auto wide = call(path, {{"Range", "bytes=10485760-10485769"}, {"X-QTB-Read-Ahead", "8"}});
  // The range is ten bytes at 10 MiB, the very start of the eleventh chunk, and the earlier read
  // took only the first three, so nothing in this window is held yet.
  EXPECT_EQ(wide.status, 206);
  EXPECT_TRUE(wide.body == content.substr(10 << 20, 10));
  const std::int64_t fetched = received() - before;
  // At least the one chunk that holds the ten bytes must arrive. How many of the others follow
  // depends on how far the read-ahead gets before the answer ends, so only the bounds are fixed:
  // 1,048,604 to 8,388,832 bytes.
  EXPECT_GE(fetched, kChunk);
  EXPECT_LE(fetched, 8 * kChunk);
}

TEST_F(TransferTest, ADownloadCutByLostChunksClosesTheConnectionAndSaysWhy) {
  // At 20 MiB the file is far larger than what is read before the coordinators stop, so a good
  // part of it is still to be fetched at that moment.
  const std::string content = RandomBytes(20 << 20, 21);
  const FileAnswer file = Read(Upload("cut.bin", content));
  ClientNode reader;
  StartClientNode("cutter", reader, {"--background=false"});
  if (HasFatalFailure()) return;
  const std::string address = reader.url.substr(reader.url.find("://") + 3);
  // A raw socket lets the test stop reading in mid-answer and see how the connection ends; the
  // HTTP client would turn a cut body into an error of its own.
  const int sock = Connect(address);
  ASSERT_GE(sock, 0);
  timeval tv{240, 0};  // Only a guard against a hang: the node's fetches give up well before.
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      "GET /api/files/" + file.id +
      "/download HTTP/1.1\r\nHost: x\r\nX-QTB-Local-Key: " + reader.capability +
      "\r\nX-QTB-Token: " + token_ + "\r\n\r\n";
  ASSERT_EQ(::write(sock, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  // The head and the first MiB, then both coordinators stop: nothing else holds the chunks.
  std::string got;
  std::vector<char> buffer(1 << 16);
  // The count includes the head. Once 2 MiB are in, the status line has surely been sent, so the
  // node can no longer report a later failure through the status.
  while (got.size() < (2u << 20)) {
    const ssize_t n = ::read(sock, buffer.data(), buffer.size());
    ASSERT_GT(n, 0) << "the download ended after " << got.size() << " bytes";
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  Pause(0);
  Pause(1);
  bool closed = false;
  while (true) {
    const ssize_t n = ::read(sock, buffer.data(), buffer.size());
    if (n <= 0) {
      // Zero is an orderly close, ECONNRESET a reset; both tell the client that the answer is
      // over. If the guard time runs out, read fails with another error and closed stays false.
      closed = n == 0 || errno == ECONNRESET;
      break;
    }
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(sock);
  // No assertion that returns early stands between the pauses and these calls, so the coordinators
  // run again before the checks and the teardown.
  Resume(0);
  Resume(1);
  EXPECT_TRUE(closed) << "the node neither closed nor reset the connection";
  const std::size_t head = got.find("\r\n\r\n") + 4;
  // got already starts with a status line, so the blank line is there and + 4 steps over it. A
  // body shorter than the Content-Length checked next is how a client recognizes the cut.
  EXPECT_LT(got.size() - head, content.size()) << "the answer was not cut";
  EXPECT_NE(got.find("Content-Length: " + std::to_string(content.size())), std::string::npos);
  // The line reaches the node's error output independently of the connection's end, so the
  // captured output is read again until it appears.
  EXPECT_TRUE(qtb::testing::Eventually([&] {
    return store::testdir::ReadAll(reader.dir + "/stderr").find("mesh file chunk read failed") !=
           std::string::npos;
  })) << "no line on the node's standard error: "
      << store::testdir::ReadAll(reader.dir + "/stderr");
}

}  // namespace
}  // namespace qtb::api
