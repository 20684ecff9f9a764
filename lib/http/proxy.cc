#include "http/proxy.h"

#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace qtb::http {

namespace {

constexpr std::string_view kHopByHop[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

// The tokens of a comma-separated field value, trimmed; empty ones dropped.
std::vector<std::string> Tokens(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t'))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

// The client's message reads `<METHOD> "<url>": <reason>`; the line keeps the reason only, so
// neither the host's address (which may hold credentials) nor anything else of the request is
// written out twice.
std::string_view Reason(const ClientRequest& request, std::string_view message) {
  const std::string prefix = request.method + " \"" + request.url + "\": ";
  if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
  return message;
}

Response BadGateway() {
  Response res;
  res.status = 502;
  return res;
}

}  // namespace

std::string JoinPaths(std::string_view base, std::string_view path) {
  const bool base_slash = base.ends_with('/');
  const bool path_slash = path.starts_with('/');
  std::string out(base);
  if (base_slash && path_slash) {
    out.append(path.substr(1));
  } else if (!base_slash && !path_slash) {
    out.push_back('/');
    out.append(path);
  } else {
    out.append(path);
  }
  return out;
}

bool HopByHop(std::string_view name) {
  for (std::string_view field : kHopByHop) {
    if (EqualFold(field, name)) return true;
  }
  return false;
}

void RemoveHopByHop(Headers& headers) {
  for (const std::string& value : headers.Values("Connection")) {
    for (const std::string& named : Tokens(value)) headers.Remove(named);
  }
  for (std::string_view field : kHopByHop) headers.Remove(field);
}

Task<Response> Proxy(Executor ex, Url target, Request request, ProxyOptions options) {
  auto log = [&](std::string_view line) {
    if (options.log) {
      options.log(line);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  };
  ClientRequest out;
  out.method = request.method;
  out.url = target.scheme + "://" + target.Authority() + JoinPaths(target.path, request.path);
  // The host's own authority goes in Host (from the URL); the caller's is kept aside for it.
  const std::string caller_host = request.headers.Get("Host");
  // Whether the caller sends a body at all: a request without framing has none.
  const bool has_body =
      request.headers.Has("Content-Length") || request.headers.Has("Transfer-Encoding");
  out.headers = std::move(request.headers);
  RemoveHopByHop(out.headers);
  out.headers.Remove("Host");
  out.headers.Remove("Content-Length");
  if (!caller_host.empty()) out.headers.Set("X-Forwarded-Host", caller_host);
  if (auto remote = SplitHostPort(request.remote)) {
    std::string forwarded;
    for (const std::string& prior : out.headers.Values("X-Forwarded-For")) {
      if (!forwarded.empty()) forwarded += ", ";
      forwarded += prior;
    }
    if (!forwarded.empty()) forwarded += ", ";
    forwarded += remote->first;
    out.headers.Set("X-Forwarded-For", forwarded);
  }
  if (has_body && request.body_source) {
    out.body_source = request.body_source;
  } else if (has_body) {
    out.body = std::move(request.body);
  }
  out.response_header_timeout = options.head_timeout;
  out.progress_timeout = options.progress_timeout;
  out.max_response_body = std::numeric_limits<std::size_t>::max();
  if (options.rewrite) options.rewrite(out);

  ClientSettings settings;
  settings.timeout = Duration::zero();  // A moving transfer is never cut; progress bounds it.
  settings.dial_timeout = options.dial_timeout;
  settings.max_idle_per_host = 0;
  settings.max_redirects = 0;
  settings.tls = options.tls;
  auto client = Client::Make(std::move(ex), std::move(settings));
  const std::string line_start = request.method + " " + request.path + ": ";
  if (!client) {
    log("proxy " + line_start + client.error().message);
    co_return BadGateway();
  }
  auto answer = co_await (*client)->Open(request.ctx, out);
  if (!answer) {
    log("proxy " + line_start + std::string(Reason(out, answer.error().message)));
    co_return BadGateway();
  }
  if (answer->status == 101) {
    log("proxy " + line_start + "the host switched protocols, which is not passed through");
    co_return BadGateway();
  }
  Response res;
  res.status = answer->status;
  res.headers = std::move(answer->headers);
  RemoveHopByHop(res.headers);
  if (options.filter) options.filter(res.headers);
  const bool no_body =
      request.method == "HEAD" || res.status == 204 || res.status == 304 || res.status < 200;
  if (no_body) {
    // The declared length of a HEAD answer stays as the host wrote it; nothing follows.
    co_return res;
  }
  res.headers.Remove("Content-Length");
  res.source = std::move(answer->body);
  co_return res;
}

}  // namespace qtb::http
