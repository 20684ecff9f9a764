/*
 * Builds Content-Disposition values and parses parameterized header values. ContentDisposition
 * cuts a name into UTF-8 sequences with Utf8Length and writes up to two forms of it, a quoted
 * fallback and a percent-encoded one. In the other direction, ParseParameterized walks the text
 * once with a single index and collects parameters, which ParseDisposition sorts into fields,
 * passing filename* on to DecodeExtValue. The functions share no mutable state, and a parse stops
 * at the first malformed piece.
 */
#include "http/disposition.h"

#include <cctype>

#include "http/message.h"

namespace qtb::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// RFC 8187 attr-char: a token character other than "%" (which starts an escape), "'" (which
// ends the charset and language parts) and "*".
bool IsAttrChar(unsigned char c) { return IsTokenChar(c) && c != '%' && c != '\'' && c != '*'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 are left out because they could only start overlong forms of ASCII, so two-byte
  // sequences need no range check later. F5 and above would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Must come before the continuation loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 gives 0) and values past Unicode's end (F4 90 80 80 gives
  // 0x110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // Surrogates are not characters in UTF-8; ED A0 80 would give 0xD800.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = Utf8Length(s, i);
    // Zero has to end the loop here, since adding it to i would make no progress. An empty string
    // is valid.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// charset'language'value of RFC 8187, decoded to UTF-8.
Result<std::string> DecodeExtValue(std::string_view v) {
  auto q1 = v.find('\'');
  // A missing first quote is passed on as npos; npos + 1 would wrap to 0 and search from the
  // start.
  auto q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return Fail(Code::kInvalid, "malformed extended parameter");
  std::string_view charset = v.substr(0, q1);
  // The language between the quotes is dropped: UTF-8'en'a%20b leaves the text a%20b.
  std::string_view text = v.substr(q2 + 1);
  bool utf8 = EqualFold(charset, "UTF-8");
  if (!utf8 && !EqualFold(charset, "ISO-8859-1")) {
    return Fail(Code::kInvalid, "unsupported parameter charset");
  }
  std::string raw;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      // i + 2 is the index of the second hex digit, so a value ending in "%4" fails before it is
      // read.
      if (i + 2 >= text.size()) return Fail(Code::kInvalid, "malformed percent escape");
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return Fail(Code::kInvalid, "malformed percent escape");
      raw += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment skips the "%".
      i += 2;
    } else if (IsAttrChar(c)) {
      raw += static_cast<char>(c);
    } else {
      return Fail(Code::kInvalid, "invalid character in extended parameter");
    }
  }
  if (utf8) {
    // Checked after all escapes are decoded, because one character can span several of them, as in
    // %C3%A9.
    if (!ValidUtf8(raw)) return Fail(Code::kInvalid, "extended parameter is not valid UTF-8");
    return raw;
  }
  std::string out;  // ISO-8859-1 to UTF-8.
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // An ISO-8859-1 byte equals its code point, so two bytes are enough: E9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Moves the caller's index, which may end at s.size(), so callers test for the end before reading
// s[i].
void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned cast matters: std::tolower is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string ContentDisposition(Disposition kind, std::string_view filename) {
  std::string out = kind == Disposition::kAttachment ? "attachment" : "inline";
  if (filename.empty()) return out;
  std::string fallback;
  std::string utf8;  // filename with invalid bytes replaced by U+FFFD.
  bool changed = false;
  for (std::size_t i = 0; i < filename.size();) {
    std::size_t n = Utf8Length(filename, i);
    unsigned char c = static_cast<unsigned char>(filename[i]);
    // Steps over one bad byte, so a valid sequence right after it is still recognised.
    if (n == 0) {
      utf8 += "\xEF\xBF\xBD";
      fallback += '_';
      changed = true;
      ++i;
      continue;
    }
    utf8.append(filename.substr(i, n));
    // A multi-byte character becomes a single '_', not one per byte. For a name of é.txt the
    // fallback is _.txt and the extended form is %C3%A9.txt. A space is kept and does not set
    // changed.
    if (n == 1 && c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '%') {
      fallback += static_cast<char>(c);
    } else {
      fallback += '_';
      changed = true;
    }
    i += n;
  }
  out += "; filename=\"" + fallback + "\"";
  if (changed) {
    out += "; filename*=UTF-8''";
    for (unsigned char c : utf8) {
      if (IsAttrChar(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        // c is unsigned, so the shift gives an index from 0 to 15; 0xC3 becomes "C3".
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  }
  return out;
}

Result<ParameterizedValue> ParseParameterized(std::string_view v, std::size_t limit) {
  if (v.size() > limit) return Fail(Code::kInvalid, "header value too long");
  ParameterizedValue out;
  std::size_t i = 0;
  SkipSpace(v, i);
  std::size_t start = i;
  while (i < v.size() && (IsTokenChar(static_cast<unsigned char>(v[i])) || v[i] == '/')) ++i;
  if (i == start) return Fail(Code::kInvalid, "header value without a type");
  out.type = Lower(v.substr(start, i - start));
  // Each pass starts after the type or a complete parameter, where just blanks, ";" or the end may
  // follow.
  for (;;) {
    SkipSpace(v, i);
    if (i == v.size()) break;
    if (v[i] != ';') return Fail(Code::kInvalid, "malformed header parameters");
    ++i;
    SkipSpace(v, i);
    if (i == v.size()) break;  // A trailing ";" is tolerated.
    start = i;
    while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
    // An empty parameter between two semicolons fails here, unlike a single trailing one.
    if (i == start) return Fail(Code::kInvalid, "malformed header parameter");
    ParameterizedValue::Param param;
    param.name = Lower(v.substr(start, i - start));
    SkipSpace(v, i);
    if (i == v.size() || v[i] != '=')
      return Fail(Code::kInvalid, "header parameter without a value");
    ++i;
    SkipSpace(v, i);
    // Remembered because the value loses its quotes, and ParseDisposition must refuse a quoted
    // filename*.
    param.quoted = i < v.size() && v[i] == '"';
    if (param.quoted) {
      ++i;
      for (;;) {
        if (i == v.size()) return Fail(Code::kInvalid, "unterminated quoted string");
        char c = v[i++];
        if (c == '"') break;
        // The byte after a backslash is taken literally and skips the closing-quote test above, so
        // \" adds a quote to the value.
        if (c == '\\') {
          if (i == v.size()) return Fail(Code::kInvalid, "unterminated quoted string");
          c = v[i++];
        }
        // Runs after unescaping, so a backslash cannot bring in a control character. Without the
        // cast, bytes from 0x80 up could be negative where char is signed and be refused.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
          return Fail(Code::kInvalid, "control character in a header parameter");
        }
        param.value += c;
      }
    } else {
      start = i;
      while (i < v.size() && IsTokenChar(static_cast<unsigned char>(v[i]))) ++i;
      // An unquoted value may not be empty, while "" in quotes is accepted.
      if (i == start) return Fail(Code::kInvalid, "header parameter without a value");
      param.value = std::string(v.substr(start, i - start));
    }
    // Duplicates are kept in header order; choosing between them is left to the caller.
    out.params.push_back(std::move(param));
  }
  return out;
}

Result<PartDisposition> ParseDisposition(std::string_view v, std::size_t limit) {
  auto parsed = ParseParameterized(v, limit);
  if (!parsed) return Fail(parsed.error().Wrap("Content-Disposition"));
  PartDisposition out;
  out.type = std::move(parsed->type);
  std::string plain, ext;
  bool has_plain = false, has_ext = false;
  // Later duplicates overwrite earlier ones, and parameters with other names are ignored.
  for (auto& p : parsed->params) {
    if (p.name == "name") {
      out.name = std::move(p.value);
    } else if (p.name == "filename") {
      plain = std::move(p.value);
      has_plain = true;
    } else if (p.name == "filename*") {
      if (p.quoted) return Fail(Code::kInvalid, "Content-Disposition: quoted filename*");
      auto decoded = DecodeExtValue(p.value);
      // A bad filename* fails the whole value, even when a plain filename is present.
      if (!decoded) return Fail(decoded.error().Wrap("Content-Disposition filename*"));
      ext = std::move(*decoded);
      has_ext = true;
    }
  }
  out.has_filename = has_plain || has_ext;
  // filename* wins whatever the order of the two. has_filename tells filename="" apart from no
  // filename at all.
  out.filename = has_ext ? std::move(ext) : std::move(plain);
  return out;
}

}  // namespace qtb::http
