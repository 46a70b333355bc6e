#include "tool_kit/builtin_schemas.hpp"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "tool_kit/arg_schema.hpp"
#include "tool_kit/module_admin_args.hpp"
#include "tool_kit/tool_record.hpp"

namespace kavro::tool_kit {

using njson = nlohmann::json;

std::optional<njson> builtin_input_schema(std::string_view name) {
  // Built on first use; static initialisation is safe under concurrent first
  // calls, and the table is never changed afterwards.
  static const std::map<std::string, njson, std::less<>> table = [] {
    std::map<std::string, njson, std::less<>> out;
    for (const auto& record : tool_kit::builtin_tool_records()) {
      if (record.input_schema) out.emplace(std::string(record.name), *record.input_schema);
    }
    // The web app operations have no MCP tool; a tool of the same name keeps its own schema.
    out.emplace("build_web_app", *tool_kit::input_schema_for_args(tool_kit::kBuildWebAppArgs));
    out.emplace("web_app_packages", *tool_kit::input_schema_for_args(tool_kit::kWebAppPackagesArgs));
    return out;
  }();
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

njson without_module_argument(njson schema) {
  auto properties = schema.find("properties");
  if (properties != schema.end() && properties->is_object()) properties->erase("module");
  auto required = schema.find("required");
  if (required != schema.end() && required->is_array()) {
    njson kept = njson::array();
    for (auto& name : *required) {
      if (name != "module") kept.push_back(std::move(name));
    }
    *required = std::move(kept);
  }
  return schema;
}

}  // namespace kavro::tool_kit
