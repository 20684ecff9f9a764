#pragma once

// The real discovery server (our quintarbloom-relay program) as a child process on 127.0.0.1,
// for tests of peers that reach each other through it. Link qtb_process_testing.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/process/child_process.h"

namespace qtb::peer::testing {

class RelayProcess {
 public:
  // Starts binary on 127.0.0.1 port 0 with the extra flags; null when it does not come up.
  static std::unique_ptr<RelayProcess> Start(const std::string& binary,
                                             std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = qtb::testing::ChildProcess::Start(std::move(args));
    if (!child) return nullptr;
    const std::string line = (*child)->first_line();
    const std::string prefix = "quintarbloom-relay listening on ";
    if (line.rfind(prefix, 0) != 0) return nullptr;
    auto relay = std::unique_ptr<RelayProcess>(new RelayProcess);
    relay->url_ = line.substr(prefix.size());
    relay->child_ = std::move(*child);
    return relay;
  }

  // The relay base: "http://127.0.0.1:<port>/quintarbloom".
  const std::string& url() const { return url_; }
  // SIGTERM, then the exit status.
  int Stop() { return child_->Stop(); }

 private:
  RelayProcess() = default;
  std::unique_ptr<qtb::testing::ChildProcess> child_;
  std::string url_;
};

}  // namespace qtb::peer::testing
