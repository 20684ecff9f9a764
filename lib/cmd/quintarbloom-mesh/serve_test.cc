// The serving phase's parts in process: the router, the push target and the
// storage-policy push against an in-process desktop host, its cadence on a manual clock.

#include "cmd/quintarbloom-mesh/serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/sync.h"
#include "base/testing/wait.h"
#include "cmd/quintarbloom-mesh/connection.h"
#include "http/server.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/runtime.h"

namespace qtb::node {
namespace {

using store::testdir::List;
using store::testdir::TestDir;
using store::testdir::WriteAll;

TEST(Router, PeerPrefixesToThePeerEverythingElseToTheLocalAPI) {
  // Builds a dispatch that handles nothing and only labels its route: the name travels as the body
  // of too_large, so the test can read which dispatch Router picked.
  auto named = [](std::string name) {
    return [name](const http::Request&) {
      http::Route route;
      route.too_large = std::make_shared<const http::Response>(http::Response::Json(200, name));
      return route;
    };
  };
  const http::Dispatch both = Router(named("peer"), named("local"));
  const http::Dispatch store_only = Router(named("peer"), nullptr);
  // Both prefixes end in "/", so "/api/mesh/v2" without it is local while "/api/mesh/v2/" goes to
  // the peer. The match is case-sensitive and anchored at the start of the path, as the "/API" and
  // "/x/api" cases show.
  struct Case {
    std::string path;
    std::string to;
  } cases[] = {
      {"/api/mesh/v2/info", "peer"},    {"/api/mesh/v2/", "peer"},
      {"/api/mesh/v3/fs/rpc", "peer"},  {"/api/mesh/v2", "local"},
      {"/api/mesh/v3/fs", "local"},     {"/api/mesh/v3/other", "local"},
      {"/api/files/tree", "local"},     {"/api/mesh/local/peers", "local"},
      {"/API/mesh/v2/info", "local"},   {"/", "local"},
      {"/x/api/mesh/v2/info", "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request head;
    head.method = "GET";
    head.decoded_path = c.path;
    head.path = "/escaped-differently";  // Routing looks at the decoded path only.
    EXPECT_EQ(both(head).too_large->body, c.to);
    EXPECT_EQ(store_only(head).too_large->body, "peer");
  }
}

TEST(PolicyPush, TargetOnlyOverHTTPSOrLoopback) {
  struct Case {
    std::string host_url;
    std::string target;  // "" when refused
  } cases[] = {
      {"http://127.0.0.1:5", "http://127.0.0.1:5/api/mesh/v2/policy"},
      {"http://127.0.0.1:5///", "http://127.0.0.1:5/api/mesh/v2/policy"},
      {"http://localhost:5/base/", "http://localhost:5/base/api/mesh/v2/policy"},
      {"http://[::1]:5/", "http://[::1]:5/api/mesh/v2/policy"},
      {"http://127.9.9.9", "http://127.9.9.9/api/mesh/v2/policy"},
      {"https://desktop.example:8443/", "https://desktop.example:8443/api/mesh/v2/policy"},
      {"HTTPS://desktop.example", "HTTPS://desktop.example/api/mesh/v2/policy"},
      {"http://host.invalid/", ""},
      {"http://192.0.2.1:5", ""},
      {"http://localhost.example:5", ""},
      {"ftp://127.0.0.1/", ""},
      {"127.0.0.1:5", ""},
      {"not a url", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_url);
    auto target = PolicyPushURL(c.host_url);
    ASSERT_EQ(target.has_value(), !c.target.empty()) << (target ? *target : "");
    if (target) {
      EXPECT_EQ(*target, c.target);
    } else {
      EXPECT_EQ(target.error().message.find("host.invalid"), std::string::npos);
    }
  }
}

TEST(DesktopSettings, ReadBesideTheConfigurationOrNone) {
  TestDir dir;
  // Only the directory of this path matters here: mesh.json is never written, and the settings
  // come from desktop.json next to it.
  const std::string config = dir / "mesh.json";
  EXPECT_FALSE(ReadDesktopSettings(config));
  WriteAll(dir / "desktop.json", R"({"url":"http://127.0.0.1:9/","token":"t","other":[1]})");
  auto read = ReadDesktopSettings(config);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->url, "http://127.0.0.1:9/");
  EXPECT_EQ(read->token, "t");
  // A url of the wrong type, a document that is not an object, a truncated one and an empty file
  // all read as no settings.
  for (const std::string broken : {R"({"url":7})", "[]", "{", ""}) {
    SCOPED_TRACE(broken);
    WriteAll(dir / "desktop.json", broken);
    EXPECT_FALSE(ReadDesktopSettings(config));
  }
}

// The entries that go are named ".upload-", ".incoming-" or ".filesystem-api-" plus a suffix, and
// a directory goes with its contents. The kept names are near misses: ".incoming" lacks the dash,
// "incoming-4" the leading dot.
TEST(Leftovers, SpoolsSweptOtherFilesKept) {
  TestDir dir;
  const std::string root = dir / "root";
  std::filesystem::create_directories(root + "/.upload-1/sub");
  WriteAll(root + "/.upload-1/sub/chunk", "plaintext");
  WriteAll(root + "/.incoming-2", "plaintext");
  WriteAll(root + "/.filesystem-api-3", "plaintext");
  WriteAll(dir / "outside", "kept");
  std::filesystem::create_symlink(dir / "outside", root + "/.incoming-link");
  for (const std::string kept : {".incoming", "incoming-4", "identity.key", ".mesh-5"}) {
    WriteAll(root + "/" + kept, "");
  }
  std::filesystem::create_directories(root + "/objects/.upload-6");  // Only the root is swept.
  ASSERT_TRUE(SweepLeftovers(root));
  EXPECT_EQ(List(root), ".incoming .mesh-5 identity.key incoming-4 objects");
  EXPECT_EQ(List(root + "/objects"), ".upload-6");
  EXPECT_EQ(store::testdir::ReadAll(dir / "outside"), "kept");  // A link goes, not its target.
  // A root that does not exist is reported as a failure, not as an empty sweep.
  EXPECT_FALSE(SweepLeftovers(dir / "missing"));
}

// ---- The push against an in-process desktop host ----------------------------------------------

// A desktop host on 127.0.0.1 that records every request and answers as its mode says.
class FakeHost {
 public:
  enum class Mode { kOk, kRedirect, kHang };

  explicit FakeHost(Executor ex) {
    auto router = std::make_shared<http::Router>();
    // The empty method and the "/" prefix catch every request, so a push with a wrong method or
    // path would still be recorded and show up in the assertions.
    router->HandlePrefix("", "/", [this](http::Request r) { return Handle(std::move(r)); });
    // Port 0 lets the system pick a free port, so two hosts can run in one test; url() reports the
    // port chosen.
    server_ =
        http::Server::Listen(ex, "127.0.0.1", 0, {}, http::Router::Dispatcher(router)).value();
  }
  // Handlers reach mu_ and seen_ through this on the runtime's threads, so the server has to be
  // finished before those members are destroyed.
  ~FakeHost() { server_->CutAndWait(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void SetMode(Mode mode, std::string location = "") {
    MutexLock lock(&mu_);
    mode_ = mode;
    location_ = std::move(location);
  }
  // Returns a copy, so callers can inspect the requests without the lock while handlers go on
  // appending.
  std::vector<http::Request> Seen() const {
    MutexLock lock(&mu_);
    return seen_;
  }
  std::size_t Count() const { return Seen().size(); }

 private:
  Task<http::Response> Handle(http::Request r) {
    Mode mode;
    std::string location;
    {
      // The request is recorded before any answer goes out, so Count() rising means that an
      // attempt has arrived, not that it is over. The mode is copied so that the lock is released
      // before the co_await below; held across it, it would block Count() and SetMode() for the
      // whole hang.
      MutexLock lock(&mu_);
      seen_.push_back(r);
      mode = mode_;
      location = location_;
    }
    if (mode == Mode::kHang) {
      (void)co_await Sleep(r.ctx, RealClock(), std::chrono::minutes(10));
      co_return http::Response::Json(200, "{}");
    }
    if (mode == Mode::kRedirect) {
      // 307 asks a client to repeat the same POST with its body, so a followed redirect would
      // appear as a request at the other host.
      http::Response answer = http::Response::Json(307, "{}");
      answer.headers.Set("Location", location);
      co_return answer;
    }
    co_return http::Response::Json(200, "{}");
  }

  mutable Mutex mu_;
  Mode mode_ GUARDED_BY(mu_) = Mode::kOk;
  std::string location_ GUARDED_BY(mu_);
  std::vector<http::Request> seen_ GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_;
};

// Runs PushPolicy as a task on a real runtime but with a manual clock, so the 20-second pauses
// pass only when a test advances clock_. The HTTP exchange itself still runs in real time.
class PushTest : public ::testing::Test {
 protected:
  // Starts the push to host with token; the policy body counts its readings.
  void Start(const FakeHost& host, std::string token) {
    // The extra slashes take the target through PolicyPushURL's trimming on the way.
    auto target = PolicyPushURL(host.url() + "//");
    ASSERT_TRUE(target);
    PolicyPush push;
    push.url = *target;
    push.token = std::move(token);
    // Called on a runtime thread once for each attempt, so the number in the body tells which
    // attempt sent it: the first carries 1, the second 2.
    push.policy = [this] { return "{\"reading\":" + std::to_string(++readings_) + "}"; };
    push.client = MakePushClient(rt_.executor()).value();
    push.clock = &clock_;
    group_.Spawn(rt_.executor(), PushPolicy(group_.context(), std::move(push)));
  }
  // Waits until the push sleeps between attempts.
  void WaitAsleep() {
    // PushPolicy is the only sleeper on clock_, as FakeHost hangs on the real clock; one pending
    // wake therefore means that the attempt has ended. Tests wait for this before Advance: time
    // advanced earlier would not count towards a sleep that had not yet begun.
    ASSERT_TRUE(qtb::testing::Eventually([&] { return clock_.PendingWakes() == 1; }))
        << "the push did not go to sleep after an attempt";
  }
  void TearDown() override {
    // Cancelling ends the push's sleep or exchange, and Wait holds until the task is gone, because
    // it still uses clock_ and, through the policy callback, this fixture.
    group_.Cancel();
    group_.Wait();
  }

  // Declared first and so destroyed last, after the clock and the task group that depend on it.
  Runtime rt_{Runtime::Options{2, 1}};
  ManualClock clock_;
  std::atomic<int> readings_{0};
  TaskGroup group_;
};

TEST_F(PushTest, AtOnceThenTwentySecondsAfterEachAttempt) {
  FakeHost host(rt_.executor());
  Start(host, "");
  ASSERT_TRUE(qtb::testing::Eventually([&] { return host.Count() == 1; })) << "no push at start";
  WaitAsleep();
  const http::Request first = host.Seen().at(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/api/mesh/v2/policy");
  EXPECT_EQ(first.headers.Get("Content-Type"), "application/json");
  ASSERT_TRUE(first.headers.Has("X-QTB-Token"));  // Sent even when empty.
  EXPECT_EQ(first.headers.Get("X-QTB-Token"), "");
  EXPECT_FALSE(first.headers.Has("Origin"));
  EXPECT_EQ(first.body, "{\"reading\":1}");

  // At 19 of the 20 seconds the same wake is still pending, so the count must stay at 1; one
  // second more reaches kPushInterval and releases the second attempt.
  clock_.Advance(std::chrono::seconds(19));
  WaitAsleep();
  EXPECT_EQ(host.Count(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(qtb::testing::Eventually([&] { return host.Count() == 2; }))
      << "no push 20 seconds after the first";
  WaitAsleep();
  EXPECT_EQ(host.Seen().at(1).body, "{\"reading\":2}");  // The policy is read anew.
}

TEST_F(PushTest, ARedirectIsNotFollowed) {
  FakeHost host(rt_.executor()), elsewhere(rt_.executor());
  host.SetMode(FakeHost::Mode::kRedirect, elsewhere.url() + "/api/mesh/v2/policy");
  Start(host, "desktop-token");
  ASSERT_TRUE(qtb::testing::Eventually([&] { return host.Count() == 1; })) << "no push at start";
  WaitAsleep();  // The attempt is over.
  EXPECT_EQ(host.Seen().at(0).headers.Get("X-QTB-Token"), "desktop-token");
  // This zero is conclusive only because the push is already asleep; checked during the attempt,
  // it could simply be too early.
  EXPECT_EQ(elsewhere.Count(), 0u);
  clock_.Advance(kPushInterval);
  ASSERT_TRUE(qtb::testing::Eventually([&] { return host.Count() == 2; }))
      << "a redirect stopped the push";
  WaitAsleep();
  EXPECT_EQ(elsewhere.Count(), 0u);
}

TEST_F(PushTest, AHungAttemptEndsAtTheExchangeBound) {
  FakeHost host(rt_.executor());
  host.SetMode(FakeHost::Mode::kHang);
  Start(host, "t");
  ASSERT_TRUE(qtb::testing::Eventually([&] { return host.Count() == 1; })) << "no push at start";
  // The exchange's own bound (5 s, real time) ends the attempt; then the push sleeps.
  WaitAsleep();
  EXPECT_EQ(host.Count(), 1u);
  // Switched while the push sleeps, so the next attempt is sure to meet the new mode.
  host.SetMode(FakeHost::Mode::kOk);
  clock_.Advance(kPushInterval);
  ASSERT_TRUE(qtb::testing::Eventually([&] { return host.Count() == 2; }))
      << "no push after the hung one";
}

}  // namespace
}  // namespace qtb::node
