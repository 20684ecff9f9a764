// The local API of an in-process client node against two real coordinator processes over the
// real metadata cluster, through the counting proxies: the space stage registers and refreshes a
// new owner space, and the filesystem operation path answers 503 within its own deadline when
// both coordinators are stopped (SIGSTOP) rather than waiting on them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/client.h"
#include "http/server.h"
#include "mesh/api/local_api.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/record/key.h"
#include "runtime/testing/block_on.h"
#include "tests/space/testing/space_fixture.h"

namespace qtb::api {
namespace {

const auto* const kCluster =
    ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

class LocalAPIEndToEndTest : public space::testing::SpaceFixture {
 protected:
  void SetUp() override {
    SpaceFixture::SetUp();
    if (HasFatalFailure()) return;
    LocalAPISettings settings;
    settings.local_key = NewLocalCapability();
    local_key_ = settings.local_key;
    api_ = std::make_unique<LocalAPI>(*client_peer_, env_, std::move(settings));
    auto server = http::Server::Listen(ex(), "127.0.0.1", 0, {}, api_->Dispatcher());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    http::ClientSettings client;
    client.timeout = std::chrono::minutes(2);  // Only a guard: the node answers first.
    http_ = http::Client::Make(ex(), client).value();
  }
  void TearDown() override {
    if (server_) server_->CloseAndWait();
    server_.reset();
    api_.reset();
    SpaceFixture::TearDown();
  }

  Result<http::ClientResponse> Call(std::string method, std::string path, std::string body = "") {
    http::ClientRequest request;
    request.method = std::move(method);
    request.url = "http://" + server_->address() + path;
    request.body = std::move(body);
    request.headers.Set("X-QTB-Local-Key", local_key_);
    request.headers.Set("X-QTB-Token", record::Encode(owner_.key));
    return qtb::testing::BoundedBlockOn(ex(), http_->Do(Context(), std::move(request)));
  }

  std::string local_key_;
  std::unique_ptr<LocalAPI> api_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> http_;
};

TEST_F(LocalAPIEndToEndTest, TheSpaceStageRefreshesAndTheOperationPathKeepsItsDeadline) {
  // A new owner space: registered by its first refresh, then in step with the authority.
  auto answer = Call("GET", "/api/files/tree");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_NE(answer->body.find("\"generation\":1,"), std::string::npos) << answer->body;
  EXPECT_TRUE(answer->headers.Get("Server-Timing").starts_with("refresh;dur="));
  EXPECT_EQ(client_peer_->store().CanonicalGeneration(owner_.space()), 1u);

  // Both coordinators stopped: the refresh of the operation path ends at its 12-second deadline
  // (the exchange's own time-out is longer) and answers 503.
  Pause(0);
  Pause(1);
  answer = Call("POST", std::string(kFilesystemOperationPath), R"({"op":"sync"})");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 503) << answer->body;
  EXPECT_TRUE(answer->body.starts_with("{\"detail\":")) << answer->body;
  EXPECT_FALSE(answer->headers.Has("Server-Timing"));
  Resume(0);
  Resume(1);
  answer = Call("GET", "/api/files/tree");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200) << answer->body;
}

}  // namespace
}  // namespace qtb::api
