#pragma once

// Numbers in request queries: a page size, a cursor. One spelling only, so that two peers never
// read one query two ways.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qtb::peer {

// A decimal integer of digits only (no sign, no space, no "+"), within int64; nullopt otherwise.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

}  // namespace qtb::peer
