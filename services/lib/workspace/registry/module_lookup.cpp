/*
 * Answers questions about modules given by bare id, mostly by turning the id into its current
 * lifetime and passing that to the chain or subtree functions, then reducing the result to keys or
 * ids. The key-based lookups instead scan the snapshot's modules and compare keys and parent
 * lifetimes. Functions returning an expected hand on the chain errors, while those returning only
 * an optional fold failures into an empty result.
 */
#include "registry/module_lookup.hpp"

#include <algorithm>

#include "module/module_address.hpp"

namespace kavro::registry {
namespace {

// Because the lifetime comes from the same snapshot, the start of the walk cannot be stale; a
// StaleModule error from here concerns an ancestor.
std::expected<ModuleChain, ModuleSubstrateError> chain_of(const RegistrySnapshot& snapshot, const ModuleId& id) {
  auto lifetime = lookup_registry_module(snapshot, id);
  if (!lifetime) return std::unexpected(lifetime.error());
  return resolve_module_chain(snapshot, *lifetime);
}

}  // namespace

std::expected<std::vector<std::string>, ModuleSubstrateError> module_key_path(const RegistrySnapshot& snapshot,
                                                                              const ModuleId& id) {
  auto chain = chain_of(snapshot, id);
  if (!chain) return std::unexpected(chain.error());
  std::vector<std::string> keys;
  keys.reserve(chain->size());
  // The chain is a local copy, so its keys can be moved out instead of copied.
  for (auto& entry : *chain) keys.push_back(std::move(entry.key));
  return keys;
}

std::expected<std::vector<ModuleRef>, ModuleSubstrateError> module_subtree(const RegistrySnapshot& snapshot,
                                                                           const ModuleId& id) {
  auto lifetime = lookup_registry_module(snapshot, id);
  if (!lifetime) return std::unexpected(lifetime.error());
  auto members = collect_subtree_chains(snapshot, *lifetime);
  if (!members) return std::unexpected(members.error());
  std::vector<ModuleRef> out;
  out.reserve(members->size());
  for (auto& m : *members) out.push_back(std::move(m.module));
  return out;
}

std::optional<ModuleId> resolve_module_address(const RegistrySnapshot& snapshot, const ModuleId& base,
                                               const std::vector<std::string>& segments) {
  // The id reading is tried before the key reading, and without looking at `base`. A lone segment
  // that parses but is not registered falls through and is tried as a child key.
  if (segments.size() == 1) {
    if (auto id = module::parse_module_address(segments.front()); id && snapshot.modules.contains(*id)) return *id;
  }
  auto base_lifetime = lookup_registry_module(snapshot, base);
  if (!base_lifetime) return std::nullopt;
  // The base must itself reach the root through enabled, current modules; otherwise its children
  // are not considered.
  if (!resolve_module_chain(snapshot, *base_lifetime)) return std::nullopt;
  if (snapshot.modules.empty() || segments.empty()) return std::nullopt;
  ModuleRef current = *base_lifetime;
  for (const auto& segment : segments) {
    const RegistryModuleEntry* found = nullptr;
    // The scan goes on after a match, since a second match has to be noticed. Comparing the
    // optional parent with a lifetime makes a parentless module never match.
    for (const auto& [id, record] : snapshot.modules) {
      if (!record.enabled || record.parent != current || record.key != segment) continue;
      // Two enabled siblings under one key: the address names neither.
      if (found != nullptr) return std::nullopt;
      found = &record;
    }
    if (found == nullptr) return std::nullopt;
    current = found->module;
  }
  return current.module;
}

std::optional<ModuleId> find_module_by_key(const RegistrySnapshot& snapshot, std::string_view key) {
  for (const auto& [id, record] : snapshot.modules) {
    if (record.key == key) return id;
  }
  return std::nullopt;
}

// Unlike address resolution, this takes the first match and does not look for a second one. An
// empty key list yields an empty list of ids, not an empty optional, provided the root is
// registered.
std::optional<std::vector<ModuleId>> resolve_child_key_path(const RegistrySnapshot& snapshot,
                                                            const std::vector<std::string>& keys) {
  auto root = lookup_registry_module(snapshot, snapshot.root);
  if (!root) return std::nullopt;
  ModuleRef current = std::move(*root);
  std::vector<ModuleId> ids;
  ids.reserve(keys.size());
  for (const auto& key : keys) {
    const auto child = std::find_if(snapshot.modules.begin(), snapshot.modules.end(), [&](const auto& entry) {
      const auto& record = entry.second;
      return record.enabled && record.key == key && record.parent == current;
    });
    if (child == snapshot.modules.end()) return std::nullopt;
    current = child->second.module;
    ids.push_back(current.module);
  }
  return ids;
}

std::expected<std::optional<ModuleId>, ModuleSubstrateError> nearest_listed_module(
    const RegistrySnapshot& snapshot, const ModuleId& id, const std::vector<ModuleId>& listed) {
  auto chain = chain_of(snapshot, id);
  if (!chain) return std::unexpected(chain.error());
  // Reverse order makes the module itself the first candidate, so the deepest listed module wins
  // whatever the order of `listed`.
  for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
    if (std::find(listed.begin(), listed.end(), it->module.module) != listed.end()) {
      return std::optional<ModuleId>(it->module.module);
    }
  }
  return std::optional<ModuleId>();
}

std::expected<std::vector<ModuleId>, ModuleSubstrateError> module_ancestor_ids(const RegistrySnapshot& snapshot,
                                                                               const ModuleId& id) {
  auto chain = chain_of(snapshot, id);
  if (!chain) return std::unexpected(chain.error());
  // The loop skips the last entry and goes backwards. For a chain a, b, c, `i` takes the values 2
  // and 1 in the body, giving b and then a. The test precedes the decrement's use, so chains of
  // length 0 or 1 never enter the body and no index wraps into an access.
  std::vector<ModuleId> out;
  // The chain runs root-child first and ends at the module itself.
  for (std::size_t i = chain->size(); i-- > 1;) out.push_back((*chain)[i - 1].module.module);
  return out;
}

}  // namespace kavro::registry
