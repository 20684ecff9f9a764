#pragma once

// A scripted stand-in for a coordinator node: our HTTP server on 127.0.0.1 that opens every
// sealed request posted to "/api/mesh/v3/fs/rpc" with its own seed, counts it, and answers what
// the test's script builds for it (a correctly signed reply by default). Replies are built per
// case so that each check of the client can be broken alone. Not part of the library.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "http/router.h"
#include "http/server.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/filesystem_transport.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "runtime/runtime.h"

namespace qtb::space::testing {

// A reply to request by node (its ID and seed), signed, carrying result (JSON text) or, when
// code is given, the code and detail.
inline record::FilesystemReply SignedReply(const record::testing::Coordinator& node,
                                           const record::FilesystemRequest& request,
                                           std::string result, std::string code = "",
                                           std::string detail = "") {
  record::FilesystemReply reply;
  reply.id = request.id;
  reply.request_hash = record::RequestHash(request);
  reply.node_id = node.node.id;
  if (code.empty()) {
    reply.result.text = std::move(result);
  } else {
    reply.code = std::move(code);
    reply.detail = std::move(detail);
  }
  reply.signature = crypto::sign(node.seed, reply);
  return reply;
}

class ScriptedCoordinator {
 public:
  // What the node answers an opened request; runs on the server's strand.
  using Script = std::function<Task<http::Response>(const record::FilesystemRequest& request)>;

  explicit ScriptedCoordinator(Executor ex) : self_(record::testing::NewCoordinator("")) {
    http::Router router;
    http::RouteOptions options;
    options.body_limit = record::kMaxFilesystemEnvelope + 65'536;
    router.Handle(
        "POST", "/api/mesh/v3/fs/rpc",
        [this](http::Request request) -> Task<http::Response> {
          auto opened = record::filesystemOpenRequest(request.body, record::kRouteRPC,
                                                      self_.node.id, self_.seed);
          if (!opened) co_return http::Response::Detail(401, "invalid signed filesystem request");
          Script script;
          {
            MutexLock lock(&mu_);
            ids_.push_back(opened->id);
            operations_.push_back(opened->operation);
            script = script_;
          }
          if (!script) co_return Ok(*opened, "{}");
          co_return co_await script(*opened);
        },
        options);
    auto server = http::Server::Listen(
        ex, "127.0.0.1", 0, {},
        http::Router::Dispatcher(std::make_shared<const http::Router>(std::move(router))));
    if (server) {
      server_ = std::move(*server);
      self_.node.url = "http://" + server_->address();
    }
  }
  ScriptedCoordinator(const ScriptedCoordinator&) = delete;
  ScriptedCoordinator& operator=(const ScriptedCoordinator&) = delete;
  ~ScriptedCoordinator() {
    if (server_) server_->CloseAndWait();
  }

  bool ok() const { return server_ != nullptr; }
  const record::testing::Coordinator& self() const { return self_; }
  const record::FilesystemNode& node() const { return self_.node; }

  void SetScript(Script script) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    script_ = std::move(script);
  }
  // The request IDs and operations opened so far, in arrival order.
  std::vector<std::string> ids() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return ids_;
  }
  std::vector<std::string> operations() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return operations_;
  }

  // A 200 answer carrying reply.
  static http::Response Answer(const record::FilesystemReply& reply) {
    return http::Response::Json(200, json::Write(reply));
  }
  // This node's correctly signed success.
  http::Response Ok(const record::FilesystemRequest& request, std::string result) const {
    return Answer(SignedReply(self_, request, std::move(result)));
  }
  // This node's correctly signed failure.
  http::Response Failure(const record::FilesystemRequest& request, std::string code,
                         std::string detail) const {
    return Answer(SignedReply(self_, request, "", std::move(code), std::move(detail)));
  }

 private:
  record::testing::Coordinator self_;
  std::unique_ptr<http::Server> server_;
  mutable Mutex mu_;
  Script script_ GUARDED_BY(mu_);
  std::vector<std::string> ids_ GUARDED_BY(mu_);
  std::vector<std::string> operations_ GUARDED_BY(mu_);
};

}  // namespace qtb::space::testing
