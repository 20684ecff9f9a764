// quintarbloom-mesh: the node program. Exit status 0 after a normal end, 1 when the run fails
// (its message on standard error), 2 for a malformed command line.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/options.h"
#include "buildinfo/buildinfo.h"
#include "cmd/quintarbloom-mesh/node.h"

namespace {

constexpr const char* kProgram = "quintarbloom-mesh";

int Main(int argc, char** argv) {
  // A peer that goes away mid-write must fail that write, not end the node.
  std::signal(SIGPIPE, SIG_IGN);
  auto home = qtb::node::HomeDirectory([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  if (!home) {
    std::fprintf(stderr, "%s\n", home.error().message.c_str());
    return 1;
  }
  qtb::Options options(qtb::node::OptionTable(*home));
  auto parsed = options.Parse(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().message.c_str(), options.Usage(kProgram).c_str());
    return 2;
  }
  if (*parsed == qtb::ParseOutcome::kHelp) {
    std::fputs(options.Usage(kProgram).c_str(), stderr);
    return 0;
  }
  const qtb::node::NodeOptions node = qtb::node::ReadOptions(options);
  if (node.build_info) {
    const std::string line = qtb::buildinfo::Json() + "\n";
    if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "write build information: standard output failed\n");
      return 1;
    }
    return 0;
  }
  auto ran = qtb::node::Run(node);
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Main(argc, argv); }
