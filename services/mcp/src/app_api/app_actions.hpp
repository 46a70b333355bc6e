#pragma once
// The audited actions a module's web app starts: the rebuild of its own Web
// App (POST /api/app/{module}/build-web-app), recorded as a build_web_app
// audit row with the web app as its origin, and the short text a child
// creation failure is answered with.

#include <string>
#include <string_view>

#include "app_api/app_state.hpp"
#include "http/router.hpp"
#include "json/value.hpp"

namespace kavro::app_api {

enum class RebuildBody { kAccepted, kNotValid, kNotThisModule };

// {} or {"module": <the route's module>} only.
[[nodiscard]] RebuildBody check_rebuild_body(const json::Value& body, std::string_view module);

// The failure of a create operation as a person reads it in the app: the
// not-administrator text, the generic text, the detail whole up to 500
// bytes, else its build-failure lines (or its tail) within 500 bytes.
[[nodiscard]] std::string app_child_failure_text(std::string_view failure);
// "…" and the end of a text longer than 500 bytes, at most 500 bytes, cut
// on character boundaries.
[[nodiscard]] std::string bounded_text_tail(std::string_view text);

void add_app_action_routes(http::Router& router, const AppState& app);

}  // namespace kavro::app_api
