#pragma once
// The settings a module's web app shows and changes, behind one
// administrator check: the instance's backup settings (root only, read and
// changed), the module's AI enrichment settings as sections of rows, and the
// named configuration actions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app_api/app_state.hpp"
#include "http/header_map.hpp"
#include "http/router.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"

namespace kavro::app_api {

// With `root_only`: 401 without a session, 403 unless the module text is
// "root" and the token's caller module is absent or "root"; then the app
// module guard's refusal, and 403 (or 503) unless the admitted caller is an
// enabled administrator without a pending reset.
[[nodiscard]] boost::asio::awaitable<std::expected<request::RequestSession, int>> settings_guard(
    const AppState& app, const http::HeaderMap& headers, std::string_view module, bool root_only);

// A stored setting as it may be shown: URLs with credentials, a query or a
// fragment, URLs that do not parse, and long or control-holding texts hidden.
[[nodiscard]] std::string display_safe_setting(std::string_view text);

// {"sections":[…]} from the three statements' answers (`excluded` absent
// when its statement failed).
[[nodiscard]] json::Value module_configuration_document(const json::Value& settings,
                                                        const std::optional<json::Value>& excluded);

// GET and POST /api/app/root/instance-configuration, GET and POST
// /api/app/{module}/configuration.
void add_settings_routes(http::Router& router, const AppState& app);

}  // namespace kavro::app_api
