#include "serve/oauth_relay.hpp"

namespace kavro::place {

bool is_relay_path(std::string_view rest) {
  return rest == "mcp" || rest == "token" || rest == "revoke" || rest == "register" || rest == "authorize" ||
         rest.starts_with(".well-known/oauth-");
}

boost::asio::awaitable<http::Response> relay_to_mcp(const AppServerState&, http::Request&) {
  // The pass-through to the MCP server is not built yet: answered as an
  // upstream that gave no answer.
  co_return http::Response::empty(502);
}

}  // namespace kavro::place
