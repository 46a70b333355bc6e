/*
 * Resolves parent links in a registry snapshot, from a module up to the configured root. One
 * upward walk does the checking and hands accepted entries to a callback; the chain and ancestry
 * functions differ only in what their callback collects. The subtree function goes the other way:
 * it indexes children by parent lifetime, visits them through a queue, and resolves each member's
 * chain upward again before accepting it. Nothing is cached between calls, so a result is as
 * current as the snapshot passed in.
 */
#include "registry/module_chain.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "registry/detail/walk_chain.hpp"

namespace kavro::registry {

namespace s = module::substrate;

namespace detail {

// The callback runs as the walk proceeds, before it is known whether the root will be reached. A
// visitor may therefore have collected entries when the walk fails, and callers must drop them, as
// both callers here do.
std::expected<void, module::ModuleSubstrateError> walk_chain(
    const RegistrySnapshot& snapshot, const ModuleRef& start,
    const std::function<void(const RegistryModuleEntry&)>& visit) {
  // Each lifetime at most once, so a walk ends within as many steps as
  // there are modules, whatever the rows say.
  std::set<ModuleRef> visited;
  ModuleRef current = start;
  for (;;) {
    auto it = snapshot.modules.find(current.module);
    if (it == snapshot.modules.end()) return std::unexpected(s::UnknownModule{current.module});
    const RegistryModuleEntry& record = it->second;
    // The map is keyed by id alone, so the full lifetime has to be compared as well. This is where
    // a child that names an earlier incarnation of its parent stops, one step after the child
    // itself was visited.
    if (record.module != current) return std::unexpected(s::StaleModule{current});
    if (!record.enabled) return std::unexpected(s::DisabledModule{current.module});
    if (!visited.insert(current).second) return std::unexpected(s::Cycle{current.module});
    visit(record);
    if (!record.parent) {
      // Having no parent is not enough to end the walk well: the id must also be the snapshot's
      // root.
      if (record.module.module == snapshot.root) return {};
      return std::unexpected(s::DisconnectedRoot{record.module.module});
    }
    current = *record.parent;
  }
}

}  // namespace detail

std::expected<ModuleRef, ModuleSubstrateError> lookup_registry_module(const RegistrySnapshot& snapshot,
                                                                      const ModuleId& id) {
  auto it = snapshot.modules.find(id);
  if (it == snapshot.modules.end()) return std::unexpected(s::UnknownModule{id});
  return it->second.module;
}

std::expected<ModuleChain, ModuleSubstrateError> resolve_module_chain(const RegistrySnapshot& snapshot,
                                                                      const ModuleRef& start) {
  ModuleChain chain;
  auto walked = detail::walk_chain(snapshot, start, [&](const RegistryModuleEntry& record) {
    // The root is never part of a chain.
    if (record.parent) chain.push_back(ChainEntry{record.module, record.key});
  });
  if (!walked) return std::unexpected(walked.error());
  // The walk collects from the module upward, for example c, b, a, while a chain is stored from
  // the root's child down as a, b, c.
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::expected<AncestrySet, ModuleSubstrateError> module_ancestry(const RegistrySnapshot& snapshot,
                                                                 const ModuleRef& start) {
  AncestrySet set;
  auto walked =
      detail::walk_chain(snapshot, start, [&](const RegistryModuleEntry& record) { set.insert(record.module); });
  if (!walked) return std::unexpected(walked.error());
  return set;
}

std::expected<std::vector<SubtreeMember>, ModuleSubstrateError> collect_subtree_chains(const RegistrySnapshot& snapshot,
                                                                                       const ModuleRef& start) {
  // Resolving the start first rejects a stale, disabled or disconnected start before any indexing,
  // and supplies the prefix that members are compared with.
  auto start_chain = resolve_module_chain(snapshot, start);
  if (!start_chain) return std::unexpected(start_chain.error());

  // Children by the exact parent lifetime they name: a child of an earlier
  // incarnation is filed under that lifetime, which the walk never reaches.
  std::map<ModuleRef, std::vector<ModuleRef>> children;
  for (const auto& [id, record] : snapshot.modules) {
    if (record.enabled && record.parent) children[*record.parent].push_back(record.module);
  }
  for (auto& [parent, list] : children) std::sort(list.begin(), list.end());

  std::vector<SubtreeMember> out;
  std::set<ModuleRef> visited;
  std::deque<ModuleRef> queue{start};
  while (!queue.empty()) {
    ModuleRef current = std::move(queue.front());
    queue.pop_front();
    if (!visited.insert(current).second) return std::unexpected(s::Cycle{current.module});
    auto chain = resolve_module_chain(snapshot, current);
    if (!chain) return std::unexpected(chain.error());
    // The size test must come first, since std::equal reads as many entries from the member's
    // chain as the start's chain holds. With a start chain of a, b, a member chain a, b, c passes
    // and a alone fails. The root's empty chain is a prefix of any chain.
    if (chain->size() < start_chain->size() || !std::equal(start_chain->begin(), start_chain->end(), chain->begin())) {
      return std::unexpected(s::StaleModule{current});
    }
    if (auto it = children.find(current); it != children.end()) {
      queue.insert(queue.end(), it->second.begin(), it->second.end());
    }
    // Moving from `current` is possible only here, after the child lookup has used it.
    out.push_back(SubtreeMember{std::move(current), std::move(*chain)});
  }
  return out;
}

}  // namespace kavro::registry
