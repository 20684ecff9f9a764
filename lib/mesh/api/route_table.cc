/*
 * Decides which route answers a request and turns the outside text those routes receive into
 * checked values. MatchRoute walks the constant table from the top, testing the method with
 * TakesMethod and then each path pattern with Cut, whose result becomes the match's identifier.
 * The other readers stand apart from the table: one compares entity tags, one turns a space URI
 * into a path, and one builds a copy's destination through CleanPath. Nothing here keeps state
 * between calls, but the order of the rows is part of the behaviour.
 */
#include "mesh/api/route_table.h"

#include <vector>

#include "base/url.h"
#include "mesh/space/client.h"

namespace qtb::api {

namespace {

constexpr std::string_view kAny = "";

PathPattern Exact(std::string_view path) { return PathPattern{path, false, "", ""}; }
PathPattern WithID(std::string_view prefix, std::string_view suffix = "",
                   std::string_view except = "") {
  return PathPattern{prefix, true, suffix, except};
}

bool TakesMethod(const RouteRow& row, std::string_view method) {
  // Only the first slot marks a row open to any method. The second is also empty in a row that
  // names a single method, so testing it here would open that row to all.
  if (row.methods[0].empty()) return true;
  for (std::string_view m : row.methods) {
    // Skips the unused slot, which would otherwise accept an empty method.
    if (!m.empty() && m == method) return true;
  }
  return false;
}

// No value means no match, while an empty string is a match without an identifier; callers must
// test the optional, not the text.
std::optional<std::string> Cut(const PathPattern& p, std::string_view path) {
  // An unused slot of a row has an empty prefix and would otherwise match an empty path.
  if (p.prefix.empty()) return std::nullopt;
  if (!p.except.empty() && path == p.except) return std::nullopt;
  if (!p.identifier) {
    if (path != p.prefix) return std::nullopt;
    return std::string();
  }
  if (!path.starts_with(p.prefix) || !path.ends_with(p.suffix)) return std::nullopt;
  std::string_view id = path.substr(p.prefix.size());
  // The suffix may overlap the prefix's last "/". "/api/files/a/download" leaves "a/download" and
  // then "a", but "/api/files/download" leaves "download", which no longer ends with "/download"
  // and stays whole.
  if (id.ends_with(p.suffix)) id.remove_suffix(p.suffix.size());
  return std::string(id);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The rows of the other route families (host pass-through, uploads and downloads, storage
// reports, health) stand here in their places, so that the order holds for every path.
const std::array<RouteRow, 28> kRoutes = {{
    {1, {"POST"}, {Exact("/api/fs/v3/operation")}, RouteName::kFilesystemOperation},
    {2,
     {kAny},
     {Exact("/api/updates"), Exact("/api/updates/check"), Exact("/api/system/overview"),
      Exact("/api/mobile/peers")},
     RouteName::kHostPassThrough},
    {3, {"GET"}, {Exact("/api/fs/metrics")}, RouteName::kHostPassThrough},
    {4,
     {"GET"},
     {Exact("/api/mobile/release"), Exact("/api/mobile/release/download")},
     RouteName::kRelease},
    {5, {"GET"}, {Exact("/api/account")}, RouteName::kAccount},
    {6, {"GET"}, {Exact("/api/files/tree")}, RouteName::kTree},
    {7, {"GET"}, {Exact("/api/files/browse")}, RouteName::kBrowse},
    {8, {"POST"}, {Exact("/api/files/upload")}, RouteName::kUpload},
    {9, {"POST"}, {WithID("/api/files/", "/replicate")}, RouteName::kReplicate},
    {10, {"PUT"}, {WithID("/api/files/", "/content")}, RouteName::kContent},
    {11, {"GET", "HEAD"}, {WithID("/api/files/", "/download")}, RouteName::kDownload},
    {12, {"POST"}, {WithID("/api/files/", "/copy")}, RouteName::kFileCopy},
    {13, {"POST"}, {Exact("/api/folders/copy")}, RouteName::kFolderCopy},
    {14, {"POST"}, {Exact("/api/files/upload-path")}, RouteName::kUploadPath},
    {15, {"PATCH"}, {Exact("/api/folders")}, RouteName::kFolderRename},
    {16, {kAny}, {Exact("/api/storage")}, RouteName::kStorage},
    {17, {kAny}, {Exact("/api/files/usage")}, RouteName::kUsage},
    {18,
     {"GET"},
     {WithID("/api/files/", "", "/api/files/exists"), WithID("/api/folders/")},
     RouteName::kItemLookup},
    {19, {"PATCH", "DELETE"}, {WithID("/api/files/")}, RouteName::kFileChange},
    {20, {"POST"}, {Exact("/api/folders")}, RouteName::kFolderCreate},
    {21, {"DELETE"}, {Exact("/api/folders")}, RouteName::kFolderRemove},
    {22, {"POST"}, {Exact("/api/spaces")}, RouteName::kShare},
    {23, {"GET"}, {Exact("/api/spaces")}, RouteName::kSharedKeys},
    {24, {"DELETE"}, {WithID("/api/spaces/")}, RouteName::kRevoke},
    {25, {"GET"}, {Exact("/api/resolve")}, RouteName::kResolve},
    {26, {"GET"}, {Exact("/api/files/exists")}, RouteName::kExists},
    {27, {kAny}, {Exact("/api/health"), Exact("/api/stats")}, RouteName::kHealth},
    {28, {"POST"}, {Exact("/api/fs/metrics")}, RouteName::kMetricsSink},
}};

// A row that fails on method or path only passes the search on: GET "/api/files/exists" is
// excepted from row 18 and reaches row 26. Narrow rows must stand before wide ones, as row 17 does
// for "/api/files/usage", which row 18 would take as an identifier. The returned row points into
// the constant table and stays valid.
std::optional<RouteMatch> MatchRoute(std::string_view method, std::string_view path) {
  for (const RouteRow& row : kRoutes) {
    if (!TakesMethod(row, method)) continue;
    for (const PathPattern& p : row.paths) {
      if (auto id = Cut(p, path)) return RouteMatch{&row, std::move(*id)};
    }
  }
  return std::nullopt;
}

bool NoneMatch(std::string_view if_none_match, std::string_view tag) {
  std::string_view rest = if_none_match;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a comma, the count is npos and the piece is all that remains, so the last tag is
    // compared before the loop ends.
    std::string_view piece = Trim(rest.substr(0, comma));
    // Makes the comparison weak for the header's side: W/"a" matches the tag "a" with its quotes.
    // The tag argument is not stripped.
    if (piece.size() > 1 && piece.starts_with("W/")) piece.remove_prefix(2);
    if (piece == tag || piece == "*") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

Result<std::string> ResolveTarget(std::string_view uri, std::string_view space,
                                  std::string* normal) {
  const auto not_found = [] { return Fail("URI not found"); };
  auto url = ParseUrl(uri);
  if (!url) return not_found();
  if (url->scheme != "qtb" || url->host != space || url->has_query || url->has_fragment) {
    return not_found();
  }
  // Decoded only after the URI was split, so an escaped "?" or "#" becomes part of the target and
  // is not taken for a query or fragment.
  auto path = PercentDecode(url->path);
  if (!path) return not_found();
  std::string_view target = *path;
  if (target.starts_with('/')) target.remove_prefix(1);
  if (normal) *normal = url->String();
  // Copied, because target is a view into the local path.
  return std::string(target);
}

std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // Leading ".." kept in a relative path.
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // True only when the last part is a real name that ".." can cancel. "a/../../b" drops a,
      // then keeps the second ".." and gives "../b"; a rooted "/../b" gives "/b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  // A relative path can cancel out entirely, as "a/.." does; a rooted one still yields "/".
  if (!rooted && parts.empty()) return std::string(".");
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

Result<std::string> CopyDestination(std::string_view folder, std::string_view name) {
  auto normal = space::Normalize(name);
  // Checked after normalising, so the text tested is the very text joined below.
  if (!normal || normal->empty() || normal->find('/') != std::string::npos) {
    return Fail("invalid folder name");
  }
  // Joining to an empty folder would put "/" in front and make the result rooted.
  if (folder.empty()) return CleanPath(*normal);
  std::string joined(folder);
  joined.push_back('/');
  joined.append(*normal);
  // Cleans the folder's part too: folder "a/../b" with name "c" gives "b/c".
  return CleanPath(joined);
}

}  // namespace qtb::api
