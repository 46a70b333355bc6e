#pragma once
// The arguments record of `search_files`: the module, the search modes, the
// filters, the order, the row limit and the fields returned. `path` alone is
// reshaped: a "a/b" string or an array, both held as non-empty segments.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // complete type: a member holds a json value

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

enum class SearchNameMatch : std::uint8_t { kSubstring, kExact, kFulltext };
enum class SearchSortBy : std::uint8_t { kCreatedAt, kUpdatedAt, kName, kFileType, kBodyLen };
enum class SearchSortOrder : std::uint8_t { kAsc, kDesc };

extern const EnumSpec kSearchNameMatch;
extern const EnumSpec kSearchSortBy;
extern const EnumSpec kSearchSortOrder;

struct SearchFilesArgs {
  std::string module;
  std::optional<std::string> search_name;
  std::optional<std::string> search_body;
  std::optional<std::string> query;
  std::optional<std::string> semantic_query;
  std::optional<std::string> pattern;
  std::optional<std::vector<std::string>> path;  // one or more non-empty segments
  std::optional<std::string> node_path;
  std::vector<std::string> file_types;
  std::optional<std::string> created_after;
  std::optional<std::string> created_before;
  std::optional<std::string> updated_after;
  std::optional<std::string> updated_before;
  std::optional<std::uint64_t> min_body_len;
  std::optional<std::uint64_t> max_body_len;
  SearchNameMatch name_match = SearchNameMatch::kSubstring;
  std::optional<nlohmann::json> properties;  // an object, values unchanged
  std::optional<SearchSortBy> sort_by;
  std::optional<SearchSortOrder> sort_order;
  std::optional<std::uint64_t> limit;
  std::optional<std::vector<std::string>> fields;
};

extern const RecordSpec kSearchFilesArgs;

// Fails with the reader's text ("missing field `module`", …).
[[nodiscard]] std::expected<SearchFilesArgs, std::string> deserialize_search_files_args(const nlohmann::json& v);

}  // namespace kavro::tool_kit
