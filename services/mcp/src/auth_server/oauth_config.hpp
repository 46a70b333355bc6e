#pragma once
// OAuthConfig: the authorization server's and the web app's settings, read
// and checked once at start-up, before the database is contacted. The first
// bad setting stops start-up with its text.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/listen_address.hpp"

namespace kavro::auth_server {

struct OAuthConfig {
  std::vector<std::string> app_credential_modules;
  std::string client_id;
  std::string client_secret;
  std::string issuer;
  std::string public_origin;
  std::string tenant_brand;
  std::optional<std::string> app_origin;
  // Each module's app on an origin of its own (KAVRO_MODULE_APP_ORIGIN, or
  // hosts under localhost for a loopback app origin).
  std::optional<std::string> module_app_origin_pattern;
  // Fixed lifetimes: no setting changes them.
  std::chrono::seconds access_token_ttl{3600};
  std::chrono::seconds refresh_token_ttl{2592000};
  std::optional<std::set<std::string>> redirect_allowed_hosts;
};

// Raw bytes of an environment variable, nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] EnvLookup process_environment();

// Reads the settings in their fixed order and logs the secret's fingerprint,
// the short-secret warning and the allowlist event as they apply. Fails with
// the text start-up reports after "Error: ". A secret that is not UTF-8 is
// named, never shown.
[[nodiscard]] std::expected<OAuthConfig, std::string> read_oauth_config(const http::ListenAddress& listen,
                                                                        const EnvLookup& env);

// The value as the error texts show it: quoted, with bytes that are not
// UTF-8 and control characters escaped, so stderr stays one readable line.
[[nodiscard]] std::string quote_raw_value(std::string_view raw);

}  // namespace kavro::auth_server
