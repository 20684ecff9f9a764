#pragma once

// The routes that move file contents between a local caller and a space: the multipart upload,
// the upload of a file on the node's own disk, the replacement of a file's contents (with an
// optional expected revision), the ranged download and the push of a file to durable peers; and
// the pieces they are made of, which the tests read directly.
//
// Uploads are spooled whole to an unlinked file in the storage directory before the space client
// reads any of them, so that nothing outlives the request (not even a killed process) and the
// content hash of an operation identity is known before anything is stored.
//
// Thread safety: the routes run one coroutine per request; the pure functions are pure.
// Blocking: never on the I/O threads (disk work runs on the peer's blocking pool).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"
#include "http/body.h"
#include "http/message.h"
#include "mesh/api/local_api.h"
#include "mesh/api/node_files.h"
#include "mesh/space/client.h"
#include "mesh/space/fsop.h"
#include "runtime/runtime.h"

namespace qtb::api {

// The header that carries an operation's persistent identity.
inline constexpr std::string_view kRequestIDHeader = "X-QTB-Request-ID";
// The header that asks a ranged download for the wide read-ahead window.
inline constexpr std::string_view kReadAheadHeader = "X-QTB-Read-Ahead";
// The most bytes of a "folder" or "symlink" form field.
inline constexpr std::size_t kFormFieldLimit = 8192;
// The name prefixes of the spools (the node's start-up sweep removes what a crash could leave of
// the second; the first is unlinked at once).
inline constexpr std::string_view kUploadSpoolPrefix = ".incoming-";
inline constexpr std::string_view kContentSpoolPrefix = space::kOperationSpoolPrefix;

// The failures of these routes, as callers see them.
inline constexpr std::string_view kOneFileRequired = "one file required";
inline constexpr std::string_view kInvalidFolder = "invalid folder";
inline constexpr std::string_view kInvalidSymlink = "invalid symlink";
inline constexpr std::string_view kBodyTooLarge = "request body too large";
inline constexpr std::string_view kFileUnavailable = "selected file is unavailable";
inline constexpr std::string_view kNotRegular = "select a regular file";
inline constexpr std::string_view kNodeFileRefused =
    "files of the node's own directories are not permitted";
inline constexpr std::string_view kInvalidRevision = "If-Match requires the signed file revision";
inline constexpr std::string_view kInvalidIdentity = space::kInvalidRequestIdentity;

// The body limits for a store quota: an upload takes the quota and 1 MiB for the form around the
// file, saturating instead of overflowing (a quota near 2^63 still uploads); a content
// replacement the quota alone. A negative quota allows nothing.
std::uint64_t UploadLimit(std::int64_t quota);
std::uint64_t ContentLimit(std::int64_t quota);

// The expected revision of an If-Match value: every leading and trailing double quote removed,
// then "" or 64 hexadecimal digits, returned in lower case (the space client compares it as text
// with the lower-case record hash). Anything else (a weak tag, 63 digits) fails with code
// "invalid" and kInvalidRevision.
Result<std::string> ExpectedRevision(std::string_view if_match);

// The file name of a form part's filename: what follows its last "/".
std::string_view PartFileName(std::string_view filename);

// The checks of a local file to upload: path absolute and opening (O_NONBLOCK, so a FIFO cannot
// hold the request), a regular file, and none of the node's own files. Returns the open
// descriptor (blocking again) and its size. Blocking.
struct OpenedLocalFile {
  int fd = -1;
  std::uint64_t size = 0;
};
Result<OpenedLocalFile> OpenLocalFile(const std::string& path, const NodeFiles& node);

// The routes (rows 8-11 and 14 of the route table); each answers without the local headers or
// fails for MapFailure.
Task<Result<http::Response>> UploadRoute(const LocalAPI& api, RouteRequest& r);
Task<Result<http::Response>> UploadPathRoute(const LocalAPI& api, RouteRequest& r);
Task<Result<http::Response>> ContentRoute(const LocalAPI& api, RouteRequest& r,
                                          const std::string& id);
Task<Result<http::Response>> DownloadRoute(const LocalAPI& api, RouteRequest& r,
                                           const std::string& id);
Task<Result<http::Response>> ReplicateRoute(const LocalAPI& api, RouteRequest& r,
                                            const std::string& id);

}  // namespace qtb::api
