#pragma once

// An in-process HTTP proxy standing before one coordinator process on 127.0.0.1: descriptors of
// the end-to-end tests name the proxy, so that every exchange of a space client with that
// coordinator passes it. It counts requests by route and by envelope ID (the sealed request's
// "id", which is the request's ID), and treats each as its mode says; a mode set for an envelope
// ID wins over the mode of its route, which wins over kPass.
//
// Thread safety: any method, any thread. Blocking: the destructor closes the server and waits.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "http/client.h"
#include "http/server.h"
#include "runtime/runtime.h"

namespace qtb::space::testing {

class CoordinatorProxy {
 public:
  enum class Mode {
    kPass,        // Forward, and hand the answer back.
    kRefuse,      // Cut the connection without forwarding.
    kHang,        // Never answer (until the proxy closes); nothing is forwarded.
    kHoldBefore,  // Wait for Release(), then forward.
    kHoldAfter,   // Forward, then wait for Release() before handing the answer back.
    kDrop,        // Forward, then cut the connection instead of answering.
    k503,         // Answer 503 without forwarding.
    k307,         // Answer 307 with Location set by SetRedirect, without forwarding.
    kOversized,   // Forward, then answer 200 with a body of 64 MiB + 1 bytes.
  };

  // Listens on 127.0.0.1 (a free port) and forwards to target ("http://127.0.0.1:<port>").
  CoordinatorProxy(Executor ex, std::string target);
  CoordinatorProxy(const CoordinatorProxy&) = delete;
  CoordinatorProxy& operator=(const CoordinatorProxy&) = delete;
  ~CoordinatorProxy();

  bool ok() const { return server_ != nullptr; }
  std::string url() const;

  // route: "/rpc" or "/stage".
  void SetRouteMode(const std::string& route, Mode mode) EXCLUDES(mu_);
  void SetEnvelopeMode(const std::string& id, Mode mode) EXCLUDES(mu_);
  void SetRedirect(std::string location) EXCLUDES(mu_);
  // From now on the route passes `passes` more requests and refuses (kRefuse) every later one.
  void RefuseRouteAfter(const std::string& route, std::size_t passes) EXCLUDES(mu_);
  // Back to kPass everywhere; held requests go on.
  void Reset() EXCLUDES(mu_);
  // Lets every held request (and later ones) go on.
  void Release() EXCLUDES(mu_);

  // Requests seen on a route, and the envelope IDs seen (arrival order; "/rpc" only).
  std::size_t Count(const std::string& route) const EXCLUDES(mu_);
  std::vector<std::string> Envelopes() const EXCLUDES(mu_);
  // Requests now waiting in kHang or a hold.
  std::size_t Waiting() const { return waiting_.load(); }
  // Requests whose forwarding has completed.
  std::size_t Forwarded() const { return forwarded_.load(); }

 private:
  Task<http::Response> Handle(http::Request request);
  Task<Result<http::ClientResponse>> Forward(const http::Request& request);
  Task<bool> WaitRelease(const Context& ctx);

  const std::string target_;
  std::shared_ptr<http::Client> client_;
  std::unique_ptr<http::Server> server_;
  mutable Mutex mu_;
  std::map<std::string, Mode> routes_ GUARDED_BY(mu_);
  std::map<std::string, Mode> envelopes_ GUARDED_BY(mu_);
  std::map<std::string, std::size_t> counts_ GUARDED_BY(mu_);
  std::vector<std::string> seen_ GUARDED_BY(mu_);
  std::string redirect_ GUARDED_BY(mu_);
  std::map<std::string, std::size_t> passes_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> forwarded_{0};
};

}  // namespace qtb::space::testing
