#pragma once
// The scope of a background service (the orphaned bot-turn sweep, the
// heartbeat pass): the configured stage and the configured module's chain
// from the root down, read from the root module's registry at that stage.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/env_config.hpp"
#include "error/lib_error.hpp"
#include "registry/module_chain.hpp"

namespace kavro::session {

// Every service scope starts from this module.
inline constexpr std::string_view kServiceRootModule = "root";

struct ServiceScope {
  std::string stage;
  registry::ModuleChain chain;
};

// LibError::Config with the InvalidAddress text of the namespace (label
// "module") or of the database (label "stage"), checked before anything is
// connected; the connection's or registry read's LibError unchanged;
// LibError::Db with the chain walk's display text.
[[nodiscard]] boost::asio::awaitable<std::expected<ServiceScope, error::LibError>> resolve_service_scope(
    const config::EnvConfig& settings);

}  // namespace kavro::session
