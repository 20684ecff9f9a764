#pragma once

// Test helpers of the local API's host, release and report routes: scripted coordinators that
// certify and refresh owner spaces, and real peers (in process or node programs) behind small
// fronts. A front passes "/api/mesh/v2/" to its peer (so that discovery verifies it and learns its
// storage offer) and answers "/api/mobile/release*" itself, as scripted.
//
// Thread safety: a Front's script may be changed while it serves.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sync.h"
#include "base/url.h"
#include "http/proxy.h"
#include "http/server.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/testing/scripted_coordinator.h"
#include "meshnet/policy.h"

namespace qtb::api::testing {

// The genesis commit of the space certified by the given certificate.
inline record::FilesystemCommit Genesis(const record::FilesystemSpec& spec) {
  record::FilesystemCommit c;
  c.spec = spec;
  c.space = spec.root.public_key;
  c.generation = 1;
  c.request_id = std::string(64, 'a');
  c.request_hash = std::string(64, 'b');
  c.records.emplace();
  c.heads.emplace();
  return c;
}

// Two scripted coordinators that certify new owner keys and answer their refreshes with the
// genesis commit.
class ScriptedAuthority {
 public:
  explicit ScriptedAuthority(Executor ex) : a_(ex), b_(ex) {
    if (!ok()) return;
    descriptor_ = record::testing::DescriptorOf({a_.self(), b_.self()});
    for (auto* c : {&a_, &b_}) c->SetScript(Script(*c));
  }
  bool ok() const { return a_.ok() && b_.ok(); }

  // A new owner key certified to this authority; its space is registered here.
  record::Key CertifiedKey() {
    auto key = record::WithFilesystemAuthority(record::NewKey({}), json::Write(descriptor_));
    auto spec = json::Read<record::FilesystemSpec>(key->filesystem.text).value();
    MutexLock lock(&mu_);
    specs_[spec.root.public_key] = spec;
    return *key;
  }

 private:
  space::testing::ScriptedCoordinator::Script Script(space::testing::ScriptedCoordinator& node) {
    return [this, &node](const record::FilesystemRequest& r) -> Task<http::Response> {
      std::optional<record::FilesystemSpec> spec;
      {
        MutexLock lock(&mu_);
        auto found = specs_.find(r.capability.Space());
        if (found != specs_.end()) spec = found->second;
      }
      if (!spec) co_return node.Failure(r, "unregistered", "unknown space");
      if (r.operation == record::kOpSpec) {
        co_return node.Ok(r, "{\"descriptor\":" + json::Write(descriptor_) + ",\"space\":" +
                                 json::Write(record::FilesystemSpace{*spec, "ready"}) + "}");
      }
      record::FilesystemSync s;
      s.spec = *spec;
      s.generation = 1;
      s.commits = std::vector<record::FilesystemCommit>{Genesis(*spec)};
      co_return node.Ok(r, json::Write(s));
    };
  }

  space::testing::ScriptedCoordinator a_;
  space::testing::ScriptedCoordinator b_;
  record::FilesystemDescriptor descriptor_;
  Mutex mu_;
  std::map<std::string, record::FilesystemSpec> specs_ GUARDED_BY(mu_);
};

// A release front's behaviour.
struct FrontScript {
  int status = 404;
  std::string content_type;
  bool send_content_type = true;
  std::string body;
  bool break_mid_body = false;  // Declares the body's length, sends part of it, then fails.
};

// Stops after its first bytes with a failure: the answer breaks off mid-body.
class Breaking final : public http::BodySource {
 public:
  std::optional<std::uint64_t> Size() const override { return 1000; }
  Task<Result<std::size_t>> Read(std::span<char> out) override {
    if (sent_) co_return Fail(Code::kUnavailable, "front broke off");
    sent_ = true;
    const std::size_t n = std::min<std::size_t>(out.size(), 10);
    std::memset(out.data(), 'p', n);
    co_return n;
  }

 private:
  bool sent_ = false;
};

// A real peer behind a front on 127.0.0.1: a peer opened in process, or the listener of a node
// program, to which the front passes "/api/mesh/v2/" on.
class Front {
 public:
  Front(peer::testing::PeerHarness& h, std::string name, std::int64_t quota,
        std::optional<std::string> workspace)
      : h_(&h) {
    peer::PeerConfig config = h.Config();
    config.root = h / name;
    config.network = meshnet::Policy{};
    config.network->mode = std::string(meshnet::kModeDisabled);
    config.network_path = h / (name + "-network.json");
    config.durable = true;
    config.quota = quota;
    auto peer = h.Open(std::move(config));
    if (!peer) {
      error_ = peer.error().message;
      return;
    }
    peer_ = std::move(*peer);
    if (workspace) {
      peer::StoragePolicy policy = peer_->Policy();
      policy.workspaces = std::vector<peer::Workspace>{peer::Workspace{*workspace, std::nullopt}};
      if (auto set = peer_->SetPolicy(policy); !set) error_ = set.error().message;
    }
    Serve(h.runtime().executor(), peer_->Dispatcher());
  }

  // In front of the peer that serves at peer_url (http); the front runs on ex.
  Front(Executor ex, const std::string& peer_url) {
    auto target = ParseUrl(peer_url);
    if (!target) {
      error_ = target.error().message;
      return;
    }
    http::RouteOptions streamed;
    streamed.streamed = true;
    auto pass = http::MakeRoute(
        [ex, target = *target](http::Request req) -> Task<http::Response> {
          http::ProxyOptions options;
          co_return co_await http::Proxy(ex, target, std::move(req), std::move(options));
        },
        streamed);
    Serve(ex, [pass](const http::Request&) { return pass; });
  }

  ~Front() {
    if (server_) server_->CloseAndWait();
    if (peer_) h_->Close(*peer_);
  }
  // Whether the peer opened and the front listens; error() says why not.
  bool ok() const { return server_ && error_.empty(); }
  const std::string& error() const { return error_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void Script(FrontScript script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  std::vector<std::string> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  // Listens, passing "/api/mesh/v2/" to peer_paths and answering the release paths as scripted.
  void Serve(Executor ex, http::Dispatch peer_paths) {
    auto release = http::MakeRoute([this](http::Request req) -> Task<http::Response> {
      FrontScript script;
      {
        std::lock_guard lock(mu_);
        script = script_;
        queries_.push_back(req.query);
      }
      http::Response res;
      res.status = script.status;
      if (script.status == 307) res.headers.Set("Location", "/elsewhere");
      if (script.send_content_type) res.headers.Set("Content-Type", script.content_type);
      if (script.break_mid_body) {
        res.source = std::make_shared<Breaking>();
      } else {
        res.body = script.body;
      }
      co_return res;
    });
    auto server = http::Server::Listen(
        ex, "127.0.0.1", 0, http::ServerSettings{},
        [peer_paths, release](const http::Request& head) {
          return head.decoded_path.starts_with("/api/mesh/v2/") ? peer_paths(head) : release;
        });
    if (!server) {
      error_ = server.error().message;
      return;
    }
    server_ = std::move(*server);
  }

  peer::testing::PeerHarness* h_ = nullptr;
  std::unique_ptr<peer::Peer> peer_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  FrontScript script_;
  std::vector<std::string> queries_;
  std::string error_;
};

}  // namespace qtb::api::testing
