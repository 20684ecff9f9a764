/*
 * Runs the parser over one small table of options and checks the values read, the failure texts,
 * the help outcome and the usage listing. The value cases compare the complete set of options, so
 * a case also fails when an option it does not mention changes. Each case parses into a new
 * Options object, because values carry over from one Parse to the next on the same object.
 */
#include "base/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qtb {
namespace {

// One boolean is on by default and the other off, so a change in either direction shows up.
// 8589934592 is 2^33, which does not fit in 32 bits, and the empty default of peers exercises the
// rule that Usage leaves such a default out.
std::vector<OptionSpec> Table() {
  return {
      {"root", OptionKind::kText, "/home/u/data", "private data directory"},
      {"listen", OptionKind::kText, "0.0.0.0:0", "peer listener"},
      {"peers", OptionKind::kText, "", "bootstrap origins"},
      {"gossip", OptionKind::kBool, "true", "learn peers"},
      {"store-only", OptionKind::kBool, "false", "storage service"},
      {"quota", OptionKind::kInt, "8589934592", "cache limit"},
  };
}

// Filled by position in Values and kDefaults, so the order of the members matters: root, listen
// and peers share a type, and swapping them would still compile.
struct Parsed {
  std::string root, listen, peers;
  bool gossip = false, store_only = false;
  std::int64_t quota = 0;
  std::vector<std::string> rest;
  friend bool operator==(const Parsed&, const Parsed&) = default;
};

Parsed Values(const Options& o) {
  return {o.Text("root"),       o.Text("listen"), o.Text("peers"), o.Bool("gossip"),
          o.Bool("store-only"), o.Int("quota"),   o.rest()};
}

// Repeats the defaults of Table by hand; change the two together, or the cases that keep a default
// fail.
const Parsed kDefaults{"/home/u/data", "0.0.0.0:0", "", true, false, 8589934592, {}};

// Copies kDefaults and lets the case alter only what it expects to differ. A plain function
// pointer is enough because the lambdas capture nothing.
Parsed With(void (*change)(Parsed&)) {
  Parsed p = kDefaults;
  change(p);
  return p;
}

TEST(Options, DashFormsValuesAndStops) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Parsed want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, kDefaults},
      {"one dash, next argument", {"-root", "/r"}, With([](Parsed& p) { p.root = "/r"; })},
      {"two dashes, =value", {"--root=/r"}, With([](Parsed& p) { p.root = "/r"; })},
      {"=empty value", {"--root="}, With([](Parsed& p) { p.root = ""; })},
      {"value holding '='", {"--root=a=b"}, With([](Parsed& p) { p.root = "a=b"; })},
      {"next argument starting with a dash", {"--root", "-x"}, With([](Parsed& p) {
         // In option position "-x" would be an unknown flag; as the argument after --root it is
         // just text.
         p.root = "-x";
       })},
      {"untrimmed value", {"--peers", " a, ,b "}, With([](Parsed& p) { p.peers = " a, ,b "; })},
      {"last occurrence wins", {"--root", "/a", "-root=/b"}, With([](Parsed& p) {
         p.root = "/b";
       })},
      {"boolean alone", {"--store-only"}, With([](Parsed& p) { p.store_only = true; })},
      {"boolean =false", {"-gossip=false"}, With([](Parsed& p) { p.gossip = false; })},
      {"boolean =true after =false", {"--gossip=false", "--gossip=true"}, kDefaults},
      {"boolean 0 and 1", {"--gossip=0", "--store-only=1"}, With([](Parsed& p) {
         p.gossip = false;
         p.store_only = true;
       })},
      // A boolean never takes the next argument: "true" stops the parse, so --listen is ignored.
      {"boolean leaves the next argument",
       {"--store-only", "true", "--listen", "X"},
       With([](Parsed& p) {
         // Index 1 ends the parse, so three of the four arguments are left over and listen keeps
         // its default.
         p.store_only = true;
         p.rest = {"true", "--listen", "X"};
       })},
      {"stop at a non-option", {"--root", "/r", "serve", "--quota", "1"}, With([](Parsed& p) {
         p.root = "/r";
         p.rest = {"serve", "--quota", "1"};
       })},
      {"a lone dash is an argument", {"-", "--root=/r"}, With([](Parsed& p) {
         // Unlike "--", the lone dash itself stays in rest.
         p.rest = {"-", "--root=/r"};
       })},
      {"stop after --", {"--", "--root", "/r"}, With([](Parsed& p) {
         p.rest = {"--root", "/r"};
       })},
      {"quota 0", {"--quota", "0"}, With([](Parsed& p) { p.quota = 0; })},
      {"quota -1", {"--quota=-1"}, With([](Parsed& p) { p.quota = -1; })},
      {"quota +5", {"--quota=+5"}, With([](Parsed& p) { p.quota = 5; })},
      {"quota at the 64-bit bounds", {"--quota", "9223372036854775807"}, With([](Parsed& p) {
         p.quota = INT64_MAX;
       })},
      {"quota at the lowest bound", {"--quota", "-9223372036854775808"}, With([](Parsed& p) {
         // The magnitude is one more than INT64_MAX, so reading the digits as a positive number
         // and negating it later would overflow.
         p.quota = INT64_MIN;
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options(Table());
    auto parsed = options.Parse(c.args);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, ParseOutcome::kParsed);
    EXPECT_TRUE(Values(options) == c.want);
  }
}

TEST(Options, MalformedCommandLinesNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The flag is named with its dashes but without the value, so "-bogus=1" is reported as
  // "-bogus". "---root" fails on syntax before any lookup.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown flag --bogus"},
      {{"-bogus=1"}, "unknown flag -bogus"},
      {{"--root"}, "flag needs a value: --root"},
      {{"--quota", "12x"}, "invalid value \"12x\" for --quota: not a decimal integer"},
      {{"--quota", ""}, "invalid value \"\" for --quota: not a decimal integer"},
      {{"--quota", "+-1"}, "invalid value \"+-1\" for --quota: not a decimal integer"},
      {{"--quota", "0x10"}, "invalid value \"0x10\" for --quota: not a decimal integer"},
      {{"--quota", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for --quota: out of the signed 64-bit range"},
      {{"--gossip=yes"}, "invalid boolean value \"yes\" for --gossip"},
      {{"--gossip="}, "invalid boolean value \"\" for --gossip"},
      {{"---root", "x"}, "bad option syntax: ---root"},
      {{"-=x"}, "bad option syntax: -=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Options options(Table());
    auto parsed = options.Parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.message);
  }
}

TEST(Options, HelpAndGiven) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"-help"}, {"--root", "x", "-h"}}) {
    Options options(Table());
    auto parsed = options.Parse(args);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, ParseOutcome::kHelp);
  }
  Options options(Table());
  // gossip is given its default value, which shows that Given records presence, not change.
  ASSERT_TRUE(options.Parse({"--gossip=true", "--quota", "7"}));
  EXPECT_TRUE(options.Given("gossip"));
  EXPECT_TRUE(options.Given("quota"));
  EXPECT_FALSE(options.Given("root"));
}

// The table starts with root, but the listing starts with gossip. peers and store-only show no
// default, being empty and false.
TEST(Options, UsageIsSortedWithNonEmptyDefaults) {
  Options options(Table());
  EXPECT_EQ(options.Usage("prog"),
            "usage: prog [options]\n"
            "  --gossip\n        learn peers (default true)\n"
            "  --listen text\n        peer listener (default 0.0.0.0:0)\n"
            "  --peers text\n        bootstrap origins\n"
            "  --quota int\n        cache limit (default 8589934592)\n"
            "  --root text\n        private data directory (default /home/u/data)\n"
            "  --store-only\n        storage service\n");
}

}  // namespace
}  // namespace qtb
