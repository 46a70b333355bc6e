#pragma once
// AuthorizationState, what every operation of the authorization server reads:
// the configured issuer, origins and first-party client, token lifetimes,
// the keys derived from the client secret, the database settings and the
// root database client, and the module a per-module endpoint serves.
// Immutable once built, but for the table of issued authorization codes,
// the failed sign-ins and the news of ended grants, which copies share;
// copies are cheap enough for per-module endpoints.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "async/notifier.hpp"
#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "oauth/code_table.hpp"
#include "oauth/sign_in_throttle.hpp"
#include "sealing/sealing_key.hpp"

namespace kavro::oauth {

// The registry root every module address is resolved below.
inline constexpr std::string_view kRegistryRootKey = "root";

// Lifetimes in seconds: access tokens one hour, refresh tokens 30 days.
inline constexpr std::uint64_t kAccessTokenLifetime = 3600;
inline constexpr std::uint64_t kRefreshTokenLifetime = 2592000;

struct AuthorizationSettings {
  std::string issuer;         // MCP_OAUTH_ISSUER (the public origin when unset)
  std::string public_origin;  // KAVRO_PUBLIC_ORIGIN
  std::string client_id;      // MCP_OAUTH_CLIENT_ID, the first-party client
  std::string client_secret;  // MCP_OAUTH_CLIENT_SECRET
  std::string tenant_brand = "KAVRO";
  std::optional<std::string> app_origin;  // MCP_APP_ORIGIN
  // KAVRO_MODULE_APP_ORIGIN: each module's app on an origin of its own.
  std::optional<std::string> module_app_origin_pattern;
  std::vector<std::string> app_credential_modules;  // MCP_APP_CREDENTIAL_MODULES
  std::uint64_t browser_lifetime = 0;               // seconds
  // MCP_OAUTH_REDIRECT_ALLOWED_HOSTS; nothing when not set.
  std::optional<std::set<std::string>> redirect_allowed_hosts;
};

struct AuthorizationState {
  std::string issuer;
  std::string public_origin;
  std::string client_id;
  std::string client_secret;
  std::string tenant_brand;
  std::optional<std::string> app_origin;
  std::optional<std::string> module_app_origin_pattern;
  std::vector<std::string> app_credential_modules;
  std::uint64_t access_lifetime = kAccessTokenLifetime;
  std::uint64_t refresh_lifetime = kRefreshTokenLifetime;
  std::uint64_t browser_lifetime = 0;
  std::optional<std::set<std::string>> redirect_allowed_hosts;
  sealing::SealingKey sealing_key;
  sealing::SealingKey registration_key;
  config::EnvConfig settings;  // its database name is the stage
  db::DbClient root_client;    // the root module's database
  // The module of a per-module endpoint; absent on the root endpoints.
  std::optional<std::string> served_module;
  // Codes issued by the authorize step and not yet exchanged.
  std::shared_ptr<AuthorizationCodeTable> codes = std::make_shared<AuthorizationCodeTable>();
  // Recent failed sign-ins at the authorize form, shared like the codes.
  std::shared_ptr<SignInThrottle> sign_ins = std::make_shared<SignInThrottle>();
  // Woken each time this process retires a grant (a revocation, a sign-out),
  // shared like the codes: what stays open on a grant asks at once whether
  // its own still stands.
  std::shared_ptr<async::Notifier> ended_grants = std::make_shared<async::Notifier>();

  [[nodiscard]] const std::string& stage() const { return settings.surreal_database; }
};

// Derives both keys from the client secret once.
[[nodiscard]] AuthorizationState build_authorization_state(AuthorizationSettings settings,
                                                           config::EnvConfig database_settings,
                                                           db::DbClient root_client);

}  // namespace kavro::oauth
