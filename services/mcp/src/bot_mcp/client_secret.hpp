#pragma once
// A connection's pre-registered OAuth client secret is written by a
// statement of its own, after the connection row exists, so the secret
// travels in no other $args object.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "request/request_session.hpp"

namespace kavro::bot_mcp {

inline constexpr std::string_view kStoreClientSecret = "RETURN fn::bot_mcp_store_client_secret($args);";

// Nothing to do without a secret; otherwise the function with {name,
// client_secret} (an empty text clears the stored one). Its value is not
// used; a failure is its error text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> store_connection_client_secret(
    std::optional<std::string> client_secret, std::string name, const request::RequestSession& session);

}  // namespace kavro::bot_mcp
