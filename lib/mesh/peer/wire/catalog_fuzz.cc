// Fuzz target: what a node reads of other nodes' placement catalogs: a served page and the saved
// pages table. Whatever decodes must write back to text that decodes to the same value, and the
// completeness check must not fail on any input.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mesh/peer/wire/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto page = qtb::peer::DecodePage(text)) {
    const std::string written = qtb::json::Write(page->page);
    auto again = qtb::peer::DecodePage(written);
    if (!again || qtb::json::Write(again->page) != written) __builtin_trap();
    std::vector<qtb::peer::ReceivedPage> pages{*page, *again};
    (void)qtb::peer::CompletePlacement(pages);
    pages.pop_back();
    (void)qtb::peer::CompletePlacement(pages);
  }
  const qtb::peer::CatalogPages table = qtb::peer::ReadCatalogPages(text);
  for (const auto& [node, pages] : table) (void)qtb::peer::CompletePlacement(pages);
  (void)qtb::peer::WriteCatalogPages(table);
  return 0;
}
