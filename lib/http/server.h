#pragma once

// The HTTP/1.1 server. One connection is one coroutine on the stream's strand that reads a
// request, asks Dispatch for the route, reads the body within the route's limit, runs the handler
// and writes the answer, and repeats while keep-alive allows.
//
// Time-outs (zero means none):
// - read_header: from the start of a request (its first byte, or the accept for the first one)
//   until its head has been read;
// - read: from the same start until the whole request, body included, has been read;
// - write: for writing the answer (starting when the handler has returned);
// - idle: waiting for the next request on a kept-alive connection.
// A passed time-out closes the connection. "Expect: 100-continue" is answered with
// "100 Continue" before the body is read (on a streamed route: at the handler's first read of
// body_source, so a request its handler refuses unread is never invited to send), or with the
// route's too-large answer when the declared length is over the route's limit. Oversized heads get
// 431, malformed requests 400 (a chunk-size line or trailer that does not fit the read buffer
// included); both close the connection after the answer. A handler that throws, or whose answer
// holds a header field too large to write, gets 500 in its place: no exception leaves a connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "http/limits.h"
#include "http/router.h"
#include "http/stream.h"
#include "runtime/runtime.h"

namespace qtb::http {

// Request bodies a server holds in memory at once. Every body read whole before its handler runs
// is counted from before its read until the handler returns (the handler's parsed copies are
// held within that time too); a body that does not fit waits up to kBodyBudgetWait for room and
// is otherwise answered 503 with "Retry-After: 1", unread, and its connection closed. Bodies of at
// most kBodyBudgetExempt bytes, and the bodies of streamed routes, are not counted: small
// requests never wait. A body larger than the whole budget counts as the whole budget.
inline constexpr std::size_t kDefaultBodyBudget = 256u << 20;
inline constexpr std::size_t kBodyBudgetExempt = 64u << 10;
inline constexpr Duration kBodyBudgetWait = std::chrono::seconds(2);

// Thread safety: any method, any thread.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : limit_(bytes) {}
  // Takes n bytes (at most the whole budget) if they fit now; returns the bytes taken, 0 when
  // they do not fit.
  std::size_t TryTake(std::size_t n);
  void Give(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

struct ServerSettings {
  Duration read_header_timeout = std::chrono::seconds(10);
  Duration read_timeout = std::chrono::seconds(60);
  Duration write_timeout = std::chrono::seconds(60);
  Duration idle_timeout = std::chrono::seconds(60);
  // Bytes of request line and header fields; lowered to kHeaderLimitMax.
  std::size_t header_limit = kHeaderLimitMax;
  // Most bytes a connection's read buffer holds; within [kReadBufferMin, kReadBufferMax].
  std::size_t read_buffer_limit = kReadBufferMax;
  bool keep_alive = true;
  // Most connections a Server serves at once. At the cap its listener closes the oldest kept-alive
  // connection that waits for its next request, if any, and accepts no more until one ends (new
  // ones wait in the kernel's queue); Serve() closes the stream it is given.
  std::size_t max_connections = 512;
  // Bytes of buffered request bodies (see BodyBudget); 0: no budget. A Server makes one budget
  // for all its connections; ServeStream one per call unless body_budget_shared is set.
  std::size_t body_budget = kDefaultBodyBudget;
  // A budget to share among servers or streams; when set, body_budget is not used.
  std::shared_ptr<BodyBudget> body_budget_shared;
};

// Serves the exchanges of one stream until it ends, then closes it. Run it on the stream's
// executor. remote is what handlers see as Request::remote; ctx becomes every Request::ctx, and
// cancelling it ends the connection after the exchange in progress (or at once when idle).
Task<void> ServeStream(std::shared_ptr<ByteStream> stream, std::string remote,
                       ServerSettings settings, Dispatch dispatch, Context ctx);

// A server with a task group for its connections and, optionally, a TCP listener.
// Thread safety: any method, any thread. Blocking: CloseAndWait and the destructor wait for the
// connections to end; never call them from a runtime thread.
class Server {
 public:
  // Listens on host:port (host an IP address literal such as "127.0.0.1" or "::1"; port 0 picks
  // a free port) and serves every accepted connection. Fails with the system error of bind/listen.
  static Result<std::unique_ptr<Server>> Listen(Executor ex, const std::string& host,
                                                std::uint16_t port, ServerSettings settings,
                                                Dispatch dispatch);
  // A server without a listener; streams arrive through Serve().
  static std::unique_ptr<Server> Make(Executor ex, ServerSettings settings, Dispatch dispatch);

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The listener's port and "host:port" (0 and "" without a listener).
  std::uint16_t port() const { return port_; }
  std::string address() const { return address_; }
  // Connections being served now.
  std::size_t ConnectionCount() const { return connections_.load(); }

  // Serves one stream (e.g. a relay stream, remote "relay:0") as a connection of this server.
  // Refused (the stream is closed) once Close() has begun or at the connection cap.
  void Serve(std::shared_ptr<ByteStream> stream, std::string remote);

  // Stops accepting, ends every connection and waits for them. Handlers still running see
  // Request::ctx cancelled; their answers are written with "Connection: close". Never from one
  // of this server's handlers (it would wait for itself).
  Task<void> Close();
  void CloseAndWait();
  // Stops accepting and closes every connection's stream at once, cutting requests in progress
  // (no answer is written), then waits for the connections to end. Unlike Close, it does not
  // depend on each handler seeing its cancellation: a handler that missed it, or that waits with
  // no time-out, finds its stream closed. Never from one of this server's handlers.
  void CutAndWait() EXCLUDES(live_mu_);

 private:
  struct Listener;
  Server(Executor ex, ServerSettings settings, Dispatch dispatch);
  static Task<void> AcceptLoop(Server* self, std::shared_ptr<Listener> listener);
  static Task<void> Connection(Server* self, std::shared_ptr<ByteStream> stream,
                               std::string remote);
  struct Live;
  bool TakeSlot();
  void ReleaseSlot();
  void ReclaimIdle() EXCLUDES(live_mu_);
  void StopListening();

  Executor ex_;
  const ServerSettings settings_;
  const Dispatch dispatch_;
  std::uint16_t port_ = 0;
  std::string address_;
  std::shared_ptr<Listener> listener_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> cut_{false};  // Set by CutAndWait: a connection starting later closes itself.
  Mutex live_mu_;                 // Guards live_.
  std::list<std::shared_ptr<Live>> live_ GUARDED_BY(live_mu_);  // Connections, oldest first.
  TaskGroup group_;
};

}  // namespace qtb::http
