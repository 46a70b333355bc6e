#pragma once
// The normalised request of search_files and its checks: every impossible
// or contradictory combination of arguments is refused with its own text
// before anything touches the database or the embedding provider.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/search_files_args.hpp"

namespace kavro::search {

// The names `fields` may hold.
inline constexpr std::array<std::string_view, 16> kSearchFilesAllowedFields{"id",
                                                                            "dir",
                                                                            "name",
                                                                            "path",
                                                                            "body",
                                                                            "score",
                                                                            "summary",
                                                                            "body_len",
                                                                            "byte_size",
                                                                            "file_type",
                                                                            "directory",
                                                                            "created_at",
                                                                            "updated_at",
                                                                            "content_sha256",
                                                                            "embedding_body",
                                                                            "embedding_body_len"};

struct SearchRequest {
  std::string module;
  std::optional<std::string> search_name;
  std::optional<std::string> search_body;  // the body words, from `query` or `search_body`
  std::optional<std::string> query;        // the meaning-based text, from `semantic_query`
  std::optional<std::string> pattern;
  std::optional<std::vector<std::string>> path;  // directory segments
  std::optional<std::string> node_path;          // one file's exact path
  std::vector<std::string> file_types;
  std::optional<std::string> created_after;
  std::optional<std::string> created_before;
  std::optional<std::string> updated_after;
  std::optional<std::string> updated_before;
  std::optional<std::uint64_t> min_body_len;
  std::optional<std::uint64_t> max_body_len;
  tool_kit::SearchNameMatch name_match = tool_kit::SearchNameMatch::kSubstring;
  std::optional<nlohmann::json> properties;  // an object: keys in ascending order
  std::optional<tool_kit::SearchSortBy> sort_by;
  std::optional<tool_kit::SearchSortOrder> sort_order;
  std::optional<std::uint64_t> limit;
  std::vector<std::string> fields;
};

// The normalised request, or the refusal worded with the argument names
// (`semantic_query` where the checks say query).
[[nodiscard]] std::expected<SearchRequest, std::string> normalize_search_files_args(tool_kit::SearchFilesArgs args);

// Nothing when the request is acceptable, else the first refusal. Pure.
[[nodiscard]] std::optional<std::string> validate_search_request(const SearchRequest& request);

// The property key rule: an ASCII letter or underscore, then ASCII letters,
// digits or underscores.
[[nodiscard]] bool is_identifier_key(std::string_view key);

}  // namespace kavro::search
