// quintarbloom-relay: a discovery server for quintarbloom nodes.
//
//   quintarbloom-relay [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]
//                      [--authority FILE] [--exchange-timeout SECONDS] [--threads N]
//                      [--max-connections N]
//
// Prints one line with its URL once it listens, and stops cleanly on SIGINT or SIGTERM.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include "base/url.h"
#include "cmd/quintarbloom-relay/relay_server.h"
#include "runtime/runtime.h"

namespace {

// Returns the exit status 1, which lets main report a bad flag and leave in a single return
// statement.
int Usage(std::string_view why) {
  std::cerr << why << "\n"
            << "usage: quintarbloom-relay [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE] "
               "[--authority FILE] [--exchange-timeout SECONDS] [--threads N] "
               "[--max-connections N]\n";
  return 1;
}

// The whole text must be a number in the range of int: "12x", "", "+5" and " 5" all fail. *out may
// be changed even on failure ("12x" leaves 12), so use it only after true.
bool ParseInt(std::string_view text, int* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  qtb::relayserver::Options options;
  int threads = 2;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // One dash or two make no difference: "-listen" and "--listen" both become "listen".
    if (flag.rfind("--", 0) == 0)
      flag.remove_prefix(2);
    else if (flag.rfind("-", 0) == 0)
      flag.remove_prefix(1);
    std::string value;
    // The value follows the first "=" or else is the next argument, which is then consumed.
    // "--listen=" counts as having an empty value and does not reach for the next argument.
    auto eq = flag.find('=');
    if (eq != std::string_view::npos) {
      value = std::string(flag.substr(eq + 1));
      flag = flag.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage("missing value for --" + std::string(flag));
    }
    int number = 0;
    if (flag == "listen") {
      auto hp = qtb::SplitHostPort(value);
      if (!hp) return Usage("invalid --listen: " + hp.error().message);
      options.host = hp->first;
      options.port = hp->second;
    } else if (flag == "tls-cert") {
      options.tls_cert_file = value;
    } else if (flag == "tls-key") {
      options.tls_key_file = value;
    } else if (flag == "authority") {
      options.authority_file = value;
    } else if (flag == "exchange-timeout") {
      if (!ParseInt(value, &number) || number <= 0) return Usage("invalid --exchange-timeout");
      options.exchange_timeout = std::chrono::seconds(number);
    } else if (flag == "max-connections") {
      if (!ParseInt(value, &number) || number <= 0) return Usage("invalid --max-connections");
      options.max_connections = static_cast<std::size_t>(number);
    } else if (flag == "threads") {
      if (!ParseInt(value, &number) || number <= 0 || number > 64)
        return Usage("invalid --threads");
      threads = number;
    } else {
      return Usage("unknown flag --" + std::string(flag));
    }
  }
  // Both empty or both set is accepted; one without the other is refused.
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    return Usage("--tls-cert and --tls-key go together");
  }

  // The signals are taken by sigwait below; no runtime thread may receive them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit the signal mask, so this must come before the Runtime is built. A signal
  // that arrives during start-up stays pending until sigwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  qtb::Runtime runtime(qtb::Runtime::Options{threads, 1});
  auto server = qtb::relayserver::RelayServer::Start(runtime.executor(), options);
  if (!server) {
    std::cerr << server.error().message << "\n";
    return 1;
  }
  // std::endl flushes, so a parent process reading through a pipe gets the line at once. The URL
  // must stay the last word: relay_bench.cc takes what follows the final space.
  std::cout << "quintarbloom-relay listening on " << (*server)->url() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  (*server)->Close();
  // The server works on this runtime's executor, so it is closed before the runtime stops.
  runtime.Stop();
  return 0;
}
