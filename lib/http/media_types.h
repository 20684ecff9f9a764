#pragma once

// The media type of a file by the extension of its name, for the Content-Type of a download.
//
// Thread safety: pure. Blocking: never.

#include <string_view>

namespace qtb::http {

// The media type for name's extension: the text from the last "." after the last "/" of name
// ("." included), compared without regard to ASCII case; "application/octet-stream" for a name
// without one or with one the table does not know.
std::string_view MediaTypeFor(std::string_view name);

}  // namespace qtb::http
