#pragma once

// What both ends of the filesystem RPC encode: the operation names, the argument and result
// objects of the operations a coordinator answers itself ("spec", "sync", "receipt",
// "initialize", "attest"), the hash that names a request, and the check a caller applies to a
// coordinator's reply before believing anything in it. Results are signed inside replies, so
// member order and omit flags are part of the wire format; coordinators and space clients share
// these definitions so that the signed bytes have one source.
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mesh/record/filesystem_types.h"

namespace qtb::record {

// The operation names, matched exactly.
inline constexpr std::string_view kOpSpec = "spec";
inline constexpr std::string_view kOpSync = "sync";
inline constexpr std::string_view kOpAttest = "attest";
inline constexpr std::string_view kOpCommit = "commit";
inline constexpr std::string_view kOpReceipt = "receipt";
inline constexpr std::string_view kOpInitialize = "initialize";
inline constexpr std::string_view kOpMigrationAudit = "migration-audit";
inline constexpr std::string_view kOpMigrationVerify = "migration-verify";
inline constexpr std::string_view kOpMigrationFinish = "migration-finish";
inline constexpr std::string_view kOpStage = "stage";

// The routes under "/api/mesh/v3/fs".
inline constexpr std::string_view kRouteRPC = "/rpc";
inline constexpr std::string_view kRouteStage = "/stage";

// The most commits one "sync" answer carries; callers page with `since`.
inline constexpr std::int64_t kSyncPage = 2;

// The status of a registered space.
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusImporting = "importing";

// A registered space as coordinators store it and as "spec" answers it: the owner's certificate
// and whether the space still imports.
struct FilesystemSpace {
  FilesystemSpec spec;
  std::string status;  // kStatusReady or kStatusImporting.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("spec", self.spec);
    v("status", self.status);
  }
};

// "sync" arguments: the generation the caller already holds.
struct SyncArguments {
  std::uint64_t since = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("since", self.since);
  }
};

// "sync" result: the certified spec, the current generation, the next log entries after `since`
// (at most kSyncPage, [] when none) and whether more follow.
struct FilesystemSync {
  FilesystemSpec spec;
  std::uint64_t generation = 0;
  std::optional<std::vector<FilesystemCommit>> commits;
  bool more = false;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("spec", self.spec);
    v("generation", self.generation);
    v("commits", self.commits);
    v("more", self.more);
  }
};

// "spec" result of a registered space.
struct SpecResult {
  FilesystemDescriptor descriptor;
  FilesystemSpace space;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("descriptor", self.descriptor);
    v("space", self.space);
  }
};

// "spec" result of a space without a certificate: how many stored records (all revisions) carry
// its root, so the owner can tell a new space from one that needs a migration.
struct LegacySpecResult {
  FilesystemDescriptor descriptor;
  std::int64_t legacy_records = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("descriptor", self.descriptor);
    v("legacy_records", self.legacy_records);
  }
};

// "receipt" result: the commit the request produced, or the zero commit and found false.
struct ReceiptResult {
  FilesystemCommit commit;
  bool found = false;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("commit", self.commit);
    v("found", self.found);
  }
};

// "initialize" arguments.
struct InitializeArguments {
  FilesystemSpec spec;
  bool importing = false;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("spec", self.spec);
    v("importing", self.importing);
  }
};

// "attest" result: a signed manifest receipt, or the new chunks the node still lacks.
struct Attestation {
  std::optional<FilesystemReceipt> receipt;
  std::vector<Blob> missing;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("receipt", self.receipt, json::kOmitEmpty);
    v("missing", self.missing, json::kOmitEmpty);
  }
};

// "attest" arguments: the file revision whose new chunks the node is asked to vouch for.
struct AttestArguments {
  Record record;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("record", self.record);
  }
};

// "stage" arguments (route "/stage", before the ciphertext part): the file revision and the one
// chunk of it that the payload carries.
struct StageArguments {
  Record record;
  Blob blob;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("record", self.record);
    v("blob", self.blob);
  }
};

// The chunks of record that its previous revision (or none) does not list with the same hash and
// size, each hash once, in the record's order: what a file revision needs attested. Clients and
// coordinators apply the same rule.
std::vector<Blob> NewChunks(const Record* previous, const Record& record);

// The hash that names a request in replies, commits and stored receipts: the lowercase
// hexadecimal SHA-256 of its canonical JSON (no "signature", members sorted).
std::string RequestHash(const FilesystemRequest& request);

// The check on the body of a coordinator's 200 answer to a request with request_id whose hash
// (RequestHash of the request as sent) is request_hash, addressed to the node whose ID (from the
// descriptor, never from the answer) is node_id: the body parses as a reply, its version is 3,
// it names the request's ID, that node and that hash, and its signature verifies under that
// node's ID. The first failed check is returned as a plain error naming it; callers that must
// not tell the cases apart map every failure to one answer.
Result<FilesystemReply> VerifyReply(std::string_view body, std::string_view request_id,
                                    std::string_view request_hash, std::string_view node_id);
inline Result<FilesystemReply> VerifyReply(std::string_view body, const FilesystemRequest& request,
                                           std::string_view node_id) {
  return VerifyReply(body, request.id, RequestHash(request), node_id);
}

}  // namespace qtb::record
