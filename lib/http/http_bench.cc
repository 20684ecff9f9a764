// Requests per second of a trivial JSON route over keep-alive loopback connections, with 8
// client connections each sending one request after another.

#include <benchmark/benchmark.h>

#include <atomic>

#include "http/client.h"
#include "http/server.h"
#include "runtime/runtime.h"

namespace qtb::http {
namespace {

constexpr int kConnections = 8;
// One benchmark iteration therefore sends 8 * 250 = 2000 requests.
constexpr int kPerConnection = 250;

void BM_JsonRouteKeepAlive(benchmark::State& state) {
  Runtime rt(Runtime::Options{.io_threads = 2, .blocking_threads = 1});
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/api/mesh/v2/info", [](Request) -> Task<Response> {
    co_return Response::Json(200, "{\"ok\":true,\"protocol\":2}");
  });
  // Port 0 lets the system pick a free port, which the URL below reads back.
  auto server =
      Server::Listen(rt.executor(), "127.0.0.1", 0, ServerSettings{}, Router::Dispatcher(router));
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  ClientSettings settings;
  // Allows as many idle connections as there are parallel senders, so they can be reused between
  // iterations.
  settings.max_idle_per_host = kConnections;
  auto client = *Client::Make(rt.executor(), settings);
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api/mesh/v2/info";
  // Atomic because the tasks that count failures may run on both I/O threads; requests is touched
  // by the benchmark thread alone.
  std::atomic<std::int64_t> failures{0};
  std::int64_t requests = 0;
  for (auto _ : state) {
    TaskGroup group;
    for (int c = 0; c < kConnections; ++c) {
      // The lambda captures nothing and takes its data as parameters, which are stored in the
      // coroutine frame. Captures would live in the temporary lambda object and could dangle after
      // a suspension.
      group.Spawn(rt.executor(),
                  [](std::shared_ptr<Client> cl, std::string u,
                     std::atomic<std::int64_t>* failed) -> Task<void> {
                    for (int i = 0; i < kPerConnection; ++i) {
                      ClientRequest req;
                      req.url = u;
                      auto res = co_await cl->Do(Context(), std::move(req));
                      // A failure is counted and the loop goes on, so the request total includes
                      // failed requests.
                      if (!res || res->status != 200) ++*failed;
                    }
                  }(client, url, &failures));
    }
    // Ends the iteration once its tasks are done, which also keeps the pointer to failures valid
    // for them.
    group.Wait();
    requests += kConnections * kPerConnection;
  }
  state.SetItemsProcessed(requests);
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures.load());
  state.counters["dials"] = static_cast<double>(client->dials());
  client->CloseIdle();
  (*server)->CloseAndWait();
}
// Wall time is used because the work happens on the runtime's threads, not on the thread that runs
// the loop.
BENCHMARK(BM_JsonRouteKeepAlive)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace qtb::http

BENCHMARK_MAIN();
