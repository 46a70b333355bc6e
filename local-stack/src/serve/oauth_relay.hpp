#pragma once
// The relay of the authorization server's and the MCP endpoint's paths to
// the MCP server, under the root and under every module mount.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "serve/app_server_state.hpp"

namespace kavro::serve {

// The rests that are relayed whatever the method: "mcp", "token", "revoke",
// "register", "authorize", "authorize/sign-out" and any beginning with
// ".well-known/oauth-".
[[nodiscard]] bool is_relay_path(std::string_view rest);

// The relay paths that belong to the authorization server: all but "mcp".
// A module's own host answers none of them (its app's script would read
// the sign-in page there).
[[nodiscard]] bool is_sign_in_path(std::string_view rest);

// Whether a relayed request's path is already in normal form: no empty
// segment but a trailing one, none "." or "..", no backslash, and no escaped dot, slash or
// backslash that a later decoding could turn into one.
[[nodiscard]] bool is_normalised_relay_path(std::string_view path);

// The upstream's answer; 413 for a body over 2 MiB, 502 when no answer comes.
[[nodiscard]] boost::asio::awaitable<http::Response> relay_to_mcp(const AppServerState& state, http::Request& request);

}  // namespace kavro::serve
