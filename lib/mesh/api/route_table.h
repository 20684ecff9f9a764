#pragma once

// The route table of the local API behind the space stage, as data, and the pure readers of
// outside bytes its routes use. LocalAPI::Handle walks kRoutes in order and the first row whose
// method and path match answers; the tests read the same table.
//
// A path pattern is a literal prefix, and when it takes an identifier, an optional literal
// suffix. A pattern without an identifier matches its prefix exactly. One with an identifier
// matches every path that starts with the prefix and ends with the suffix, even where the two
// overlap ("/api/files/download" matches "/api/files/" id "/download"); the identifier is the
// path less the prefix, then less the suffix when still present. It may be empty or hold "/" and
// is looked up unchanged.
//
// Thread safety: constant data and pure functions.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qtb::api {

// What answers a row.
enum class RouteName {
  kFilesystemOperation,
  kHostPassThrough,
  kRelease,
  kAccount,
  kTree,
  kBrowse,
  kUpload,
  kReplicate,
  kContent,
  kDownload,
  kFileCopy,
  kFolderCopy,
  kUploadPath,
  kFolderRename,
  kStorage,
  kUsage,
  kItemLookup,
  kFileChange,
  kFolderCreate,
  kFolderRemove,
  kShare,
  kSharedKeys,
  kRevoke,
  kResolve,
  kExists,
  kHealth,
  kMetricsSink,
};

struct PathPattern {
  std::string_view prefix;
  bool identifier = false;
  std::string_view suffix;  // Only with an identifier.
  std::string_view except;  // A path this pattern never takes ("" for none).
};

struct RouteRow {
  int number;                               // Its place in the table, from 1.
  std::array<std::string_view, 2> methods;  // Empty texts: any method.
  std::array<PathPattern, 4> paths;         // Up to four; the unused have an empty prefix.
  RouteName name;
};

// Every row, in match order.
extern const std::array<RouteRow, 28> kRoutes;

struct RouteMatch {
  const RouteRow* row = nullptr;
  std::string identifier;  // "" for a pattern without one.
};

// The first row that takes method (compared exactly) and path (the decoded path, byte for byte);
// none when no row does ("API route not found").
std::optional<RouteMatch> MatchRoute(std::string_view method, std::string_view path);

// Whether an If-None-Match value names tag: split at ","; each piece trimmed of blanks, "W/"
// dropped from a piece longer than one character, then compared with tag (quotes included) or
// with "*".
bool NoneMatch(std::string_view if_none_match, std::string_view tag);

// The target of a space item URI for the space: the URI must parse, have the scheme "qtb" (any
// case), the host space exactly, and neither query nor fragment; the target is its decoded path
// less one leading "/". Fails with "URI not found". normal gets the URI's normal form.
Result<std::string> ResolveTarget(std::string_view uri, std::string_view space,
                                  std::string* normal = nullptr);

// The destination of a folder copy: name normalised (a failure, an empty result or one holding
// "/" fails with "invalid folder name"), joined to folder with "/" and cleaned lexically
// (repeated "/" collapsed, "." dropped, ".." resolved; an empty folder gives the name alone).
Result<std::string> CopyDestination(std::string_view folder, std::string_view name);

// A path cleaned lexically as above: "" gives ".", a leading "/" stays and ".." above it is
// dropped, ".." at the front of a relative path stays.
std::string CleanPath(std::string_view path);

}  // namespace qtb::api
