// qtb-lannode: LAN discovery alone, for the network-namespace tests and benchmarks. It runs
// Discover with a table that prints every hint instead of keeping it, and stops cleanly (with
// the goodbye) on SIGINT or SIGTERM.
//
//   qtb-lannode --id HEX --port N [--cycle SECONDS] [--stats]
//       prints "interfaces a,b" (the interfaces chosen), then "hint <url>" per hint;
//       with --stats, "stats <received> <answered> <multicasts> <records> <queries>" at exit.
//   qtb-lannode --lanurl N
//       prints LANURL(N) and exits.

#include <pthread.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <string_view>

#include "mesh/peer/lan/lan.h"
#include "runtime/runtime.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "qtb-lannode: " << why
            << "\nusage: qtb-lannode --id HEX --port N [--cycle SECONDS] [--stats]"
               " | --lanurl N\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string id;
  int port = -1;
  int cycle = 30;
  bool stats_wanted = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (flag == "--lanurl") {
      const char* v = value();
      if (!v) return Usage("--lanurl needs a port");
      std::cout << qtb::peer::LANURL(std::atoi(v)) << std::endl;
      return 0;
    } else if (flag == "--id") {
      const char* v = value();
      if (!v) return Usage("--id needs a value");
      id = v;
    } else if (flag == "--port") {
      const char* v = value();
      if (!v) return Usage("--port needs a value");
      port = std::atoi(v);
    } else if (flag == "--cycle") {
      const char* v = value();
      if (!v) return Usage("--cycle needs a value");
      cycle = std::atoi(v);
    } else if (flag == "--stats") {
      stats_wanted = true;
    } else {
      return Usage("unknown flag " + std::string(flag));
    }
  }
  if (id.size() < 12 || port < 0) return Usage("--id and --port are required");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qtb::Runtime runtime(qtb::Runtime::Options{1, 1});
  qtb::peer::LanStats stats;
  qtb::peer::LanTarget target{id, [](std::vector<std::string> hints) {
                                for (const auto& h : hints) std::cout << "hint " << h << "\n";
                                std::cout.flush();
                              }};
  qtb::peer::DiscoverOptions options;
  options.cycle = std::chrono::seconds(cycle);
  options.stats = &stats;
  options.on_interfaces = [](const std::vector<qtb::peer::NetInterface>& list) {
    std::string names;
    for (const auto& i : list) names += (names.empty() ? "" : ",") + i.name;
    std::cout << "interfaces " << names << std::endl;
  };
  qtb::Context ctx = qtb::Context().WithCancel();
  std::promise<void> done;
  boost::asio::co_spawn(runtime.MakeStrand(),
                        qtb::peer::Discover(ctx, std::move(target), port, std::move(options)),
                        [&](std::exception_ptr) { done.set_value(); });
  auto ended = done.get_future();
  // Discover returns by itself when no interface qualifies; else it runs until a signal.
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    ctx.Cancel();
  });
  ended.wait();
  if (stats_wanted) {
    std::cout << "stats " << stats.packets_received << " " << stats.queries_answered << " "
              << stats.multicasts_sent << " " << stats.records_sent << " " << stats.queries_sent
              << std::endl;
  }
  std::cout << "stopped" << std::endl;
  // The waiter may still sit in sigwait when Discover ended on its own.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  runtime.Stop();
  return 0;
}
