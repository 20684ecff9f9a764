/*
 * Builds commit arguments by moving records, receipts and the result into a transaction, gathers
 * the chunks of file records, and sorts failed commits into conflicts and the rest, without
 * keeping any state between calls.
 */
#include "mesh/space/transaction.h"

#include <utility>

#include "mesh/record/filesystem_operations.h"

namespace qtb::space {

namespace {

// Both builders pass their result through here, so tx.result never stays empty.
json::Raw OrNull(json::Raw result) {
  if (result.empty()) return json::Raw{"null"};
  return result;
}

}  // namespace

record::FilesystemTransaction CommitTransaction(std::vector<record::Record> records,
                                                std::uint64_t base,
                                                std::vector<record::FilesystemReceipt> receipts,
                                                std::optional<json::Raw> result) {
  record::FilesystemTransaction tx;
  tx.base = base;
  for (const record::Record& r : records) {
    if (r.kind == record::kKindFolder && r.action != record::kActionCreate) {
      tx.namespace_snapshot = true;
    }
  }
  // Moved only after the loop above, which still reads records.
  tx.records = std::move(records);
  tx.receipts = std::move(receipts);
  // A missing result and a present but empty one both end as null.
  tx.result = OrNull(result ? std::move(*result) : json::Raw{});
  return tx;
}

record::FilesystemTransaction NoopTransaction(std::uint64_t base, json::Raw result) {
  record::FilesystemTransaction tx;
  tx.noop = true;
  tx.base = base;
  tx.result = OrNull(std::move(result));
  return tx;
}

std::vector<record::Blob> FileChunks(const std::vector<record::Record>& records) {
  std::vector<record::Blob> chunks;
  for (const record::Record& r : records) {
    if (r.kind != record::kKindFile) continue;
    chunks.insert(chunks.end(), r.blobs.begin(), r.blobs.end());
  }
  return chunks;
}

bool IsFilesystemConflict(const Error& error) {
  // The text search catches errors without the code, such as "file revision conflict at
  // notes.txt"; a plain error reading just "conflict" matches neither test.
  return record::filesystemErrorCode(error) == "conflict" ||
         error.message.find("revision conflict") != std::string::npos;
}

}  // namespace qtb::space
