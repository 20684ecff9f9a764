#pragma once

// Content-Disposition: the header value for an answer that names a file, and the reading of a
// form-data part's disposition (name, filename, RFC 8187 filename*).
//
// Thread safety: pure functions. Blocking: never.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qtb::http {

enum class Disposition { kAttachment, kInline };

// `attachment` or `inline`, with filename = the name made printable ASCII (other characters,
// quotes, backslashes and percent signs become '_') and, when that changed the name,
// filename*=UTF-8''<percent-encoded UTF-8> (bytes that are not valid UTF-8 become U+FFFD).
// No byte of name reaches the header unescaped, so a name cannot break or extend the header.
// An empty name gives the bare disposition.
std::string ContentDisposition(Disposition kind, std::string_view filename);

// A header value of the form type *( ";" name "=" ( token / quoted-string ) ), as in
// Content-Type and Content-Disposition. Names are lowercased, quoted values unescaped.
struct ParameterizedValue {
  struct Param {
    std::string name;
    std::string value;
    bool quoted = false;
  };
  std::string type;  // Lowercased, e.g. "form-data" or "multipart/form-data".
  std::vector<Param> params;
};
// Fails with kInvalid on anything else (control characters included), or past limit bytes.
Result<ParameterizedValue> ParseParameterized(std::string_view value, std::size_t limit = 16 << 10);

// The parameters of a multipart part's Content-Disposition.
struct PartDisposition {
  std::string type;      // Lowercased, e.g. "form-data".
  std::string name;      // "" when absent.
  std::string filename;  // From filename*, else filename; "" when neither.
  bool has_filename = false;
};

// Reads a Content-Disposition value: a type, then ";"-separated parameters (token or quoted
// string values; filename* as charset'language'pct-encoded, UTF-8 or ISO-8859-1, decoded to
// UTF-8). Fails with kInvalid on anything else, at most limit bytes.
Result<PartDisposition> ParseDisposition(std::string_view value, std::size_t limit = 16 << 10);

}  // namespace qtb::http
