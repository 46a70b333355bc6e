#pragma once
// serve_app_request: every request of the app server, whatever its method
// and path. It reads the path as a module path and answers, in a fixed
// order, with the relay to the MCP server, a refused method, a redirect, a
// configuration script, a web app file or a bare status. It never fails:
// each failure is a status, and nothing is logged.

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "serve/app_server_state.hpp"

namespace kavro::serve {

[[nodiscard]] boost::asio::awaitable<http::Response> serve_app_request(AppServerState& state, http::Request& request);

}  // namespace kavro::serve
