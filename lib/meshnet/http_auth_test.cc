/*
 * Sends signed requests through a real HTTP client and server and checks which of them the
 * membership guard passes on to a route. In the fixture's tests, the Authenticator and the signers
 * take their time from one manual clock, so the time window is tested without waiting. The guard's
 * callback collects its reasons for refusing in a list, and a 403 is paired with its reason by
 * comparing that list before and after the send, which works only while requests go out one at a
 * time. The last test does without the fixture and runs a guard for the network "public".
 */
#include "meshnet/http_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/sync.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "http/server.h"
#include "meshnet/relay.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"

namespace qtb::meshnet {
namespace {

using qtb::testing::BoundedBlockOn;

using namespace std::chrono_literals;

// Two members of one private network over real loopback HTTP: our server behind the membership
// guard, our client signing with RequestSigner.
class SignedOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_ = std::make_shared<Authenticator>(Authenticator::Options{&clock_});
    auto router = std::make_shared<http::Router>();
    router->Handle("POST", "/api/mesh/v2/records", [](http::Request req) -> Task<http::Response> {
      co_return http::Response::Json(200, "{\"got\":" + std::to_string(req.body.size()) + "}");
    });
    router->Handle("GET", "/api/mesh/v2/info", [](http::Request req) -> Task<http::Response> {
      co_return http::Response::Json(200, "{\"path\":\"" + req.path + "\"}");
    });
    router->HandlePrefix(
        "GET", "/api/mesh/v2/objects/", [](http::Request req) -> Task<http::Response> {
          co_return http::Response::Text(200, req.decoded_path + " " + req.headers.Get("Range"));
        });
    router->Handle(
        "POST", "/api/mesh/v3/fs/stage",
        [](http::Request req) -> Task<http::Response> {
          co_return http::Response::Json(200, "{\"got\":" + std::to_string(req.body.size()) + "}");
        },
        http::RouteOptions{.body_limit = 64u << 20});
    // The callback runs as the server handles a request, while the test reads the list from its
    // own thread, hence the lock. The reason is kept here because the client gets only a fixed 403
    // body.
    MembershipGuard guard{auth_, policy_.ID(), receiver_.PublicHex(), [this](const Error& e) {
                            MutexLock lock(&mu_);
                            refusals_.push_back(e.message);
                          }};
    auto server =
        http::Server::Listen(rt_.executor(), "127.0.0.1", 0, {},
                             RequireMembership(std::move(guard), http::Router::Dispatcher(router)));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    auto client = http::Client::Make(rt_.executor(), {});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
    // The server listens on port 0, so the system picks a free port and the URL can be built only
    // once the server is up.
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override {
    // The guard's callback uses mu_ and refusals_, which are declared after server_ and so
    // destroyed before it; the server has to be closed while they still exist. server_ is null
    // when SetUp failed before setting it.
    if (server_) server_->CloseAndWait();
  }

  // The path goes into the URL as given, so a caller can pass percent-escapes and have them sent
  // unchanged.
  http::ClientRequest Request(std::string method, std::string path, std::string body = "") {
    http::ClientRequest r;
    r.method = std::move(method);
    r.url = base_ + path;
    r.body = std::move(body);
    return r;
  }
  // Signs as a sender whose clock is skew seconds ahead of the receiver's: with the clock at
  // 1,800,000,000, a skew of -61 signs for 1,799,999,939. An empty target stands for the
  // receiver's own key.
  http::ClientRequest Signed(http::ClientRequest r, std::int64_t skew = 0,
                             std::string target = "") {
    ManualClock sender_clock(clock_.Wall() + std::chrono::seconds(skew));
    RequestSigner signer(policy_, sender_, &sender_clock);
    auto ok = SignClientRequest(r, signer, target.empty() ? receiver_.PublicHex() : target);
    EXPECT_TRUE(ok) << ok.error().message;
    return r;
  }
  // A failed exchange is recorded as a test failure and gives a default response, so callers can
  // go on to compare fields without touching an error result.
  http::ClientResponse Send(http::ClientRequest r) {
    auto answer = BoundedBlockOn(rt_.executor(), client_->Do(Context(), std::move(r)));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : http::ClientResponse{};
  }
  // Sends r; "" when accepted, else the reason the server gave itself for refusing it.
  std::string Outcome(http::ClientRequest r) {
    std::size_t before = Refusals().size();
    auto answer = Send(std::move(r));
    auto after = Refusals();
    // Reading the list only now relies on the guard reporting a refusal before the client has its
    // answer.
    if (answer.status == 403) {
      EXPECT_EQ(answer.body, R"({"detail":"private network membership required"})");
      return after.size() > before ? after.back() : "refused without a reason";
    }
    // An answer other than 403 must not have added a reason, so a request that was let through
    // cannot hide a reported refusal.
    EXPECT_EQ(after.size(), before);
    return answer.status == 200 ? "" : "status " + std::to_string(answer.status);
  }
  // Returns a copy, so callers can look through it without holding the mutex.
  std::vector<std::string> Refusals() {
    MutexLock lock(&mu_);
    return refusals_;
  }

  Runtime rt_;
  ManualClock clock_{WallTime(std::chrono::seconds(1'800'000'000))};
  Policy policy_{"private", NewPrivateKey(), std::nullopt};
  crypto::SigningKey sender_{crypto::RandomKey()};
  crypto::SigningKey receiver_{crypto::RandomKey()};
  std::shared_ptr<Authenticator> auth_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_;
  std::string base_;
  Mutex mu_;  // Guards refusals_.
  std::vector<std::string> refusals_;
};

TEST_F(SignedOverHTTP, AcceptedOnceThenRefusedAsReplay) {
  // Send takes its request by value, so both sends below carry the same headers and nonce. The
  // body is 14 bytes long, which is the count the route answers with.
  auto request = Signed(Request("POST", "/api/mesh/v2/records", R"({"records":[]})"));
  auto first = Send(request);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"got":14})");
  EXPECT_EQ(Outcome(request), "replayed private network request");
  // A new signature of the same request is a new request.
  EXPECT_EQ(Outcome(Signed(Request("POST", "/api/mesh/v2/records", R"({"records":[]})"))), "");
}

TEST_F(SignedOverHTTP, ClockWindowWithTheInjectedClock) {
  // The window includes both of its ends: a signature 60 seconds old or 60 seconds ahead passes,
  // and one second more either way is refused. Requests from the future get the same "expired"
  // reason.
  struct Case {
    std::int64_t skew;
    std::string outcome;
  } cases[] = {{-61, "expired private network request"},
               {-60, ""},
               {60, ""},
               {61, "expired private network request"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skew);
    EXPECT_EQ(
        Outcome(Signed(Request("GET", "/api/mesh/v2/objects/" + std::string(64, 'a')), c.skew)),
        c.outcome);
  }
  // Moving the receiver's clock has the same effect as skewing the sender's.
  auto request = Signed(Request("GET", "/api/mesh/v2/info"));
  // The request was signed before the clock moved, so it arrives 61 seconds old, as in the -61
  // case above.
  clock_.Advance(61s);
  EXPECT_EQ(Outcome(request), "expired private network request");
}

TEST_F(SignedOverHTTP, ChangesAfterSigningAreRefused) {
  const std::string object = "/api/mesh/v2/objects/" + std::string(64, 'c');
  // Each change is made to a freshly signed request, so no case depends on a nonce used by
  // another. The method case expects the signature error although no POST route exists for
  // objects: the guard answers before the router.
  struct Case {
    std::string name;
    std::function<void(http::ClientRequest&)> change;
    std::string outcome;
  } cases[] = {
      {"query", [&](http::ClientRequest& r) { r.url = base_ + object + "?offset=1"; },
       "invalid private network request signature"},
      {"method", [](http::ClientRequest& r) { r.method = "POST"; },
       "invalid private network request signature"},
      {"range", [](http::ClientRequest& r) { r.headers.Set("Range", "bytes=0-99"); },
       "invalid private network request signature"},
      {"range removed", [](http::ClientRequest& r) { r.headers.Remove("Range"); },
       "invalid private network request signature"},
      {"time header",
       [this](http::ClientRequest& r) {
         // One second off is well inside the 60-second window, so the refusal must come from the
         // signature and not from the clock check.
         r.headers.Set(std::string(kHeaderTime), std::to_string(UnixSeconds(&clock_) - 1));
       },
       "invalid private network request signature"},
      {"nonce header",
       [](http::ClientRequest& r) {
         r.headers.Set(std::string(kHeaderNonce), std::string(64, 'e'));
       },
       "invalid private network request signature"},
      {"target header",
       [](http::ClientRequest& r) {
         // A wrong target has its own reason, which is reported here instead of a signature error.
         r.headers.Set(std::string(kHeaderTarget), std::string(64, 'f'));
       },
       "private request targets another peer"},
      {"escaped path",
       [&](http::ClientRequest& r) {
         // %63 is an escaped "c", so with the 63 that follow, this decodes to the very path that
         // was signed. It is refused because the escaped spelling differs.
         r.url = base_ + "/api/mesh/v2/objects/%63" + std::string(63, 'c');
       },
       "invalid private network request signature"},
      {"unsigned header", [](http::ClientRequest& r) { r.headers.Set("Accept", "text/plain"); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request("GET", object);
    // Set before signing, so that the two range cases alter or remove a header the signature
    // already covers.
    request.headers.Set("Range", "bytes=0-9");
    request = Signed(request);
    c.change(request);
    EXPECT_EQ(Outcome(request), c.outcome);
  }
}

TEST_F(SignedOverHTTP, InfoForAnyoneIsRoutedOnTheDecodedPath) {
  // The router and the allow-list see the decoded path; the signature covers the escaped one.
  auto request = Signed(Request("GET", "/api/mesh/v2/%69nfo"), 0, "*");
  // %69 is an escaped "i", so the request reaches the info route, whose answer still shows
  // req.path in its escaped form.
  auto answer = Send(request);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"path":"/api/mesh/v2/%69nfo"})");
  EXPECT_TRUE(PeerPathAllowed("GET", "/api/mesh/v2/info"));
  // A POST addressed to anyone is not signed, and a forged one is refused.
  auto post = Request("POST", "/api/mesh/v2/info");
  RequestSigner signer(policy_, sender_, &clock_);
  EXPECT_FALSE(SignClientRequest(post, signer, "*"));
  // The signer will not address a POST to "*", so the forgery starts from a valid signature for
  // this receiver and has its target header replaced afterwards.
  post = Signed(post);
  post.headers.Set(std::string(kHeaderTarget), "*");
  EXPECT_EQ(Outcome(post), "private request targets another peer");
  // Unsigned requests never reach a route.
  EXPECT_EQ(Outcome(Request("GET", "/api/mesh/v2/info")), "private network membership required");
}

// The body is checked against the signed digest before the route runs. (The 16 MiB bound itself
// is covered by the unit tests of the Authenticator.)
TEST_F(SignedOverHTTP, BodyMustMatchItsDigest) {
  auto request = Signed(Request("POST", "/api/mesh/v3/fs/stage", std::string(100000, 'z')));
  auto swapped = request;
  // Changing one byte keeps the length at 100000, so only the digest can tell the two bodies
  // apart. The headers, nonce included, are the same in both copies.
  swapped.body.back() = 'y';
  EXPECT_EQ(Outcome(swapped), "private network payload digest does not match");
  // The refused copy did not use up the nonce.
  EXPECT_EQ(Outcome(request), "");
}

// A public node refuses only requests that claim a private network.
TEST(PublicOverHTTP, OnlyPrivateClaimsAreRefused) {
  Runtime rt;
  auto auth = std::make_shared<Authenticator>();
  auto router = std::make_shared<http::Router>();
  router->Handle("GET", "/api/mesh/v2/info", [](http::Request) -> Task<http::Response> {
    co_return http::Response::Json(200, "{}");
  });
  // This guard has no refusal callback, so the test can judge by status codes alone.
  auto server = http::Server::Listen(
      rt.executor(), "127.0.0.1", 0, {},
      RequireMembership(MembershipGuard{auth, "public", std::string(64, '1'), nullptr},
                        http::Router::Dispatcher(router)));
  ASSERT_TRUE(server);
  auto client = http::Client::Make(rt.executor(), {}).value();
  // An empty network leaves the header out altogether, instead of sending it empty. The method
  // stays at the ClientRequest default, which has to match the GET route for the 200 answers
  // below.
  auto send = [&](std::string network) {
    http::ClientRequest r;
    r.url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api/mesh/v2/info";
    if (!network.empty()) r.headers.Set(std::string(kHeaderNetwork), network);
    return BoundedBlockOn(rt.executor(), client->Do(Context(), r)).value().status;
  };
  EXPECT_EQ(send(""), 200);
  EXPECT_EQ(send("public"), 200);
  EXPECT_EQ(send(std::string(64, 'a')), 403);
  (*server)->CloseAndWait();
}

}  // namespace
}  // namespace qtb::meshnet
