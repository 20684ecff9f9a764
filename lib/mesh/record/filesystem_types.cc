/*
 * Validates signed requests and receipts, maps errors to wire codes, and derives log keys and name
 * bindings. The functions share no state of their own, but request validation goes through the
 * default chain cache.
 */
#include "mesh/record/filesystem_types.h"

#include <cstdio>
#include <set>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "mesh/record/key.h"
#include "mesh/record/validate.h"

namespace qtb::record {
// The checks stop at the first failure. The capability's chain is verified before its Public view
// supplies the key for the request's signature, so a signature counts only for an actor whose
// chain holds.
Result<> Validate(const FilesystemRequest& request) {
  // Callers send many requests under one capability; its chain is verified once.
  if (request.version != kFilesystemVersion || !IsHex32(request.id) || !json::ValidText(request) ||
      !DefaultChainCache().Check(request.capability) ||
      !crypto::verify(request.capability.Public(), request, request.signature) ||
      request.arguments.text.size() > kMaxFilesystemArguments ||
      (!request.input_hash.empty() && !IsHex32(request.input_hash))) {
    return Fail(Code::kInvalid, "invalid signed filesystem request");
  }
  return {};
}

bool Validate(const FilesystemReceipt& receipt, const FilesystemDescriptor& descriptor) {
  if (receipt.version != kFilesystemVersion || !IsHex32(receipt.space) || !IsHex32(receipt.hash)) {
    return false;
  }
  // The key is the one the receipt itself names, so this proves only who signed; the loop below
  // ties that node to the descriptor.
  if (!crypto::verify(receipt.node_id, receipt, receipt.signature)) return false;
  // A manifest total may be 0, when a revision adds no new chunks.
  if (!receipt.manifest.empty()) {
    if (receipt.manifest != receipt.hash || receipt.size < 0) return false;
  } else if (receipt.size < kMinBlobSize || receipt.size > kMaxBlobSize) {
    return false;
  }
  for (const auto& node : descriptor.Nodes()) {
    if (node.id == receipt.node_id) return true;
  }
  return false;
}

Error FilesystemError(Code code, std::string detail) {
  // This keeps IsFilesystemError true for whatever is returned.
  if (CodeName(code).empty()) code = Code::kInvalid;
  return Error::Of(code, std::move(detail));
}

bool IsFilesystemError(const Error& error) { return !CodeName(error.code).empty(); }

std::string_view filesystemErrorCode(const Error& error) {
  if (IsFilesystemError(error)) return CodeName(error.code);
  if (error.code == Code::kMetadataUnavailable || error.IsCancelledOrDeadline()) {
    return CodeName(Code::kUnavailable);
  }
  return CodeName(Code::kInvalid);
}

std::string fsLogKey(std::string_view space, std::uint64_t generation) {
  // The largest generation has 20 digits, which fit with the terminating zero. Padding makes text
  // order follow numeric order, so 2 sorts before 10.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(generation));
  std::string key = "/quintarbloom/v3/";
  key.append(space);
  key += "/log/";
  key += digits;
  return key;
}

std::string fsBinding(const Record& record) {
  std::vector<std::string> parent = Elements(record.path);
  // Folder a/b/c and a file in a/b with the same tag both give "a/b:tag", so they compete for one
  // name.
  if (record.kind == kKindFolder && !parent.empty()) parent.pop_back();
  return JoinPath(parent) + ":" + record.name_tag;
}

}  // namespace qtb::record
