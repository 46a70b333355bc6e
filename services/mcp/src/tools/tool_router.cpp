/*
 * Keeps routes by tool name, lists them in name order and turns a tool's outcome into the JSON of
 * a call result. A router starts empty and is filled through insert; keep_session_tools then
 * strips the other built-in tools from it.
 */
#include "tools/tool_router.hpp"

#include <algorithm>

namespace kavro::tools {

void ToolRouter::insert(Route route) {
  const auto name = route.record.name;
  // A second route of the same name replaces the first.
  routes_.insert_or_assign(name, std::move(route));
}

std::optional<Route> ToolRouter::remove(std::string_view name) {
  auto it = routes_.find(name);
  if (it == routes_.end()) return std::nullopt;
  Route out = std::move(it->second);
  routes_.erase(it);
  return out;
}

// The pointer leads into the table and must not be used once that route is removed.
const Route* ToolRouter::find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<ToolRecord> ToolRouter::list() const {
  std::vector<ToolRecord> out;
  out.reserve(routes_.size());
  for (const auto& [name, route] : routes_) out.push_back(route.record);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

ToolRouter tool_router() {
  ToolRouter router;
  return router;
}

nlohmann::json text_call_result(const audit::ToolResult& result) {
  const std::string& text = result ? *result : result.error();
  return nlohmann::json{{"content", nlohmann::json::array({{{"type", "text"}, {"text", text}}})}, {"isError", !result}};
}

// Routes whose names are not in builtin_tool_names stay as well.
void keep_session_tools(ToolRouter& router) {
  for (auto name : builtin_tool_names()) {
    if (std::find(std::begin(kSessionTools), std::end(kSessionTools), name) == std::end(kSessionTools)) {
      (void)router.remove(name);
    }
  }
}

}  // namespace kavro::tools
