#pragma once

// What a peer keeps: its storage policy. "mirror" keeps every chunk it learns of; "balanced" keeps
// its workspaces in full, a placement share of the rest, and prunes what is safely held
// elsewhere. "replicas" is the number of durable copies placement aims for.
//
// The policy travels inside signed storage offers, so its JSON keeps an absent list (null) apart
// from an empty one ([]) through reading and writing.
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "mesh/record/record.h"

namespace qtb::peer {

inline constexpr std::string_view kModeMirror = "mirror";
inline constexpr std::string_view kModeBalanced = "balanced";
inline constexpr std::size_t kMaxWorkspaces = 128;
inline constexpr std::size_t kMaxScopeDepth = 24;
inline constexpr std::int64_t kDefaultReplicas = 2;
inline constexpr std::int64_t kMaxReplicas = 8;

// A space, or a folder subtree of one, opened on this node.
struct Workspace {
  std::string space;  // The space ID: 64 hex digits.
  // Folder identities from the space root; null or [] stand for the whole space.
  std::optional<std::vector<std::string>> scope;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("space", self.space);
    v("scope", self.scope);
  }
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct StoragePolicy {
  std::string mode;
  std::optional<std::vector<Workspace>> workspaces;
  std::int64_t replicas = kDefaultReplicas;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("mode", self.mode);
    v("workspaces", self.workspaces);
    v("replicas", self.replicas);
  }
  friend bool operator==(const StoragePolicy&, const StoragePolicy&) = default;

  // The workspaces (an absent list has none).
  const std::vector<Workspace>& Workspaces() const;
};

// The policy a peer starts from: the given mode ("mirror" when empty), no workspaces (null),
// two replicas.
StoragePolicy DefaultPolicy(std::string_view mode);

// The first rule the policy breaks: "invalid storage mode", "invalid storage policy" (replicas
// outside 1 to 8, more than 128 workspaces), "invalid workspace" (space not 64 hex digits, scope
// deeper than 24), "invalid workspace scope" (an element not 64 hex digits).
Result<> Valid(const StoragePolicy& policy);

// True when scope is a prefix of path, element by element; an empty scope is within every path.
bool within(const std::vector<std::string>& path, const std::vector<std::string>& scope);
// True when a workspace of the list has the record's space and its scope is within the record's
// path.
bool owns(const std::vector<Workspace>& workspaces, const record::Record& record);

// The workspace list after opening a space key with this capability: nullopt when an existing
// workspace of the space already covers the key's scope (nothing changes), else every workspace
// the new one does not cover, in order, then the new one.
std::optional<std::vector<Workspace>> WithWorkspace(const std::vector<Workspace>& workspaces,
                                                    const record::Capability& capability);

}  // namespace qtb::peer
