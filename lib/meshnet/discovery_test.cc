/*
 * Runs DiscoveryRequest over real loopback HTTP against a handler that picks its answer from the
 * route in the path and saves the request it got. One test walks through body sizes and statuses;
 * the other looks at the saved request's path and headers under three network modes and passes the
 * private one to an Authenticator. The handler and the test share the saved request under a mutex.
 */
#include "meshnet/discovery.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "crypto/crypto.h"
#include "http/router.h"
#include "http/server.h"
#include "meshnet/auth.h"
#include "runtime/testing/block_on.h"

namespace qtb::meshnet {
namespace {

using qtb::testing::BoundedBlockOn;

// A stand-in discovery server on 127.0.0.1 that records what it was asked.
class DiscoveryRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<http::Router>();
    router->HandlePrefix("GET", "/quintarbloom/", [this](http::Request r) -> Task<http::Response> {
      {
        std::lock_guard lock(mu_);
        seen_ = r;
      }
      // What is left is the route and the policy ID: "/quintarbloom/over/public" becomes
      // "over/public". Each rfind at position 0 below is a starts-with test.
      std::string route = r.path.substr(std::string("/quintarbloom/").size());
      // The largest body accepted, kDiscoveryReplyLimit - 1; the 65537 bytes of "over" are the
      // first size refused.
      if (route.rfind("exact/", 0) == 0)
        co_return http::Response::Text(200, std::string(65536, 'a'));
      if (route.rfind("over/", 0) == 0)
        co_return http::Response::Text(200, std::string(65537, 'a'));
      if (route.rfind("missing/", 0) == 0) co_return http::Response::Text(404, "no");
      // This body also exceeds the limit, so the case shows that the status is looked at before
      // the size.
      if (route.rfind("broken/", 0) == 0)
        co_return http::Response::Text(500, std::string(100000, 'e'));
      // The target is a path this handler answers with 200, so a client that followed it would
      // report success instead of 302.
      if (route.rfind("moved/", 0) == 0) {
        http::Response res = http::Response::Text(302, "");
        res.headers.Set("Location", "/quintarbloom/peers/public");
        co_return res;
      }
      co_return http::Response::Text(200, "{\"network\":\"x\",\"peers\":[]}");
    });
    // Port 0 lets the system choose a free port, so base_ can be built only after Listen has
    // succeeded.
    auto server = http::Server::Listen(rt_.executor(), "127.0.0.1", 0, http::ServerSettings{},
                                       http::Router::Dispatcher(router));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/quintarbloom";
  }
  // The handler captures this and writes seen_, so the server has to stop while the fixture's
  // members still exist.
  void TearDown() override { server_->CloseAndWait(); }

  Result<std::string> Ask(const std::string& route, const Policy& policy) {
    return BoundedBlockOn(rt_.executor(),
                          DiscoveryRequest(Context(), base_, route, identity_, policy));
  }
  http::Request Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // Declared before server_ and so destroyed after it: the server runs on this runtime's executor.
  Runtime rt_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
  crypto::SigningKey identity_{crypto::RandomKey()};
  std::mutex mu_;
  http::Request seen_;
};

TEST_F(DiscoveryRequestTest, RepliesAreBoundedAndRedirectsAreAnswers) {
  const Policy policy{"public", "", std::nullopt};
  struct Case {
    const char* route;
    std::string error;  // "" for success
  };
  // "missing" must stay last: the path check after the loop reads the request of the final row.
  const Case cases[] = {
      {"exact", ""},
      {"over", "discovery response is too large"},
      // A refusal is told by its status however long its body, not as an oversized reply.
      {"broken", "discovery returned HTTP 500"},
      {"moved", "discovery returned HTTP 302"},
      {"missing", "discovery returned HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto r = Ask(c.route, policy);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->size(), 65536u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(Seen().path, "/quintarbloom/missing/public");  // The redirect was not followed.
}

TEST_F(DiscoveryRequestTest, UrlAndSignatureFollowTheNetworkMode) {
  auto pub = Ask("peers", Policy{"public", "", std::nullopt});
  ASSERT_TRUE(pub) << pub.error().message;
  http::Request seen = Seen();
  EXPECT_EQ(seen.path, "/quintarbloom/peers/public");
  // A public policy signs nothing, so no header name may start with the signing prefix.
  for (const auto& [name, value] : seen.headers.fields()) {
    EXPECT_NE(name.rfind("X-QTB-", 0), 0u) << name;
  }

  // The ID of a disabled policy is empty, which leaves the URL ending in a slash.
  ASSERT_TRUE(Ask("peers", Policy{"disabled", "", std::nullopt}));
  EXPECT_EQ(Seen().path, "/quintarbloom/peers/");

  const Policy priv{"private", NewPrivateKey(), std::nullopt};
  ASSERT_TRUE(Ask("authority", priv));
  seen = Seen();
  EXPECT_EQ(seen.path, "/quintarbloom/authority/" + priv.ID());
  for (std::string_view h : {kHeaderNetwork, kHeaderPeer, kHeaderMembership, kHeaderTime,
                             kHeaderNonce, kHeaderTarget, kHeaderDigest, kHeaderSignature}) {
    EXPECT_FALSE(seen.headers.Get(h).empty()) << h;
  }
  EXPECT_EQ(seen.headers.Get(kHeaderTarget), identity_.PublicHex());
  EXPECT_EQ(seen.headers.Get(kHeaderPeer), identity_.PublicHex());
  // The receiving side's own check accepts it for the asking peer.
  std::vector<std::string> kept;
  RequestView view;
  view.method = seen.method;
  view.escaped_path = seen.path;
  view.raw_query = seen.query;
  view.header = [&seen, &kept](std::string_view name) -> std::string_view {
    kept.push_back(seen.headers.Get(name));
    return kept.back();
  };
  // The callback returns views into kept's strings. Growing the vector would move short strings
  // and leave earlier views dangling, so room for 64 lookups is set aside before Verify makes the
  // first.
  kept.reserve(64);
  Authenticator auth;
  auto verified = auth.Verify(view, BodyDigest::Of(ByteView()), priv.ID(), identity_.PublicHex());
  EXPECT_TRUE(verified) << verified.error().message;
}

}  // namespace
}  // namespace qtb::meshnet
