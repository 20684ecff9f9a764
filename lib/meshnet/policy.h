#pragma once

// The network a node belongs to: the open mesh ("public"), a private network whose members share
// one network key ("private"), or none ("disabled"); the discovery servers (relays) the node uses;
// the text form of a private network key, the network ID made from it and the membership proofs
// that a key holder issues for peers.
//
// A private network key is the whole secret of the network: every holder can admit peers. It is
// never part of an error message, and callers must keep it out of logs and status objects (the
// network policy file is the one place it is written).
//
// Thread safety: every function is pure (plus the secure random source and, for
// LoadNetworkPolicy, one file read) and may be called from any thread at once.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/relay_url.h"
#include "crypto/crypto.h"

namespace qtb::meshnet {

inline constexpr std::string_view kModePublic = "public";
inline constexpr std::string_view kModePrivate = "private";
inline constexpr std::string_view kModeDisabled = "disabled";

// Text form of a private network key: this prefix, then 43 characters of base64url (32 bytes).
inline constexpr std::string_view kNetworkKeyPrefix = "qtbnet1.";
inline constexpr std::size_t kMaxRelays = 4;

// The network policy. A plain value: no operation changes it.
struct Policy {
  std::string mode;  // "public", "private" or "disabled"
  std::string key;   // the private network key text; only a private policy carries one
  // Discovery server base URLs, at most four. Absent and present-but-empty stay apart through
  // JSON ("relays": null versus []); both mean "no relay".
  std::optional<std::vector<std::string>> relays;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("mode", self.mode);
    v("key", self.key, json::kOmitEmpty);
    v("relays", self.relays);
  }

  // The relays, empty when there are none.
  const std::vector<std::string>& RelayList() const;
  // The form a node keeps and writes to its policy file: an empty relay list becomes absent
  // (written as null).
  Policy Normalized() const;

  // "public" for a public policy; for a private one the 64 lowercase hex digits of the network
  // key's public key; "" when the policy is disabled or its key cannot be decoded.
  std::string ID() const;
  // The first rule the policy breaks, with its fixed message; checks the mode, the key, the number
  // of relays and then each relay.
  Result<> Validate() const;
  // The membership proof of this network for a peer ID (taken exactly as passed): base64url of the
  // network key's Ed25519 signature over the member text. "" unless the policy is private with a
  // decodable key.
  std::string MemberProof(std::string_view peer_id) const;

  friend bool operator==(const Policy&, const Policy&) = default;
};

// The network's signing key from the policy's key text; the mode is not consulted. Fails with
// "a private network key is required" (no key, or no "qtbnet1." prefix) or "invalid private
// network key" (the rest is not 32 bytes of base64url).
Result<crypto::SigningKey> privateKey(const Policy& policy);

// A fresh private network key text: "qtbnet1." + base64url of 32 random bytes (51 characters).
std::string NewPrivateKey();

// True when proof is the network's membership proof for the peer. For "public": the peer is 64
// hex digits and the proof is empty. Otherwise the network ID is the network's public key in hex
// and the proof an Ed25519 signature over the member text built from the texts exactly as passed.
bool VerifyMember(std::string_view network_id, std::string_view peer_id, std::string_view proof);

// The bytes a membership proof signs.
std::string MemberText(std::string_view network_id, std::string_view peer_id);

// ---- The policy file and the environment ------------------------------------------------------

// The built-in default discovery server, fixed at build time; "" when the build names none.
std::string_view DefaultRelay();
// Mode "public", no key, and the built-in discovery server as the one relay (none when the build
// names none).
Policy DefaultPolicy();

// Looks up an environment variable: nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
Environment ProcessEnvironment();

// A policy together with the first failure met while making it (the policy is kept either way,
// as far as it was known).
struct LoadedPolicy {
  Policy policy;
  std::optional<Error> error;
};

// The node's network policy: DefaultPolicy(), overlaid by the JSON file at path when it exists (a
// key present in the file replaces its default, "relays": null or [] leaves none), then
// QTB_RELAY_URLS when set ("off": no relay; otherwise the list split at every ",", nothing
// trimmed, empty pieces kept), then a non-empty QTB_NETWORK_MODE as the mode; finally validated.
LoadedPolicy LoadNetworkPolicy(const std::string& path, const Environment& env);
LoadedPolicy LoadNetworkPolicy(const std::string& path);

// What a node's command line may change in the loaded policy.
struct PolicyOverrides {
  std::string mode;      // Non-empty: replaces the mode; the key is cleared unless "private".
  std::string key_file;  // Non-empty: its content, white space around it dropped, becomes the
                         // key and the mode "private".
  bool new_key = false;  // A fresh NewPrivateKey() becomes the key and the mode "private".
};

// The policy a node starts with: LoadNetworkPolicy(path, env), whose failure (a broken or
// invalid stored policy included) is returned whatever the overrides say; then the overrides in
// the order listed in PolicyOverrides; then Validate. A key file larger than 4 KiB, or one that
// cannot be read, fails; its content is never part of the error.
Result<Policy> SettleNetworkPolicy(const std::string& path, const PolicyOverrides& overrides,
                                   const Environment& env);
Result<Policy> SettleNetworkPolicy(const std::string& path, const PolicyOverrides& overrides);

// "network.json" in the directory of the client configuration file.
std::string NetworkConfigPath(std::string_view client_config_path);

// The text of the network policy file: the compact JSON of the normalized policy ("key" left out
// when empty, "relays" null when there is none), no line break at the end.
std::string PolicyFileText(const Policy& policy);

}  // namespace qtb::meshnet
