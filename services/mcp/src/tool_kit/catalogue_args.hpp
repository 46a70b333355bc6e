#pragma once
// The arguments of `find_tools` and `use_tool`, the two tools that reach
// the tools modules declare. Neither requires a `module`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // complete type: a member holds a json value

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

struct FindToolsArgs {
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
  std::optional<bool> include_schema;
  std::optional<bool> include_detail;
  std::optional<std::string> kind;
  std::optional<std::string> module;
  std::optional<std::vector<std::string>> modules;
  std::optional<bool> cascade;
};

struct UseToolArgs {
  std::string tool;
  std::optional<std::string> module;
  nlohmann::json args = nlohmann::json::object();  // passed on unchanged
};

extern const RecordSpec kFindToolsArgs;
extern const RecordSpec kUseToolArgs;

// Each fails with the reader's text.
[[nodiscard]] std::expected<FindToolsArgs, std::string> deserialize_find_tools_args(const nlohmann::json& v);
[[nodiscard]] std::expected<UseToolArgs, std::string> deserialize_use_tool_args(const nlohmann::json& v);

}  // namespace kavro::tool_kit
