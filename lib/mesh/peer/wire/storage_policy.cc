/*
 * Validates storage policies and answers scope questions over a peer's workspaces. Absent lists
 * are read through shared empty vectors, so callers iterate without a null test while the policy
 * itself keeps null and [] apart. The prefix test in within serves both owns and WithWorkspace, so
 * owning a record and covering a key follow the same rule.
 */
#include "mesh/peer/wire/storage_policy.h"

#include <utility>

#include "base/encoding.h"

namespace qtb::peer {
namespace {

// The vector is static because ScopeOf returns a reference, which a local one would leave
// dangling.
const std::vector<std::string>& NoScope() {
  static const std::vector<std::string> empty;
  return empty;
}

const std::vector<std::string>& ScopeOf(const Workspace& workspace) {
  return workspace.scope ? *workspace.scope : NoScope();
}

}  // namespace

const std::vector<Workspace>& StoragePolicy::Workspaces() const {
  static const std::vector<Workspace> none;
  return workspaces ? *workspaces : none;
}

StoragePolicy DefaultPolicy(std::string_view mode) {
  StoragePolicy policy;
  policy.mode = mode.empty() ? std::string(kModeMirror) : std::string(mode);
  policy.replicas = kDefaultReplicas;
  return policy;
}

Result<> Valid(const StoragePolicy& policy) {
  if (policy.mode != kModeMirror && policy.mode != kModeBalanced) {
    return Fail(Code::kInvalid, "invalid storage mode");
  }
  if (policy.replicas < 1 || policy.replicas > kMaxReplicas ||
      policy.Workspaces().size() > kMaxWorkspaces) {
    return Fail(Code::kInvalid, "invalid storage policy");
  }
  for (const auto& workspace : policy.Workspaces()) {
    const auto& scope = ScopeOf(workspace);
    if (!IsHex32(workspace.space) || scope.size() > kMaxScopeDepth) {
      return Fail(Code::kInvalid, "invalid workspace");
    }
    for (const auto& element : scope) {
      if (!IsHex32(element)) return Fail(Code::kInvalid, "invalid workspace scope");
    }
  }
  return {};
}

bool within(const std::vector<std::string>& path, const std::vector<std::string>& scope) {
  // A shorter path cannot have the scope as its prefix, and leaving here keeps path[i] in bounds
  // below.
  if (path.size() < scope.size()) return false;
  for (std::size_t i = 0; i < scope.size(); ++i) {
    if (path[i] != scope[i]) return false;
  }
  return true;
}

bool owns(const std::vector<Workspace>& workspaces, const record::Record& record) {
  const auto& space = record.capability.Space();
  const auto& path = record::Elements(record.path);
  for (const auto& workspace : workspaces) {
    if (workspace.space == space && within(path, ScopeOf(workspace))) return true;
  }
  return false;
}

std::optional<std::vector<Workspace>> WithWorkspace(const std::vector<Workspace>& workspaces,
                                                    const record::Capability& capability) {
  Workspace added;
  added.space = capability.Space();
  // An owner key covers the whole space: an empty list, not null, so the file says so.
  added.scope = capability.Chain().empty()
                    ? std::optional<std::vector<std::string>>(std::vector<std::string>{})
                    : capability.Chain().back().scope;
  const auto& scope = ScopeOf(added);
  for (const auto& existing : workspaces) {
    // With [a, b] held, opening [a, b, c] ends here, as does opening [a, b] again.
    if (existing.space == added.space && within(scope, ScopeOf(existing))) return std::nullopt;
  }
  std::vector<Workspace> next;
  next.reserve(workspaces.size() + 1);
  for (const auto& existing : workspaces) {
    // The reverse case: with [a, b] held, opening [a] drops the narrower entry, and [a] is
    // appended after the loop.
    if (existing.space == added.space && within(ScopeOf(existing), scope)) continue;
    next.push_back(existing);
  }
  // scope refers into added, so the move must come after its last use in the loop.
  next.push_back(std::move(added));
  return next;
}

}  // namespace qtb::peer
