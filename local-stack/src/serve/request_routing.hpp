#pragma once
// serve_app_request: every request of the app server, whatever its method
// and path. It reads the path as a module path and answers, in a fixed
// order, with the relay to the MCP server, a refused method, a redirect, a
// configuration script, a web app file or a bare status. It never fails:
// each failure is a status, and nothing is logged.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "serve/app_server_state.hpp"
#include "serve/module_path.hpp"

namespace kavro::serve {

// Where an app request received with this Host must go instead when each
// module's app has an origin of its own: a module's path anywhere but on its
// own origin goes there, the root's path on a module's host goes to the
// root's origin. Nothing: serve it here; an empty text: a chain no origin
// can be made for, answered 404.
[[nodiscard]] std::optional<std::string> app_origin_redirect(const ServingConfig& serving, std::string_view host,
                                                             const ModulePath& mp, std::string_view target);

[[nodiscard]] boost::asio::awaitable<http::Response> serve_app_request(AppServerState& state, http::Request& request);

}  // namespace kavro::serve
