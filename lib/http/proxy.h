#pragma once

// A reverse proxy to one host, made for one request: the caller's request goes to the host with
// its body streamed, and the host's answer comes back with its body streamed; neither body is
// held whole. A 3xx answer is passed back, never followed.
//
// The request as the host gets it:
// - URL: the scheme and authority of the target, and the target's path joined with the request's
//   path by exactly one "/"; no query (the request's and the target's are both dropped);
// - fields: the caller's, less the hop-by-hop ones (Connection, Proxy-Connection, Keep-Alive,
//   Proxy-Authenticate, Proxy-Authorization, TE, Trailer, Transfer-Encoding, Upgrade and every
//   field the Connection header names); Host is the target's authority (our client sets it from
//   the URL), the caller's Host goes in X-Forwarded-Host, and the caller's IP address is appended
//   to X-Forwarded-For; then the options' rewrite step;
// - body: the caller's, read as the host takes it, when the request declares one.
// The answer: the host's status and fields, less the hop-by-hop ones, through the options' filter
// step, and its body. A host that cannot be reached, or fails before its answer's head, gives 502
// with an empty body and one log line naming the method, the path and the failure (never a header
// or the query). A failure after the head cuts the answer (the caller's connection closes); a
// caller that goes away ends the exchange with the host.
//
// Bounds: the host's answer head within head_timeout of the request sent, and at most
// progress_timeout without a byte moving either way; a slow transfer that moves is never cut.
//
// Thread safety: Proxy may run on any executor; the request body is read on the executor Proxy
// was awaited from (the caller's connection strand), the host's stream only on its own.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/url.h"
#include "http/client.h"
#include "http/message.h"
#include "runtime/runtime.h"

namespace qtb::http {

struct ProxyOptions {
  Duration dial_timeout = std::chrono::seconds(30);
  Duration head_timeout = std::chrono::seconds(30);
  Duration progress_timeout = std::chrono::seconds(60);
  // Applied to the request after the standard rewrite.
  std::function<void(ClientRequest&)> rewrite;
  // Applied to the host's answer fields (the hop-by-hop ones already removed).
  std::function<void(Headers&)> filter;
  // Receives the failure line; standard error when empty.
  std::function<void(std::string_view)> log;
  TlsSettings tls;
};

// base and path joined with exactly one "/" between them ("" and "/x" give "/x").
std::string JoinPaths(std::string_view base, std::string_view path);

// True for the hop-by-hop fields of the fixed list (not those a Connection header names).
bool HopByHop(std::string_view name);
// Removes the hop-by-hop fields and every field the Connection headers name.
void RemoveHopByHop(Headers& headers);

// Serves request through the host of target (an http or https URL). ex runs the connection to
// the host. Never fails: a failure is the 502 answer.
Task<Response> Proxy(Executor ex, Url target, Request request, ProxyOptions options);

}  // namespace qtb::http
