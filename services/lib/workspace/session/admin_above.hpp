#pragma once
// Whether a root member administers a module between the root and the
// target by that module's own decision: an administrator of a module is one
// in every module below it, as the root's administrators are in every module
// below the root.

#include <expected>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "json/value.hpp"
#include "module/module_substrate_error.hpp"
#include "registry/module_chain.hpp"

namespace kavro::session {

// Binding `root_subjects` and `module_incarnation` as the target lookup
// binds them: the one active account of that origin and lifetime, when its
// module's own administrators made it an administrator (admin_source
// 'module'); its name, email and timezone.
extern const std::string_view kModuleAdminRowQuery;

// The row (kModuleAdminRowQuery's) of the nearest module on `chain` above its
// last entry, the target, that answers it for `root_subject`; nothing when
// none does (a root's child as the target has none to ask).
// TargetSessionGrantFailed when a module's database cannot be reached,
// TargetPrincipalLookupFailed when its answer cannot be had or read.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<json::Value>, module::ModuleSubstrateError>>
module_admin_above(const config::EnvConfig& settings, std::string_view stage, const registry::ModuleChain& chain,
                   std::string_view root_subject);

}  // namespace kavro::session
