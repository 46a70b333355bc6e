#pragma once
// The discovery documents: the authorization-server metadata and the two
// protected-resource metadata documents (the service's origin and its MCP
// endpoint). Unauthenticated, built afresh from the start-up settings on
// every request; nothing of the request is read.

#include <string>

#include "auth_server/oauth_config.hpp"
#include "http/router.hpp"

namespace kavro::auth_server::handlers {

inline constexpr std::string_view kAuthorizationServerMetadataPath = "/.well-known/oauth-authorization-server";
inline constexpr std::string_view kProtectedResourcePath = "/.well-known/oauth-protected-resource";
inline constexpr std::string_view kProtectedResourceMcpPath = "/.well-known/oauth-protected-resource/mcp";

// Members in byte order of their names; every endpoint is the issuer
// followed by its path.
[[nodiscard]] std::string authorization_server_metadata(std::string_view issuer, std::string_view public_origin);
[[nodiscard]] std::string authorization_server_metadata(const OAuthConfig& config);
// The protected-resource document naming the public origin exactly as
// configured.
[[nodiscard]] std::string resource_metadata_for_origin(std::string_view issuer, std::string_view public_origin);
[[nodiscard]] std::string resource_metadata_for_origin(const OAuthConfig& config);
// The protected-resource document naming the MCP resource address.
[[nodiscard]] std::string resource_metadata_for_mcp(std::string_view issuer, std::string_view public_origin);
[[nodiscard]] std::string resource_metadata_for_mcp(const OAuthConfig& config);

// Mounts the three GET routes on `router`; a request carrying a module-
// scoped authorization state gets that module's documents.
void add_metadata_routes(http::Router& router, std::shared_ptr<const OAuthConfig> config);

}  // namespace kavro::auth_server::handlers
