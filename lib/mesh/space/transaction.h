#pragma once

// The arguments of a "commit" as the space client fills them, and the test a retrying writer
// applies to a failed commit.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/record/record.h"

namespace qtb::space {

// A commit of records (in the caller's order) built against generation base: receipts as
// obtained (left out when there are none), result the caller's JSON or the literal null when
// there is none, and namespace_snapshot set when a folder record other than a creation is among
// the records (a folder moved or removed changes the paths below it).
record::FilesystemTransaction CommitTransaction(std::vector<record::Record> records,
                                                std::uint64_t base,
                                                std::vector<record::FilesystemReceipt> receipts,
                                                std::optional<json::Raw> result);

// A commit without records that stores result (the literal null when empty) under the request's
// identity: noop, base and result; records is null.
record::FilesystemTransaction NoopTransaction(std::uint64_t base, json::Raw result);

// The chunks the file records among records list, in order (repeats kept): what their upload pins
// cover.
std::vector<record::Blob> FileChunks(const std::vector<record::Record>& records);

// Whether a writer that retries should read the tree again and commit anew: the code "conflict",
// or a text holding "revision conflict".
bool IsFilesystemConflict(const Error& error);

}  // namespace qtb::space
