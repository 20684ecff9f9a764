// Throughput of the single-host proxy over loopback, beside the same transfers straight to the
// host in the same run: a 64 MiB answer (GET) and a 64 MiB upload (POST), each through Proxy and
// direct, alternating. Two hosts, one after the other:
// - qtb-plainserver, a process of its own serving a file of its storage directory and storing
//   each upload there (fsync'd before it answers); its directory is made under the working
//   directory and removed at the end;
// - a host in this process that makes the answer from a pattern and drops the upload, so that
//   only the HTTP paths are measured (host, proxy and client then share the I/O threads).
// The client streams from a source and into a sink, so neither end holds a body. Each case runs
// `runs` times after one warm-up; the median and the range are printed, and the proxied median
// as a share of the direct one. The load average is printed before and after.
// Usage: proxy_bench [runs]

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/series.h"
#include "http/client.h"
#include "http/proxy.h"
#include "http/server.h"
#include "runtime/runtime.h"
#include "tests/process/child_process.h"

namespace qtb::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSize = 64u << 20;

class PatternSource final : public BodySource {
 public:
  explicit PatternSource(std::uint64_t size) : left_(size), size_(size) {}
  std::optional<std::uint64_t> Size() const override { return size_; }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    std::memset(buffer.data(), 'p', n);
    left_ -= n;
    co_return n;
  }

 private:
  std::uint64_t left_;
  const std::uint64_t size_;
};

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::printf("load average before: %s\n", LoadAverage().c_str());
  Runtime rt(Runtime::Options{6, 1});
  const RouteOptions streamed{.body_limit = std::size_t{1} << 31, .streamed = true};

  // The in-process host.
  auto host_router = std::make_shared<Router>();
  host_router->Handle("GET", "/down", [](Request) -> Task<Response> {
    Response res;
    res.source = std::make_shared<PatternSource>(kSize);
    co_return res;
  });
  host_router->Handle(
      "POST", "/up",
      [](Request req) -> Task<Response> {
        auto dropped = co_await Discard(*req.body_source);
        co_return Response::Text(dropped ? 200 : 500, dropped ? std::to_string(*dropped) : "");
      },
      streamed);
  auto host = Server::Listen(rt.executor(), "127.0.0.1", 0, ServerSettings{},
                             Router::Dispatcher(host_router))
                  .value();
  const std::string pattern_url = "http://127.0.0.1:" + std::to_string(host->port());

  // The plain file server, over a directory of its own.
  std::string dir_template = (std::filesystem::current_path() / "proxy_bench.XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) {
    std::fprintf(stderr, "mkdtemp %s failed\n", dir_template.c_str());
    return 1;
  }
  const std::string dir = dir_template;
  auto plain = qtb::testing::ChildProcess::Start({QTB_PLAINSERVER, "--root", dir});
  if (!plain) {
    std::fprintf(stderr, "qtb-plainserver: %s\n", plain.error().message.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  const std::string plain_url = "http://127.0.0.1:" + (*plain)->first_line();

  // The proxy passes everything to the current host (set between the sections, while idle).
  std::string target_url;
  auto proxy_router = std::make_shared<Router>();
  proxy_router->HandlePrefix(
      "", "/",
      [&rt, &target_url](Request req) -> Task<Response> {
        // Named, not temporaries in the awaited call: g++ 12 destroys such a temporary twice.
        ProxyOptions options;
        Url target = ParseUrl(target_url).value();
        co_return co_await Proxy(rt.executor(), std::move(target), std::move(req),
                                 std::move(options));
      },
      streamed);
  auto proxy = Server::Listen(rt.executor(), "127.0.0.1", 0, ServerSettings{},
                              Router::Dispatcher(proxy_router))
                   .value();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy->port());

  ClientSettings settings;
  settings.timeout = std::chrono::minutes(5);
  auto client = Client::Make(rt.executor(), settings).value();

  // One transfer; its rate in MiB/s, or a negative figure on failure.
  auto transfer = [&](const std::string& url, bool up) -> double {
    ClientRequest req;
    std::uint64_t got = 0;
    req.url = url;
    if (up) {
      req.method = "POST";
      req.body_source = std::make_shared<PatternSource>(kSize);
    } else {
      req.max_response_body = std::size_t{1} << 31;
      req.body_sink = [&got](std::string_view piece) -> Task<Result<>> {
        got += piece.size();
        co_return Result<>{};
      };
    }
    const auto start = Clock::now();
    auto res = BlockOn(rt.executor(), client->Do(Context(), req));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!res || res->status != 200) {
      std::fprintf(stderr, "%s %s failed: %s\n", up ? "POST" : "GET", url.c_str(),
                   res ? std::to_string(res->status).c_str() : res.error().message.c_str());
      return -1;
    }
    if (!up && got != kSize) return -1;
    return static_cast<double>(kSize) / (1 << 20) / seconds;
  };

  struct Host {
    const char* name;
    std::string url, down, up;
  };
  const Host hosts[] = {
      {"qtb-plainserver (file served, upload stored and fsync'd)", plain_url, "/file", "/up"},
      {"in-process pattern host (no disk)", pattern_url, "/down", "/up"},
  };
  // The file the plain server serves.
  if (transfer(plain_url + "/file", true) < 0) {
    std::filesystem::remove_all(dir);
    return 1;
  }

  std::printf("64 MiB over loopback, %d runs each (MiB/s, median [range])\n", runs);
  for (const Host& h : hosts) {
    target_url = h.url;
    std::printf("host: %s\n", h.name);
    for (bool up : {false, true}) {
      const std::string path = up ? h.up : h.down;
      testing::Series direct, proxied;
      transfer(h.url + path, up);  // Warm-up of both paths.
      transfer(proxy_url + path, up);
      for (int i = 0; i < runs; ++i) {
        direct.Add(transfer(h.url + path, up));
        proxied.Add(transfer(proxy_url + path, up));
      }
      std::printf("  %s direct:  %s\n", up ? "POST" : "GET ", direct.Text("MiB/s").c_str());
      std::printf("  %s proxied: %s\n", up ? "POST" : "GET ", proxied.Text("MiB/s").c_str());
      std::printf("  %s proxied / direct (medians): %.0f%% (goal >= 70%%)\n", up ? "POST" : "GET ",
                  100.0 * proxied.Median() / direct.Median());
    }
  }
  proxy->CloseAndWait();
  host->CloseAndWait();
  plain->reset();
  std::filesystem::remove_all(dir);
  std::printf("load average after: %s\n", LoadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace qtb::http

int main(int argc, char** argv) { return qtb::http::Main(argc, argv); }
