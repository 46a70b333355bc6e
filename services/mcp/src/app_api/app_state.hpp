#pragma once
// What the service's OAuth routes, MCP endpoint, /api/app routes and
// module-endpoint fallback share: the checked settings and clients the
// route table hands each of them.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/stop_signal.hpp"
#include "auth_server/oauth_config.hpp"
#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::app_api {

// The root module's id: every API call of this service is rooted there.
inline constexpr std::string_view kRootModule = "root";

// What the MCP streamable-HTTP service is configured with.
struct McpServiceSettings {
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_origins;
  // Ends the MCP sessions and their streams (a child of session_stop).
  async::StopSignal stop;
};

// State of the OAuth routes, the MCP endpoint, the /api/app routes and the
// module-endpoint fallback.
struct AppState {
  config::EnvConfig env;
  std::string database;
  std::string root_module;
  db::DbClient db;
  std::shared_ptr<const auth_server::OAuthConfig> oauth;
  std::string module_root;
  McpServiceSettings mcp;
  // The authorization server's state (its code table shared with the sweep).
  std::shared_ptr<const oauth::AuthorizationState> auth;
};

}  // namespace kavro::app_api
