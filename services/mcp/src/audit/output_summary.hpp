#pragma once
// What an audit row keeps of a successful tool result: a few facts per tool
// (the path touched, counts, whether a listing was cut short, the tables a
// query named), read from the result whether it is JSON or "key: value" lines.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // complete type: a member holds a json value

namespace kavro::audit {

// Never fails: tools without a rule, and unreadable results, give {}.
[[nodiscard]] nlohmann::json summarize_tool_outputs(std::string_view tool, const nlohmann::json& arguments,
                                                    std::string_view result);

// The names among mcp_audit, repo_node, repo_link, user and __entity that
// occur anywhere in the text (any letter case), in that order.
[[nodiscard]] std::vector<std::string> sql_tables_touched(std::string_view sql);

// The statements of the text that are not blank.
[[nodiscard]] std::size_t count_sql_statements(std::string_view sql);

// One JSON or YAML document as JSON; null with `ok` false when the text is
// neither or nests deeper than 128 levels.
struct ReadResult {
  nlohmann::json value;
  bool ok = false;
};
[[nodiscard]] ReadResult read_tool_result(std::string_view text);

}  // namespace kavro::audit
