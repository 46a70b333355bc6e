#pragma once
// The service's list of web app credential modules: one comma-separated
// text (MCP_APP_CREDENTIAL_MODULES) turned into module ids.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "module/module_substrate_error.hpp"

namespace kavro::module {

// Every comma-separated piece, trimmed, must be a module address; the first
// that is not (an empty piece included) fails the whole list with its
// InvalidAddress error. Order and repeats are kept.
[[nodiscard]] std::expected<std::vector<std::string>, module::ModuleSubstrateError> parse_app_credential_modules(
    std::string_view text);

}  // namespace kavro::module
