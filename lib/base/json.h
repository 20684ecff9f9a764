#pragma once

// The exact JSON codec. Every hash and every signature of the system is computed over the text
// this writer produces, so its output is fixed byte for byte:
//  - no white space; members of a record in the order its Fields() table declares them;
//  - fields flagged kOmitEmpty are left out when empty (empty text, zero, false, empty or absent
//    list or map, absent nested record);
//  - map members in ascending byte order of their keys; integers in plain decimal;
//  - in strings: '"' and '\\' escaped with a backslash, \n \r \t as short escapes, every other
//    byte below 0x20 as \u00XX (lowercase hex), "<" ">" "&" as \u003c \u003e \u0026,
//    U+2028 and U+2029 as \u2028 and \u2029, and each byte that is not valid UTF-8 as \ufffd;
//  - a list that is never omitted is std::optional<std::vector<T>>: null when absent, [] when
//    empty, and the two stay apart through reading and writing again;
//  - a Raw value keeps its text (compacted).
// A value read from text written by this writer writes back to the same text.
//
// A record lists its members once:
//   struct Blob {
//     std::string hash;
//     std::int64_t size = 0;
//     template <class V, class Self> static void Fields(V& v, Self& self) {
//       v("hash", self.hash);
//       v("size", self.size);
//     }
//   };
// and the same table drives Write, Read and Canonical.
//
// The reader is strict RFC 8259 with a size and a nesting-depth limit; members it does not know
// are skipped, a later duplicate member replaces an earlier one, and a null leaves a scalar or a
// nested record as it was (it clears lists, maps and optionals).
//
// Thread safety: all functions are pure. Nothing here throws.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qtb::json {

// Field flags.
inline constexpr unsigned kOmitEmpty = 1;

// Limits of one read.
struct Limits {
  std::size_t max_bytes = 64u << 20;
  int max_depth = 64;
  // A strict read: a member that a record's Fields() table does not name fails the read (at any
  // depth), instead of being skipped. Maps and Raw values still take any member.
  bool refuse_unknown_members = false;
};

// A JSON value kept as its compact text. Empty text means absent (written as null, or left out
// under kOmitEmpty); a present null is the text "null".
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// ---- Low-level writing ------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view text);
void AppendInt(std::string& out, std::int64_t value);
void AppendUint(std::string& out, std::uint64_t value);
void AppendDouble(std::string& out, double value);
// Appends a valid JSON text compacted: white space outside strings removed, and "<", ">", "&",
// U+2028 and U+2029 inside strings escaped as the writer does. An empty text appends null.
void AppendRaw(std::string& out, std::string_view json_text);

// ---- Low-level reading ------------------------------------------------------------------------

// A cursor over JSON text with the limits of one read. Methods return false on failure and leave
// the reason in error(); the first failure sticks.
class Parser {
 public:
  Parser(std::string_view text, Limits limits) : text_(text), limits_(limits) {}

  void SkipSpace();
  bool AtEnd() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  char Peek();  // After SkipSpace; '\0' at the end.
  // Consumes a literal null when it is next.
  bool ConsumeNull();
  bool Expect(char c);

  bool ParseString(std::string& out);
  bool ParseBool(bool& out);
  // An integer literal (no fraction or exponent) within [min, max].
  bool ParseInt(std::int64_t& out, std::int64_t min, std::int64_t max);
  bool ParseUint(std::uint64_t& out, std::uint64_t max);
  bool ParseDouble(double& out);
  // Skips one value of any kind and returns its exact text.
  bool SkipValue(std::string_view& text);

  // Object and array iteration: Begin consumes the opening bracket and counts depth; Next
  // returns true while another element follows (consuming the comma), false at the closing
  // bracket (consumed) or on failure (check ok()).
  bool BeginObject();
  bool NextMember(std::string& key);
  bool BeginArray();
  bool NextElement();

  bool Fail(std::string_view what);
  bool ok() const { return error_.empty(); }
  const Limits& limits() const { return limits_; }
  const std::string& error() const { return error_; }

 private:
  bool Enter();
  bool ScanString();
  bool ScanNumber(std::string_view& literal);

  std::string_view text_;
  Limits limits_;
  std::size_t pos_ = 0;
  // Per open container: whether an element has been seen.
  std::vector<bool> started_;
  std::string error_;
};

// ---- The codec --------------------------------------------------------------------------------

// Codec<T> writes and reads one type. Specialize it for a type of your own, or give the type a
// Fields() table.
template <class T, class Enable = void>
struct Codec;

namespace detail {
struct AnyVisitor {
  template <class F>
  void operator()(std::string_view, F&, unsigned = 0) {}
};
}  // namespace detail

template <class T>
concept Record = requires(detail::AnyVisitor& v, T& t) {
  T::Fields(v, t);
};

template <>
struct Codec<bool> {
  static void Write(std::string& out, bool v) { out.append(v ? "true" : "false"); }
  static bool Read(Parser& p, bool& v) { return p.ConsumeNull() || p.ParseBool(v); }
  static bool Empty(bool v) { return !v; }
};

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct Codec<T> {
  static void Write(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      AppendInt(out, v);
    } else {
      AppendUint(out, v);
    }
  }
  static bool Read(Parser& p, T& v) {
    if (p.ConsumeNull()) return true;
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      if (!p.ParseInt(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
        return false;
      v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      if (!p.ParseUint(x, std::numeric_limits<T>::max())) return false;
      v = static_cast<T>(x);
    }
    return true;
  }
  static bool Empty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static void Write(std::string& out, double v) { AppendDouble(out, v); }
  static bool Read(Parser& p, double& v) { return p.ConsumeNull() || p.ParseDouble(v); }
  static bool Empty(double v) { return v == 0; }
};

template <>
struct Codec<std::string> {
  static void Write(std::string& out, const std::string& v) { AppendString(out, v); }
  static bool Read(Parser& p, std::string& v) { return p.ConsumeNull() || p.ParseString(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<Raw> {
  static void Write(std::string& out, const Raw& v) { AppendRaw(out, v.text); }
  static bool Read(Parser& p, Raw& v) {
    std::string_view text;
    if (!p.SkipValue(text)) return false;
    v.text.clear();
    AppendRaw(v.text, text);
    return true;
  }
  static bool Empty(const Raw& v) { return v.text.empty(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static void Write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Codec<T>::Write(out, e);
    }
    out.push_back(']');
  }
  static bool Read(Parser& p, std::vector<T>& v) {
    v.clear();
    if (p.ConsumeNull()) return true;
    if (!p.BeginArray()) return false;
    while (p.NextElement()) {
      v.emplace_back();
      if (!Codec<T>::Read(p, v.back())) return false;
    }
    return p.ok();
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

template <class V>
struct Codec<std::map<std::string, V>> {
  static void Write(std::string& out, const std::map<std::string, V>& m) {
    // std::string orders by unsigned bytes, which is the order the writer promises.
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : m) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, k);
      out.push_back(':');
      Codec<V>::Write(out, e);
    }
    out.push_back('}');
  }
  static bool Read(Parser& p, std::map<std::string, V>& m) {
    m.clear();
    if (p.ConsumeNull()) return true;
    if (!p.BeginObject()) return false;
    std::string key;
    while (p.NextMember(key)) {
      V value{};
      if (!Codec<V>::Read(p, value)) return false;
      m.insert_or_assign(key, std::move(value));
    }
    return p.ok();
  }
  static bool Empty(const std::map<std::string, V>& m) { return m.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static void Write(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out.append("null");
    } else {
      Codec<T>::Write(out, *v);
    }
  }
  static bool Read(Parser& p, std::optional<T>& v) {
    if (p.ConsumeNull()) {
      v.reset();
      return true;
    }
    v.emplace();
    return Codec<T>::Read(p, *v);
  }
  // An absent value is empty; so is a present empty list or map (the omit rule of lists), but a
  // present nested record is never empty.
  static bool Empty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (requires(const T& t) { t.empty(); }) {
      return v->empty();
    } else {
      return false;
    }
  }
};

namespace detail {

template <class T>
struct MemberWriter {
  std::string& out;
  bool first = true;
  template <class F>
  void operator()(std::string_view name, const F& value, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && Codec<F>::Empty(value)) return;
    out.push_back(first ? '{' : ',');
    first = false;
    out.push_back('"');
    out.append(name);  // Field names are plain ASCII and need no escaping.
    out.append("\":");
    Codec<F>::Write(out, value);
  }
};

struct MemberReader {
  Parser& p;
  std::string_view key;
  bool found = false;
  bool ok = true;
  template <class F>
  void operator()(std::string_view name, F& value, unsigned = 0) {
    if (found || name != key) return;
    found = true;
    ok = Codec<F>::Read(p, value);
  }
};

}  // namespace detail

template <Record T>
struct Codec<T> {
  static void Write(std::string& out, const T& v) {
    detail::MemberWriter<T> w{out};
    T::Fields(w, v);
    if (w.first) out.push_back('{');
    out.push_back('}');
  }
  static bool Read(Parser& p, T& v) {
    if (p.ConsumeNull()) return true;
    if (!p.BeginObject()) return false;
    std::string key;
    while (p.NextMember(key)) {
      detail::MemberReader r{p, key};
      T::Fields(r, v);
      if (!r.found) {
        if (p.limits().refuse_unknown_members) return p.Fail("unknown member \"" + key + "\"");
        std::string_view ignored;
        if (!p.SkipValue(ignored)) return false;
      } else if (!r.ok) {
        return false;
      }
    }
    return p.ok();
  }
  static bool Empty(const T&) { return false; }
};

// ---- Entry points -----------------------------------------------------------------------------

template <class T>
void WriteTo(std::string& out, const T& value) {
  Codec<T>::Write(out, value);
}

template <class T>
std::string Write(const T& value) {
  std::string out;
  Codec<T>::Write(out, value);
  return out;
}

// True when text is valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUtf8(std::string_view text);

// True when every text inside the value (strings, map keys, raw texts, in nested records, lists,
// maps and optionals alike) is valid UTF-8. The writer turns each invalid byte into \ufffd, which
// reads back as U+FFFD: a value that fails this check writes differently after one trip through
// text, so its hash and signatures would not survive being stored or sent.
inline bool ValidText(const std::string& v) { return ValidUtf8(v); }
inline bool ValidText(const Raw& v) { return ValidUtf8(v.text); }
template <class T>
requires std::is_arithmetic_v<T>
bool ValidText(T) { return true; }
template <class T>
bool ValidText(const std::vector<T>& v);
template <class T>
bool ValidText(const std::optional<T>& v);
template <class V>
bool ValidText(const std::map<std::string, V>& m);
template <Record T>
bool ValidText(const T& v);

namespace detail {
struct TextCheck {
  bool ok = true;
  template <class F>
  void operator()(std::string_view, const F& value, unsigned = 0) {
    ok = ok && ValidText(value);
  }
};
}  // namespace detail

template <class T>
bool ValidText(const std::vector<T>& v) {
  for (const auto& e : v) {
    if (!ValidText(e)) return false;
  }
  return true;
}
template <class T>
bool ValidText(const std::optional<T>& v) {
  return !v || ValidText(*v);
}
template <class V>
bool ValidText(const std::map<std::string, V>& m) {
  for (const auto& [k, e] : m) {
    if (!ValidUtf8(k) || !ValidText(e)) return false;
  }
  return true;
}
template <Record T>
bool ValidText(const T& v) {
  detail::TextCheck check;
  T::Fields(check, v);
  return check.ok;
}

// Fails when text is longer than limits.max_bytes.
Result<> FitsLimit(std::string_view text, const Limits& limits);

// Reads one value that must span the whole text (white space around it allowed).
template <class T>
Result<> ReadInto(std::string_view text, T& value, Limits limits = {}) {
  if (auto fits = FitsLimit(text, limits); !fits) return fits;
  Parser p(text, limits);
  if (Codec<T>::Read(p, value)) {
    p.SkipSpace();
    if (!p.AtEnd()) p.Fail("unexpected data after the value");
  }
  if (!p.ok()) return Fail(Code::kInvalid, p.error());
  return {};
}

// Reads the first value of text (white space before it allowed) and ignores whatever follows
// it, as a stream decoder does; an empty text fails, and so does a value cut off at the end.
template <class T>
Result<> ReadFirstInto(std::string_view text, T& value, Limits limits = {}) {
  if (auto fits = FitsLimit(text, limits); !fits) return fits;
  Parser p(text, limits);
  p.SkipSpace();
  if (p.AtEnd()) return Fail(Code::kInvalid, "invalid JSON: unexpected end of input");
  if (!Codec<T>::Read(p, value) && p.ok()) p.Fail("invalid value");
  if (!p.ok()) return Fail(Code::kInvalid, p.error());
  return {};
}

template <class T>
Result<T> Read(std::string_view text, Limits limits = {}) {
  T value{};
  if (auto r = ReadInto(text, value, limits); !r) return Fail(std::move(r.error()));
  return value;
}

// One member of an object, its value kept as exact text.
struct Member {
  std::string key;
  std::string_view value;
};

// The members of a JSON object in text order, values as their exact text (views into text).
// Fails when the text is not one valid JSON object.
Result<std::vector<Member>> ObjectMembers(std::string_view text, Limits limits = {});

// Checks that text is exactly one valid JSON value.
Result<> Validate(std::string_view text, Limits limits = {});

// The bytes that get signed: the object's top-level members without "signature", sorted by key
// in ascending byte order, each value as the (compacted) text it had; a later duplicate key
// replaces an earlier one. A text that is not an object is returned as it is.
std::string CanonicalText(std::string_view json_text);

// A value's members, each written once into one buffer with its place kept. This is the one
// canonical writer: Canonical, CanonicalText and record validation (which also wants some members'
// texts, such as a capability's as a cache key) all join members through it.
class MemberTexts {
 public:
  // Takes one member of a Fields() table; members omitted when empty are skipped.
  template <class F>
  void operator()(std::string_view name, const F& value, unsigned flags = 0) {
    if ((flags & kOmitEmpty) && Codec<F>::Empty(value)) return;
    const std::size_t begin = text_.size();
    Codec<F>::Write(text_, value);
    spans_.push_back(Span{std::string(name), begin, text_.size()});
  }
  // Takes one member whose value is JSON text, compacted on the way in.
  void AddRaw(std::string_view name, std::string_view json_text);
  void Reserve(std::size_t bytes, std::size_t members);

  // The text of the last member of that name, or nullopt.
  std::optional<std::string_view> Value(std::string_view name) const;
  // The bytes that get signed: the members without "signature", sorted by name in ascending byte
  // order, a later duplicate name replacing an earlier one, each value as the text it had.
  std::string Canonical() const;

 private:
  struct Span {
    std::string name;
    std::size_t begin, end;
  };
  std::string text_;
  std::vector<Span> spans_;
};

template <class T>
std::string Canonical(const T& value) {
  if constexpr (Record<T>) {
    MemberTexts members;
    T::Fields(members, value);
    return members.Canonical();
  } else {
    return CanonicalText(Write(value));
  }
}

// True when the two values write to the same text.
template <class A, class B>
bool Same(const A& a, const B& b) {
  return Write(a) == Write(b);
}

}  // namespace qtb::json
