#pragma once
// The per-module endpoint: the router's fallback. A path under a module's
// mount path (/modules/<key>/modules/<key>…) followed by one of the
// authorization server's eight endpoint paths, or a discovery document at
// a well-known path followed by the mount path, is resolved key by key
// from the root through the registry and handed to the authorization
// server's routes with a state scoped to that module. Anything else is a
// bare 404 (503 when the registry cannot be read).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_api/app_state.hpp"
#include "http/router.hpp"

namespace kavro::app_api {

struct ModuleEndpointPath {
  std::vector<std::string> keys;  // key1 … keyN, as they stand in the path
  std::string mount_path;         // "/modules/key1/modules/key2"
  std::string endpoint_path;      // one of the eight
};

// The path (no query) rewritten from its well-known form and split into
// keys and endpoint path; nothing when it names no key or another endpoint.
[[nodiscard]] std::optional<ModuleEndpointPath> parse_module_endpoint_path(std::string_view path);

// The fallback handler: `oauth_routes` are the authorization server's
// routes (shared with the service's own endpoints).
[[nodiscard]] http::Handler module_endpoint_handler(const AppState& app,
                                                    std::shared_ptr<const http::Router> oauth_routes);

}  // namespace kavro::app_api
