/*
 * Offers a model a fixed set of built-in tools by filtering the service's own tool records, and
 * turns an access miss into a structured warning.
 */
#include "dispatch/local_tool_definitions.hpp"

#include <algorithm>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "log/log_targets.hpp"
#include "log/logger.hpp"
#include "tool_kit/tool_record.hpp"

namespace kavro::dispatch {

std::vector<nlohmann::json> local_tool_definitions() {
  constexpr std::string_view kOffered[] = {"find_tools", "use_tool", "query"};
  // Records are gathered by name here and emitted in kOffered order below, so the order of the
  // record list does not show in the result. emplace keeps the first record of a repeated name.
  std::map<std::string_view, nlohmann::json> built;
  for (const auto& record : tool_kit::builtin_tool_records()) {
    if (std::find(std::begin(kOffered), std::end(kOffered), record.name) == std::end(kOffered)) continue;
    // A record without a schema gets {} and not null, so the field holds an object there too.
    nlohmann::json schema = record.input_schema ? *record.input_schema : nlohmann::json::object();
    built.emplace(record.name, nlohmann::json{{"name", std::string(record.name)},
                                              {"description", std::string(record.description.value_or(""))},
                                              {"input_schema", std::move(schema)}});
  }
  std::vector<nlohmann::json> out;
  for (const auto name : kOffered) {
    if (auto it = built.find(name); it != built.end()) out.push_back(std::move(it->second));
  }
  return out;
}

void log_capability_access_miss(std::string_view principal, std::string_view cause) {
  log::warn(log::kMcpTarget, "capability access miss",
            {{"principal", std::string(principal)}, {"cause", std::string(cause)}});
}

}  // namespace kavro::dispatch
