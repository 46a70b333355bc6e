#pragma once
// The browser configuration script `config.js`: one global object,
// window.__KAVRO__, telling a served web app its module, database, RPC
// endpoints and sign-in settings. Never carries a token.

#include <optional>
#include <string>
#include <string_view>

#include "serve/app_server_state.hpp"

namespace kavro::serve {

struct BrowserConfig {
  std::string_view browser_state_namespace;
  std::string_view module_target;
  // The module's display name, as people named it, for the page before the
  // sign-in; a line of its own only when known.
  std::optional<std::string_view> module_name;
  std::string_view root_module;
  std::string_view ns;
  std::string_view database;
  std::optional<bool> provisioned;  // rendered as undefined when absent
  std::string_view surreal_url;
  std::string_view app_rpc_url;
  std::string_view mcp_oauth_issuer;
  std::string_view mcp_oauth_client_id;
  std::string_view mcp_http_url;
};

// Sixteen lines (seventeen with a module name), each ended by a line feed;
// texts as JSON string literals with only the escapes JSON requires ("/",
// "<" and non-ASCII unchanged).
[[nodiscard]] std::string render_config_script(const BrowserConfig& config);

// The URL without trailing slashes, ending in "/rpc" exactly once.
[[nodiscard]] std::string database_rpc_url(std::string_view url);
// The text with its first "https://" made "wss://" and then its first
// "http://" made "ws://"; later occurrences stay.
[[nodiscard]] std::string with_websocket_schemes(std::string_view text);

// The base without trailing slashes, its first "https://" made "wss://" and
// then its first "http://" made "ws://", followed by "/api/app/{module}/rpc".
[[nodiscard]] std::string app_rpc_url(std::string_view base, std::string_view module);

// The placed root's script, rendered once when the serve mode starts.
[[nodiscard]] std::string root_config_script(std::string_view surreal_public_url, std::string_view mcp_public_url,
                                             std::string_view oauth_client_id, std::string_view database);
// A module served under the root, with its display name when it was read.
[[nodiscard]] std::string module_config_script(const ServingConfig& serving, std::string_view module,
                                               std::optional<bool> provisioned,
                                               std::optional<std::string_view> name = std::nullopt);
// An exported module, mounted under the name `module`.
[[nodiscard]] std::string export_config_script(const ServingConfig& serving, std::string_view module,
                                               const ExportBinding& binding);

}  // namespace kavro::serve
