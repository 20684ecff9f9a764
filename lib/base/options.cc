/*
 * Loads a table of options into a map of typed entries, overwrites those entries from the command
 * line and answers typed reads. Defaults and arguments go through the same two converters,
 * ParseBool and ParseInt64; a bad default ends in Fatal, while a bad argument comes back as a
 * failed Result. Before Parse runs, the readers give the defaults. Parse changes entries in place
 * and resets only rest_, so values and given marks from one call are still there in the next.
 */
#include "base/options.h"

#include <charconv>
#include <utility>

namespace qtb {
namespace {

std::string_view KindWord(OptionKind kind) {
  switch (kind) {
    case OptionKind::kText:
      return " text";
    case OptionKind::kInt:
      return " int";
    case OptionKind::kBool:
      return "";
  }
  return "";
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return Fail(Code::kInvalid, "not a boolean");
}

}  // namespace

Result<std::int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  // from_chars refuses a leading "+", so it is cut off here: "+5" is read as "5".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  // stop is the first character not read: "12x" yields 12 with stop at "x", which the test against
  // end turns into a failure.
  auto [stop, ec] = std::from_chars(digits.data(), end, value);
  // from_chars takes a "-" itself; a "+-" or an empty text is refused.
  if (digits.empty() || (text.starts_with('+') && digits.starts_with('-')) || stop != end) {
    return Fail(Code::kInvalid, "not a decimal integer");
  }
  // from_chars reads past all the digits even on overflow, so 9223372036854775808 gets through the
  // test above and is told apart here.
  if (ec == std::errc::result_out_of_range) {
    return Fail(Code::kInvalid, "out of the signed 64-bit range");
  }
  if (ec != std::errc()) return Fail(Code::kInvalid, "not a decimal integer");
  return value;
}

Options::Options(std::vector<OptionSpec> table) {
  for (auto& spec : table) {
    Entry entry;
    switch (spec.kind) {
      case OptionKind::kText:
        entry.text = spec.default_value;
        break;
      case OptionKind::kBool: {
        // An empty default counts as false here, and as 0 for an integer.
        auto b = ParseBool(spec.default_value.empty() ? "false" : spec.default_value);
        if (!b) Fatal("option table: bad boolean default for " + spec.name);
        entry.flag = *b;
        break;
      }
      case OptionKind::kInt: {
        auto n = ParseInt64(spec.default_value.empty() ? "0" : spec.default_value);
        if (!n) Fatal("option table: bad integer default for " + spec.name);
        entry.number = *n;
        break;
      }
    }
    // Copied first, because spec is moved from before the map key and the message need the name.
    std::string name = spec.name;
    entry.spec = std::move(spec);
    if (!entries_.emplace(name, std::move(entry)).second) {
      Fatal("option table: " + name + " is defined twice");
    }
  }
}

// Converts before it stores, so a refused value leaves the entry and its given mark as they were.
Result<> Options::Set(Entry& entry, std::string_view written, std::string_view value) {
  const std::string quoted = "\"" + std::string(value) + "\" for " + std::string(written);
  switch (entry.spec.kind) {
    case OptionKind::kText:
      entry.text = std::string(value);
      break;
    case OptionKind::kBool: {
      auto b = ParseBool(value);
      if (!b) return Fail(Code::kInvalid, "invalid boolean value " + quoted);
      entry.flag = *b;
      break;
    }
    case OptionKind::kInt: {
      auto n = ParseInt64(value);
      if (!n) return Fail(Code::kInvalid, "invalid value " + quoted + ": " + n.error().message);
      entry.number = *n;
      break;
    }
  }
  entry.given = true;
  return {};
}

Result<ParseOutcome> Options::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;  // "-" alone is an argument, as is "x".
    const std::size_t dashes = arg.starts_with("--") ? 2 : 1;
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(Code::kInvalid, "bad option syntax: " + std::string(arg));
    }
    std::string_view name = body;
    std::string_view value;
    // Keeps "--root=", an empty value, apart from "--root", which takes the next argument.
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    const std::string written = std::string(arg.substr(0, dashes)) + std::string(name);
    auto it = entries_.find(name);
    if (it == entries_.end()) {
      // Reached only when the table lacks the name. Options set earlier on the line stay set, and
      // rest_ stays empty.
      if (name == "h" || name == "help") return ParseOutcome::kHelp;
      return Fail(Code::kInvalid, "unknown flag " + written);
    }
    Entry& entry = it->second;
    if (entry.spec.kind == OptionKind::kBool && !has_value) {
      value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return Fail(Code::kInvalid, "flag needs a value: " + written);
      // Taken whatever it looks like, even "--"; the increment keeps the loop from reading it
      // again as an option.
      value = args[++i];
    }
    if (auto ok = Set(entry, written, value); !ok) return Fail(std::move(ok.error()));
  }
  // Each way out of the loop leaves i at the first leftover: for "--root /r serve" it is 2.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome::kParsed;
}

Result<ParseOutcome> Options::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

const Options::Entry& Options::Find(std::string_view name, OptionKind kind) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) Fatal("option " + std::string(name) + " is not in the table");
  if (it->second.spec.kind != kind) Fatal("option " + std::string(name) + " read as another kind");
  return it->second;
}

// The reference is to the string inside the entry, so a later Parse can change it.
const std::string& Options::Text(std::string_view name) const {
  return Find(name, OptionKind::kText).text;
}
bool Options::Bool(std::string_view name) const { return Find(name, OptionKind::kBool).flag; }
std::int64_t Options::Int(std::string_view name) const {
  return Find(name, OptionKind::kInt).number;
}

bool Options::Given(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) Fatal("option " + std::string(name) + " is not in the table");
  return it->second.given;
}

std::string Options::Usage(std::string_view program) const {
  std::string out = "usage: " + std::string(program) + " [options]\n";
  for (const auto& [name, entry] : entries_) {  // The map keeps them sorted by name.
    out += "  --" + name + std::string(KindWord(entry.spec.kind)) + "\n        " + entry.spec.help;
    const std::string& d = entry.spec.default_value;
    if (!d.empty() && d != "false" && d != "0") out += " (default " + d + ")";
    out += "\n";
  }
  return out;
}

}  // namespace qtb
