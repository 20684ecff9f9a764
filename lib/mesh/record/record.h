#pragma once

// The signed metadata records of a space and the capability types inside them.
//
// Every type lists its JSON members once, in wire order, through a Fields() table; that table
// drives writing, reading and the canonical bytes that get signed, so the member order and the
// omit flags below are part of every hash and signature. A record read from JSON writes back to
// the same text.
//
// Thread safety: the types are plain values; the functions are pure (plus the secure random
// source for Encrypt).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"

namespace qtb::record {

// Permission names, and the two sets delegation works with.
inline constexpr std::string_view kCreate = "create";
inline constexpr std::string_view kDelete = "delete";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kShare = "share";
inline constexpr std::string_view kUpdate = "update";
// Every permission, in ascending order.
const std::vector<std::string>& AllPermissions();
// The default of delegation: every permission but "share".
const std::vector<std::string>& CRUD();

// Record kinds and actions.
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindFolder = "folder";
inline constexpr std::string_view kKindGrant = "grant";
inline constexpr std::string_view kKindRevoke = "revoke";
inline constexpr std::string_view kKindKeys = "keys";
inline constexpr std::string_view kActionCreate = "create";
inline constexpr std::string_view kActionUpdate = "update";
inline constexpr std::string_view kActionDelete = "delete";
inline constexpr std::string_view kActionRewrap = "rewrap";
inline constexpr std::string_view kActionRevoke = "revoke";
inline constexpr std::string_view kActionRotate = "rotate";

// Limits of the record model.
inline constexpr std::size_t kMaxChain = 16;
inline constexpr std::size_t kMaxPath = 24;
inline constexpr std::int64_t kMaxClock = 1'000'000'000;
inline constexpr std::size_t kMaxBlobs = 65'536;
inline constexpr std::size_t kMaxEnvelopes = 4096;
inline constexpr std::int64_t kMinBlobSize = 28;
inline constexpr std::int64_t kMaxBlobSize = 1'048'604;

// A folder path (folder identities from the space root); null and [] are kept apart on the wire.
using Path = std::optional<std::vector<std::string>>;

// The elements of a path, treating an absent list as the root.
const std::vector<std::string>& Elements(const Path& path);
// The path's elements joined with "/".
std::string JoinPath(const std::vector<std::string>& path);
// True when prefix is a prefix of path, element by element (the empty list prefixes every list).
bool IsPrefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path);

// The owner root of a space. Its public key is the space ID.
struct Root {
  std::int64_t filesystem_protocol = 0;  // 3 for spaces bound to a filesystem authority.
  std::string public_key;                // "public": 64 lowercase hex digits.
  std::string box;                       // base64url X25519 key.
  std::string signature;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("filesystem_protocol", self.filesystem_protocol, json::kOmitEmpty);
    v("public", self.public_key);
    v("box", self.box);
    v("signature", self.signature, json::kOmitEmpty);
  }
};

// One delegation link, signed by its issuer (the previous link's holder).
struct Grant {
  std::string id;          // 64 hex digits, unique within a chain.
  std::string space;       // The space ID.
  std::string parent;      // id of the previous grant; empty for the first.
  std::string issuer;      // Signing key of the issuer.
  std::string public_key;  // "public": the holder's signing key.
  std::string box;         // The holder's box key.
  Path scope;              // Folder path the grant is confined to.
  std::optional<std::vector<std::string>> permissions;
  std::string signature;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("space", self.space);
    v("parent", self.parent);
    v("issuer", self.issuer);
    v("public", self.public_key);
    v("box", self.box);
    v("scope", self.scope);
    v("permissions", self.permissions);
    v("signature", self.signature, json::kOmitEmpty);
  }
};

// Authority over a space: the owner root and a chain of grants (at most 16), each narrowing the
// scope and the permissions.
struct Capability {
  Root root;
  std::optional<std::vector<Grant>> chain;  // [] for an owner; never omitted.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("root", self.root);
    v("chain", self.chain);
  }

  // The grants (an absent chain has none).
  const std::vector<Grant>& Chain() const;
  // The space ID: the root's public key.
  const std::string& Space() const { return root.public_key; }
  // The actor's signing key: the last grant's, else the root's.
  const std::string& Public() const;
  // The actor's box key.
  const std::string& Box() const;
  // The actor's identity: the last grant's id, else the space ID.
  const std::string& ID() const;
  // The actor's scope: the last grant's, else the root path.
  const std::vector<std::string>& Scope() const;
  // The actor's permissions: the last grant's, else AllPermissions().
  const std::vector<std::string>& Permissions() const;
  // True when Permissions() holds the named permission.
  bool Has(std::string_view permission) const;
};

// A space key: a capability with the private material of its last link and the secret of the
// folder at its scope. Its text form is made by Encode and read by ParseKey (key.h).
struct Key {
  Capability capability;
  std::string seed;    // base64url of the actor's 32-byte seed.
  std::string secret;  // base64url of the 32-byte secret of the folder at the key's scope.
  std::vector<std::string> hints;
  // The owner's certificate of the space's filesystem authority, a FilesystemSpec kept as its
  // exact JSON text (empty when absent). Checked by ParseKey; made by WithFilesystemAuthority.
  json::Raw filesystem;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("capability", self.capability);
    v("seed", self.seed);
    v("secret", self.secret);
    v("hints", self.hints, json::kOmitEmpty);
    v("filesystem", self.filesystem, json::kOmitEmpty);
  }
};

// One encrypted chunk of file content.
struct Blob {
  std::string hash;  // digest of the ciphertext; the chunk's name in storage.
  std::int64_t size = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("hash", self.hash);
    v("size", self.size);
  }
};

// The plaintext metadata of a file or folder.
struct Entry {
  std::string name;
  std::string created_at;
  std::int64_t size = 0;
  std::string hash;
  std::string file_key;
  std::string symlink;
  std::string salt;
  std::string key_epoch;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("name", self.name);
    v("created_at", self.created_at);
    v("size", self.size);
    v("hash", self.hash, json::kOmitEmpty);
    v("file_key", self.file_key, json::kOmitEmpty);
    v("symlink", self.symlink, json::kOmitEmpty);
    v("salt", self.salt);
    v("key_epoch", self.key_epoch, json::kOmitEmpty);
  }
};

// What a record's payload decrypts to.
struct Plain {
  Entry entry;
  std::string folder_key;  // Folder records: base64url of the folder's own secret.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("entry", self.entry);
    v("folder_key", self.folder_key, json::kOmitEmpty);
  }
};

// One signed revision of a file, a folder, a grant, a revocation or a folder-key rotation.
struct Record {
  std::int64_t version = 3;
  Capability capability;
  std::string id;
  std::string kind;
  std::string action;
  Path path;
  std::string nonce;
  std::string previous;
  std::int64_t clock = 0;
  std::string payload;
  std::string plain_hash;
  std::string name_tag;
  std::vector<Blob> blobs;
  std::optional<Capability> target;
  std::vector<std::string> frozen;
  std::map<std::string, std::string> envelopes;
  std::string signature;
  bool unlinked = false;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("version", self.version);
    v("capability", self.capability);
    v("id", self.id);
    v("kind", self.kind);
    v("action", self.action);
    v("path", self.path);
    v("nonce", self.nonce, json::kOmitEmpty);
    v("previous", self.previous, json::kOmitEmpty);
    v("clock", self.clock);
    v("payload", self.payload, json::kOmitEmpty);
    v("plain_hash", self.plain_hash, json::kOmitEmpty);
    v("name_tag", self.name_tag, json::kOmitEmpty);
    v("blobs", self.blobs, json::kOmitEmpty);
    v("target", self.target, json::kOmitEmpty);
    v("frozen", self.frozen, json::kOmitEmpty);
    v("envelopes", self.envelopes, json::kOmitEmpty);
    v("signature", self.signature, json::kOmitEmpty);
    v("unlinked", self.unlinked, json::kOmitEmpty);
  }

  // The record's identity: digest of its whole JSON text, signature included.
  std::string Hash() const;
};

// digest of the record's whole JSON text, signature included.
inline std::string Hash(const Record& record) { return record.Hash(); }

// The 36-character ID of a file or folder: the first 32 hex digits of
// digest(space ":" path ":" actor ":" nonce), grouped 8-4-4-4-12.
std::string itemID(std::string_view space, const std::vector<std::string>& path,
                   std::string_view actor, std::string_view nonce);

// digest(kind ":" space ":" path ":" target): the ID of revocations and folder-key rotations.
std::string managementID(std::string_view kind, std::string_view space,
                         const std::vector<std::string>& path, std::string_view target);

// "metadata:<space>:<id>:<path>:<clock>:<action>": the additional data of the record's payload.
std::string aad(const Record& record);

// Sets plain_hash (digest of the entry's JSON) and payload (the whole Plain encrypted under key
// with the record's aad). id, path, clock and action must be final. On failure the payload is
// left empty.
Result<> Encrypt(Record& record, ByteView key, const Plain& plain);

// Opens the payload and checks the entry against plain_hash ("metadata commitment does not
// match").
Result<Plain> Decrypt(const Record& record, ByteView key);

// Signs the record with the key's seed (the record's own signature does not enter).
Result<> Sign(Record& record, const Key& key);

// Lowercase hex of derive(folder secret, "name:" + name).
std::string nameTag(ByteView secret, std::string_view name);

}  // namespace qtb::record
