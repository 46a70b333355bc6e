#pragma once
// Chains of modules up to the configured root, decided on one registry
// snapshot: a module's current lifetime, its chain of enabled, current
// ancestors, its ancestry set and its enabled subtree. Pure: no I/O, owned
// results, the first failure returned.

#include <expected>
#include <set>
#include <string>
#include <vector>

#include "module/module_substrate_error.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::registry {

using module::ModuleSubstrateError;

struct ChainEntry {
  ModuleRef module;
  std::string key;
  bool operator==(const ChainEntry&) const = default;
};

// From the child of the root down to the module itself; empty for the root.
using ModuleChain = std::vector<ChainEntry>;

// The module, each ancestor and the root.
using AncestrySet = std::set<ModuleRef>;

struct SubtreeMember {
  ModuleRef module;
  ModuleChain chain;
  bool operator==(const SubtreeMember&) const = default;
};

// The module's current lifetime, enabled or not; UnknownModule otherwise.
[[nodiscard]] std::expected<ModuleRef, ModuleSubstrateError> lookup_registry_module(const RegistrySnapshot& snapshot,
                                                                                    const ModuleId& id);

// The chain walk fails with UnknownModule (an id not in the registry),
// StaleModule (the lifetime looked for is not the current one: a stale start
// or a child naming an earlier parent incarnation), DisabledModule,
// DisconnectedRoot (a parentless module other than the root) or Cycle.
[[nodiscard]] std::expected<ModuleChain, ModuleSubstrateError> resolve_module_chain(const RegistrySnapshot& snapshot,
                                                                                    const ModuleRef& start);
[[nodiscard]] std::expected<AncestrySet, ModuleSubstrateError> module_ancestry(const RegistrySnapshot& snapshot,
                                                                               const ModuleRef& start);

// The start, then its enabled descendants breadth first, siblings in
// ascending lifetime order. Children of disabled modules and children that
// name an earlier parent incarnation are not reached. Chain-walk errors; Cycle;
// StaleModule when a member's chain does not extend the start's.
[[nodiscard]] std::expected<std::vector<SubtreeMember>, ModuleSubstrateError> collect_subtree_chains(
    const RegistrySnapshot& snapshot, const ModuleRef& start);

}  // namespace kavro::registry
