#pragma once

// Where coordinators keep a space's state in the metadata cluster, and what they store there.
// Every key of a space lies under "/quintarbloom/v3/" + space ID + "/"; keys are built only here.
// Values are JSON written by the exact writer (base/json.h), except the generation, which is
// plain decimal digits. A change to any member order here changes stored bytes that other
// coordinators compare.
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/store/store.h"

namespace qtb::authority {

// ---- Keys -------------------------------------------------------------------------------------

// True for a space ID as the keys take it: 64 lowercase hexadecimal digits (the store's rule).
using store::IsSpaceID;

// "/quintarbloom/v3/" + space + "/".
std::string SpacePrefix(std::string_view space);
// The owner-certified spec and the space's status.
std::string SpecKey(std::string_view space);
// The current generation, as decimal digits.
std::string GenerationKey(std::string_view space);
// The commit of one generation (record::fsLogKey): fixed-width digits, so byte order is
// generation order.
std::string LogKey(std::string_view space, std::uint64_t generation);
// The end (exclusive) of the space's log keys: the log prefix with its final "/" raised to "0".
std::string LogEnd(std::string_view space);
// The generation named by a log key of the space; none for any other key.
std::optional<std::uint64_t> LogKeyGeneration(std::string_view space, std::string_view key);
// The stored receipt of a request, filed under the actor of its capability (the Public view), so
// that a request ID is private to its actor within its space.
std::string RequestKey(std::string_view space, std::string_view actor, std::string_view request_id);
// A node's leased receipt for a staged chunk.
std::string StagedKey(std::string_view space, std::string_view chunk, std::string_view node);
// A node's leased receipt for a file revision's manifest.
std::string ManifestKey(std::string_view space, std::string_view file_hash, std::string_view node);
// The verification of a migrated file revision.
std::string VerifiedKey(std::string_view space, std::string_view file_hash);
// The owner's migration cut-over request (written, never read back).
std::string MigrationKey(std::string_view space);

// ---- Values -----------------------------------------------------------------------------------

// The value under SpecKey: the owner's certificate and the space's status.
using record::FilesystemSpace;
using record::kStatusImporting;
using record::kStatusReady;

// The value under RequestKey: what a committed request produced, so that a repeat gets the
// same answer from any coordinator.
struct StoredReceipt {
  std::string request_hash;
  std::string input_hash;  // Left out when empty.
  record::FilesystemCommit commit;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("request_hash", self.request_hash);
    v("input_hash", self.input_hash, json::kOmitEmpty);
    v("commit", self.commit);
  }
};

// The hash that names a request in replies, commits and stored receipts.
using record::RequestHash;

// The generation value as stored: decimal digits, no leading zeros.
std::string GenerationText(std::uint64_t generation);
// Reads a stored generation: digits only, no sign, space or other text, within 64 bits, above 0.
std::optional<std::uint64_t> ParseGeneration(std::string_view text);

}  // namespace qtb::authority
