/*
 * Turns the tool's arguments into a SearchRequest and refuses combinations the search cannot
 * serve. normalize_search_files_args maps the caller's names to the internal ones, runs
 * validate_search_request and rewrites its refusals back into the caller's names. The point to
 * keep in mind is that query means full text in the arguments but embedding search in the request.
 * find_repo_nodes calls the validator as well, and there its texts are returned unchanged.
 */
#include "search/search_request.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text/utf8.hpp"

namespace kavro::search {
namespace {

bool is_blank(std::string_view text) { return text::trim_unicode(text).empty(); }

// Compared after trimming, so " name " passes as "name". The request keeps the untrimmed spelling,
// and later readers of fields must trim too.
bool is_allowed_field(std::string_view name) {
  const auto trimmed = text::trim_unicode(name);
  return std::ranges::find(kSearchFilesAllowedFields, trimmed) != kSearchFilesAllowedFields.end();
}

bool asks_for_score(const std::vector<std::string>& fields) {
  return std::ranges::any_of(fields, [](const auto& f) { return text::trim_unicode(f) == "score"; });
}

// The search resumes after the inserted text. Otherwise "query cannot be blank" would be found
// again inside its own replacement, "semantic_query cannot be blank", and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// ASCII letters, digits and underscore, with no digit first: "due_2" passes, while "2due",
// "due-date" and an empty key do not.
bool is_identifier_key(std::string_view key) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (key.empty() || !letter(key.front())) return false;
  return std::ranges::all_of(key.substr(1), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Returns the text of the first rule broken, or nothing when the request is acceptable, so the
// order of the checks decides which message a request with several faults gets.
std::optional<std::string> validate_search_request(const SearchRequest& request) {
  // Equal bounds are allowed and select one exact length; the check applies only when both are
  // given.
  if (request.min_body_len && request.max_body_len && *request.min_body_len > *request.max_body_len) {
    return "search_files: invalid_filter: min_body_len must not exceed max_body_len";
  }
  // The empty test is needed because all_of is true for an empty list.
  if (request.fields.empty() || !std::ranges::all_of(request.fields, is_allowed_field)) {
    return "search_files: fields must name supported fresh repo fields";
  }
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {{"search_name", &request.search_name},
                                                                                  {"search_body", &request.search_body},
                                                                                  {"pattern", &request.pattern},
                                                                                  {"query", &request.query},
                                                                                  {"node_path", &request.node_path}};
  // An absent text is fine, a present but blank one is refused. The time bounds are not in this
  // list; find_repo_nodes drops blank ones.
  for (const auto& [name, value] : texts) {
    if (*value && is_blank(**value)) return fmt::format("search_files: {} cannot be blank", name);
  }
  // Either half counts as an explicit sort: sort_order alone is enough to clash with a ranked
  // search.
  const bool sorted = request.sort_by || request.sort_order;
  if (asks_for_score(request.fields) && !request.query) {
    return "search_files: fields includes `score`, which requires a non-empty semantic query";
  }
  if (request.query && sorted) {
    return "search_files: explicit sort cannot be set with query; vector search uses KNN ordering";
  }
  if (request.search_body && request.query) {
    return "search_files: search_body and query cannot be combined; use one body match mode per call";
  }
  if (request.pattern && request.query) {
    return "search_files: pattern and query cannot be combined; use one body match mode per call";
  }
  if (request.pattern && request.search_body) {
    return "search_files: pattern and search_body cannot be combined; use regex or full-text, not both";
  }
  if (request.search_body && sorted) {
    return "search_files: explicit sort cannot be set with search_body; body full-text uses BM25 relevance";
  }
  switch (request.name_match) {
    case tool_kit::SearchNameMatch::kFulltext:
      if (!request.search_name) return "search_files: name_match fulltext requires search_name";
      if (request.search_body || request.query) {
        return "search_files: name_match fulltext uses repo_node_searchable_name_ft, which is not on "
               "repo_node_body; do not combine it with search_body or query";
      }
      if (sorted) {
        return "search_files: explicit sort cannot be set with name_match fulltext; name full-text uses BM25 "
               "relevance";
      }
      break;
    case tool_kit::SearchNameMatch::kExact:
      if (!request.search_name) return "search_files: name_match exact requires search_name";
      // Also true for an empty list, so this one test covers both missing file types and types
      // that are all blank.
      if (std::ranges::all_of(request.file_types, is_blank))
        return "search_files: name_match exact requires file_types";
      break;
    case tool_kit::SearchNameMatch::kSubstring:
      break;
  }
  if (request.properties && request.properties->is_object()) {
    for (const auto& [key, value] : request.properties->items()) {
      if (!is_identifier_key(key)) return fmt::format("search_files: properties.{} is not an identifier key", key);
      // Null, arrays and nested objects are refused; an empty string is still a scalar and passes.
      if (!value.is_boolean() && !value.is_number() && !value.is_string()) {
        return fmt::format("search_files: properties.{} must be a scalar", key);
      }
    }
  }
  return std::nullopt;
}

std::expected<SearchRequest, std::string> normalize_search_files_args(tool_kit::SearchFilesArgs args) {
  if (!args.fields || args.fields->empty()) {
    return std::unexpected(std::string(
        "search_files: fields is required. Request only the fields you need (for example "
        R"(["path","name","summary"]). All search uses module tables — for line regex on one known file use )"
        "search_file against the canonical bucket."));
  }
  if (args.query && args.search_body) {
    return std::unexpected(
        std::string("search_files: query and search_body are the same full-text mode; use only one"));
  }
  // Checked before the move into search_body. Left to the validator, the refusal would name
  // search_body, an argument this caller did not send.
  if (args.query && is_blank(*args.query)) return std::unexpected(std::string("search_files: query cannot be blank"));
  // Two names shift here: the caller's query, when given, becomes search_body, and semantic_query
  // becomes query. So query "invoice total" runs as a word search of bodies, with no embedding.
  SearchRequest request{
      .module = std::move(args.module),
      .search_name = std::move(args.search_name),
      .search_body = args.query ? std::move(args.query) : std::move(args.search_body),
      .query = std::move(args.semantic_query),
      .pattern = std::move(args.pattern),
      .path = std::move(args.path),
      .node_path = std::move(args.node_path),
      .file_types = std::move(args.file_types),
      .created_after = std::move(args.created_after),
      .created_before = std::move(args.created_before),
      .updated_after = std::move(args.updated_after),
      .updated_before = std::move(args.updated_before),
      .min_body_len = args.min_body_len,
      .max_body_len = args.max_body_len,
      .name_match = args.name_match,
      .properties = std::move(args.properties),
      .sort_by = args.sort_by,
      .sort_order = args.sort_order,
      .limit = args.limit,
      .fields = std::move(*args.fields),
  };
  // The replacements match exact phrases of validate_search_request, so rewording a message there
  // means updating them here. For example, "pattern and query cannot be combined" becomes "pattern
  // and semantic_query cannot be combined".
  if (auto refusal = validate_search_request(request)) {
    // The checks name the embedding search "query"; the caller's argument is semantic_query.
    replace_all(*refusal, "with query;", "with semantic_query;");
    replace_all(*refusal, "and query cannot", "and semantic_query cannot");
    replace_all(*refusal, "or query", "or semantic_query");
    replace_all(*refusal, "query cannot be blank", "semantic_query cannot be blank");
    replace_all(*refusal, "requires a non-empty semantic query", "requires a non-empty semantic_query");
    return std::unexpected(std::move(*refusal));
  }
  return request;
}

}  // namespace kavro::search
