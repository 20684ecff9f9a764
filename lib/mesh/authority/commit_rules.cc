#include "mesh/authority/commit_rules.h"

#include <map>
#include <set>
#include <utility>

#include "base/json.h"
#include "mesh/authority/layout.h"

namespace qtb::authority {

namespace {

using qtb::Code;
using record::FilesystemError;
using record::FilesystemReceipt;
using record::Record;

bool IsDelete(const Record& r) { return r.action == record::kActionDelete; }
bool IsItem(const Record& r) {
  return r.kind == record::kKindFile || r.kind == record::kKindFolder;
}

// The scope a grant record hands out: the last grant of its target's chain, or the whole space.
const std::vector<std::string>& GrantScope(const Record& grant) {
  static const std::vector<std::string> kWhole;
  if (!grant.target || grant.target->Chain().empty()) return kWhole;
  return record::Elements(grant.target->Chain().back().scope);
}

// The parent folder path of a file or folder, joined with "/".
std::string ParentPath(const Record& r) {
  const auto& path = record::Elements(r.path);
  if (r.kind == record::kKindFolder && !path.empty()) {
    return record::JoinPath(std::vector<std::string>(path.begin(), path.end() - 1));
  }
  return record::JoinPath(path);
}

}  // namespace

Result<> ValidateNamespace(const store::Store& store, const std::string& space,
                           const std::vector<Record>& records) {
  const std::vector<store::RecordRef> heads = store.Active(space);
  // Item ID -> its record after the commit. Ordered by ID: the passes below visit items in a
  // fixed order, so the error reported for several broken rules is always the same.
  std::map<std::string, const Record*> items;
  for (const auto& ref : heads) items[ref->record.id] = &ref->record;

  for (const Record& r : records) {
    if (r.kind == record::kKindFolder && !IsDelete(r) && !r.previous.empty()) {
      auto prev = store.FindRecord(r.previous);
      if (prev && record::Elements(prev->record.path) != record::Elements(r.path)) {
        // A move across parents: a live scoped key inside the folder, or one around it that the
        // folder would leave, would change what that key reaches. Its holder must be revoked
        // first.
        const auto& old_path = record::Elements(prev->record.path);
        const auto& new_path = record::Elements(r.path);
        for (const auto& ref : heads) {
          const Record& g = ref->record;
          if (g.kind != record::kKindGrant || !g.target) continue;
          if (!store.Authorized(*g.target, record::kRead)) continue;
          const auto& scope = GrantScope(g);
          const bool inside = record::IsPrefix(old_path, scope);
          const bool leaves =
              record::IsPrefix(scope, old_path) && !record::IsPrefix(scope, new_path);
          if (inside || leaves) {
            return Fail(FilesystemError(
                Code::kPermission,
                "revoke affected scoped keys before moving a directory across parents"));
          }
        }
      }
    }
    items[r.id] = &r;
  }

  // First pass: each live folder path belongs to one folder and repeats no identity.
  std::map<std::string, std::string> bound;  // Folder path -> folder ID.
  std::set<std::string> live = {""};         // The space root is always there.
  for (const auto& [id, r] : items) {
    if (r->kind != record::kKindFolder || IsDelete(*r)) continue;
    const auto& path = record::Elements(r->path);
    const std::string joined = record::JoinPath(path);
    auto [it, inserted] = bound.emplace(joined, id);
    if (!inserted && it->second != id) {
      return Fail(FilesystemError(Code::kExists, "folder identity is already bound"));
    }
    if (std::set<std::string>(path.begin(), path.end()).size() != path.size()) {
      return Fail(FilesystemError(Code::kInvalid, "directory move would form a cycle"));
    }
    live.insert(joined);
  }
  // Second pass: names are unique within a folder and every live item has a live parent.
  std::map<std::string, std::string> names;  // Binding -> item ID.
  for (const auto& [id, r] : items) {
    if (!IsItem(*r) || IsDelete(*r) || r->unlinked) continue;
    auto [it, inserted] = names.emplace(record::fsBinding(*r), id);
    if (!inserted && it->second != id) {
      return Fail(FilesystemError(Code::kExists, "filesystem name already exists"));
    }
    if (live.count(ParentPath(*r)) == 0) {
      return Fail(FilesystemError(
          Code::kNotEmpty, "directory mutation would leave live descendants without a parent"));
    }
  }
  return {};
}

Result<std::vector<fsmeta::Compare>> DurabilityChecks(
    const store::Store& store, const record::FilesystemTransaction& transaction,
    const record::FilesystemDescriptor& descriptor) {
  std::vector<fsmeta::Compare> compares;
  if (transaction.import_records) return compares;
  // Hash -> node ID -> receipt; a later receipt of the same hash and node replaces an earlier
  // one. Walking a hash's receipts in node-ID order picks the same receipts every time.
  std::map<std::string, std::map<std::string, const FilesystemReceipt*>> filed;
  for (const auto& receipt : transaction.receipts) {
    if (!record::Validate(receipt, descriptor)) {
      return Fail(FilesystemError(Code::kDurability, "invalid or unapproved durable receipt"));
    }
    filed[receipt.hash][receipt.node_id] = &receipt;
  }
  const auto copies = static_cast<std::size_t>(descriptor.copies);
  // The stored value is compared byte for byte: it is the exact writer's encoding of the
  // receipt, which is what staging and attestation store.
  auto compare = [](std::string key, const FilesystemReceipt& receipt) {
    return fsmeta::Compare{ToBytes(key), "VALUE", ToBytes(json::Write(receipt)), 0};
  };
  if (!transaction.records) return compares;
  for (const Record& r : *transaction.records) {
    if (r.kind != record::kKindFile || IsDelete(r)) continue;
    store::RecordRef prev = r.previous.empty() ? nullptr : store.FindRecord(r.previous);
    const Record* previous = prev ? &prev->record : nullptr;
    const std::vector<record::Blob> fresh = NewChunks(previous, r);
    if (fresh.empty()) continue;
    const std::string& space = r.capability.Space();

    const std::string hash = r.Hash();
    if (auto manifests = filed.find(hash); manifests != filed.end()) {
      std::int64_t size = 0;
      for (const auto& b : fresh) size += b.size;
      std::size_t found = 0;
      for (const auto& [node, receipt] : manifests->second) {
        if (found == copies) break;
        if (receipt->manifest != hash || receipt->space != space || receipt->size != size) {
          return Fail(FilesystemError(Code::kDurability,
                                      "manifest receipt does not match this file delta"));
        }
        compares.push_back(compare(ManifestKey(space, receipt->hash, node), *receipt));
        ++found;
      }
      if (found < copies) {
        return Fail(
            FilesystemError(Code::kDurability, "manifest lacks independent durable copies"));
      }
      continue;
    }

    std::set<std::pair<std::string, std::int64_t>> before;
    if (previous != nullptr) {
      for (const auto& b : previous->blobs) before.emplace(b.hash, b.size);
    }
    for (const auto& blob : r.blobs) {
      if (before.count({blob.hash, blob.size}) != 0) continue;
      std::size_t found = 0;
      if (auto chunks = filed.find(blob.hash); chunks != filed.end()) {
        for (const auto& [node, receipt] : chunks->second) {
          if (found == copies) break;
          if (receipt->space != space || receipt->size != blob.size) {
            return Fail(
                FilesystemError(Code::kDurability, "durable receipt does not match this payload"));
          }
          compares.push_back(compare(StagedKey(space, receipt->hash, node), *receipt));
          ++found;
        }
      }
      if (found < copies) {
        return Fail(FilesystemError(Code::kDurability,
                                    "payload lacks the required independent durable copies"));
      }
    }
  }
  return compares;
}

}  // namespace qtb::authority
