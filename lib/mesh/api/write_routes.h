#pragma once

// The routes of the table that change a space: the filesystem operation route, file changes and
// copies, folder renames, removals, copies and moves, and the shared keys. Each takes the request
// past the space stage (its body still unread) and returns an answer without the local headers,
// or a failure for MapFailure with nothing written. The space client's operations check
// their own permissions; their failures pass through unchanged.
//
// Thread safety: one coroutine per request; no state of their own.

#include <string>

#include "base/error.h"
#include "http/message.h"
#include "mesh/api/local_api.h"
#include "runtime/runtime.h"

namespace qtb::api {

// POST "/api/fs/v3/operation": one filesystem operation of a mount client
// (space::FilesystemOperation) on the body, read up to its 2 MiB bound; answers the operation's
// JSON object.
Task<Result<http::Response>> FilesystemOperationRoute(RouteRequest& r);

// PATCH "/api/files/" id: {"name", "folder"}, absent or null unchanged; DELETE: the file removed.
// Answers the file object of the item the change returns.
Task<Result<http::Response>> FileChange(RouteRequest& r, const std::string& id);

// PATCH "/api/folders": {"path", "name"}; the folder renamed in place. Answers {"ok":true}.
Task<Result<http::Response>> FolderRename(RouteRequest& r);
// DELETE "/api/folders?path=": the folder and everything under it. Answers {"deleted":true}.
Task<Result<http::Response>> FolderRemove(RouteRequest& r);
// POST "/api/folders/copy": {"path", "folder", "name", "move"}; the folder copied (or moved) to
// the new folder "name" (normalised, a single name) in "folder". Answers {"ok":true}.
Task<Result<http::Response>> FolderCopy(RouteRequest& r);

// POST "/api/files/" id "/copy": {"name", "folder"}; the source's decrypted content streamed into
// a file of that name (empty: the source's) in the folder as sent, its symlink kept. Answers the
// file object of the new file.
Task<Result<http::Response>> FileCopy(RouteRequest& r, const std::string& id);

// POST "/api/spaces": {"path", "permissions"}; the folder shared as a new key. Answers {"id",
// "key", "path" as sent, "permissions"}.
Task<Result<http::Response>> ShareFolder(RouteRequest& r);
// GET "/api/spaces": the keys shared so far, with their scope folder's display path and whether
// they are revoked ([] when none).
Task<Result<http::Response>> SharedKeys(RouteRequest& r);
// DELETE "/api/spaces/" id: the shared key of that recipient identifier revoked; {"revoked":true}.
Task<Result<http::Response>> RevokeKey(RouteRequest& r, const std::string& id);

}  // namespace qtb::api
