/*
 * Keeps a list of routes and picks one per request by scanning it. MakeRoute packs a handler and
 * its options into a Route whose copies share the handler and the too-large answer, so Find can
 * return by value. Match applies the precedence rules and Find adds the fallbacks.
 */
#include "http/router.h"

namespace qtb::http {

Route MakeRoute(Handler handler, RouteOptions options) {
  Route r;
  r.handler = std::make_shared<const Handler>(std::move(handler));
  r.body_limit = options.body_limit;
  r.streamed = options.streamed;
  r.too_large = std::make_shared<const Response>(std::move(options.too_large));
  return r;
}

Router::Router() {
  not_found_ = MakeRoute(
      [](Request) -> Task<Response> { co_return Response::Text(404, "404 page not found\n"); });
}

void Router::Handle(std::string method, std::string path, Handler handler, RouteOptions options) {
  entries_.push_back(Entry{std::move(method), std::move(path), false,
                           MakeRoute(std::move(handler), std::move(options))});
}

void Router::HandlePrefix(std::string method, std::string prefix, Handler handler,
                          RouteOptions options) {
  entries_.push_back(Entry{std::move(method), std::move(prefix), true,
                           MakeRoute(std::move(handler), std::move(options))});
}

void Router::SetNotFound(Handler handler, RouteOptions options) {
  not_found_ = MakeRoute(std::move(handler), std::move(options));
}

// An exact entry returns at once, even after a prefix has matched; among equal entries the first
// registered wins. The pointer is into entries_, so adding a route may invalidate it.
const Router::Entry* Router::Match(std::string_view method, std::string_view path) const {
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    if (!e.method.empty() && e.method != method) continue;
    if (!e.prefix) {
      if (e.path == path) return &e;
      continue;
    }
    // Plain text comparison: prefix "/a" also matches "/ab".
    if (path.substr(0, e.path.size()) == e.path) {
      if (!best || e.path.size() > best->path.size()) best = &e;
    }
  }
  return best;
}

Route Router::Find(std::string_view method, std::string_view decoded_path) const {
  if (const Entry* e = Match(method, decoded_path)) return e->route;
  // Reached only when no HEAD or any-method entry matched, prefixes included.
  if (method == "HEAD") {
    if (const Entry* e = Match("GET", decoded_path)) return e->route;
  }
  return not_found_;
}

Dispatch Router::Dispatcher(std::shared_ptr<const Router> router) {
  // The closure's shared pointer keeps the router alive.
  return [router = std::move(router)](const Request& head) {
    return router->Find(head.method, head.decoded_path);
  };
}

}  // namespace qtb::http
