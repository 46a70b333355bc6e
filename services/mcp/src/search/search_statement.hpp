#pragma once
// The one SurrealQL statement of a repository search, over repo_node or its
// file-readable copy repo_node_body (which carries the body's full-text and
// vector indexes). Every caller text reaches the database as a binding,
// except property keys and values and the subtree prefix, which are written
// as an identifier and JSON literals after their checks.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/search_files_args.hpp"

namespace kavro::search {

// The grant test of rows read from the copy and of the columns that carry
// file content: only a signed-in record user who is enabled, and is an
// administrator or holds the file grant.
inline constexpr std::string_view kGrantTest =
    "($auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true OR fn::node_granted(dir, name, file_type, "
    "'file')))";

struct SearchPlan {
  std::optional<std::vector<std::string>> path_segments;
  std::vector<std::pair<std::string, nlohmann::json>> properties;  // ascending key order
  std::vector<std::string> fields;                                 // as requested, untrimmed
  std::uint64_t limit = 0;
  tool_kit::SearchSortBy sort_by = tool_kit::SearchSortBy::kUpdatedAt;
  tool_kit::SearchSortOrder sort_order = tool_kit::SearchSortOrder::kDesc;
  tool_kit::SearchNameMatch name_match = tool_kit::SearchNameMatch::kSubstring;
  bool has_search_name = false;
  bool has_search_body = false;
  bool has_pattern = false;
  bool has_query_vector = false;
  bool has_node_path = false;
  bool has_file_types = false;
  bool has_created_after = false;
  bool has_created_before = false;
  bool has_updated_after = false;
  bool has_updated_before = false;
  bool has_min_body_len = false;
  bool has_max_body_len = false;
};

[[nodiscard]] std::string_view sort_field_name(tool_kit::SearchSortBy field);

// The statement, or a refusal text. Pure.
[[nodiscard]] std::expected<std::string, std::string> compose_search_statement(const SearchPlan& plan);

}  // namespace kavro::search
