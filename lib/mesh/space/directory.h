#pragma once

// Directory moves and removals planned on a view: the records of one transaction, built and
// signed, without committing them. Client::MoveDirectory, Client::RemoveDirectory and the batched
// removal of Client::RemoveFolder run these inside the write frame; tests run them on views they
// build themselves.
//
// Large folders:
// - A rename in place (same parent) writes only the folder's own revision: its identity path, its
//   secret and everything below it stay as they are, and so do the records below.
// - A move to another parent rewrites the whole subtree in one transaction, so that no item ever
//   drops out of the tree; a subtree beyond one transaction (256 records, or an encoded commit
//   beyond the authority's argument bound) is refused before anything is journaled.
// - A recursive removal beyond one transaction (Client::RemoveFolder) is cut into batches, deepest
//   items first, each a valid tree once applied.
//
// Every record is sealed under the secret of its parent folder found by identity, never under a
// folder reached by display path.
//
// Thread safety: pure functions of their arguments.

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "mesh/record/record.h"
#include "mesh/space/client.h"
#include "mesh/space/namespace.h"
#include "mesh/space/write.h"

namespace qtb::space {

inline constexpr std::string_view kMoveLimit =
    "atomic directory move exceeds the supported transaction size";
inline constexpr std::string_view kRemovalLimit =
    "atomic directory removal exceeds the supported transaction size";
inline constexpr std::string_view kMoveBusy = "directory move remains busy after bounded retries";
inline constexpr std::string_view kRemovalBusy =
    "directory removal remains busy after bounded retries";

// What a directory move asks for.
struct DirectoryMove {
  std::string inode;   // The folder moved.
  std::string name;    // Its new name.
  std::string parent;  // The destination parent's inode ("" the space root).
  bool replace = false;
  bool no_replace = false;
};

// The plan of a move and the moved folder's item as it will be once committed (for a no-op, the
// folder as it is).
struct PlannedMove {
  WritePlan plan;
  Item moved;
};

// True when the identity path path is scope or lies below it, element by element.
bool Within(const std::vector<std::string>& path, const std::vector<std::string>& scope);

// The live items of view whose record path is within the folder's (the folder included), the
// deepest first: an item comes before the folder that holds it, so that any leading part of the
// list removed leaves a valid tree. Ties in record ID order.
std::vector<const Item*> SubtreeDeepestFirst(const View& view, const Item& folder);

// Whether records fit one commit: at most 256 of them, and their encoding well within the bound
// of a request's arguments (the rest of the transaction gets a margin).
bool FitsOneCommit(std::size_t records, std::size_t encoded_bytes);
// The bytes one record adds to a commit's encoding.
std::size_t EncodedSize(const record::Record& record);

// The signed delete revision of folder (no payload, name tag or chunks).
Result<record::Record> DeletedFolder(const Client& client, const Item& folder);

// The checks and records of one attempt of Client::MoveDirectory on view, in the order the mount
// client relies on: the folder, the expected binding, the destination parent, a cycle, the name,
// the destination; then the size bounds.
Result<PlannedMove> PlanDirectoryMove(const Client& client, const View& view,
                                      const DirectoryMove& move, const CallValues& values);

// The checks and records of one attempt of Client::RemoveDirectory on view: the folder, the root,
// the expected binding, the contents (when not recursive), then the size bounds.
Result<WritePlan> PlanDirectoryRemoval(const Client& client, const View& view,
                                       const std::string& inode, bool recursive,
                                       const CallValues& values);

// One batch of a removal too large for one transaction: the deepest items of the folder's
// subtree that fit one commit, or the whole subtree (folder last) when it fits; last tells which.
// "folder not found" when the folder is gone.
Result<WritePlan> PlanRemovalBatch(const Client& client, const View& view, const std::string& inode,
                                   bool* last);

}  // namespace qtb::space
