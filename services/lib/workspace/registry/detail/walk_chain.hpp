#pragma once
// The one walk from a module lifetime up to the root that every chain
// question shares; the questions differ only in what they collect.

#include <expected>
#include <functional>

#include "module/module_substrate_error.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::registry::detail {

// Calls `visit` on each record from `start` up to the root, each once.
// UnknownModule, StaleModule, DisabledModule, Cycle or DisconnectedRoot.
[[nodiscard]] std::expected<void, module::ModuleSubstrateError> walk_chain(
    const RegistrySnapshot& snapshot, const ModuleRef& start,
    const std::function<void(const RegistryModuleEntry&)>& visit);

}  // namespace kavro::registry::detail
