// The pure parts of the route table: which row a request reaches and the identifier it gets, the
// If-None-Match reading, the space item URI and the folder copy's destination, as tables.

#include "mesh/api/route_table.h"

#include <gtest/gtest.h>

#include <string>

namespace qtb::api {
namespace {

// MatchRoute tries the rows from the top, so a fixed path has to stand before the row that takes a
// free identifier. GET "/api/files/tree" stops at row 6, while PATCH on the same path passes that
// row by and reaches row 19 with "tree" as its identifier.
TEST(RouteTableTest, RowsAreInOrderAndTheFirstMatchWins) {
  // A row's number is its position counted from one. A row inserted without renumbering the rest
  // fails here, and the expected rows below rely on those numbers.
  for (std::size_t i = 0; i < kRoutes.size(); ++i) EXPECT_EQ(kRoutes[i].number, int(i) + 1);
  struct Case {
    std::string method, path;
    int row;  // 0: none.
    std::string id;
  };
  // The identifier can hold slashes or be empty: "/api/files/a/b/download" gives "a/b", and
  // "/api/files//download" gives "".
  const Case cases[] = {
      {"GET", "/api/files/tree", 6, ""},
      {"POST", "/api/files/tree", 0, ""},
      {"PATCH", "/api/files/tree", 19, "tree"},  // A change of the record ID "tree".
      {"GET", "/api/files/upload", 18, "upload"},
      {"GET", "/api/files/abc/replicate", 18, "abc/replicate"},
      {"POST", "/api/files/abc/replicate", 9, "abc"},
      {"GET", "/api/files/download", 11, "download"},  // Prefix and suffix overlap.
      {"HEAD", "/api/files//download", 11, ""},
      {"GET", "/api/files/a/b/download", 11, "a/b"},
      {"GET", "/api/files/", 18, ""},
      {"GET", "/api/files/exists", 26, ""},
      {"GET", "/api/files/usage", 17, ""},
      {"DELETE", "/api/files/usage", 17, ""},
      {"GET", "/api/folders/abc", 18, "abc"},
      {"PUT", "/api/folders", 0, ""},
      {"PATCH", "/api/folders", 15, ""},
      {"POST", "/api/folders/copy", 13, ""},
      {"DELETE", "/api/spaces/new", 24, "new"},
      {"POST", "/api/mesh/local/network/key", 0, ""},
      {"GET", "/api/fs/metrics", 3, ""},
      {"POST", "/api/fs/metrics", 28, ""},
      {"get", "/api/files/tree", 0, ""},  // Methods compared exactly.
      {"GET", "/api/files/tree/", 18, "tree/"},
      {"POST", "/api/files/x/copy", 12, "x"},
  };
  for (const auto& c : cases) {
    auto match = MatchRoute(c.method, c.path);
    // Zero stands for no match, so one comparison covers a missing row, an unexpected row and a
    // wrong one.
    EXPECT_EQ(match ? match->row->number : 0, c.row) << c.method << " " << c.path;
    if (match) {
      EXPECT_EQ(match->identifier, c.id) << c.method << " " << c.path;
    }
  }
}

TEST(RouteTableTest, IfNoneMatch) {
  // The quotes belong to the tag, which is why a bare abc in the header does not match.
  const std::string tag = "\"abc\"";
  // Blanks around an entry, a weak prefix W/ and a list are accepted, and an unquoted * matches
  // whatever the tag is. Letter case counts both in the tag and in the prefix.
  const std::pair<std::string, bool> cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {"  \"abc\"\t", true},
      {"\"x\", W/\"abc\"", true},
      {"*", true},
      {"\"x\", *", true},
      {"", false},
      {"abc", false},
      {"\"ABC\"", false},
      {"W/", false},
      {"\"x\",\"y\"", false},
      {"w/\"abc\"", false},
      {"\"*\"", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(NoneMatch(header, tag), want) << header;
}

TEST(RouteTableTest, ResolveTarget) {
  // The URI has to name this very space: another 64-character name, or the same letters in upper
  // case, is refused.
  const std::string space(64, 'a');
  struct Case {
    std::string uri;
    std::string want;  // "!" for "URI not found".
    std::string normal;
  };
  // The target is decoded while the normal form keeps its escapes: "/a%20b/c" gives the target "a
  // b/c", and its normal form changes just the scheme, from QTB to qtb.
  const Case cases[] = {
      {"qtb://" + space + "/@file/abc", "@file/abc", "qtb://" + space + "/@file/abc"},
      {"QTB://" + space + "/a%20b/c", "a b/c", "qtb://" + space + "/a%20b/c"},
      {"qtb://" + space, "", "qtb://" + space},
      {"qtb://" + space + "/", "", "qtb://" + space + "/"},
      {"qtb://" + space + "//x", "/x", "qtb://" + space + "//x"},
      {"qtb://" + space + "/x?", "!", ""},
      {"qtb://" + space + "/x#f", "!", ""},
      {"qtb://" + std::string(64, 'b') + "/x", "!", ""},
      {"qtb://" + std::string(64, 'A') + "/x", "!", ""},
      {"http://" + space + "/x", "!", ""},
      {"qtb://" + space + "/%zz", "!", ""},
      {"not a uri", "!", ""},
  };
  for (const auto& c : cases) {
    std::string normal;
    auto target = ResolveTarget(c.uri, space, &normal);
    if (c.want == "!") {
      // The error can be read only from a failed result, so this check has to stop the test before
      // the next line.
      ASSERT_FALSE(target) << c.uri;
      EXPECT_EQ(target.error().message, "URI not found");
      continue;
    }
    ASSERT_TRUE(target) << c.uri << ": " << target.error().message;
    EXPECT_EQ(*target, c.want) << c.uri;
    EXPECT_EQ(normal, c.normal) << c.uri;
  }
}

TEST(RouteTableTest, CopyDestination) {
  // The parent is cleaned before the name is joined: "a/../b" with "c" gives "b/c". A leading ".."
  // stays on a relative parent but disappears under the root, so "/../a" gives "/a/c". The name
  // loses its outer blanks and slashes first, and is refused if it is then empty, a dot name, or
  // holds a slash or colon.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"", "copy"}, "copy"},    {{"a/b", " copy "}, "a/b/copy"},
      {{"a//b/", "c"}, "a/b/c"}, {{"/a", "c"}, "/a/c"},
      {{"a/../b", "c"}, "b/c"},  {{"../a", "c"}, "../a/c"},
      {{"/../a", "c"}, "/a/c"},  {{"./a/.", "/c/"}, "a/c"},
      {{"a", "x/y"}, "!"},       {{"a", "   "}, "!"},
      {{"a", ".."}, "!"},        {{"a", "."}, "!"},
      {{"a", "b:c"}, "!"},
  };
  for (const auto& [in, want] : cases) {
    auto destination = CopyDestination(in.first, in.second);
    if (want == "!") {
      ASSERT_FALSE(destination) << in.first << " + " << in.second;
      EXPECT_EQ(destination.error().message, "invalid folder name");
    } else {
      ASSERT_TRUE(destination) << in.first << " + " << in.second;
      EXPECT_EQ(*destination, want) << in.first << " + " << in.second;
    }
  }
}

}  // namespace
}  // namespace qtb::api
