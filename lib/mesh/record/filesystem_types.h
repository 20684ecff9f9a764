#pragma once

// The JSON records of the filesystem protocol: how an authority is described and certified, how
// a coordinator is asked and answers, the durability receipts, and the commits of a space's log;
// the checks that belong to the types themselves; the filesystem error codes; and the two key
// texts a coordinator derives from them.
//
// Member order and omit flags are part of every hash and signature made over these types. Lists
// and maps that are never omitted are optionals, so that null and empty stay apart; raw JSON
// values (arguments, results) keep their text, and a present null is present.
//
// Descriptors this system builds write node IDs in lowercase: the sealed request envelope binds
// the ID text as written in the descriptor, and a coordinator opens with its own (lowercase) ID.
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mesh/record/descriptor.h"
#include "mesh/record/record.h"

namespace qtb::record {

// The largest arguments text of a request.
inline constexpr std::size_t kMaxFilesystemArguments = 4'194'304;
// The most records one commit or transaction may carry.
inline constexpr std::size_t kMaxFilesystemRecords = 256;

// A signed request to a coordinator.
struct FilesystemRequest {
  std::int64_t version = kFilesystemVersion;
  std::string id;  // 64 hex digits: the digest of 32 random bytes.
  std::string operation;
  Capability capability;
  std::string input_hash;  // Omitted when empty; else 64 hex digits naming the caller's input.
  json::Raw arguments;     // At most kMaxFilesystemArguments bytes; null when absent.
  std::string signature;   // By the capability's actor (its Public view).

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("version", self.version);
    v("id", self.id);
    v("operation", self.operation);
    v("capability", self.capability);
    v("input_hash", self.input_hash, json::kOmitEmpty);
    v("arguments", self.arguments);
    v("signature", self.signature);
  }
};

// A coordinator's signed answer: a result, or a code and a detail.
struct FilesystemReply {
  std::int64_t version = kFilesystemVersion;
  std::string id;            // The request's ID.
  std::string request_hash;  // digest of the canonical JSON of the request.
  std::string node_id;       // The answering coordinator.
  json::Raw result;
  std::string code;
  std::string detail;
  std::string signature;  // By the answering node.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("version", self.version);
    v("id", self.id);
    v("request_hash", self.request_hash);
    v("node_id", self.node_id);
    v("result", self.result, json::kOmitEmpty);
    v("code", self.code, json::kOmitEmpty);
    v("detail", self.detail, json::kOmitEmpty);
    v("signature", self.signature);
  }
};

// A coordinator's signed statement that it holds a chunk (manifest empty) or every new chunk of a
// file revision (manifest = hash = the file record's Hash) durably.
struct FilesystemReceipt {
  std::string manifest;
  std::int64_t version = kFilesystemVersion;
  std::string space;
  std::string hash;
  std::int64_t size = 0;  // Chunk: its ciphertext size. Manifest: the new chunks' total.
  std::string node_id;
  std::string signature;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("manifest", self.manifest, json::kOmitEmpty);
    v("version", self.version);
    v("space", self.space);
    v("hash", self.hash);
    v("size", self.size);
    v("node_id", self.node_id);
    v("signature", self.signature);
  }
};

// One generation of a space's commit log; also a canonical journal file.
struct FilesystemCommit {
  std::optional<FilesystemSpec> spec;  // Required on generation 1.
  std::string space;
  std::uint64_t generation = 0;
  std::string request_id;
  std::string request_hash;
  std::optional<std::vector<Record>> records;               // At most 256.
  std::optional<std::map<std::string, std::string>> heads;  // Record ID -> head revision Hash.
  json::Raw result;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("spec", self.spec, json::kOmitEmpty);
    v("space", self.space);
    v("generation", self.generation);
    v("request_id", self.request_id);
    v("request_hash", self.request_hash);
    v("records", self.records);
    v("heads", self.heads);
    v("result", self.result, json::kOmitEmpty);
  }
};

// The arguments of the "commit" operation.
struct FilesystemTransaction {
  bool noop = false;
  std::uint64_t base = 0;
  std::optional<std::vector<Record>> records;  // At most 256.
  std::vector<FilesystemReceipt> receipts;
  json::Raw result;
  bool import_records = false;  // "import": records imported by an owner migration.
  std::map<std::string, std::string> heads;
  bool namespace_snapshot = false;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("noop", self.noop, json::kOmitEmpty);
    v("base", self.base);
    v("records", self.records);
    v("receipts", self.receipts, json::kOmitEmpty);
    v("result", self.result, json::kOmitEmpty);
    v("import", self.import_records, json::kOmitEmpty);
    v("heads", self.heads, json::kOmitEmpty);
    v("namespace_snapshot", self.namespace_snapshot, json::kOmitEmpty);
  }
};

// Version, ID, capability, the actor's signature, the arguments' size and the input hash; any
// failure is "invalid signed filesystem request".
Result<> Validate(const FilesystemRequest& request);
// True when the receipt is well formed, signed by its node, within the size rules of its kind,
// and its node is one of the descriptor's.
bool Validate(const FilesystemReceipt& receipt, const FilesystemDescriptor& descriptor);

// A filesystem error: an Error whose code is a filesystem code and whose message is the detail.
// Wrapping keeps the code.
Error FilesystemError(Code code, std::string detail);
// True when the error carries a filesystem code ("invalid" ... "quota").
bool IsFilesystemError(const Error& error);
// The wire code of any error: its filesystem code; "unavailable" for an unreachable metadata
// cluster, a cancellation or a passed deadline; "invalid" for everything else.
std::string_view filesystemErrorCode(const Error& error);

// The metadata-cluster key of a log entry: "/quintarbloom/v3/" + space + "/log/" + generation in
// decimal, zero-padded to 20 digits.
std::string fsLogKey(std::string_view space, std::uint64_t generation);

// The binding of a record's name in its parent folder: the parent path joined with "/", ":", and
// the name tag. A folder's parent is its path without the last element; a file's is its path.
std::string fsBinding(const Record& record);

}  // namespace qtb::record
