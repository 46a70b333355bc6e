/*
 * Describes the arguments of the file search and copies them into SearchFilesArgs. A table gives
 * each field its form, presence and advertised text; the shared reader checks the JSON against it,
 * and the copying code fetches each value by its place in the table. Choices such as the sort key
 * come back as an index into a name list, which is cast to the matching enum. No search runs here,
 * and the copying code compares no field with another.
 */
#include "tool_kit/search_files_args.hpp"

#include <array>

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"
#include "tool_kit/field_schema.hpp"

namespace kavro::tool_kit {
namespace {

// The index of a name is cast to SearchNameMatch, so the list and the enum must keep the same
// order. The same holds for the two sort lists below.
constexpr std::array<std::string_view, 3> kNameMatches = {"substring", "exact", "fulltext"};
constexpr std::array<std::string_view, 5> kSortKeys = {"created_at", "updated_at", "name", "file_type", "body_len"};
constexpr std::array<std::string_view, 2> kSortOrders = {"asc", "desc"};

// An optional count with null as its default. The description may be left out, as the two body
// length bounds do.
constexpr FieldSpec optional_size_filter(std::string_view name, std::string_view description = {}) {
  return {.name = name,
          .form = Form::kUsize,
          .presence = Presence::kOptional,
          .description = description,
          .default_null = true};
}
// Keeps the address of `e`, not a copy, so the argument must outlive the table. The specs passed
// below are namespace constants and do. The fragment supplies this field's own piece of schema.
constexpr FieldSpec sort_field(std::string_view name, const EnumSpec& e, SchemaFragment fragment) {
  return {.name = name,
          .form = Form::kEnum,
          .presence = Presence::kOptional,
          .enumeration = &e,
          .default_null = true,
          .fragment = fragment};
}

// Positions count from 0 and are the indexes used in deserialize_search_files_args: `path` is 6,
// `name_match` 15, `fields` 20. Adding at the end leaves the others alone; adding in the middle
// shifts every later one. Rules that join two fields, such as `exact` needing `file_types`, are
// told to the caller in the descriptions and are not applied by the copying code.
const FieldSpec kSearchFields[] = {
    required_text("module"),
    optional_text("search_name", "Case-insensitive substring of the actual file name."),
    optional_text("search_body",
                  "FULLTEXT/BM25 over Dedidiv body. All query words must match one file.\n"
                  "Use fewer words to widen. Not regex; no AI; no public score."),
    optional_text("query",
                  "Ordinary full-text word search: all query words must match one file.\n"
                  "Use fewer words to widen. No AI provider. Multi-word misses return a\n"
                  "kind: \"miss\" guidance row, not a file or an error.\n"
                  "Same match mode as search_body; use only one spelling per call."),
    optional_text("semantic_query",
                  "Explicit meaning-based embedding search. Requires an AI provider selected\n"
                  "for File search. Only this mode may request `score`; no lexical fallback."),
    optional_text("pattern",
                  "Regex over stored Dedidiv body via native `string::matches` (table-backed).\n"
                  "Not a disk walk; for line hits on one known path use `search_file`."),
    {.name = "path",
     .form = Form::kPath,
     .presence = Presence::kOptional,
     .description = "Directory subtree: segment array or slash string.",
     .fragment = schema_find_files_path},
    optional_text("node_path", "Exact file path string."),
    defaulted("file_types", Form::kStrings, "[]"),
    optional_text("created_after"),
    optional_text("created_before"),
    optional_text("updated_after"),
    optional_text("updated_before"),
    optional_size_filter("min_body_len"),
    optional_size_filter("max_body_len"),
    {.name = "name_match",
     .form = Form::kEnum,
     .presence = Presence::kDefaulted,
     .description = "`substring` (default), `exact`, or `fulltext`. `exact` is the (name, file_type)\n"
                    "lookup and requires `file_types`. `fulltext` is BM25 over `searchable_name`\n"
                    "through `repo_node_searchable_name_ft` and refuses body queries.",
     .enumeration = &kSearchNameMatch},
    optional_of("properties", Form::kAnyMap, "Frontmatter properties filter. Identifier keys, scalar values; keys AND.",
                true),
    sort_field("sort_by", kSearchSortBy, schema_find_files_sort_by),
    sort_field("sort_order", kSearchSortOrder, schema_find_files_sort_order),
    optional_size_filter("limit", "Row limit (default maxed; ceiling from limits registry)."),
    {.name = "fields",
     .form = Form::kStrings,
     .presence = Presence::kOptional,
     .description = "Required: supported fresh repo fields only.",
     .fragment = schema_required_node_fields},
};

}  // namespace

// The table above refers to these three specs by address before they are defined, through
// declarations made earlier, so they cannot become local to this file without being moved or
// declared ahead of it.
const EnumSpec kSearchNameMatch{"SearchNameMatch", kNameMatches};
const EnumSpec kSearchSortBy{"SearchSortBy", kSortKeys};
const EnumSpec kSearchSortOrder{"SearchSortOrder", kSortOrders};

const RecordSpec kSearchFilesArgs{"SearchFilesArgs",
                                  "Unified module file search over module tables only (name, full-text body,\n"
                                  "regex body, semantic). Velk: preserve explicit `fields`, AND filters, and\n"
                                  "directory subtree scope. No disk-scanning backend.",
                                  kSearchFields};

std::expected<SearchFilesArgs, std::string> deserialize_search_files_args(const nlohmann::json& v) {
  return read_record<SearchFilesArgs>(kSearchFilesArgs, v, [](ArgValues& a) {
    SearchFilesArgs r;
    r.module = a.text(0);
    r.search_name = a.opt_text(1);
    r.search_body = a.opt_text(2);
    r.query = a.opt_text(3);
    r.semantic_query = a.opt_text(4);
    r.pattern = a.opt_text(5);
    // Both spellings the field allows, a segment array or a slash string, are fetched as one list
    // of texts.
    r.path = a.opt_texts(6);
    r.node_path = a.opt_text(7);
    // Declared with the default "[]", so it is read as a plain list: leaving it out and sending an
    // empty list look the same afterwards. `path` and `fields` are read as optional lists instead.
    r.file_types = a.texts(8);
    r.created_after = a.opt_text(9);
    r.created_before = a.opt_text(10);
    r.updated_after = a.opt_text(11);
    r.updated_before = a.opt_text(12);
    // An omitted bound stays empty rather than 0, so "no limit" and "at most 0" remain different
    // for `max_body_len`.
    r.min_body_len = a.opt_unsigned(13);
    r.max_body_len = a.opt_unsigned(14);
    // Read without a test because the field is declared with a default, unlike the two sort
    // fields, which may be absent.
    r.name_match = static_cast<SearchNameMatch>(a.variant(15));
    // Handed on as a JSON value; the keys and values inside are not looked at in this function.
    r.properties = a.opt_value(16);
    // With no sort key given the member keeps its initial value. Sort key and sort order are
    // independent here: either may arrive without the other. For example, "name" is entry 2 of
    // kSortKeys, so index 2 is what gets cast.
    if (auto s = a.opt_variant(17)) r.sort_by = static_cast<SearchSortBy>(*s);
    if (auto s = a.opt_variant(18)) r.sort_order = static_cast<SearchSortOrder>(*s);
    r.limit = a.opt_unsigned(19);
    r.fields = a.opt_texts(20);
    return r;
  });
}

}  // namespace kavro::tool_kit
