/*
 * Builds space keys, delegates them along a signed chain, and turns them into text and back.
 * NewKey starts a chain with a self-signed root, and Share appends a grant signed with the giver's
 * seed. WithFilesystemAuthority attaches a certificate signed by the owner. Validate walks a chain
 * from the root downwards, and both Share and ParseKey rely on it before they return a key. No
 * state is kept between calls; cleanHints gives address hints one normal form both when an owner
 * key is made and when a key is parsed.
 */
#include "mesh/record/key.h"

#include <algorithm>
#include <set>

#include "base/relay_url.h"
#include "base/url.h"
#include "mesh/record/descriptor.h"

namespace qtb::record {

namespace {

Result<> Invalid(std::string message) { return Fail(Code::kInvalid, std::move(message)); }

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Text that doesn't decode and text of another length are both refused: "AAAA" decodes to three
// bytes, so it is no box key.
bool IsBox(std::string_view text) {
  auto bytes = Base64URLDecode(text);
  return bytes && bytes->size() == 32;
}

Result<Bytes> DecodeSecret(std::string_view text) {
  auto bytes = Base64URLDecode(text);
  if (!bytes || bytes->size() != 32) return Fail(Code::kInvalid, "invalid space key");
  return bytes;
}

// Whether value names a peer behind an acceptable relay.
bool IsRelayPeerURL(std::string_view value) { return ParsePeerURL(value).ok; }

}  // namespace

// ---- Capability -------------------------------------------------------------------------------

Result<> Validate(const Capability& capability) {
  const Root& root = capability.root;
  const std::vector<Grant>& chain = capability.Chain();
  // The root signs itself, so its own public key verifies it. The chain length is tested here too,
  // before the loop, so an overlong chain gets the same message as a bad root.
  if (!crypto::verify(root.public_key, root, root.signature) || chain.size() > kMaxChain) {
    return Invalid("invalid namespace identity");
  }
  if (root.filesystem_protocol != 0 && root.filesystem_protocol != 3) {
    return Invalid("invalid namespace identity");
  }
  if (!IsBox(root.box)) return Invalid("invalid recipient key");

  // These variables describe the link above the current one. For the first grant that is the root:
  // the issuer is the space's key, the parent id is empty, the scope is unrestricted and all
  // permissions are held.
  std::string_view issuer = root.public_key;
  std::string_view parent_id;
  const std::vector<std::string>* parent_scope = &Elements(std::nullopt);
  const std::vector<std::string>* parent_permissions = &AllPermissions();
  // The views point into the capability, which outlives the loop, so no id is copied.
  std::set<std::string_view> seen;
  for (const Grant& grant : chain) {
    const std::vector<std::string>& scope = Elements(grant.scope);
    const std::vector<std::string>& permissions = Elements(grant.permissions);
    // The signature is checked against the issuer expected from the link above, not just the one
    // the grant names. IsPrefix lets a scope stay equal or go deeper: under [a, b], [a, b, d]
    // passes while [a] and [a, d] fail.
    if (!IsHex32(grant.id) || seen.contains(grant.id) || grant.space != root.public_key ||
        grant.parent != parent_id || grant.issuer != issuer || !IsPrefix(*parent_scope, scope) ||
        !crypto::verify(issuer, grant, grant.signature)) {
      return Invalid("invalid capability chain");
    }
    // Read is required in each grant, so a list holding only "share" or an empty list fails here.
    if (!Contains(permissions, kRead)) return Invalid("invalid capability chain");
    if (!IsHex32(grant.public_key)) return Invalid("invalid signing key");
    if (!IsBox(grant.box)) return Invalid("invalid recipient key");
    // The right to delegate is looked up in the parent, so a last grant may lack "share" but can't
    // be extended.
    if (!Contains(*parent_permissions, kShare)) return Invalid("delegation is not permitted");
    // Permissions can only shrink along the chain: a parent with read, share and update can't pass
    // on "create". A name unknown to AllPermissions() fails at the first grant for the same
    // reason.
    for (const std::string& p : permissions) {
      if (!Contains(*parent_permissions, p)) return Invalid("capability escalates permissions");
    }
    for (const std::string& folder : scope) {
      if (!IsHex32(folder)) return Invalid("invalid folder scope");
    }
    // The current grant becomes the parent of the next. The pointers stay valid because they refer
    // to lists that outlive this iteration.
    issuer = grant.public_key;
    parent_id = grant.id;
    parent_scope = &scope;
    parent_permissions = &permissions;
    seen.insert(grant.id);
  }
  return {};
}

// ---- Making keys ------------------------------------------------------------------------------

Key NewKey(const std::vector<std::string>& hints) {
  const crypto::Key32 seed = crypto::RandomKey();
  Key key;
  Root& root = key.capability.root;
  root.filesystem_protocol = 3;
  root.public_key = crypto::publicKey(seed);
  root.box = crypto::boxPublic(seed);
  // Signing comes after the other root fields are set, since changing one of them later would
  // break verification.
  root.signature = crypto::sign(seed, root);
  // An owner has an empty chain that is present, so it is written as "chain":[].
  key.capability.chain.emplace();
  key.seed = Base64URLEncode(seed);
  // The folder secret comes from the seed under its own label, which keeps it apart from the
  // signing and box keys.
  key.secret = Base64URLEncode(crypto::derive(seed, "root-folder"));
  key.hints = cleanHints(hints);
  return key;
}

Result<> ValidateDescriptorJSON(std::string_view descriptor_json) {
  auto descriptor = json::Read<FilesystemDescriptor>(descriptor_json);
  if (!descriptor) return Invalid("invalid filesystem authority descriptor");
  return Validate(*descriptor);
}

Result<> ValidateSpecJSON(const Root& root, std::string_view spec_json) {
  auto spec = json::Read<FilesystemSpec>(spec_json);
  // The root is compared before the signature is considered: a certificate properly signed by
  // another owner must not pass for this space.
  if (!spec || !crypto::same(spec->root, root)) {
    return Invalid("space key contains an invalid filesystem authority certificate");
  }
  return Validate(*spec);
}

Result<Key> WithFilesystemAuthority(const Key& key, std::string_view descriptor_json) {
  // A delegated key has a non-empty chain and its seed is not the owner's, so it can't sign for
  // the root.
  if (!key.capability.Chain().empty() || key.capability.root.filesystem_protocol != 3) {
    return Fail(Code::kInvalid, "only a new protocol 3 owner may certify its authority");
  }
  auto descriptor = json::Read<FilesystemDescriptor>(descriptor_json);
  if (!descriptor) return Fail(Code::kInvalid, "invalid filesystem authority descriptor");
  if (auto ok = Validate(*descriptor); !ok) return Fail(ok.error());
  auto seed = DecodeSecret(key.seed);
  if (!seed) return Fail(seed.error());
  FilesystemSpec spec;
  spec.root = key.capability.root;
  spec.descriptor = std::move(*descriptor);
  // The signature covers root and descriptor, so both must be in place first.
  spec.signature = crypto::sign(*seed, spec);
  Key certified = key;
  certified.filesystem.text = json::Write(spec);
  return certified;
}

// ---- Text form --------------------------------------------------------------------------------

std::string Encode(const Key& key) {
  std::string text(kKeyPrefix);
  text.append(Base64URLEncode(AsBytes(json::Write(key))));
  return text;
}

Result<Key> ParseKey(std::string_view text) {
  if (text.size() < kKeyPrefix.size() || text.size() > kMaxKeyText ||
      !text.starts_with(kKeyPrefix)) {
    return Fail(Code::kInvalid, "a qtb2 private space key is required");
  }
  auto body = Base64URLDecode(text.substr(kKeyPrefix.size()));
  if (!body) return Fail(Code::kInvalid, "invalid space key");
  auto key = json::Read<Key>(AsText(*body));
  if (!key) return Fail(Code::kInvalid, "invalid space key");
  if (auto ok = Validate(key->capability); !ok) return Fail(ok.error());
  // Whatever rule the certificate breaks, the caller gets this one message instead of the more
  // exact error.
  if (!key->filesystem.empty() && !ValidateSpecJSON(key->capability.root, key->filesystem.text)) {
    return Fail(Code::kInvalid, "space key contains an invalid filesystem authority certificate");
  }
  auto seed = Base64URLDecode(key->seed);
  auto secret = Base64URLDecode(key->secret);
  // The seed must reproduce the public keys at the end of the chain, so a valid certificate paired
  // with another key's seed is refused. The length tests come first because the derivations need a
  // 32-byte seed.
  if (!seed || seed->size() != 32 || !secret || secret->size() != 32 ||
      crypto::publicKey(*seed) != key->capability.Public() ||
      crypto::boxPublic(*seed) != key->capability.Box()) {
    return Fail(Code::kInvalid, "space key does not match its public certificate");
  }
  key->hints = cleanHints(key->hints);
  return key;
}

// ---- Delegation -------------------------------------------------------------------------------

Result<Key> Share(const Key& key, const std::vector<std::string>& scope, ByteView secret,
                  const std::optional<std::vector<std::string>>& permissions) {
  // A folder secret of another size would give a key that no one can open.
  if (secret.size() != 32) return Fail(Code::kInvalid, "invalid folder secret");
  // The grant's signature must survive being written and read again.
  if (!json::ValidText(scope) || !json::ValidText(permissions)) {
    return Fail(Code::kInvalid, "grant text is not valid UTF-8");
  }
  auto seed = DecodeSecret(key.seed);
  if (!seed) return Fail(seed.error());

  std::vector<std::string> chosen;
  if (permissions) {
    chosen = *permissions;
  } else {
    // The default leaves out "share": an owner passes on create, delete, read and update, while a
    // holder of read and share passes on only read.
    for (const std::string& p : CRUD()) {
      if (key.capability.Has(p)) chosen.push_back(p);
    }
  }
  // Sorting gives the same list whatever order the caller used: "share", "read" becomes "read",
  // "share". Repeated names are kept.
  std::sort(chosen.begin(), chosen.end());

  const crypto::Key32 new_seed = crypto::RandomKey();
  Grant grant;
  grant.id = crypto::digest(crypto::RandomKey());
  grant.space = key.capability.Space();
  const auto& chain = key.capability.Chain();
  // The first grant below the root keeps an empty parent, which is what Validate expects there.
  if (!chain.empty()) grant.parent = chain.back().id;
  grant.issuer = key.capability.Public();
  grant.public_key = crypto::publicKey(new_seed);
  grant.box = crypto::boxPublic(new_seed);
  grant.scope = scope;
  grant.permissions = std::move(chosen);
  // The giver's seed signs, not the new one, and only once the grant is complete.
  grant.signature = crypto::sign(*seed, grant);

  Key shared;
  shared.capability.root = key.capability.root;
  shared.capability.chain = chain;
  shared.capability.chain->push_back(std::move(grant));
  shared.seed = Base64URLEncode(new_seed);
  // The secret is the caller's folder secret, passed on unchanged; the new seed plays no part in
  // it. The filesystem certificate is not copied, so the shared key has none.
  shared.secret = Base64URLEncode(secret);
  shared.hints = key.hints;
  // The caller must never get a key whose chain does not hold: return the error alone.
  if (auto ok = Validate(shared.capability); !ok) return Fail(ok.error());
  return shared;
}

// ---- Address hints ----------------------------------------------------------------------------

bool IsPeerAddress(std::string_view value) {
  auto parts = ParseDialAddress(value);
  if (!parts) return false;
  return parts->path.empty() || IsRelayPeerURL(value);
}

std::vector<std::string> cleanHints(const std::vector<std::string>& values) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& value : values) {
    // The limit counts kept hints, so refused and repeated values don't use up places.
    if (kept.size() >= kMaxHints) break;
    std::string_view trimmed = value;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    auto parts = ParseDialAddress(trimmed);
    if (!parts) continue;
    if (!parts->path.empty() && parts->path != "/" && !IsRelayPeerURL(value)) continue;
    std::string text = parts->String();
    while (text.ends_with('/')) text.pop_back();
    if (seen.insert(text).second) kept.push_back(std::move(text));
  }
  return kept;
}

}  // namespace qtb::record
