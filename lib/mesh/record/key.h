#pragma once

// Delegation and space keys: the rules a capability chain must satisfy, and the operations that
// make, certify, write, read and delegate space keys.
//
// Two key derivations stay apart: roots, grants and peer identities sign with the key derived
// from a seed with the label "sign" (record::sign); nothing here signs with a network key.
//
// Thread safety: every function is pure (plus the secure random source for NewKey and Share).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/record/record.h"

namespace qtb::record {

// The text form of a key is "qtb2." + base64url(JSON), at most this many characters.
inline constexpr std::string_view kKeyPrefix = "qtb2.";
inline constexpr std::size_t kMaxKeyText = 32'768;
inline constexpr std::size_t kMaxHints = 64;

// Checks the owner root and every link of the chain (signatures, identities, scope and
// permission narrowing); the first rule broken is the error.
Result<> Validate(const Capability& capability);

// A new owner key of protocol 3 with a fresh seed; hints are cleaned.
Key NewKey(const std::vector<std::string>& hints);

// A copy of an owner key of protocol 3 carrying the owner's certificate (a FilesystemSpec:
// {"root", "descriptor", "signature"}) of the authority whose FilesystemDescriptor JSON is given.
// The descriptor is checked first; the key passed in is not changed.
Result<Key> WithFilesystemAuthority(const Key& key, std::string_view descriptor_json);

// Checks a FilesystemDescriptor given as JSON ("invalid filesystem authority descriptor",
// "invalid or duplicate filesystem authority member").
Result<> ValidateDescriptorJSON(std::string_view descriptor_json);

// Checks a FilesystemSpec given as JSON against the space's root: the same root, both owner
// signatures, and the descriptor ("space key contains an invalid filesystem authority
// certificate" for a root or signature that does not match, else the descriptor's error).
Result<> ValidateSpecJSON(const Root& root, std::string_view spec_json);

// "qtb2." + base64url of the key's JSON.
std::string Encode(const Key& key);

// Reads and checks a key text; hints are cleaned.
Result<Key> ParseKey(std::string_view text);

// Delegates the key: a new grant confined to scope with the given permissions (when none are
// given, those of CRUD() the key holds), sealed to a fresh seed, and the secret of the folder at
// scope. Fails with the rule of Validate the new chain breaks; no key is returned then.
Result<Key> Share(const Key& key, const std::vector<std::string>& scope, ByteView secret,
                  const std::optional<std::vector<std::string>>& permissions = std::nullopt);

// True when value is an acceptable peer address: "http" or "https", a host, no user
// information, query or fragment, and an empty path unless it is a relay peer URL.
bool IsPeerAddress(std::string_view value);

// Address hints cleaned: trailing "/" removed, bad values dropped, normal URL form, duplicates
// dropped, at most 64, in the order given.
std::vector<std::string> cleanHints(const std::vector<std::string>& values);

}  // namespace qtb::record
