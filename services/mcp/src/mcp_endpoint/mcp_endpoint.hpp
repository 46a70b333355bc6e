#pragma once
// The MCP endpoint, every method on /mcp: the bearer token opened and its
// session's authority resolved, the request bound to its target module,
// and then the MCP protocol server, which sees the caller and the prepared
// admission on the request. Every authentication refusal is the bearer
// challenge that leads a client to the metadata, with a body that says why
// for a client that cannot sign in itself and shows only the body (a proxy
// handed a pasted token).

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/header_map.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "limit_settings/files_limits.hpp"
#include "mcp/mcp_http_service.hpp"
#include "mcp_endpoint/mcp_session.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::mcp_endpoint {

// The request context for the session's module target (the `kavro-module`
// header), or the header's 400 invalid_module_target answer.
[[nodiscard]] std::expected<std::shared_ptr<const McpRequestContext>, http::Response> bind_request_module(
    const oauth::AuthorizationState& state, const sealing::UserSession& session, const http::HeaderMap& headers);

// The challenge's reasons, as the `error_description` of its JSON body.
inline constexpr std::string_view kNoTokenReason =
    "No access token: send Authorization: Bearer with a token of this server's sign-in; the WWW-Authenticate "
    "header names its metadata.";
inline constexpr std::string_view kAppTokenReason =
    "This access token belongs to a child module's web app; an MCP client signs in for a token of its own.";
inline constexpr std::string_view kRefusedTokenReason =
    "This access token is not taken here: it has expired, its sign-in has ended, or another server issued it. Sign "
    "in again.";

// The largest body /mcp reads: an edit_file call's two texts at the Files
// settings' ceiling, as JSON escapes them (a text of ordinary lines grows
// little), with room for the message around them. A request's body is read
// only once its bearer token stands.
inline constexpr std::size_t kMcpBodyLimit =
    2 * std::max(limit_settings::FilesLimits{}.create_body_bytes, limit_settings::FilesLimits{}.text_edit_bytes) +
    (std::size_t{1} << 20);

// 404 without a protocol server.
[[nodiscard]] boost::asio::awaitable<http::Response> mcp_endpoint(const oauth::AuthorizationState& state,
                                                                  const mcp::McpHttpService* service,
                                                                  http::Request& request);

// Mounts /mcp for every method.
void add_mcp_route(http::Router& router, std::shared_ptr<const oauth::AuthorizationState> state,
                   std::shared_ptr<const mcp::McpHttpService> service);

}  // namespace kavro::mcp_endpoint
