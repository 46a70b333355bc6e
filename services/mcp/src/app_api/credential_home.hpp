#pragma once
// GET /api/app/{module}/credential-home: where the signed-in user's own
// account lives (the root, the module signed in to, or the module a linked
// account points at), with the path its web app is mounted under, so the web
// app can send the user there. A home the registry cannot confirm is answered
// "unavailable", not as an HTTP error.

#include <optional>
#include <string>
#include <vector>

#include "app_api/app_state.hpp"
#include "http/router.hpp"
#include "json/value.hpp"

namespace kavro::app_api {

// "/" then "modules/<key>/" per module of the chain below the root; nothing
// when a key is not a module argument.
[[nodiscard]] std::optional<std::string> home_mount_path(const std::vector<std::string>& chain_keys);

[[nodiscard]] json::Value credential_home_unavailable();

void add_credential_home_route(http::Router& router, const AppState& app);

}  // namespace kavro::app_api
