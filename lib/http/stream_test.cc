// Streamed bodies through the real server and client on loopback, cross-checked with curl and
// Python's email parser.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/sync.h"
#include "http/client.h"
#include "http/multipart.h"
#include "http/range.h"
#include "http/server.h"
#include "http/testing/body_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::http {
namespace {

using qtb::testing::BoundedBlockOn;

using testing::ChoppedSource;

// The fixed seed makes the bytes the same on each run. One generator output is cut to a char per
// byte, so the data can hold NUL, CR and LF, and callers must treat it as binary.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

std::string Hex(std::string_view bytes) { return HexEncode(AsBytes(bytes)); }

// Runs a shell command and returns its standard output; the exit status must be 0.
std::string Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  if (!pipe) return "";
  std::string out;
  char buf[4096];
  // The pipe is drained to its end before pclose, so a command with more output than the pipe
  // holds can finish writing.
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the command and gives its wait status, which is 0 just when it exited
  // normally with 0. On a mismatch the output read so far goes into the failure message.
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  return out;
}

std::string TempPath(const std::string& name) {
  // The process id keeps test processes that run at once from sharing a file. Within one process
  // the caller must choose distinct names, and it removes the file itself.
  return ::testing::TempDir() + "http_stream_" + std::to_string(::getpid()) + "_" + name;
}

// A producer of unknown length: `count` pieces of "abc".
class Producer final : public BodySource {
 public:
  explicit Producer(int count) : left_(count) {}
  // With no size to declare, an answer from this source has to go out chunked.
  std::optional<std::uint64_t> Size() const override { return std::nullopt; }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    // Returning 0 means end of body, so a buffer under 3 bytes ends the stream even with pieces
    // left. Pieces are not split across reads: a count of 10000 gives 30000 bytes in 10000 reads.
    if (left_ == 0 || buffer.size() < 3) co_return 0;
    --left_;
    std::memcpy(buffer.data(), "abc", 3);
    co_return 3;
  }

 private:
  int left_;
};

// Declares 100 bytes and yields 10.
class ShortSource final : public BodySource {
 public:
  std::optional<std::uint64_t> Size() const override { return 100; }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    // The first read gives up to 10 bytes and the next gives 0, the end of the body, which leaves
    // it at least 90 bytes short of the declared 100.
    std::size_t n = done_ ? 0 : std::min<std::size_t>(10, buffer.size());
    std::memset(buffer.data(), 'x', n);
    done_ = true;
    co_return n;
  }

 private:
  bool done_ = false;
};

ClientRequest Req(std::string method, std::string url, std::string body = "") {
  ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

// These 45 bytes, at offsets 0 to 44, are what the range tests count in: "The" is 0-2, "quick"
// 4-8, "brown" 10-14 and "dog.\n" 40-44.
constexpr std::string_view kFileText = "The quick brown fox jumps over the lazy dog.\n";

// Each test gets its own runtime, server and client, so connection counts start at zero. Handlers
// run on the runtime's side and leave what they received in the members guarded by mu_, where the
// test thread reads it after the answer has come.
class StreamTest : public ::testing::Test {
 protected:
  struct FormPart {
    std::string name, filename, content_type, body;
  };

  void SetUp() override {
    auto router = std::make_shared<Router>();
    // A streamed route hands its handler a body_source to pull from instead of a filled body
    // string. The limit here is 64 MiB.
    RouteOptions streamed{.body_limit = 64 << 20, .streamed = true};
    // One handler serves three routes that differ in method or limit. It collects the body and
    // answers with both the byte count and the declared size, so a test can tell from the text how
    // the body was framed.
    auto upload = [this](Request req) -> Task<Response> {
      std::string got;
      // A read fills at most 1000 bytes, so a body of 300000 needs at least 300 reads and crosses
      // many buffer borders on the way.
      std::vector<char> piece(1000);
      for (;;) {
        auto n = co_await req.body_source->Read(piece);
        // A read can fail midway, for instance when a chunked body passes the route's limit. That
        // error becomes the answer and uploaded_ keeps its earlier value.
        if (!n) co_return Response::FromError(n.error());
        if (*n == 0) break;
        got.append(piece.data(), *n);
      }
      std::string size = req.body_source->Size() ? std::to_string(*req.body_source->Size()) : "?";
      // The lock is taken after the last co_await, because a coroutine may resume on another
      // thread and a mutex must be unlocked by the thread that locked it. Storing before the
      // answer is returned lets the test read the bytes as soon as it has the response.
      MutexLock lock(&mu_);
      uploaded_ = got;
      co_return Response::Text(200, "got " + std::to_string(got.size()) + " of " + size);
    };
    router->Handle("PUT", "/upload", upload, streamed);
    router->Handle("POST", "/upload", upload, streamed);
    // The too_large answer serves requests whose declared length is over 100. A chunked body has
    // no such length, so it reaches the handler and runs into the limit while being read.
    router->Handle("POST", "/small", upload,
                   RouteOptions{.body_limit = 100,
                                .streamed = true,
                                .too_large = Response::Text(413, "declared too large")});
    router->Handle(
        "POST", "/form",
        [this](Request req) -> Task<Response> {
          auto boundary = MultipartBoundary(req.headers.Get("Content-Type"));
          if (!boundary) co_return Response::FromError(boundary.error());
          MultipartReader reader(req.body_source, *boundary);
          std::vector<FormPart> parts;
          for (;;) {
            auto part = co_await reader.Next();
            if (!part) co_return Response::FromError(part.error());
            // A successful result that holds no part marks the end of the form, as distinct from
            // an error.
            if (!*part) break;
            // The part's body is read out in full, up to 1 MiB, before the next call to Next,
            // since the parts follow one another in the same request stream.
            auto body = co_await ReadAll(*(*part)->body, 1 << 20);
            if (!body) co_return Response::FromError(body.error());
            parts.push_back({(*part)->name, (*part)->filename, (*part)->content_type, *body});
          }
          MutexLock lock(&mu_);
          form_ = parts;
          co_return Response::Text(200, std::to_string(parts.size()) + " parts");
        },
        streamed);
    router->Handle(
        "POST", "/ignore",
        [](Request) -> Task<Response> { co_return Response::Text(200, "ignored"); }, streamed);
    router->Handle(
        "POST", "/discard",
        [](Request req) -> Task<Response> {
          // A failed discard would show up as "dropped 0", so the tests notice it by the text
          // although the status stays 200.
          auto n = co_await Discard(*req.body_source);
          co_return Response::Text(200, "dropped " + std::to_string(n.value_or(0)));
        },
        streamed);
    router->Handle("GET", "/file", [this](Request req) -> Task<Response> {
      // The entity tag includes its quotes, as it stands in the header. The If-Range rows of the
      // curl test match it with "e1" and miss it with "e0".
      Response res = ServeBody(req, StringBody(std::string(kFileText)), {"text/plain", "\"e1\""});
      // The hook captures the fixture and no locals, because it runs after this coroutine has
      // returned its response and its frame may be gone.
      res.on_written = [this](std::uint64_t n) {
        MutexLock lock(&mu_);
        written_.push_back(n);
      };
      co_return res;
    });
    // Without the streamed option the request arrives with its body already gathered in a string,
    // which is moved into the answer uncopied.
    router->Handle(
        "PUT", "/echo",
        [](Request req) -> Task<Response> {
          Response res;
          res.status = 200;
          res.body = std::move(req.body);
          co_return res;
        },
        RouteOptions{.body_limit = 64 << 20});
    router->Handle("GET", "/produced", [](Request) -> Task<Response> {
      Response res;
      res.source = std::make_shared<Producer>(10000);
      co_return res;
    });
    router->Handle("GET", "/short", [](Request) -> Task<Response> {
      Response res;
      res.source = std::make_shared<ShortSource>();
      co_return res;
    });
    // Port 0 lets the system pick a free port, which Url() later asks the server for.
    auto server = Server::Listen(rt_.executor(), "127.0.0.1", 0, ServerSettings{},
                                 Router::Dispatcher(router));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    ClientSettings settings;
    // The tests that count dials need finished connections to be kept for reuse.
    settings.max_idle_per_host = 4;
    auto client = Client::Make(rt_.executor(), settings);
    ASSERT_TRUE(client);
    client_ = *client;
  }

  // The server ends first: its handlers and hooks write into the members below.
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and then server_ may still be null.
    if (server_) server_->CloseAndWait();
  }

  std::string Url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  Result<ClientResponse> Do(ClientRequest req) {
    return BoundedBlockOn(rt_.executor(), client_->Do(Context(), std::move(req)));
  }
  std::string Uploaded() {
    MutexLock lock(&mu_);
    return uploaded_;
  }

  // Members are destroyed in reverse order, so the runtime, declared first, outlives the client
  // and server that use its executor.
  Runtime rt_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Client> client_;
  Mutex mu_;
  std::string uploaded_ GUARDED_BY(mu_);
  std::vector<FormPart> form_ GUARDED_BY(mu_);
  // The hook runs on the server's strand once the answer is out, which may be after the client
  // already holds the answer: readers wait for it.
  std::vector<std::uint64_t> written_ GUARDED_BY(mu_);
  std::vector<std::uint64_t> WaitWritten(std::size_t count) {
    // Up to 1000 polls with 5 ms between them give about five seconds. After that the current list
    // is returned even if it is too short, so the caller fails on the size instead of hanging.
    for (int i = 0; i < 1000; ++i) {
      {
        // The inner scope releases the lock before the sleep, as the hook needs it to append its
        // count.
        MutexLock lock(&mu_);
        if (written_.size() >= count) return written_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    MutexLock lock(&mu_);
    return written_;
  }
};

TEST_F(StreamTest, UploadsArriveWholeWithAndWithoutLength) {
  const std::string body = RandomBytes(300000, 1);
  for (bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "Content-Length" : "chunked");
    ClientRequest req = Req("PUT", Url("/upload"));
    // Pieces of 7777 do not divide 300000: 38 full pieces make 295526 bytes and the last one
    // carries 4474, so the final short piece is covered too.
    req.body_source = std::make_shared<ChoppedSource>(body, 7777, sized);
    auto res = Do(std::move(req));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "got 300000 of " + std::string(sized ? "300000" : "?"));
    // EXPECT_TRUE on the comparison keeps a failure from printing 300000 random bytes.
    EXPECT_TRUE(Uploaded() == body);
  }
  EXPECT_EQ(client_->dials(), 1u);  // Both on one kept-alive connection.

  // The same through curl: -T sends a length, a chunked header makes curl send chunks.
  std::string path = TempPath("upload");
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before curl opens it.
  std::ofstream(path, std::ios::binary) << body;
  EXPECT_EQ(Shell("curl -s -T " + path + " " + Url("/upload")), "got 300000 of 300000");
  EXPECT_TRUE(Uploaded() == body);
  // --data-binary sends the file unaltered, with line ends kept, and makes the request a POST,
  // while -T makes a PUT. That is why the route is registered for both methods.
  EXPECT_EQ(Shell("curl -s -H 'Transfer-Encoding: chunked' --data-binary @" + path + " " +
                  Url("/upload")),
            "got 300000 of ?");
  EXPECT_TRUE(Uploaded() == body);
  std::remove(path.c_str());
}

// Bodies of declared length held in strings at both ends, large enough that the reader warms
// the string's pages on a thread of its own, and of a length that ends inside a page.
TEST_F(StreamTest, LargeStringBodiesArriveExactBothWays) {
  // The length is 12587009 bytes, a multiple of 4096 plus 1.
  const std::string body = RandomBytes((12u << 20) + 4097, 3);
  ClientRequest req = Req("PUT", Url("/echo"));
  req.body = body;
  // The response limit must admit the whole echoed body of a little over 12 MiB.
  req.max_response_body = 64u << 20;
  for (int round = 0; round < 3; ++round) {
    // The request is passed as a copy, not moved, so that each round sends the same body again.
    auto res = Do(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == body) << "round " << round << ": " << res->body.size() << " bytes";
  }
}

TEST_F(StreamTest, BodyOverTheRouteLimit) {
  // Declared too large: the route's answer before the handler runs.
  auto declared = Do(Req("POST", Url("/small"), std::string(101, 'b')));
  ASSERT_TRUE(declared);
  EXPECT_EQ(declared->status, 413);
  EXPECT_EQ(declared->body, "declared too large");
  // Chunked: the handler's read fails with the limit error.
  for (std::size_t size : {100, 101}) {
    SCOPED_TRACE(size);
    ClientRequest req = Req("POST", Url("/small"));
    // Pieces of 30 bring the total to 90 after three reads, and the fourth adds 10 or 11. The
    // limit is inclusive: 100 bytes pass and byte 101 fails.
    req.body_source = std::make_shared<ChoppedSource>(std::string(size, 'c'), 30, false);
    auto res = Do(std::move(req));
    ASSERT_TRUE(res) << res.error().message;
    if (size == 100) {
      EXPECT_EQ(res->body, "got 100 of ?");
    } else {
      // Here the answer is built by the handler from the read error, so it carries the JSON detail
      // and not the route's too_large text.
      EXPECT_EQ(res->status, 413);
      EXPECT_EQ(res->body, "{\"detail\":\"request body over the limit of 100 bytes\"}");
    }
  }
}

TEST_F(StreamTest, UnreadBodyClosesTheConnectionDiscardKeepsIt) {
  const std::string body(200000, 'u');
  auto post = [&](std::string path) {
    auto res = Do(Req("POST", Url(path), body));
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  };
  EXPECT_EQ(post("/discard"), "dropped 200000");
  EXPECT_EQ(post("/discard"), "dropped 200000");
  // Three requests could show reuse only if the first left the connection clean: two discards in a
  // row share a single dial.
  EXPECT_EQ(client_->dials(), 1u);
  EXPECT_EQ(post("/ignore"), "ignored");
  EXPECT_EQ(post("/discard"), "dropped 200000");
  // The answer to /ignore still came over the first connection. The discard after it needed the
  // second dial.
  EXPECT_EQ(client_->dials(), 2u);  // The connection of the unread body was not reused.
}

TEST_F(StreamTest, AnswerSourcesReachTheClientAndItsSink) {
  // Unknown length goes chunked; the client reads it into body or hands it to a sink.
  auto produced = Do(Req("GET", Url("/produced")));
  ASSERT_TRUE(produced) << produced.error().message;
  EXPECT_EQ(produced->headers.Get("Transfer-Encoding"), "chunked");
  // The producer's 10000 pieces of 3 bytes.
  EXPECT_EQ(produced->body.size(), 30000u);

  std::string sunk;
  int pieces = 0;
  ClientRequest req = Req("GET", Url("/produced"));
  // The sink refers to locals of the test, which is sound because Do blocks until the exchange is
  // over.
  req.body_sink = [&](std::string_view piece) -> Task<Result<>> {
    sunk.append(piece);
    ++pieces;
    co_return Result<>{};
  };
  auto res = Do(req);
  ASSERT_TRUE(res) << res.error().message;
  // With a sink set, the bytes of a 2xx answer go there and body stays empty.
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(sunk, produced->body);
  // More than one call shows that the answer was passed on in parts and not gathered first.
  EXPECT_GT(pieces, 1);

  // A body of declared length reaches the sink too, and one that ends early fails.
  for (std::string path : {"/file", "/short"}) {
    SCOPED_TRACE(path);
    sunk.clear();
    // The request keeps its sink between rounds, so sunk has to be emptied each time or the texts
    // would add up.
    req.url = Url(path);
    res = Do(req);
    if (path == "/file") {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(sunk, kFileText);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code, Code::kUnavailable);
    }
  }
  // The loop left the URL at /short, which fails by itself. Going back to a source that completes
  // means the error below can come just from the sink.
  req.url = Url("/produced");

  // A failing sink fails the exchange with its error's code.
  req.body_sink = [](std::string_view) -> Task<Result<>> {
    co_return Fail(Code::kQuota, "disk full");
  };
  res = Do(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::kQuota);
  EXPECT_NE(res.error().message.find("disk full"), std::string::npos);

  // Statuses other than 2xx fill body as usual.
  sunk.clear();
  // No route matches this path, so the answer is a 404 and its text must bypass the sink, which
  // would otherwise take an error page for content.
  req.url = Url("/nowhere");
  req.body_sink = [&](std::string_view piece) -> Task<Result<>> {
    sunk.append(piece);
    co_return Result<>{};
  };
  res = Do(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "404 page not found\n");
  EXPECT_EQ(sunk, "");
}

TEST_F(StreamTest, SourceEndingEarlyFailsTheTransfer) {
  auto res = Do(Req("GET", Url("/short")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::kUnavailable);
  // The server is still fine.
  auto again = Do(Req("GET", Url("/file")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, kFileText);
}

TEST_F(StreamTest, WrittenBytesHook) {
  // The hook counts body bytes sent, not the size of the resource. HEAD sends none, bytes=4-8
  // includes both ends and so makes 5, and bytes=100- starts beyond the 45 bytes and is refused
  // with an empty body.
  struct Case {
    std::string method, range;
    std::uint64_t want;
  } cases[] = {
      {"GET", "", kFileText.size()},
      {"HEAD", "", 0},
      {"GET", "bytes=4-8", 5},
      {"GET", "bytes=100-", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.range);
    ClientRequest req = Req(c.method, Url("/file"));
    if (!c.range.empty()) req.headers.Set("Range", c.range);
    {
      // Clearing here cannot race with the round before, whose single hook call was already waited
      // for.
      MutexLock lock(&mu_);
      written_.clear();
    }
    ASSERT_TRUE(Do(req));
    auto written = WaitWritten(1);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], c.want);
  }
}

TEST_F(StreamTest, RangesThroughCurl) {
  const std::string size = std::to_string(kFileText.size());
  // Ranges include both ends. With 45 bytes, -5 means the last five, 45-5=40 to 44, and an end of
  // 1000 is cut to 44. A start of 45 is just past the end and gives 416, as does 9-4. Overlapping
  // ranges, an unknown unit or a stale If-Range fall back to the whole text with 200.
  struct Case {
    std::string args;
    std::string status, content_range, body;
  } cases[] = {
      {"", "200", "", std::string(kFileText)},
      {"-r 4-8", "206", "bytes 4-8/" + size, "quick"},
      {"-r -5", "206", "bytes 40-44/" + size, "dog.\n"},
      {"-r 40-", "206", "bytes 40-44/" + size, "dog.\n"},
      {"-r 40-1000", "206", "bytes 40-44/" + size, "dog.\n"},
      {"-r 0-9,5-7", "200", "", std::string(kFileText)},
      {"-r 45-", "416", "bytes */" + size, ""},
      {"-H 'Range: bytes=9-4'", "416", "bytes */" + size, ""},
      {"-H 'Range: pages=1-2'", "200", "", std::string(kFileText)},
      {"-r 4-8 -H 'If-Range: \"e1\"'", "206", "bytes 4-8/" + size, "quick"},
      {"-r 4-8 -H 'If-Range: \"e0\"'", "200", "", std::string(kFileText)},
      {"-I", "200", "", ""},
      {"-I -r 4-8", "206", "bytes 4-8/" + size, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // -i puts the response head in front of the body in the output. The rows with -I send HEAD, so
    // nothing follows the blank line.
    std::string out = Shell("curl -s -i " + c.args + " " + Url("/file"));
    auto end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    // Two of the four end bytes are kept so that the last header still ends in CRLF and the
    // searches below match it like the others.
    std::string head = out.substr(0, end + 2);
    // The status code starts after the 9 characters of "HTTP/1.1 ".
    EXPECT_EQ(head.substr(9, 3), c.status) << head;
    EXPECT_NE(head.find("Accept-Ranges: bytes\r\n"), std::string::npos) << head;
    auto cr = head.find("Content-Range: ");
    // The value begins after the 15 characters of the header's name, colon and space, and runs to
    // the line end. A missing header compares as an empty string.
    EXPECT_EQ(cr == std::string::npos ? "" : head.substr(cr + 15, head.find("\r\n", cr) - cr - 15),
              c.content_range);
    EXPECT_EQ(out.substr(end + 4), c.body);
    if (c.args.starts_with("-I")) {
      // HEAD reports the length that GET would send: 45 for the whole text, 5 for the range 4-8.
      std::string length = c.status == "200" ? size : "5";
      EXPECT_NE(head.find("Content-Length: " + length + "\r\n"), std::string::npos) << head;
    }
  }
}

TEST_F(StreamTest, SeveralRangesParseWithPythonEmail) {
  std::string out = Shell("curl -s -i -r 0-2,10-14,40- " + Url("/file"));
  auto end = out.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(out.substr(9, 3), "206");
  auto ct = out.find("Content-Type: ");
  // The first match is in the response head, which precedes the headers of the parts. 14 is the
  // length of the name, colon and space.
  std::string content_type = out.substr(ct + 14, out.find("\r\n", ct) - ct - 14);
  EXPECT_TRUE(content_type.starts_with("multipart/byteranges; boundary=")) << content_type;
  std::string path = TempPath("byteranges");
  // The parser finds the boundary in a Content-Type header, so the file is rebuilt as a message
  // with just that header, a blank line and the body.
  std::ofstream(path, std::ios::binary) << "Content-Type: " << content_type << "\r\n\r\n"
                                        << out.substr(end + 4);
  std::string parsed = Shell(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                             "/lib/http/testdata/multipart_check.py " + path);
  std::remove(path.c_str());
  std::string size = std::to_string(kFileText.size());
  // The comparison below is on exact text, so key order and spacing must match what the script
  // prints. Payloads are in hex to keep line ends visible.
  auto part = [&](std::string range, std::string_view bytes) {
    return "{\"headers\": [[\"Content-Type\", \"text/plain\"], [\"Content-Range\", \"bytes " +
           range + "/" + size + "\"]], \"name\": \"\", \"filename\": \"\", \"payload\": \"" +
           Hex(bytes) + "\"}";
  };
  EXPECT_EQ(parsed, "[" + part("0-2", "The") + ", " + part("10-14", "brown") + ", " +
                        part("40-44", "dog.\n") + "]\n");
}

TEST_F(StreamTest, CurlFormsReadBackExactly) {
  // The content ends with the bytes that open a delimiter line, directly followed by the real
  // delimiter. A reader that takes the first CRLF and dashes for the border would cut the file 4
  // bytes short.
  const std::string file1 = RandomBytes(100000, 2) + "\r\n--";
  // This file's own CRLF stands before the CRLF that belongs to the delimiter, and just the second
  // may be removed.
  const std::string file2 = "plain text\r\n";
  std::string p1 = TempPath("form1"), p2 = TempPath("form2");
  std::ofstream(p1, std::ios::binary) << file1;
  std::ofstream(p2, std::ios::binary) << file2;
  // In curl's -F syntax @ uploads a file, type= sets the part's content type and filename=
  // replaces the name taken from the path.
  std::string out =
      Shell("curl -s -F 'field=value one' -F 'up=@" + p1 + ";type=application/x-test' -F 'doc=@" +
            p2 + ";filename=na me.txt' " + Url("/form"));
  std::remove(p1.c_str());
  std::remove(p2.c_str());
  EXPECT_EQ(out, "3 parts");
  MutexLock lock(&mu_);
  ASSERT_EQ(form_.size(), 3u);
  EXPECT_EQ(form_[0].name, "field");
  EXPECT_EQ(form_[0].body, "value one");
  EXPECT_EQ(form_[1].name, "up");
  EXPECT_EQ(form_[1].content_type, "application/x-test");
  EXPECT_TRUE(form_[1].body == file1);
  EXPECT_EQ(form_[2].filename, "na me.txt");
  EXPECT_EQ(form_[2].body, file2);
}

TEST_F(StreamTest, OurFormsParseWithPythonEmailAndOurServer) {
  const std::string file = RandomBytes(5000, 3);
  // The form is built twice because a source can be read just once: ChoppedSource moves its
  // position forward and would yield nothing the second time.
  auto make = [&] {
    MultipartWriter writer;
    writer.AddField("title", "h\xC3\xA9llo");
    writer.AddFile("up", "r\xC3\xA9sum\xC3\xA9.bin", "application/octet-stream",
                   std::make_shared<ChoppedSource>(file, 999));
    return writer;
  };
  MultipartWriter writer = make();
  std::string content_type = writer.ContentType();
  // Reading the form needs no network, so it runs on a private io_context and not on the fixture's
  // runtime.
  auto body = testing::RunTask(ReadAll(*writer.Finish(), 1 << 20));
  ASSERT_TRUE(body);
  std::string path = TempPath("ourform");
  std::ofstream(path, std::ios::binary) << "Content-Type: " << content_type << "\r\n\r\n" << *body;
  std::string parsed = Shell(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                             "/lib/http/testdata/multipart_check.py " + path);
  std::remove(path.c_str());
  EXPECT_NE(parsed.find("\"name\": \"title\", \"filename\": \"\", \"payload\": \"" +
                        Hex("h\xC3\xA9llo") + "\""),
            std::string::npos)
      << parsed;
  EXPECT_NE(
      parsed.find("\"name\": \"up\", \"filename\": \"r\\u00e9sum\\u00e9.bin\", \"payload\": \"" +
                  Hex(file) + "\""),
      std::string::npos)
      << parsed.substr(0, 400);

  // And to our own server, streamed by our client with its size known.
  MultipartWriter again = make();
  ClientRequest req = Req("POST", Url("/form"));
  req.headers.Set("Content-Type", again.ContentType());
  req.body_source = again.Finish();
  // The file source declares its size, and the finished form must then know its total as well.
  EXPECT_TRUE(req.body_source->Size().has_value());
  auto res = Do(std::move(req));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "2 parts");
  MutexLock lock(&mu_);
  ASSERT_EQ(form_.size(), 2u);
  EXPECT_EQ(form_[1].filename, "r\xC3\xA9sum\xC3\xA9.bin");
  EXPECT_TRUE(form_[1].body == file);
}

}  // namespace
}  // namespace qtb::http
