/*
 * Builds the JSON Schema fragments for arguments whose values come from fixed lists, and for a
 * directory path that may be given in two forms. The two general builders take the allowed values
 * as a span, and the named functions bind them to the search reader's variants or to kNodeFields.
 * Each call returns a fresh value, so a caller may change its copy.
 */
#include "tools/field_schema.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "tools/search_files_args.hpp"

namespace kavro::tools {
namespace {

using Json = nlohmann::json;

Json strings(std::span<const std::string_view> values) {
  // Starting from an explicit array keeps an empty list as [] instead of null.
  Json out = Json::array();
  for (auto v : values) out.push_back(v);
  return out;
}

// The order is the search's own field order, not alphabetical.
constexpr std::array<std::string_view, 16> kNodeFields = {
    "body",         "body_len", "byte_size", "content_sha256", "created_at", "embedding_body",
    "embedding_body_len", "file_type", "id", "dir", "directory", "name", "path", "score", "summary", "updated_at"};

}  // namespace

Json optional_enum_schema(std::span<const std::string_view> values) {
  // For the values a and b this accepts null, "a" or "b".
  return Json{{"anyOf", Json::array({Json{{"type", "null"}}, Json{{"enum", strings(values)}, {"type", "string"}}})}};
}

Json required_allowlisted_string_array_schema(std::span<const std::string_view> allowed) {
  // minItems makes an empty array invalid, but a repeated name still passes.
  return Json{{"items", Json{{"enum", strings(allowed)}, {"type", "string"}}}, {"minItems", 1}, {"type", "array"}};
}

// The readers' own variant lists, so schema and reader cannot drift.
Json schema_find_files_sort_by() { return optional_enum_schema(kSearchSortBy.variants); }

Json schema_find_files_sort_order() { return optional_enum_schema(kSearchSortOrder.variants); }

Json schema_required_node_fields() { return required_allowlisted_string_array_schema(kNodeFields); }

Json schema_find_files_path() {
  return Json{
      {"anyOf", Json::array({
                    Json{{"type", "null"}},
                    Json{{"description", "Directory path segments, e.g. [\"users\",\"alice\"]"},
                         {"items", Json{{"type", "string"}}},
                         {"type", "array"}},
                    Json{{"description", "Slash-delimited directory path, e.g. \"users/alice\""}, {"type", "string"}},
                })}};
}

}  // namespace kavro::tools
