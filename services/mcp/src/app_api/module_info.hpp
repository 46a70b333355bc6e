#pragma once
// GET and PATCH /api/app/{module}/info: the module's registry row with its
// breadcrumbs (the names and keys from the root down to the module), and
// the rename of its display name by an administrator, written to the
// registry, to the parent's child list and to the module's own row.

#include <string_view>

#include "app_api/app_state.hpp"
#include "http/router.hpp"

namespace kavro::app_api {

// 400 for a blank name (after Unicode white space is trimmed), one of more
// than 256 characters, or one holding a control character (U+0000–U+001F,
// U+007F–U+009F); 0 when the name may be stored as sent.
[[nodiscard]] int check_module_name(std::string_view name);

// Mounts GET and PATCH /api/app/{module}/info.
void add_module_info_routes(http::Router& router, const AppState& app);

}  // namespace kavro::app_api
