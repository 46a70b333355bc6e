#pragma once
// Start-up checks of the origins the authorization server speaks for: the
// issuer and the web app's origin.
// Pure: each returns the canonical text or the setting's error text.

#include <expected>
#include <string>
#include <string_view>

namespace kavro::auth_server {

// The trimmed issuer when it is an http(s) origin in canonical form (lower
// case scheme and host, no default port, no credentials, path, query or
// fragment); otherwise one of the MCP_OAUTH_ISSUER texts.
[[nodiscard]] std::expected<std::string, std::string> check_issuer_origin(std::string_view text);

// An exact origin as check_issuer_origin accepts it (any failure reads
// "MCP_APP_ORIGIN must be an exact HTTP(S) origin"), and HTTPS unless the
// host is loopback ("MCP_APP_ORIGIN requires HTTPS except for loopback development").
[[nodiscard]] std::expected<std::string, std::string> check_app_origin(std::string_view text);

}  // namespace kavro::auth_server
