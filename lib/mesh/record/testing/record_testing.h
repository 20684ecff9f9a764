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

// Encrypts a plain entry named name into r under the key's folder secret and sets the name tag.
inline void Seal(Record& r, const Key& key, const std::string& name, bool folder = false) {
  Plain plain;
  plain.entry.name = name;
  plain.entry.created_at = "2026-12-17T01:00:00Z";
  plain.entry.size = folder ? 0 : 5;
  plain.entry.salt = Base64URLEncode(crypto::RandomKey());
  if (folder) plain.folder_key = Base64URLEncode(crypto::RandomKey());
  const Bytes secret = FolderSecret(key);
  r.name_tag = nameTag(secret, name);
  if (!Encrypt(r, secret, plain)) Fatal("test encryption failed");
}

// The first revision of a file or folder at path (for a folder, its own path).
inline Record NewItem(const Key& key, std::string kind, std::vector<std::string> path,
                      const std::string& name = "item") {
  Record r;
  r.version = 3;
  r.capability = key.capability;
  r.kind = std::move(kind);
  r.action = "create";
  r.path = std::move(path);
  r.nonce = crypto::digest(crypto::RandomKey());
  r.clock = 1;
  r.id = itemID(r.capability.Space(), Elements(r.path), r.capability.Public(), r.nonce);
  Seal(r, key, name, r.kind == "folder");
  if (r.kind == "file") r.blobs = {Blob{crypto::digest(crypto::RandomKey()), 33}};
  Resign(r, key);
  return r;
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

// The first "keys" record of the folder at path, sealing a new secret to each recipient.
inline Record KeysRecord(const Key& key, std::vector<std::string> path,
                         const std::vector<const Key*>& recipients) {
  Record r;
  r.capability = key.capability;
  r.id = managementID("keys", key.capability.Space(), path, "");
  r.kind = "keys";
  r.action = "rotate";
  r.path = std::move(path);
  r.clock = 1;
  const crypto::Key32 secret = crypto::RandomKey();
  for (const Key* k : recipients) {
    const auto& c = k->capability;
    r.envelopes[c.ID()] =
        crypto::sealKey(secret, c.Box(), crypto::keyAAD(c.Space(), Elements(r.path), c.ID()))
            .value();
  }
  Resign(r, key);
  return r;
}

}  // namespace qtb::record::testing
