#pragma once

// The two checks of a commit that no single record can show, both read against the local store
// after the commit's catch-up:
//  - the namespace the space will have once the commit's records lie over the current heads:
//    names unique within a folder, one folder per folder path, no folder identity twice in one
//    path, a live parent for every live item, and no folder carried across parents with live
//    scoped keys inside or around it;
//  - the durability compares: the signed, leased receipts of enough distinct coordinators for
//    every new chunk (or for the file revision as a whole), each turned into a VALUE compare of
//    the commit's transaction, so the commit holds only while those receipts stand unchanged.
//
// Items are visited by ID and receipts by node ID, so the reported error and the chosen receipts
// are the same on every run and every coordinator.
//
// Thread safety: pure functions over a store that does its own locking. Blocking: they call the
// store; run them on the blocking pool.

#include <string>
#include <vector>

#include "base/error.h"
#include "fsmeta/etcd.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/store/store.h"

namespace qtb::authority {

// Checks the namespace the records produce over the space's current heads. Errors carry their
// filesystem code.
Result<> ValidateNamespace(const store::Store& store, const std::string& space,
                           const std::vector<record::Record>& records);

// The VALUE compares that bind the transaction's new chunks to stored receipts of the
// descriptor's nodes, in the order of the records. None for an import.
Result<std::vector<fsmeta::Compare>> DurabilityChecks(
    const store::Store& store, const record::FilesystemTransaction& transaction,
    const record::FilesystemDescriptor& descriptor);

// The chunks a file revision needs attested (the rule clients apply too).
using record::NewChunks;

}  // namespace qtb::authority
