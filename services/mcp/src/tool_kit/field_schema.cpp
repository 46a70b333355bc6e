#include "tool_kit/field_schema.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "tool_kit/search_files_args.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;

njson strings(std::span<const std::string_view> values) {
  njson out = njson::array();
  for (auto v : values) out.push_back(v);
  return out;
}

// The order is the search's own field order, not alphabetical.
constexpr std::array<std::string_view, 16> kNodeFields = {
    "body",      "body_len",  "byte_size", "content_sha256", "created_at", "embedding_body", "embedding_body_len",
    "file_type", "id",        "dir",       "directory",      "name",       "path",           "score",
    "summary",   "updated_at"};

}  // namespace

njson optional_enum_schema(std::span<const std::string_view> values) {
  return njson{
      {"anyOf", njson::array({njson{{"type", "null"}}, njson{{"enum", strings(values)}, {"type", "string"}}})}};
}

njson required_allowlisted_string_array_schema(std::span<const std::string_view> allowed) {
  return njson{{"items", njson{{"enum", strings(allowed)}, {"type", "string"}}}, {"minItems", 1}, {"type", "array"}};
}

// The readers' own variant lists, so schema and reader cannot drift.
njson schema_find_files_sort_by() { return optional_enum_schema(kSearchSortBy.variants); }

njson schema_find_files_sort_order() { return optional_enum_schema(kSearchSortOrder.variants); }

njson schema_required_node_fields() { return required_allowlisted_string_array_schema(kNodeFields); }

njson schema_find_files_path() {
  return njson{
      {"anyOf", njson::array({
                    njson{{"type", "null"}},
                    njson{{"description", "Directory path segments, e.g. [\"users\",\"alice\"]"},
                          {"items", njson{{"type", "string"}}},
                          {"type", "array"}},
                    njson{{"description", "Slash-delimited directory path, e.g. \"users/alice\""}, {"type", "string"}},
                })}};
}

}  // namespace kavro::tool_kit
