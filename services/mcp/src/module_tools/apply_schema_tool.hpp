#pragma once
// The apply_schema tool: its audited call on the in-process road.

#include <nlohmann/json_fwd.hpp>

#include "audit/in_process_route.hpp"
#include "tool_kit/schema_query_args.hpp"

namespace kavro::module_tools {

inline constexpr std::string_view kApplySchemaTool = "apply_schema";

// The audit row's inputs: every argument, absent ones null.
[[nodiscard]] nlohmann::json apply_schema_inputs(const tool_kit::ApplySchemaArgs& args);

void insert_apply_schema_route(audit::InProcessTools& tools);

}  // namespace kavro::module_tools
