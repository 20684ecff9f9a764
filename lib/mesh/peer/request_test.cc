// JSON exchanges with other peers: what is sent, and how answers and refusals come back.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/sync.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using testing::FakeServer;
using testing::PeerHarness;

// Notes the method and content type of every request it answers.
struct Seen {
  Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
  void Add(const http::Request& r) {
    MutexLock lock(&mu);
    lines.push_back(r.method + " " + r.target + " " + r.headers.Get("Content-Type") + " " + r.body);
  }
  std::vector<std::string> Take() {
    MutexLock lock(&mu);
    return std::exchange(lines, {});
  }
};

http::Router ScriptedRouter(Seen& seen) {
  http::Router router;
  auto answer = [&seen](int status, std::string body, std::vector<std::string> headers = {}) {
    return [&seen, status, body, headers](http::Request r) -> Task<http::Response> {
      seen.Add(r);
      http::Response response = http::Response::Json(status, body);
      for (std::size_t i = 0; i + 1 < headers.size(); i += 2)
        response.headers.Set(headers[i], headers[i + 1]);
      co_return response;
    };
  };
  router.Handle("", "/ok", answer(200, R"({"a":1})"));
  router.Handle("", "/created", answer(201, "{}"));
  router.Handle("", "/bad", answer(400, R"({"detail":"no"})"));
  router.Handle("", "/gone", answer(404, R"({"detail":"no"})"));
  router.Handle("", "/method", answer(405, ""));
  router.Handle("", "/moved", answer(302, "", {"Location", "/ok"}));
  router.Handle("", "/teapot", answer(503, std::string(100'000, ' ')));
  router.Handle("", "/big", answer(200, "[" + std::string(100'000, ' ') + "]"));
  return router;
}

std::string Describe(const Result<std::string>& r) {
  if (r) return "ok " + *r;
  return std::to_string(r.error().http_status) + " " + r.error().message;
}

TEST(RequestJSON, AnswersRefusalsAndCaps) {
  PeerHarness h;
  auto peer = h.Open(h.Config());
  ASSERT_TRUE(peer) << peer.error().message;
  Seen seen;
  FakeServer fake(h, ScriptedRouter(seen));
  ASSERT_TRUE(fake.ok());

  struct Case {
    std::string method, path, body;
    std::optional<std::size_t> cap;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", "/ok", "", {}, R"(ok {"a":1})"},
      {"POST", "/created", "[1]", {}, "ok {}"},
      // The status survives for callers that fall back on it; the text is code and reason.
      {"GET", "/bad", "", {}, "400 peer request rejected: 400 Bad Request"},
      {"POST", "/gone", "{}", {}, "404 peer request rejected: 404 Not Found"},
      {"GET", "/method", "", {}, "405 peer request rejected: 405 Method Not Allowed"},
      // A redirect is never followed: it is a refusal like any other.
      {"GET", "/moved", "", {}, "302 peer request rejected: 302 Found"},
      // A refusal keeps its status even when its body is over the cap.
      {"GET", "/teapot", "", 1000, "503 peer request rejected: 503 Service Unavailable"},
      // An accepted answer over the cap is an error, not a cut body.
      {"GET", "/big", "", 1000, "0 peer answer larger than 1000 bytes"},
      {"GET", "/big", "", {}, "ok [" + std::string(100'000, ' ') + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RoundTripOptions options;
    options.max_response_body = c.cap;
    auto got = BoundedBlockOn(
        h.runtime().executor(),
        (*peer)->RequestJSON(Context(), c.method, fake.url() + c.path, c.body, options));
    EXPECT_EQ(Describe(got), c.want);
    // Every method says it carries JSON, bodiless GETs included.
    EXPECT_EQ(seen.Take(),
              std::vector<std::string>{c.method + " " + c.path + " application/json " + c.body});
  }
  h.Close(**peer);
}

TEST(RequestJSON, TransportFailuresAndEndedContexts) {
  PeerHarness h;
  auto peer = h.Open(h.Config());
  ASSERT_TRUE(peer) << peer.error().message;
  Seen seen;
  FakeServer fake(h, ScriptedRouter(seen));
  ASSERT_TRUE(fake.ok());
  Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  auto got = BoundedBlockOn(h.runtime().executor(),
                            (*peer)->RequestJSON(cancelled, "GET", fake.url() + "/ok", ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, Code::kCancelled);
  EXPECT_EQ(got.error().http_status, 0);
  // A closed port: a transport failure, no status.
  got = BoundedBlockOn(h.runtime().executor(),
                       (*peer)->RequestJSON(Context(), "GET", "http://127.0.0.1:1/info", ""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, Code::kUnavailable);
  EXPECT_EQ(got.error().http_status, 0);
  EXPECT_TRUE(seen.Take().empty());
  h.Close(**peer);
}

// Every exchange goes through the transport the environment names, with the caller's options.
TEST(RequestJSON, GoesThroughTheInjectedTransport) {
  struct Recording final : PeerTransport {
    std::vector<std::string> seen;
    Task<Result<http::ClientResponse>> RoundTrip(Context, http::ClientRequest request,
                                                 RoundTripOptions options) override {
      seen.push_back(request.method + " " + request.url + " to=" + options.peer_id +
                     " cap=" + std::to_string(options.max_response_body.value_or(0)));
      http::ClientResponse response;
      response.status = 200;
      response.body = "{}";
      co_return response;
    }
  } transport;
  PeerHarness h;
  PeerEnv env = h.Env();
  env.transport = &transport;
  auto peer = OpenPeer(h.Config(), env);
  ASSERT_TRUE(peer) << peer.error().message;
  RoundTripOptions options;
  options.peer_id = std::string(64, 'b');
  auto got = BoundedBlockOn(
      h.runtime().executor(),
      (*peer)->RequestJSON(Context(), "GET", "http://127.0.0.1:9/info", "", options));
  EXPECT_EQ(Describe(got), "ok {}");
  EXPECT_EQ(transport.seen, std::vector<std::string>{"GET http://127.0.0.1:9/info to=" +
                                                     std::string(64, 'b') + " cap=33554432"});
  h.Close(**peer);
}

}  // namespace
}  // namespace qtb::peer
