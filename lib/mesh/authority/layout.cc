/*
 * Builds each cluster key by appending a fixed segment to the space's common prefix, and reads
 * generations back from log keys and stored values. The builders do not check their arguments, so
 * callers pass well-formed IDs. The two readers are strict and return none for anything malformed,
 * which keeps foreign or damaged text from being taken for a generation.
 */
#include "mesh/authority/layout.h"

#include <charconv>

#include "crypto/crypto.h"

namespace qtb::authority {

namespace {
constexpr std::string_view kRoot = "/quintarbloom/v3/";
// The largest 64-bit value, 18446744073709551615, has 20 digits.
constexpr std::size_t kGenerationDigits = 20;

// True for empty text, so callers check the length themselves.
bool IsDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

std::string SpacePrefix(std::string_view space) {
  std::string key(kRoot);
  key.append(space);
  key.push_back('/');
  return key;
}

std::string SpecKey(std::string_view space) { return SpacePrefix(space) + "spec"; }
std::string GenerationKey(std::string_view space) { return SpacePrefix(space) + "generation"; }

std::string LogKey(std::string_view space, std::uint64_t generation) {
  return record::fsLogKey(space, generation);
}

// "0" is the byte right after "/", so this key sorts after every "log/" key.
std::string LogEnd(std::string_view space) { return SpacePrefix(space) + "log0"; }

std::optional<std::uint64_t> LogKeyGeneration(std::string_view space, std::string_view key) {
  const std::string prefix = SpacePrefix(space) + "log/";
  // The exact length comes first, so unpadded or longer keys are refused.
  if (key.size() != prefix.size() + kGenerationDigits || key.substr(0, prefix.size()) != prefix) {
    return std::nullopt;
  }
  std::string_view digits = key.substr(prefix.size());
  if (!IsDigits(digits)) return std::nullopt;
  std::uint64_t generation = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
  // Twenty digits can still exceed 64 bits: twenty nines overflow and give none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return generation;
}

std::string RequestKey(std::string_view space, std::string_view actor,
                       std::string_view request_id) {
  std::string key = SpacePrefix(space) + "requests/";
  key.append(actor);
  key.push_back('/');
  key.append(request_id);
  return key;
}

std::string StagedKey(std::string_view space, std::string_view chunk, std::string_view node) {
  std::string key = SpacePrefix(space) + "staged/";
  key.append(chunk);
  key.push_back('/');
  key.append(node);
  return key;
}

std::string ManifestKey(std::string_view space, std::string_view file_hash, std::string_view node) {
  std::string key = SpacePrefix(space) + "manifests/";
  key.append(file_hash);
  key.push_back('/');
  key.append(node);
  return key;
}

std::string VerifiedKey(std::string_view space, std::string_view file_hash) {
  std::string key = SpacePrefix(space) + "verified/";
  key.append(file_hash);
  return key;
}

std::string MigrationKey(std::string_view space) { return SpacePrefix(space) + "migration"; }

std::string GenerationText(std::uint64_t generation) { return std::to_string(generation); }

std::optional<std::uint64_t> ParseGeneration(std::string_view text) {
  if (text.empty() || !IsDigits(text)) return std::nullopt;
  std::uint64_t generation = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), generation);
  // Zero is refused here, though LogKeyGeneration accepts it.
  if (ec != std::errc() || end != text.data() + text.size() || generation == 0) {
    return std::nullopt;
  }
  return generation;
}

}  // namespace qtb::authority
