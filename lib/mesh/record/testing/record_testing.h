#pragma once

// Builders of well-formed, signed records for tests and benchmarks. Not part of the library.

#include <cstdlib>
#include <string>
#include <vector>

#include "mesh/record/key.h"
#include "mesh/record/record.h"

namespace qtb::record::testing {

// A fresh folder identity.
inline std::string FolderID() { return crypto::digest(crypto::RandomKey()); }

// Share that must succeed.
inline Key Delegate(const Key& key, const std::vector<std::string>& scope,
                    std::optional<std::vector<std::string>> permissions = std::nullopt) {
  auto shared = Share(key, scope, crypto::RandomKey(), permissions);
  if (!shared) Fatal("test delegation failed: " + shared.error().message);
  return *shared;
}

// The key's seed as bytes.
inline Bytes SeedOf(const Key& key) { return Base64URLDecode(key.seed).value(); }

// Re-signs a record with the key.
inline void Resign(Record& r, const Key& key) {
  if (!Sign(r, key)) Fatal("test signing failed");
}

inline Bytes FolderSecret(const Key& key) { return Base64URLDecode(key.secret).value(); }

// A plain entry named name: a file of 5 bytes, or a folder with a fresh folder key.
inline Plain NewPlain(const std::string& name, bool folder = false) {
  Plain plain;
  plain.entry.name = name;
  plain.entry.created_at = "2026-12-17T01:00:00Z";
  plain.entry.size = folder ? 0 : 5;
  plain.entry.salt = Base64URLEncode(crypto::RandomKey());
  if (folder) plain.folder_key = Base64URLEncode(crypto::RandomKey());
  return plain;
}

// The secret a folder's plain entry carries (its folder key, decoded).
inline Bytes FolderKeyOf(const Plain& plain) { return Base64URLDecode(plain.folder_key).value(); }

// Encrypts plain into r under the holding folder's secret and sets the name tag of its name.
// r's id, path, clock and action must be final; the record is not signed.
inline void SealUnder(Record& r, ByteView secret, const Plain& plain) {
  r.name_tag = nameTag(secret, plain.entry.name);
  if (!Encrypt(r, secret, plain)) Fatal("test encryption failed");
}

// Encrypts a plain entry named name into r under the key's folder secret and sets the name tag.
inline void Seal(Record& r, const Key& key, const std::string& name, bool folder = false) {
  SealUnder(r, FolderSecret(key), NewPlain(name, folder));
}

// The first revision of a file or folder at path (for a folder, its own path) holding plain,
// sealed under the secret of the folder that holds it, with the given chunks, signed by key.
inline Record NewItemIn(const Key& key, ByteView parent_secret, std::string kind,
                        std::vector<std::string> path, const Plain& plain,
                        std::vector<Blob> blobs = {}) {
  Record r;
  r.version = 3;
  r.capability = key.capability;
  r.kind = std::move(kind);
  r.action = "create";
  r.path = std::move(path);
  r.nonce = crypto::digest(crypto::RandomKey());
  r.clock = 1;
  r.id = itemID(r.capability.Space(), Elements(r.path), r.capability.Public(), r.nonce);
  SealUnder(r, parent_secret, plain);
  r.blobs = std::move(blobs);
  Resign(r, key);
  return r;
}

// The next revision of previous by key holding plain, sealed under parent_secret.
inline Record NextIn(const Record& previous, const Key& key, ByteView parent_secret,
                     const Plain& plain) {
  Record r = previous;
  r.capability = key.capability;
  r.action = "update";
  r.nonce.clear();
  r.previous = previous.Hash();
  r.clock = previous.clock + 1;
  SealUnder(r, parent_secret, plain);
  Resign(r, key);
  return r;
}

// The first revision of a file or folder at path (for a folder, its own path).
inline Record NewItem(const Key& key, std::string kind, std::vector<std::string> path,
                      const std::string& name = "item") {
  const bool folder = kind == "folder";
  std::vector<Blob> blobs;
  if (kind == "file") blobs = {Blob{crypto::digest(crypto::RandomKey()), 33}};
  return NewItemIn(key, FolderSecret(key), std::move(kind), std::move(path), NewPlain(name, folder),
                   std::move(blobs));
}

inline Record NewFile(const Key& key, std::vector<std::string> path = {}) {
  return NewItem(key, "file", std::move(path), "notes.txt");
}

// The next revision of previous by key.
inline Record Next(const Record& previous, const Key& key, std::string action = "update") {
  Record r = previous;
  r.capability = key.capability;
  r.action = std::move(action);
  r.nonce.clear();
  r.previous = previous.Hash();
  r.clock = previous.clock + 1;
  if (r.action == "update") Seal(r, key, "renamed");
  if (r.action == "delete") {
    r.payload.clear();
    r.plain_hash.clear();
    r.name_tag.clear();
  }
  Resign(r, key);
  return r;
}

// A "grant" record by issuer for the key it shared.
inline Record GrantRecord(const Key& issuer, const Key& granted) {
  Record r;
  r.capability = issuer.capability;
  r.id = granted.capability.ID();
  r.kind = "grant";
  r.action = "create";
  r.path = granted.capability.Scope();
  r.clock = 1;
  r.target = granted.capability;
  Resign(r, issuer);
  return r;
}

// A "revoke" record by issuer of the grant at the end of target.
inline Record RevokeRecord(const Key& issuer, const Capability& target,
                           std::vector<std::string> frozen = {}) {
  Record r;
  r.capability = issuer.capability;
  r.id = managementID("revoke", target.Space(), target.Scope(), target.ID());
  r.kind = "revoke";
  r.action = "revoke";
  r.path = target.Scope();
  r.clock = 1;
  r.target = target;
  r.frozen = std::move(frozen);
  Resign(r, issuer);
  return r;
}

// The first "keys" record of the folder at path, sealing secret to each recipient.
inline Record KeysRecordOf(const Key& key, std::vector<std::string> path,
                           const std::vector<const Key*>& recipients, const crypto::Key32& secret) {
  Record r;
  r.capability = key.capability;
  r.id = managementID("keys", key.capability.Space(), path, "");
  r.kind = "keys";
  r.action = "rotate";
  r.path = std::move(path);
  r.clock = 1;
  for (const Key* k : recipients) {
    const auto& c = k->capability;
    r.envelopes[c.ID()] =
        crypto::sealKey(secret, c.Box(), crypto::keyAAD(c.Space(), Elements(r.path), c.ID()))
            .value();
  }
  Resign(r, key);
  return r;
}

// The first "keys" record of the folder at path, sealing a new secret to each recipient.
inline Record KeysRecord(const Key& key, std::vector<std::string> path,
                         const std::vector<const Key*>& recipients) {
  return KeysRecordOf(key, std::move(path), recipients, crypto::RandomKey());
}

}  // namespace qtb::record::testing
