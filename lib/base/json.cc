/*
 * Writes strings and numbers in one fixed JSON form, and reads JSON through a cursor that checks
 * the grammar as it moves. A reader opens a container with a Begin call, then calls NextMember or
 * NextElement before each value until it returns false; ok() then tells a closing bracket from an
 * error. SkipValue walks a value by these same calls and returns a view of its text. ObjectMembers
 * gathers such views, and MemberTexts compacts, sorts and joins them into the canonical form. The
 * views point into the input, which must outlive them.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace qtb::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes the writer copies as they are.
constexpr std::array<bool, 128> MakeSafe() {
  std::array<bool, 128> safe{};
  for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
  // JSON allows <, > and & bare; marking them here is what sends them to the escape branch of
  // AppendString. 0x7F stays true and is copied as it is.
  safe['"'] = safe['\\'] = safe['<'] = safe['>'] = safe['&'] = false;
  return safe;
}
constexpr std::array<bool, 128> kSafe = MakeSafe();

// The length of the valid UTF-8 sequence at s (n bytes available, s[0] >= 0x80), or 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF are not).
inline int Utf8Length(const unsigned char* s, std::size_t n) {
  // The lead byte fixes both the length and the range of the second byte. E0 needs A0 or more,
  // since less would encode a value below 0x800; ED stops at 9F, before the surrogates; F4 stops
  // at 8F, since F4 90 would start at 0x110000. cont() is false past the end, so a sequence cut
  // short gives 0.
  unsigned char c = s[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendUnicodeEscape(std::string& out, unsigned v) {
  char buf[6] = {'\\',        'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15],
                 kHex[v & 15]};
  out.append(buf, 6);
}

// Picks one to four bytes by the size of cp: 0x20AC falls in the third range and gives E2 82 AC.
// Surrogates are not looked for here; ParseString replaces them with U+FFFD before it calls.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Writing ----------------------------------------------------------------------------------

void AppendString(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t start = 0;  // Start of the run of bytes copied as they are.
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (kSafe[c]) {
        ++i;
        continue;
      }
      out.append(text.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:  // Other control bytes and < > &.
          AppendUnicodeEscape(out, c);
      }
      start = ++i;
      continue;
    }
    int len = Utf8Length(s + i, n - i);
    if (len == 0) {
      out.append(text.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. A length of 3 already proves that s[i + 2] is
    // within the text.
    if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out.append(text.data() + start, i - start);
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += static_cast<std::size_t>(len);
  }
  out.append(text.data() + start, n - start);
  out.push_back('"');
}

void AppendInt(std::string& out, std::int64_t value) {
  // The longest value, the most negative one, takes 20 characters with its sign, so to_chars
  // cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // No JSON form; never produced by the system's own values.
    out.append("null");
    return;
  }
  char buf[64];
  double a = std::fabs(value);
  std::to_chars_result r;
  // Plain decimals cover magnitudes from 1e-6 up to, but not including, 1e21. Zero is tested apart
  // because it lies below 1e-6 and would otherwise get an exponent. Without a precision, to_chars
  // gives the shortest digits that read back as the same double.
  bool scientific = a != 0 && (a < 1e-6 || a >= 1e21);
  if (scientific) {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    // Shortest exponent form: "1e-07" is written "1e-7".
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    // to_chars writes at least two exponent digits, so just the negative one-digit exponents carry
    // a zero to drop. In "1e-07" the 7 moves over the 0 and the end shrinks by one; "1e-10" has a
    // 1 in that place and stays. Positive exponents start at 21 here and need no change.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --r.ptr;
    }
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  }
  out.append(buf, r.ptr);
}

void AppendRaw(std::string& out, std::string_view text) {
  if (text.empty()) {
    out.append("null");
    return;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Splits the walk into two modes: outside strings white space is cut, inside them just the
  // characters the writer escapes are replaced. Everything else is copied in runs from start, so {
  // "a": 1 } becomes {"a":1}. Brackets and literals are not checked.
  bool in_string = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (!in_string) {
      if (IsSpace(static_cast<char>(c))) {
        out.append(text.data() + start, i - start);
        start = i + 1;
      } else if (c == '"') {
        in_string = true;
      }
      continue;
    }
    if (c == '\\') {
      // Stepping over it keeps an escaped quote from ending the string, which would let later
      // white space be cut from inside it.
      ++i;  // The escaped byte is copied as it is.
    } else if (c == '"') {
      in_string = false;
    } else if (c == '<' || c == '>' || c == '&') {
      out.append(text.data() + start, i - start);
      AppendUnicodeEscape(out, c);
      start = i + 1;
    } else if (c == 0xE2 && i + 2 < n && s[i + 1] == 0x80 &&
               (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out.append(text.data() + start, i - start);
      out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      // Two bytes are skipped here and the loop's own ++i passes the third.
      i += 2;
      start = i + 1;
    }
  }
  if (start < n) out.append(text.data() + start, n - start);
}

// ---- Reading ----------------------------------------------------------------------------------

bool Parser::Fail(std::string_view what) {
  // The message doubles as the failure flag, since ok() tests whether it is empty. The offset is
  // where pos_ stands at the call, so a caller sets pos_ to the offending byte first if it wants
  // that byte named.
  if (error_.empty()) {
    error_ = "invalid JSON at offset " + std::to_string(pos_) + ": " + std::string(what);
  }
  return false;
}

void Parser::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

char Parser::Peek() {
  SkipSpace();
  // A NUL byte in the text looks the same as the end. No token starts with it, so both lead to an
  // error in whatever is expected next.
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool Parser::ConsumeNull() {
  if (!ok()) return false;
  SkipSpace();
  // A mismatch is no error, so a codec can try null first and then parse the value. Just four
  // bytes are compared; whatever follows them, as in nullx, is left for the next call to judge.
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

bool Parser::Expect(char c) {
  if (!ok()) return false;
  if (Peek() != c) return Fail(std::string("expected '") + c + "'");
  ++pos_;
  return true;
}

bool Parser::Enter() {
  // started_ has one entry per open container, so its size is the depth before this one: with a
  // limit of 64, the 65th nested bracket fails. This also bounds the recursion of SkipValue.
  if (static_cast<int>(started_.size()) >= limits_.max_depth) return Fail("nesting too deep");
  started_.push_back(false);
  return true;
}

bool Parser::BeginObject() {
  if (!ok()) return false;
  if (Peek() != '{') return Fail("expected an object");
  ++pos_;
  return Enter();
}

bool Parser::BeginArray() {
  if (!ok()) return false;
  if (Peek() != '[') return Fail("expected an array");
  ++pos_;
  return Enter();
}

bool Parser::NextMember(std::string& key) {
  if (!ok()) return false;
  char c = Peek();
  if (c == '}') {
    ++pos_;
    // Dropping the entry brings the enclosing container's flag back on top. The next NextMember or
    // NextElement call therefore continues the outer container.
    started_.pop_back();
    return false;
  }
  // A comma is required just after an earlier member. As '}' was tested before the comma, {"a":1,}
  // passes the comma and then fails for want of a member name.
  if (started_.back()) {
    if (c != ',') return Fail("expected ',' or '}'");
    ++pos_;
    SkipSpace();
  }
  started_.back() = true;
  if (Peek() != '"') return Fail("expected a member name");
  if (!ParseString(key)) return false;
  return Expect(':');
}

bool Parser::NextElement() {
  if (!ok()) return false;
  char c = Peek();
  if (c == ']') {
    ++pos_;
    started_.pop_back();
    return false;
  }
  // A trailing comma is not caught here: for [1,] this returns true after the comma, and the
  // caller's parse of the next value fails on ']'.
  if (started_.back()) {
    if (c != ',') return Fail("expected ',' or ']'");
    ++pos_;
  }
  started_.back() = true;
  return true;
}

bool Parser::ParseString(std::string& out) {
  if (!ok()) return false;
  if (Peek() != '"') return Fail("expected a string");
  ++pos_;
  out.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  // As in AppendString, unescaped bytes form a run that is copied when a quote or a backslash ends
  // it. On failure out may hold part of the string.
  std::size_t start = pos_;
  while (true) {
    if (pos_ >= n) return Fail("unterminated string");
    unsigned char c = s[pos_];
    if (c == '"') {
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c < 0x20) return Fail("control character in string");
    if (c >= 0x80) {
      int len = Utf8Length(s + pos_, n - pos_);
      if (len == 0) return Fail("invalid UTF-8 in string");
      pos_ += static_cast<std::size_t>(len);
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    out.append(text_.data() + start, pos_ - start);
    if (pos_ + 1 >= n) return Fail("unterminated string");
    char e = text_[pos_ + 1];
    // Moves past the backslash and its letter, so read4 finds its four digits at pos_.
    pos_ += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        auto read4 = [&](std::uint32_t& v) {
          if (pos_ + 4 > n) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int d = HexDigit(text_[pos_ + k]);
            if (d < 0) return false;
            v = v << 4 | static_cast<std::uint32_t>(d);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t cp = 0;
        if (!read4(cp)) return Fail("invalid \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate pairs with a following \u low surrogate; alone it reads as U+FFFD.
          std::uint32_t lo = 0;
          std::size_t save = pos_;
          if (pos_ + 2 <= n && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
            pos_ += 2;
            if (read4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default:
        // Back to the letter after the backslash, so the reported offset names it.
        pos_ -= 1;
        return Fail("invalid escape in string");
    }
    start = pos_;
  }
}

// The caller must have seen the opening quote at pos_, as it is stepped over unchecked. The loop
// accepts exactly the strings ParseString accepts; keep the two alike, or a text could pass
// Validate and then fail to be read.
bool Parser::ScanString() {
  // Validates a string without decoding it.
  ++pos_;
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  while (true) {
    if (pos_ >= n) return Fail("unterminated string");
    unsigned char c = s[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return Fail("control character in string");
    if (c >= 0x80) {
      int len = Utf8Length(s + pos_, n - pos_);
      if (len == 0) return Fail("invalid UTF-8 in string");
      pos_ += static_cast<std::size_t>(len);
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (pos_ + 1 >= n) return Fail("unterminated string");
    char e = text_[pos_ + 1];
    if (e == 'u') {
      if (pos_ + 6 > n) return Fail("invalid \\u escape");
      for (int k = 2; k < 6; ++k) {
        if (HexDigit(text_[pos_ + k]) < 0) return Fail("invalid \\u escape");
      }
      pos_ += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
               e == 't') {
      pos_ += 2;
    } else {
      ++pos_;
      return Fail("invalid escape in string");
    }
  }
}

bool Parser::ParseBool(bool& out) {
  if (!ok()) return false;
  SkipSpace();
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return true;
  }
  return Fail("expected a boolean");
}

bool Parser::ScanNumber(std::string_view& literal) {
  SkipSpace();
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  auto digit = [&](std::size_t i) { return i < n && text_[i] >= '0' && text_[i] <= '9'; };
  std::size_t i = pos_;
  // Works on a local index, so after an error pos_ still points at the start of the number.
  if (i < n && text_[i] == '-') ++i;
  if (!digit(i)) return Fail("expected a number");
  // A leading 0 ends the integer part. For 012 the literal is 0, and the 1 is left to fail as
  // unexpected data or a missing comma.
  if (text_[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && text_[i] == '.') {
    ++i;
    if (!digit(i)) return Fail("invalid number");
    while (digit(i)) ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (!digit(i)) return Fail("invalid number");
    while (digit(i)) ++i;
  }
  pos_ = i;
  literal = text_.substr(start, i - start);
  return true;
}

bool Parser::ParseInt(std::int64_t& out, std::int64_t min, std::int64_t max) {
  if (!ok()) return false;
  std::string_view lit;
  if (!ScanNumber(lit)) return false;
  // Goes by the spelling, not the value: 1.0 and 1e3 are refused although they are whole numbers.
  if (lit.find_first_of(".eE") != std::string_view::npos) {
    return Fail("number " + std::string(lit) + " is not an integer");
  }
  std::int64_t v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // Overflow of 64 bits shows in r.ec, while min and max catch narrower types: 300 read for an
  // 8-bit signed field parses well but exceeds 127. out is written just on success.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v < min || v > max) {
    return Fail("number " + std::string(lit) + " is out of range");
  }
  out = v;
  return true;
}

bool Parser::ParseUint(std::uint64_t& out, std::uint64_t max) {
  if (!ok()) return false;
  std::string_view lit;
  if (!ScanNumber(lit)) return false;
  if (lit.find_first_of(".eE") != std::string_view::npos) {
    return Fail("number " + std::string(lit) + " is not an integer");
  }
  std::uint64_t v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // Even -0 is refused here. lit[0] exists because ScanNumber succeeds just after finding a digit.
  if (lit[0] == '-' || r.ec != std::errc() || r.ptr != lit.data() + lit.size() || v > max) {
    return Fail("number " + std::string(lit) + " is out of range");
  }
  out = v;
  return true;
}

bool Parser::ParseDouble(double& out) {
  if (!ok()) return false;
  std::string_view lit;
  if (!ScanNumber(lit)) return false;
  double v = 0;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // A literal beyond the range of a double, such as 1e999, is an error and does not become
  // infinity.
  if (r.ec != std::errc() || !std::isfinite(v)) {
    return Fail("number " + std::string(lit) + " is out of range");
  }
  out = v;
  return true;
}

bool Parser::SkipValue(std::string_view& text) {
  if (!ok()) return false;
  char c = Peek();
  // Taken after Peek, which has skipped white space, so the returned text begins at the value's
  // first byte.
  const std::size_t start = pos_;
  switch (c) {
    case '{': {
      if (!BeginObject()) return false;
      std::string key;
      while (NextMember(key)) {
        std::string_view ignored;
        if (!SkipValue(ignored)) return false;
      }
      // NextMember returns false both at the closing brace and on an error, so ok() has to tell
      // them apart.
      if (!ok()) return false;
      break;
    }
    case '[': {
      if (!BeginArray()) return false;
      while (NextElement()) {
        std::string_view ignored;
        if (!SkipValue(ignored)) return false;
      }
      if (!ok()) return false;
      break;
    }
    case '"':
      if (!ScanString()) return false;
      break;
    case 't':
    case 'f': {
      bool ignored;
      if (!ParseBool(ignored)) return false;
      break;
    }
    case 'n':
      // ConsumeNull reports nothing itself, so a misspelt null needs its error set here.
      if (!ConsumeNull()) return Fail("expected a value");
      break;
    // Everything left is tried as a number, the end of the text included, so a missing value reads
    // as "expected a number".
    default: {
      std::string_view ignored;
      if (!ScanNumber(ignored)) return false;
    }
  }
  text = text_.substr(start, pos_ - start);
  return true;
}

Result<std::vector<Member>> ObjectMembers(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes) return Fail(Code::kInvalid, "invalid JSON: text too large");
  Parser p(text, limits);
  std::vector<Member> members;
  if (p.BeginObject()) {
    std::string key;
    while (p.NextMember(key)) {
      std::string_view value;
      // Leaving the loop is enough: the reason stays in p and the final check returns it.
      if (!p.SkipValue(value)) break;
      // The key is copied because the next NextMember call overwrites it; the value is just a
      // view.
      members.push_back(Member{key, value});
    }
  }
  if (p.ok()) {
    p.SkipSpace();
    if (!p.AtEnd()) p.Fail("unexpected data after the value");
  }
  if (!p.ok()) return Fail(Code::kInvalid, p.error());
  return members;
}

Result<> Validate(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes) return Fail(Code::kInvalid, "invalid JSON: text too large");
  Parser p(text, limits);
  std::string_view value;
  if (p.SkipValue(value)) {
    p.SkipSpace();
    if (!p.AtEnd()) p.Fail("unexpected data after the value");
  }
  if (!p.ok()) return Fail(Code::kInvalid, p.error());
  return {};
}

bool ValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Uses the same sequence test as AppendString, so a text passes exactly when the writer would
  // replace none of its bytes. An empty text passes.
  for (std::size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const int len = Utf8Length(s + i, n - i);
    if (len == 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

void MemberTexts::AddRaw(std::string_view name, std::string_view json_text) {
  // Places are kept as offsets, since views into text_ would dangle once it grows. Empty json_text
  // is stored as null by AppendRaw.
  const std::size_t begin = text_.size();
  AppendRaw(text_, json_text);
  spans_.push_back(Span{std::string(name), begin, text_.size()});
}

void MemberTexts::Reserve(std::size_t bytes, std::size_t members) {
  text_.reserve(bytes);
  spans_.reserve(members);
}

std::optional<std::string_view> MemberTexts::Value(std::string_view name) const {
  // Searching from the back makes the latest duplicate win, in agreement with Canonical. The view
  // returned points into text_ and may dangle once another member is added.
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    if (it->name == name) return std::string_view(text_).substr(it->begin, it->end - it->begin);
  }
  return std::nullopt;
}

std::string MemberTexts::Canonical() const {
  std::vector<const Span*> sorted;
  sorted.reserve(spans_.size());
  for (const Span& span : spans_) {
    if (span.name != "signature") sorted.push_back(&span);
  }
  // Stable, so that of two members with one name the later stays last and wins below.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Span* a, const Span* b) { return a->name < b->name; });
  std::string out;
  out.reserve(text_.size() + sorted.size() * 16 + 2);
  out.push_back('{');
  bool first = true;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Sorting has put equal names side by side, so an entry followed by its own name is passed
    // over: of a, a, b the second a and b are written. This comes before the comma is written, so
    // a skipped entry leaves no stray comma.
    if (i + 1 < sorted.size() && sorted[i + 1]->name == sorted[i]->name) continue;
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, sorted[i]->name);
    out.push_back(':');
    out.append(text_, sorted[i]->begin, sorted[i]->end - sorted[i]->begin);
  }
  out.push_back('}');
  return out;
}

std::string CanonicalText(std::string_view json_text) {
  Limits limits;
  // With the bound set to the text's own size, length alone cannot send a valid object to the
  // fallback below, which returns it neither sorted nor compacted.
  limits.max_bytes = json_text.size();
  limits.max_depth = 10000;
  auto members = ObjectMembers(json_text, limits);
  if (!members) return std::string(json_text);
  MemberTexts texts;
  texts.Reserve(json_text.size(), members->size());
  // Keys arrive decoded and are escaped afresh by Canonical, so two spellings of one key compare
  // equal. {"b": 2, "a": 1, "signature": "x"} comes out as {"a":1,"b":2}.
  for (const auto& m : *members) texts.AddRaw(m.key, m.value);
  return texts.Canonical();
}

Result<> FitsLimit(std::string_view text, const Limits& limits) {
  // The bound is inclusive, as in ObjectMembers and Validate.
  if (text.size() <= limits.max_bytes) return {};
  return Fail(Code::kInvalid, "invalid JSON: text of " + std::to_string(text.size()) +
                                  " bytes exceeds the limit of " +
                                  std::to_string(limits.max_bytes));
}

}  // namespace qtb::json
