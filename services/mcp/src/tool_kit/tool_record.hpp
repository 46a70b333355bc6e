#pragma once
// The tool record: the MCP Tool object of one built-in tool (name, input
// schema and, for the session tools only, description and annotations),
// and the builders of the records whose arguments records exist.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

struct ToolAnnotations {
  bool read_only = false;
  bool destructive = false;
};

struct ToolRecord {
  std::string_view name;
  std::optional<std::string_view> description;
  std::shared_ptr<const nlohmann::json> input_schema;
  std::optional<ToolAnnotations> annotations;
};

// The Tool object as listed: absent members left out.
[[nodiscard]] nlohmann::json to_json(const ToolRecord& record);

// A record of `name` over its arguments record's shared input schema.
[[nodiscard]] ToolRecord record_for(std::string_view name, const RecordSpec& args);

// The input schema of a tool without arguments: {"type":"object","properties":{}}.
[[nodiscard]] const std::shared_ptr<const nlohmann::json>& empty_object_schema();

// The records of all 34 built-in tools, in registration order; only
// find_tools, use_tool and query carry a description and annotations.
[[nodiscard]] std::vector<ToolRecord> builtin_tool_records();

// The names of all 34 built-in tools (the table the session states strip
// their routers by).
[[nodiscard]] const std::vector<std::string_view>& builtin_tool_names();

// The tools an MCP client session lists and calls.
inline constexpr std::string_view kSessionTools[] = {"find_tools", "use_tool", "query"};

}  // namespace kavro::tool_kit
