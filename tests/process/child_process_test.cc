#include "tests/process/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

namespace qtb::testing {
namespace {

using namespace std::chrono_literals;

ChildProcess::Options WithEnv(std::string entry) {
  ChildProcess::Options options;
  options.env = {std::move(entry)};
  return options;
}

TEST(ChildProcess, FirstLineEnvironmentStopAndExitStatus) {
  // The first line comes before the child waits; the environment carries the override.
  auto child = ChildProcess::Start({"/bin/sh", "-c", "echo \"$QTB_PROBE ready\"; exec sleep 60"},
                                   WithEnv("QTB_PROBE=probe"));
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ((*child)->first_line(), "probe ready");
  EXPECT_TRUE((*child)->Running());
  EXPECT_EQ((*child)->Stop(), 128 + SIGTERM);  // Ended by the signal.
  EXPECT_FALSE((*child)->Running());
  EXPECT_EQ((*child)->Stop(), 128 + SIGTERM);

  auto exits = ChildProcess::Start({"/bin/sh", "-c", "printf partial; exit 3"});
  ASSERT_TRUE(exits) << exits.error().message;
  EXPECT_EQ((*exits)->first_line(), "partial");
  EXPECT_EQ((*exits)->Wait(), 3);

  // A handler that ends cleanly on SIGTERM reports its exit code.
  auto clean = ChildProcess::Start(
      {"/bin/sh", "-c", "trap 'exit 0' TERM; echo up; while :; do sleep 0.01; done"});
  ASSERT_TRUE(clean);
  EXPECT_EQ((*clean)->first_line(), "up");
  EXPECT_EQ((*clean)->Stop(), 0);

  // The end of standard input reaches the child.
  ChildProcess::Options piped;
  piped.stdin_pipe = true;
  auto reader =
      ChildProcess::Start({"/bin/sh", "-c", "echo reading; cat >/dev/null; exit 7"}, piped);
  ASSERT_TRUE(reader);
  (*reader)->CloseStdin();
  EXPECT_EQ((*reader)->Wait(), 7);

  ChildProcess::Options impatient;
  impatient.first_line_timeout = 100ms;
  // Every line is kept, the first one included; a last line without a line feed too.
  ChildProcess::Options at_once;
  at_once.wait_first_line = false;
  auto talker = ChildProcess::Start(
      {"sh", "-c", "echo one; sleep 0.05; echo two; printf three; exit 0"}, at_once);
  ASSERT_TRUE(talker) << talker.error().message;
  EXPECT_TRUE((*talker)->WaitFor([](const std::string& l) { return l == "two"; }, 5s));
  EXPECT_EQ((*talker)->Wait(), 0);
  EXPECT_EQ((*talker)->Lines(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ((*talker)->first_line(), "one");
  EXPECT_FALSE((*talker)->WaitFor([](const std::string& l) { return l == "four"; }, 5s));

  auto silent = ChildProcess::Start({"/bin/sh", "-c", "exec sleep 60"}, impatient);
  ASSERT_FALSE(silent);
  EXPECT_FALSE(ChildProcess::Start({"/nonexistent/program"}));
}

}  // namespace
}  // namespace qtb::testing
