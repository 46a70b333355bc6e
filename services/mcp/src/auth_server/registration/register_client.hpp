#pragma once
// Dynamic client registration: any MCP client registers itself, and the
// whole registration is sealed into the client id it gets back, so nothing
// is stored. A confidential client's secret is shown once; only its digest
// travels inside the id.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "auth_server/oauth_config.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "sealing/sealing_key.hpp"

namespace kavro::auth_server::registration {

// What registration reads of the settings; built once at start-up.
struct Registrar {
  std::string issuer;
  sealing::SealingKey key;  // the registration key of the client secret
  std::optional<std::set<std::string>> redirect_allowed_hosts;
};

[[nodiscard]] Registrar make_registrar(const OAuthConfig& config);

// 201 with the registration, or 400 invalid_client_metadata naming the first
// failing check; both with cache-control no-store.
[[nodiscard]] http::Response register_client(const Registrar& registrar, std::string_view body);

// Mounts POST /register.
void add_registration_route(http::Router& router, const OAuthConfig& config);

}  // namespace kavro::auth_server::registration
