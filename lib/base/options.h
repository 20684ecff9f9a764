#pragma once

// A program's command line read against a table of options. Each option has a name, a kind
// (text, boolean or signed 64-bit integer), a default and a help text. On the command line an
// option is written with one or two leading dashes; a value follows after "=" or as the next
// argument. A boolean option alone means true, takes "=true" or "=false" (also "=1", "=0"), and
// never takes the next argument as its value. Parsing stops at the first argument that is not an
// option, or after "--"; what is left is kept in rest(). When an option is given more than once,
// the last occurrence wins. "-h", "-help" (and their two-dash forms) ask for the usage listing
// unless the table defines those names.
//
// Thread safety: one thread parses; the parsed values may then be read from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qtb {

enum class OptionKind { kText, kBool, kInt };

struct OptionSpec {
  std::string name;  // Without dashes.
  OptionKind kind = OptionKind::kText;
  // The default in text form: any text; "true" or "false" for a boolean; a decimal for an
  // integer. A table with a default of the wrong form is a programming fault (Fatal).
  std::string default_value;
  std::string help;
};

// What a successful parse asked for.
enum class ParseOutcome { kParsed, kHelp };

class Options {
 public:
  // The table's names must be distinct.
  explicit Options(std::vector<OptionSpec> table);

  // Reads the arguments that follow the program name. A failure (an option that is not defined,
  // a missing value, a value that does not parse) names the argument as written; the values read
  // before it are kept. Never quotes more than the offending argument.
  Result<ParseOutcome> Parse(const std::vector<std::string>& args);
  Result<ParseOutcome> Parse(int argc, const char* const* argv);

  // The value of an option of the table (its default unless given); asking for a name that is
  // not in the table, or for the wrong kind, is a programming fault (Fatal).
  const std::string& Text(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  // True when the command line gave the option.
  bool Given(std::string_view name) const;
  // The arguments after the point where parsing stopped.
  const std::vector<std::string>& rest() const { return rest_; }

  // The usage listing: a first line naming the program, then every option sorted by name, with
  // its kind, help text and default (left out when empty, "false" or "0").
  std::string Usage(std::string_view program) const;

 private:
  struct Entry {
    OptionSpec spec;
    std::string text;  // Text options.
    bool flag = false;
    std::int64_t number = 0;
    bool given = false;
  };
  const Entry& Find(std::string_view name, OptionKind kind) const;
  Result<> Set(Entry& entry, std::string_view written, std::string_view value);

  std::map<std::string, Entry, std::less<>> entries_;
  std::vector<std::string> rest_;
};

// A signed 64-bit decimal (an optional leading "-" or "+"), the whole text; nothing else.
Result<std::int64_t> ParseInt64(std::string_view text);

}  // namespace qtb
