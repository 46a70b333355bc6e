#pragma once
// The one protected resource of the authorization server, the MCP endpoint:
// its address, the check of a request's `resource` parameter and the
// protected-resource metadata that announces it.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::oauth {

// The public origin without trailing slashes, then "/mcp". Every token's
// audience and scope.
[[nodiscard]] std::string mcp_resource_address(std::string_view public_origin);

// An http(s) URL trimmed, without user name, password, query or fragment,
// written as its origin and its path without trailing slashes; nothing for
// anything else.
[[nodiscard]] std::optional<std::string> canonical_resource(std::string_view text);

// The MCP resource address when `resource` is absent or blank, or names the
// service itself or its MCP endpoint (compared canonically); nothing when it
// names another resource or does not parse.
[[nodiscard]] std::optional<std::string> mcp_resource_url(std::string_view public_origin,
                                                          std::optional<std::string_view> resource);

// The protected-resource metadata, compact, members in byte order:
// authorization_servers [issuer], bearer_methods_supported ["header"],
// resource, scopes_supported [the MCP resource address].
[[nodiscard]] std::string protected_resource_metadata(std::string_view issuer, std::string_view public_origin,
                                                      std::string_view resource);

}  // namespace kavro::oauth
