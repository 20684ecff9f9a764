#pragma once

// Routes requests to handlers by method and decoded path.
//
// A Router is filled once at start-up and is read-only afterwards; Find may then be called from
// any thread. Handlers are coroutines that take the request by value and return the answer.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "runtime/runtime.h"

namespace qtb::http {

class ByteStream;  // http/stream.h

using Handler = std::function<Task<Response>(Request)>;
// Takes over a connection after its request head (a protocol upgrade such as WebSocket): it gets
// the head (Request::body holds the bytes that followed the head, already read) and the stream,
// runs until it is done with it, and the server then closes the stream. No body is read and no
// answer is written for it; the server's time-outs stop when it starts.
using Takeover = std::function<Task<void>(Request head, std::shared_ptr<ByteStream> stream)>;

struct RouteOptions {
  // Largest request body the route accepts. A larger body is not read: the server answers
  // too_large and closes the connection after the answer.
  std::size_t body_limit = 1 << 20;
  // The handler reads the body itself through Request::body_source (see message.h); a declared
  // length over body_limit is still refused before the handler runs.
  bool streamed = false;
  // The route's own answer to a body over the limit.
  Response too_large = Response::Detail(413, "request body too large");
};

// What the server needs after reading a request's head. Cheap to copy.
struct Route {
  std::shared_ptr<const Handler> handler;
  std::size_t body_limit = 0;
  bool streamed = false;
  std::shared_ptr<const Response> too_large;
  // When set, the connection goes to it in place of handler (see Takeover).
  std::shared_ptr<const Takeover> takeover;
};

// Picks the route for a request whose head has been read (its body is still empty). Called on
// the connection's strand; must not block.
using Dispatch = std::function<Route(const Request& head)>;

// Makes a Route from a handler and options.
Route MakeRoute(Handler handler, RouteOptions options = {});

class Router {
 public:
  // Unknown routes answer 404 text/plain "404 page not found\n" until SetNotFound.
  Router();

  // Exact path. method "" matches every method; a "GET" route also answers HEAD unless a HEAD
  // route exists for the same path.
  void Handle(std::string method, std::string path, Handler handler, RouteOptions options = {});
  // Every path that starts with prefix; the longest matching prefix wins. Exact routes win over
  // prefix routes.
  void HandlePrefix(std::string method, std::string prefix, Handler handler,
                    RouteOptions options = {});
  void SetNotFound(Handler handler, RouteOptions options = {});

  // The route for method and decoded path; the not-found route when none matches.
  Route Find(std::string_view method, std::string_view decoded_path) const;

  // A Dispatch over a shared router (matching on Request::decoded_path).
  static Dispatch Dispatcher(std::shared_ptr<const Router> router);

 private:
  struct Entry {
    std::string method;
    std::string path;
    bool prefix = false;
    Route route;
  };
  const Entry* Match(std::string_view method, std::string_view path) const;

  std::vector<Entry> entries_;
  Route not_found_;
};

}  // namespace qtb::http
