// The placement catalog's wire forms: decoding a page, the state digest, the completeness check
// of a walk, and the saved pages' file text.

#include "mesh/peer/wire/catalog.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace qtb::peer {
namespace {

// A page holds at most 1024 entries and their certificates; far below this.
constexpr json::Limits kPageLimits{16u << 20, 64};

}  // namespace

// Reads the text as one raw JSON value first and decodes the page from that value's text, so the
// text kept for the signature and the decoded fields come from the same bytes. Both reads run
// under kPageLimits.
Result<ReceivedPage> DecodePage(std::string_view text) {
  auto raw = json::Read<json::Raw>(text, kPageLimits);
  if (!raw) return Fail(std::move(raw.error()));
  auto page = json::Read<PlacementPage>(raw->text, kPageLimits);
  if (!page) return Fail(std::move(page.error()));
  return ReceivedPage{std::move(raw->text), std::move(*page)};
}

// The digest is taken over exact JSON text, so entry order counts: the same entries in another
// order give another state. The generations come from a sorted map and need no such care.
std::string PlacementState(std::span<const PlacementEntry> entries,
                           const std::map<std::string, std::uint64_t>& generations) {
  std::string text;
  text.reserve(32 + entries.size() * 148 + generations.size() * 90);
  text.append("{\"Entries\":[");
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) text.push_back(',');
    first = false;
    json::WriteTo(text, entry);
  }
  text.append("],\"Generations\":");
  json::WriteTo(text, generations);
  text.push_back('}');
  return crypto::digest(text);
}

bool CompletePlacement(const std::vector<ReceivedPage>& pages) {
  // Also keeps front() and back() off an empty list. A last page that still names a next means the
  // walk stopped early.
  if (pages.empty() || !pages.back().page.next.empty()) return false;
  const PlacementPage& head = pages.front().page;
  const std::string generations = json::Write(head.generations);
  std::vector<PlacementEntry> all;
  // Carries the order check across page borders. It points into pages, not into all, whose growth
  // would move its strings.
  const std::string* previous = nullptr;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const PlacementPage& page = pages[i].page;
    if (page.unchanged || page.state != head.state ||
        json::Write(page.generations) != generations) {
      return false;
    }
    for (const auto& entry : page.entries) {
      if (!IsHex32(entry.record)) return false;
      // Strictly greater, so a record repeated within a page or on the following one fails too.
      if (previous && !(entry.record > *previous)) return false;
      previous = &entry.record;
    }
    // With records a, b on one page and c on the last, the first must say next = b. An empty page
    // passes only as the last.
    if (i + 1 < pages.size() && (page.entries.empty() || page.next != page.entries.back().record)) {
      return false;
    }
    all.insert(all.end(), page.entries.begin(), page.entries.end());
  }
  // The pages agreeing on a state is not enough; the digest is recomputed over the joined entries.
  return PlacementState(all, head.generations) == head.state;
}

std::string WriteCatalogPages(const CatalogPages& pages) {
  std::map<std::string, std::vector<json::Raw>> table;
  for (const auto& [node, list] : pages) {
    auto& texts = table[node];
    // The received text goes in as it stands rather than being encoded again from the decoded
    // page, which keeps the bytes the signature covers.
    for (const auto& received : list) texts.push_back(json::Raw{received.text});
  }
  return json::Write(table);
}

CatalogPages ReadCatalogPages(std::string_view text) {
  CatalogPages pages;
  auto table = json::Read<std::map<std::string, std::vector<json::Raw>>>(text);
  if (!table) return pages;
  for (const auto& [node, texts] : *table) {
    std::vector<ReceivedPage> list;
    bool ok = true;
    for (const auto& raw : texts) {
      auto page = DecodePage(raw.text);
      if (!page) {
        // One bad page drops the coordinator's whole list, since the rest would no longer be a
        // complete walk. Other coordinators are unaffected.
        ok = false;
        break;
      }
      list.push_back(std::move(*page));
    }
    if (ok && !list.empty()) pages.emplace(node, std::move(list));
  }
  return pages;
}

CatalogSnapshot::Page CatalogSnapshot::page(std::string_view after, std::size_t limit) const {
  auto begin = entries.begin();
  if (!after.empty()) {
    // Finds the first record greater than after, so after itself need not be in the snapshot.
    begin = std::upper_bound(
        entries.begin(), entries.end(), after,
        [](std::string_view a, const PlacementEntry& e) { return a < std::string_view(e.record); });
  }
  const std::size_t start = static_cast<std::size_t>(begin - entries.begin());
  // A limit of 0 counts as 1, so a walk moves on while entries remain.
  const std::size_t end = std::min(entries.size(), start + std::max<std::size_t>(limit, 1));
  Page page;
  page.entries = std::span<const PlacementEntry>(entries).subspan(start, end - start);
  // With five entries and limit 2, the pages end at indexes 1, 3 and 4, and only the first two
  // name a next.
  if (end < entries.size() && end > start) page.next = entries[end - 1].record;
  std::vector<std::string_view> spaces;
  for (const auto& entry : page.entries) spaces.push_back(entry.space);
  // Sorting brings equal spaces together for unique, which gives one certificate per space in
  // ascending order.
  std::sort(spaces.begin(), spaces.end());
  spaces.erase(std::unique(spaces.begin(), spaces.end()), spaces.end());
  for (auto space : spaces) {
    auto it = certificates.find(std::string(space));
    // A space without a certificate is skipped. The pointer, like the entries span, is good only
    // while the snapshot lives.
    if (it != certificates.end()) page.certificates.push_back(&it->second);
  }
  return page;
}

}  // namespace qtb::peer
