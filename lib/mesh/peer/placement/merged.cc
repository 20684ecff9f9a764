/*
 * Keeps a merged catalog and lays it over this node's own records. Coordinators' walks come in
 * through Keep and are read back with Pages or PagesOf; a finished merge comes in through Install,
 * which swaps records and generations under one lock. Holds and Overlay answer from that installed
 * pair, so keeping a walk changes neither until the next Install.
 */
#include "mesh/peer/placement/merged.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"

namespace qtb::peer {

std::uint64_t MergedCatalog::version() const {
  ReaderLock lock(&mu_);
  return version_;
}

bool MergedCatalog::Holds(const record::Record& record) const {
  ReaderLock lock(&mu_);
  auto it = records_.find(store::ItemKey(record.capability.Space(), record.id));
  return it != records_.end() && it->second->record.signature == record.signature;
}

std::shared_ptr<const std::vector<store::RecordRef>> MergedCatalog::Overlay(
    std::vector<store::RecordRef> active, const store::Store& store) const {
  ReaderLock lock(&mu_);
  if (generations_.empty()) {
    return std::make_shared<const std::vector<store::RecordRef>>(std::move(active));
  }
  // Journal generation 5 against the catalog's 7 means the catalog's records replace the store's;
  // 7 against 7 keeps the store's. The map yields spaces in sorted order, which the binary search
  // below relies on.
  std::vector<std::string> behind;
  for (const auto& [space, generation] : generations_) {
    if (store.CanonicalGeneration(space) < generation) behind.push_back(space);
  }
  auto is_behind = [&](const std::string& space) {
    return std::binary_search(behind.begin(), behind.end(), space);
  };
  std::vector<std::string> noted;
  std::vector<store::RecordRef> kept;
  kept.reserve(active.size());
  for (auto& stored : active) {
    if (is_behind(stored->space())) continue;
    noted.push_back(store::ItemKey(stored->space(), stored->record.id));
    kept.push_back(std::move(stored));
  }
  std::sort(noted.begin(), noted.end());
  for (const auto& [key, stored] : records_) {
    if (std::binary_search(noted.begin(), noted.end(), key)) continue;
    // Besides lagging spaces, this admits those at journal generation 0 for which the catalog has
    // no higher generation. Elsewhere the journal is current, so a record that only the catalog
    // lists is left out.
    if (is_behind(stored->space()) || store.CanonicalGeneration(stored->space()) == 0) {
      kept.push_back(stored);
    }
  }
  return std::make_shared<const std::vector<store::RecordRef>>(std::move(kept));
}

bool MergedCatalog::LoadOnce() {
  WriterLock lock(&mu_);
  if (!loaded_) {
    auto text = disk_.ReadFile(path_);
    if (text) pages_ = ReadCatalogPages(*text);
    // Set even when the read failed, so the file is tried once and not again.
    loaded_ = true;
  }
  return !merged_;
}

CatalogPages MergedCatalog::Pages() const {
  ReaderLock lock(&mu_);
  return pages_;
}

std::vector<ReceivedPage> MergedCatalog::PagesOf(const std::string& node_id) const {
  ReaderLock lock(&mu_);
  auto it = pages_.find(node_id);
  if (it == pages_.end()) return {};
  return it->second;
}

bool MergedCatalog::Keep(const std::string& node_id, std::vector<ReceivedPage> walk) {
  WriterLock lock(&mu_);
  auto& slot = pages_[node_id];
  // Must run before the move below replaces the old walk. The new walk needs at least one page,
  // since its first page supplies the state.
  const bool changed = slot.empty() || slot.front().page.state != walk.front().page.state;
  slot = std::move(walk);
  return changed;
}

void MergedCatalog::Install(std::map<std::string, store::RecordRef> records,
                            std::map<std::string, std::uint64_t> generations) {
  WriterLock lock(&mu_);
  records_ = std::move(records);
  generations_ = std::move(generations);
  merged_ = true;
  ++version_;
}

void MergedCatalog::Save(const CatalogPages& pages) const {
  (void)store::atomicFile(disk_, path_, AsBytes(WriteCatalogPages(pages)));
}

bool MergedCatalog::BeginRefresh(MonoTime now, Duration spacing) {
  WriterLock lock(&mu_);
  // A refused call leaves the mark alone, so frequent retries do not push the next refresh back.
  if (refreshed_at_ && now - *refreshed_at_ < spacing) return false;
  refreshed_at_ = now;
  return true;
}

bool MergedCatalog::CaughtUp(const std::string& node_id, const std::string& state) const {
  ReaderLock lock(&mu_);
  auto it = authority_states_.find(node_id);
  return it != authority_states_.end() && it->second == state;
}

void MergedCatalog::NoteCaughtUp(const std::string& node_id, std::string state) {
  WriterLock lock(&mu_);
  authority_states_[node_id] = std::move(state);
}

}  // namespace qtb::peer
