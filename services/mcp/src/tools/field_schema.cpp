#include "tools/field_schema.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "tools/search_files_args.hpp"

namespace kavro::tools {
namespace {

using nlohmann::json;

json strings(std::span<const std::string_view> values) {
  json out = json::array();
  for (auto v : values) out.push_back(v);
  return out;
}

// The order is the search's own field order, not alphabetical.
constexpr std::array<std::string_view, 16> kNodeFields = {
    "body",         "body_len", "byte_size", "content_sha256", "created_at", "embedding_body",
    "embedding_body_len", "file_type", "id", "dir", "directory", "name", "path", "score", "summary", "updated_at"};

}  // namespace

json optional_enum_schema(std::span<const std::string_view> values) {
  return json{{"anyOf", json::array({json{{"type", "null"}}, json{{"enum", strings(values)}, {"type", "string"}}})}};
}

json required_allowlisted_string_array_schema(std::span<const std::string_view> allowed) {
  return json{{"items", json{{"enum", strings(allowed)}, {"type", "string"}}}, {"minItems", 1}, {"type", "array"}};
}

// The readers' own variant lists, so schema and reader cannot drift.
json schema_find_files_sort_by() { return optional_enum_schema(kSearchSortBy.variants); }

json schema_find_files_sort_order() { return optional_enum_schema(kSearchSortOrder.variants); }

json schema_required_node_fields() { return required_allowlisted_string_array_schema(kNodeFields); }

json schema_find_files_path() {
  return json{{"anyOf", json::array({
                            json{{"type", "null"}},
                            json{{"description", "Directory path segments, e.g. [\"users\",\"alice\"]"},
                                 {"items", json{{"type", "string"}}},
                                 {"type", "array"}},
                            json{{"description", "Slash-delimited directory path, e.g. \"users/alice\""},
                                 {"type", "string"}},
                        })}};
}

}  // namespace kavro::tools
