#pragma once
// Questions callers ask of one snapshot by module id: a module's key path
// below the root, its enabled subtree, its ancestors, the nearest of a list
// of modules on its chain, and what an address of key segments names.
// Lookup and chain-walk failures pass through unchanged.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/module_substrate_error.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::registry {

// The chain's keys; empty for the root.
[[nodiscard]] std::expected<std::vector<std::string>, ModuleSubstrateError> module_key_path(
    const RegistrySnapshot& snapshot, const ModuleId& id);

// The module's current lifetime and its enabled descendants, breadth first.
[[nodiscard]] std::expected<std::vector<ModuleRef>, ModuleSubstrateError> module_subtree(
    const RegistrySnapshot& snapshot, const ModuleId& id);

// A single segment that is the id of a registered module names it (enabled
// or not). Otherwise each segment must be the key of exactly one enabled
// child of the module named so far, starting at `base`. Never an error: a
// malformed, unknown, ambiguous or broken address gives nothing.
[[nodiscard]] std::optional<ModuleId> resolve_module_address(const RegistrySnapshot& snapshot, const ModuleId& base,
                                                             const std::vector<std::string>& segments);

// The first module in id order whose key is `key`, under any parent,
// enabled or not.
[[nodiscard]] std::optional<ModuleId> find_module_by_key(const RegistrySnapshot& snapshot, std::string_view key);

// From the configured root's current lifetime, each key steps to the first
// enabled module (in id order) under that key whose parent lifetime is the
// current one. The ids stepped to; nothing when the root is not registered
// or a key has no such child.
[[nodiscard]] std::optional<std::vector<ModuleId>> resolve_child_key_path(const RegistrySnapshot& snapshot,
                                                                          const std::vector<std::string>& keys);

// Walking up from the module itself to the child of the root, the first id
// that is in `listed`; nothing for the root even when it is listed.
[[nodiscard]] std::expected<std::optional<ModuleId>, ModuleSubstrateError> nearest_listed_module(
    const RegistrySnapshot& snapshot, const ModuleId& id, const std::vector<ModuleId>& listed);

// Parent, grandparent, ... down to the child of the root; the root is never
// named, so the root and a child of the root have none.
[[nodiscard]] std::expected<std::vector<ModuleId>, ModuleSubstrateError> module_ancestor_ids(
    const RegistrySnapshot& snapshot, const ModuleId& id);

}  // namespace kavro::registry
