#pragma once

// The argument and result objects of the coordinator's operations that the dispatcher decodes or
// answers itself ("sync", "spec", "receipt", "initialize"). Results are signed inside replies, so
// member order and omit flags are part of the wire format.
//
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "mesh/authority/layout.h"
#include "mesh/record/filesystem_types.h"

namespace qtb::authority {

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

// The most commits one "sync" answer carries; callers page with `since`.
inline constexpr std::int64_t kSyncPage = 2;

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
  record::FilesystemSpec spec;
  std::uint64_t generation = 0;
  std::optional<std::vector<record::FilesystemCommit>> commits;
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
  record::FilesystemDescriptor descriptor;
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
  record::FilesystemDescriptor descriptor;
  std::int64_t legacy_records = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("descriptor", self.descriptor);
    v("legacy_records", self.legacy_records);
  }
};

// "receipt" result: the commit the request produced, or the zero commit and found false.
struct ReceiptResult {
  record::FilesystemCommit commit;
  bool found = false;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("commit", self.commit);
    v("found", self.found);
  }
};

// "initialize" arguments.
struct InitializeArguments {
  record::FilesystemSpec spec;
  bool importing = false;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("spec", self.spec);
    v("importing", self.importing);
  }
};

}  // namespace qtb::authority
