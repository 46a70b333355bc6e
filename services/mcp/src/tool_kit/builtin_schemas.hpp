#pragma once
// The published input schemas of the built-in tools, as use_tool and a bot's
// model see them: without the `module` argument, which use_tool supplies.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::tool_kit {

// The published input schema of a built-in tool, or nothing. The table is
// built once per process.
[[nodiscard]] std::optional<nlohmann::json> builtin_input_schema(std::string_view name);

// The schema without the `module` argument (use_tool supplies it): its
// property and every "module" of its required list.
[[nodiscard]] nlohmann::json without_module_argument(nlohmann::json schema);

}  // namespace kavro::tool_kit
