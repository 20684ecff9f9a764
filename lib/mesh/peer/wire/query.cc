/*
 * Turns query text into a number, or into nothing when any character is left over.
 */
#include "mesh/peer/wire/query.h"

#include <charconv>

namespace qtb::peer {

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  // from_chars accepts a leading minus, so "-5" has to be stopped here.
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace qtb::peer
