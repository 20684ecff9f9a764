/*
 * Checks the extension lookup against a table of names and expected types, so a new rule or
 * extension is covered by adding a row.
 */
#include "http/media_types.h"

#include <gtest/gtest.h>

#include <string_view>

namespace qtb::http {
namespace {

TEST(MediaTypesTest, ByTheLastExtensionOfTheLastElementInAnyCase) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  // Only the last "." counts: "archive.tar.gz" is looked up by ".gz" and gives application/gzip.
  const Case cases[] = {
      {"report.pdf", "application/pdf"},
      {"REPORT.PDF", "application/pdf"},
      {"a/b.c/photo.JpG", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"clip.webm", "video/webm"},
      {"README", "application/octet-stream"},
      {"dir.pdf/README", "application/octet-stream"},  // The "." lies in a folder's name.
      {"trailing.", "application/octet-stream"},
      {".pdf", "application/pdf"},
      {"x.unknownextension", "application/octet-stream"},
      {"x.averyveryverylongextension", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  // Streaming the name tells which row failed, since the loop goes on after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(MediaTypeFor(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace qtb::http
