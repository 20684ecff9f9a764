/*
 * Maps a file name or path to a media type by its last extension, ignoring ASCII case.
 * MediaTypeFor cuts out the extension, lowers it into a small stack buffer and searches kTypes by
 * halving. That search depends on the table's order, which Sorted checks at compile time. A name
 * without a known extension gets application/octet-stream, so a lookup has no failure result.
 */
#include "http/media_types.h"

#include <algorithm>
#include <cstddef>

namespace qtb::http {

namespace {

// Both views point at string literals, so a type handed out by MediaTypeFor stays valid for the
// whole program.
struct Row {
  std::string_view extension;  // Lower case, "." included.
  std::string_view type;
};

// Text types carry their charset: the console shows them in a frame.
constexpr Row kTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".apk", "application/vnd.android.package-archive"},
    {".avi", "video/x-msvideo"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".c", "text/plain; charset=utf-8"},
    {".cc", "text/plain; charset=utf-8"},
    {".cpp", "text/plain; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".deb", "application/vnd.debian.binary-package"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eot", "application/vnd.ms-fontobject"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".go", "text/plain; charset=utf-8"},
    {".gz", "application/gzip"},
    {".h", "text/plain; charset=utf-8"},
    {".heic", "image/heic"},
    {".heif", "image/heif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".ics", "text/calendar; charset=utf-8"},
    {".ini", "text/plain; charset=utf-8"},
    {".iso", "application/x-iso9660-image"},
    {".jar", "application/java-archive"},
    {".java", "text/plain; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jsonld", "application/ld+json"},
    {".key", "application/vnd.apple.keynote"},
    {".log", "text/plain; charset=utf-8"},
    {".m3u8", "application/vnd.apple.mpegurl"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".numbers", "application/vnd.apple.numbers"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/opus"},
    {".otf", "font/otf"},
    {".pages", "application/vnd.apple.pages"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".ps", "application/postscript"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".py", "text/x-python; charset=utf-8"},
    {".rar", "application/vnd.rar"},
    {".rs", "text/plain; charset=utf-8"},
    {".rtf", "application/rtf"},
    {".sh", "application/x-sh"},
    {".sql", "application/sql"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tgz", "application/gzip"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".toml", "application/toml"},
    {".ts", "video/mp2t"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".vcf", "text/vcard; charset=utf-8"},
    {".vtt", "text/vtt; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "application/xml"},
    {".xz", "application/x-xz"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
    {".zst", "application/zstd"},
};

constexpr bool Sorted() {
  for (std::size_t i = 1; i < std::size(kTypes); ++i) {
    // Strictly less, so a duplicate extension fails the build as well as a misplaced one. Digits
    // sort before letters and a prefix before its longer form: .7z, .aac, and later .c, .cc, .cpp.
    if (!(kTypes[i - 1].extension < kTypes[i].extension)) return false;
  }
  return true;
}
// A new row in the wrong place stops compilation; otherwise the search could miss rows that are
// present.
static_assert(Sorted(), "the extension table is searched by halving; keep it in byte order");

// The generic binary type, returned for no extension, an overlong one or an unknown one.
constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

std::string_view MediaTypeFor(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  // Directories are cut off first, so the dot in "site.d/readme" is not taken for an extension.
  // Just "/" separates; a backslash counts as part of the name.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The last dot decides: "a.tar.gz" is looked up as .gz and gives application/gzip. A name that
  // is all extension, such as ".zip", still matches its row.
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return kOctetStream;
  // The dot is kept to match the table's keys. A name ending in a dot gives ".", which has no row.
  const std::string_view extension = base.substr(dot);
  // No extension in the table is longer; a longer one is not in it.
  char lower[16];
  // Also guards the copy below, which has no bounds check of its own. The longest key,
  // .webmanifest, takes 12 of the 16 bytes; a longer key added to the table must still fit.
  if (extension.size() > sizeof lower) return kOctetStream;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    const char c = extension[i];
    // Lowers ASCII letters by hand, so the result does not depend on the locale; other bytes pass
    // unchanged and simply find no row.
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The buffer has no terminating zero, so the length is given explicitly. This view serves the
  // search alone; the function returns a view from the table, not one into this local buffer.
  const std::string_view key(lower, extension.size());
  const auto* end = std::end(kTypes);
  // Finds the first row not less than the key, which is not yet a match: ".jpe" lands on .jpeg.
  const auto* it =
      std::lower_bound(std::begin(kTypes), end, key,
                       [](const Row& row, std::string_view k) { return row.extension < k; });
  // The end test comes first because a key after the last row, such as ".zzz", leaves nothing to
  // dereference. The equality test then turns away near misses.
  if (it == end || it->extension != key) return kOctetStream;
  return it->type;
}

}  // namespace qtb::http
