#pragma once

// The operation names and the argument and result objects of the operations the dispatcher
// decodes or answers itself, as the coordinator's code names them; they are defined once in
// mesh/record/filesystem_operations.h.

#include "mesh/authority/layout.h"
#include "mesh/record/filesystem_operations.h"

namespace qtb::authority {

// The shared definitions live with the protocol types, where space clients read them too.
using record::FilesystemSync;
using record::InitializeArguments;
using record::kOpAttest;
using record::kOpCommit;
using record::kOpInitialize;
using record::kOpMigrationAudit;
using record::kOpMigrationFinish;
using record::kOpMigrationVerify;
using record::kOpReceipt;
using record::kOpSpec;
using record::kOpStage;
using record::kOpSync;
using record::kSyncPage;
using record::LegacySpecResult;
using record::ReceiptResult;
using record::SpecResult;
using record::SyncArguments;

// A result as the raw JSON a reply carries.
template <class T>
json::Raw RawOf(const T& value) {
  return json::Raw{json::Write(value)};
}

}  // namespace qtb::authority
