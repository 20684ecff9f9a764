#pragma once

// The frame every write of a space client follows (Client::Write): the write lock passed down, a
// refresh, a private view, the operation's checks and records, one commit against the view's
// generation and, where the operation allows it, bounded retries after a conflict, each on a view
// read with a refresh. Also the check that a file-API request still names the inode it meant.
//
// Builders take items and folders from the view by identity (ParentFolder, FolderByID,
// View::FolderByIdentity): a secret taken by display path may belong to another folder of the
// same name.
//
// Thread safety: plain values. A frame's build runs on the blocking pool while its writer waits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/record/record.h"
#include "mesh/space/client.h"
#include "mesh/space/namespace.h"

namespace qtb::space {

// The most commits a retrying write makes for one change.
inline constexpr int kMaxWriteCommits = 32;

// What one attempt of a write commits.
struct WritePlan {
  // The signed records; none: nothing to write, and the frame ends without a commit.
  std::vector<record::Record> records;
  // The result object the authority keeps with the commit; none sends null.
  std::optional<json::Raw> result;
  // Commit no records but a no-op that stores result under the operation's identity (the change
  // is already there); retried on conflict like any commit.
  bool noop = false;
};

struct WriteFrame {
  // Checks the operation's preconditions on the attempt's private view and builds its signed
  // records (called again on every attempt, with the new view). Runs on the blocking pool.
  std::function<Result<WritePlan>(const View& view)> build;
  // Commits in all: 1 makes no retry.
  int max_commits = 1;
  // The detail of the "conflict" after the last of several commits met a conflict.
  std::string busy;
  // The first attempt reads its view with a refresh; off when the caller just refreshed.
  bool refresh = true;
  // The first attempt's view when the caller already holds one (no read then).
  std::optional<View> view;
  CallValues values;
  CommitOptions commit;
};

struct WriteOutcome {
  bool committed = false;           // False when the plan had nothing to write.
  record::FilesystemCommit commit;  // The accepted commit, when committed.
  WritePlan plan;                   // The last attempt's plan.
  View view;                        // The last attempt's view (before its commit).
};

// The result object of inode operations: the record ID they made or changed.
struct IdResult {
  std::string id;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
  }
};

// The rule for the name of a new or moved entry: not empty, not "." or "..", and no "/",
// backslash or NUL. Nothing else is changed or refused (no trimming, no case folding).
bool ValidEntryName(std::string_view name);

// Nothing when values carry no expected binding; otherwise the item's decrypted name must be the
// binding's name and the record ID of the folder holding it, found by the item's parent identity
// path ("" for the space root), the binding's parent. Else "notfound", "source pathname no
// longer names this inode".
Result<> CheckFilesystemBinding(const CallValues& values, const View& view, const Item& item);

}  // namespace qtb::space
