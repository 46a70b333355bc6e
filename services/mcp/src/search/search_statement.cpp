#include "search/search_statement.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "search/search_request.hpp"
#include "text/utf8.hpp"

namespace kavro::search {
namespace {

using tool_kit::SearchNameMatch;

constexpr std::string_view kGrantPath = "fn::grant_path(dir, name, file_type)";

std::string json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool ordinary_segment(std::string_view s) {
  return !s.empty() && text::trim_unicode(s) == s && s != "." && s != ".." &&
         s.find_first_of("/\\") == std::string_view::npos;
}

// The file-level values live on repo_node_body alone. A read of repo_node
// reaches them through the linked row, whose table permission holds on every
// road; the grant test written into the statement repeats it, so the answer
// does not hang on the engine's handling of either. An ordered select
// evaluates its columns again over the projected row, where `id` is already
// the key text of `record::id(id) AS id`; the link takes either form.
std::string gated(std::string_view field, bool on_body_row) {
  if (on_body_row) return std::string(field);
  return fmt::format("type::record('repo_node_body', IF type::is_record(id) {{ record::id(id) }} ELSE {{ id }}).{}",
                     field);
}

// A length counts the file's own text on the public row; the body row's
// count may come from a conversion and needs the file grant.
std::string body_len_value(bool on_body_row) {
  if (on_body_row) return fmt::format("(IF conversion = NONE OR {} {{ body_len }} ELSE {{ NONE }})", kGrantTest);
  return fmt::format("(IF {} {{ {} }} ELSE {{ body_len }})", kGrantTest, gated("body_len", false));
}

// The column of one requested field, or a refusal.
std::expected<std::string, std::string> column_of(std::string_view name, bool has_query_vector, bool on_body_row) {
  static constexpr std::string_view kPlain[] = {"dir",        "name",       "byte_size",     "file_type",
                                                "created_at", "updated_at", "content_sha256"};
  if (name == "id") return std::string("record::id(id) AS id");
  if (std::ranges::find(kPlain, name) != std::end(kPlain)) return std::string(name);
  if (name == "body")
    return fmt::format("IF {} {{ {} }} ELSE {{ NONE }} AS body", kGrantTest, gated("body", on_body_row));
  if (name == "body_len") return fmt::format("{} AS body_len", body_len_value(on_body_row));
  if (name == "summary") {
    return fmt::format("IF {} {{ {} }} ELSE {{ NONE }} AS summary", kGrantTest,
                       gated("properties.summary", on_body_row));
  }
  if (name == "path") return fmt::format("{} AS path", kGrantPath);
  if (name == "directory") return std::string("(name = 'README' AND file_type = 'md') AS directory");
  if (name == "score") {
    if (!has_query_vector) {
      return std::unexpected(std::string(
          "search_files: score requires a semantic query; name substring and body full-text do not expose score"));
    }
    return std::string("vector::similarity::cosine(embedding_body, $query_vector) AS score");
  }
  if (name == "embedding_body") {
    return fmt::format("IF {} {{ {} }} ELSE {{ NONE }} AS embedding_body", kGrantTest,
                       gated("embedding_body", on_body_row));
  }
  if (name == "embedding_body_len") {
    return fmt::format("IF {} {{ array::len({}) }} ELSE {{ NONE }} AS embedding_body_len", kGrantTest,
                       gated("embedding_body", on_body_row));
  }
  return std::unexpected(fmt::format("search_files: unsupported field `{}`", name));
}

}  // namespace

std::string_view sort_field_name(tool_kit::SearchSortBy field) {
  switch (field) {
    case tool_kit::SearchSortBy::kCreatedAt:
      return "created_at";
    case tool_kit::SearchSortBy::kUpdatedAt:
      return "updated_at";
    case tool_kit::SearchSortBy::kName:
      return "name";
    case tool_kit::SearchSortBy::kFileType:
      return "file_type";
    case tool_kit::SearchSortBy::kBodyLen:
      return "body_len";
  }
  return "updated_at";
}

std::expected<std::string, std::string> compose_search_statement(const SearchPlan& plan) {
  using R = std::expected<std::string, std::string>;
  auto refuse = [](std::string text) -> R { return std::unexpected(std::move(text)); };
  const std::uint64_t k = plan.has_node_path ? 1 : plan.limit;
  const bool body_or_vector = plan.has_search_body || plan.has_query_vector;
  const bool on_body_row = body_or_vector;
  if (plan.has_search_body && plan.has_query_vector) {
    return refuse("search_files: search_body and semantic query are separate search modes");
  }

  std::vector<std::string> conditions;
  if (plan.name_match == SearchNameMatch::kFulltext && body_or_vector) {
    return refuse(
        "search_files: name_match fulltext uses repo_node_searchable_name_ft, which is not on repo_node_body; do not "
        "combine it with search_body or query");
  }
  if (plan.has_search_name) {
    switch (plan.name_match) {
      case SearchNameMatch::kSubstring:
        conditions.emplace_back(
            "string::contains(string::lowercase(searchable_name), string::lowercase($search_name))");
        break;
      case SearchNameMatch::kExact:
        if (!plan.has_file_types) return refuse("search_files: name_match exact requires file_types");
        conditions.emplace_back("name = $search_name");
        break;
      case SearchNameMatch::kFulltext:
        conditions.emplace_back("searchable_name @0@ $search_name");
        break;
    }
  } else if (plan.name_match == SearchNameMatch::kExact) {
    return refuse("search_files: name_match exact requires search_name");
  } else if (plan.name_match == SearchNameMatch::kFulltext) {
    return refuse("search_files: name_match fulltext requires search_name");
  }

  if (plan.has_search_body || plan.has_pattern || plan.has_query_vector) {
    conditions.emplace_back(kGrantTest);
    if (plan.has_search_body) conditions.emplace_back("body != NONE AND body @0@ $search_body");
    if (plan.has_pattern) {
      const auto body = gated("body", on_body_row);
      conditions.push_back(fmt::format("{0} != NONE AND string::matches({0}, $pattern)", body));
    }
    if (plan.has_query_vector) {
      // The exact comparison, not the vector index: the engine keeps that
      // index in memory under ids that repeat in every database, so on a
      // front shared by modules a search through it meets the vectors other
      // modules wrote and loses its own rows. The exact comparison also
      // applies the other conditions before the nearest are taken.
      conditions.push_back(fmt::format("embedding_body <|{},COSINE|> $query_vector", k));
      // Vectors of another model or endpoint, or of none recorded, measure
      // nothing against the query: they wait for the enrichment to compute
      // them again instead of taking a neighbour's place.
      conditions.emplace_back("embedding_space = $query_space");
    }
  }
  if (plan.has_node_path) conditions.push_back(fmt::format("{} = $node_path", kGrantPath));
  if (plan.has_file_types) conditions.emplace_back("file_type INSIDE $file_types");
  for (const auto& [key, value] : plan.properties) {
    if (!is_identifier_key(key))
      return refuse(fmt::format("search_files: properties.{} is not an identifier key", key));
    if (!value.is_boolean() && !value.is_number() && !value.is_string()) {
      return refuse(fmt::format("search_files: properties.{} must be a scalar", key));
    }
    const auto v = json_text(value);
    // The abstract is file-level: a filter on it must not answer for a
    // reader who may not see it.
    const auto field =
        key == "summary" ? gated("properties.summary", on_body_row) : fmt::format("properties.`{}`", key);
    conditions.push_back(fmt::format("({0} = {1} OR (type::is_array({0}) AND {1} INSIDE {0}))", field, v));
    if (key == "summary") conditions.emplace_back(kGrantTest);
  }
  if (plan.path_segments && !plan.path_segments->empty()) {
    std::string prefix;
    for (const auto& segment : *plan.path_segments) {
      if (!ordinary_segment(segment)) return refuse("search_files: path must contain ordinary directory segments");
      prefix += segment;
      prefix += '/';
    }
    // A range of the path index (every dir under the prefix sorts between it
    // and the prefix with its final '/' raised to '0'): a prefix test would
    // read every row of the module, each through the table's permission.
    auto end = prefix;
    end.back() = '0';
    conditions.push_back(fmt::format("dir >= {} AND dir < {}", json_text(prefix), json_text(end)));
  }
  if (plan.has_created_after) conditions.emplace_back("created_at >= <datetime>$created_after");
  if (plan.has_created_before) conditions.emplace_back("created_at <= <datetime>$created_before");
  if (plan.has_updated_after) conditions.emplace_back("updated_at >= <datetime>$updated_after");
  if (plan.has_updated_before) conditions.emplace_back("updated_at <= <datetime>$updated_before");
  if (plan.has_min_body_len) conditions.push_back(body_len_value(on_body_row) + " >= $min_body_len");
  if (plan.has_max_body_len) conditions.push_back(body_len_value(on_body_row) + " <= $max_body_len");

  std::vector<std::string> columns;
  std::set<std::string, std::less<>> taken;
  bool wants_body = false;
  for (const auto& requested : plan.fields) {
    const auto name = text::trim_unicode(requested);
    if (name.empty()) return refuse("search_files: fields cannot contain blank names");
    if (name == "body" || name == "body_len") wants_body = true;
    if (!taken.emplace(name).second) continue;
    auto column = column_of(name, plan.has_query_vector, on_body_row);
    if (!column) return std::unexpected(std::move(column.error()));
    columns.push_back(std::move(*column));
  }
  if (columns.empty()) return refuse("search_files: fields is required");

  if (body_or_vector || plan.has_pattern || plan.has_min_body_len || plan.has_max_body_len || wants_body) {
    columns.push_back(fmt::format("{} AS __kavro_conversion_path", kGrantPath));
    columns.emplace_back("(file_type INSIDE $described_file_types) AS __kavro_described_media");
    columns.push_back(fmt::format("IF {} {{ {} }} ELSE {{ NONE }} AS __kavro_conversion", kGrantTest,
                                  gated("conversion", on_body_row)));
  }
  const auto sort = sort_field_name(plan.sort_by);
  if (!body_or_vector && plan.name_match != SearchNameMatch::kFulltext) {
    if (taken.emplace(sort).second)
      columns.push_back(sort == "body_len" ? *column_of(sort, false, on_body_row) : std::string(sort));
  }
  if (taken.emplace("id").second) columns.emplace_back("record::id(id) AS id");
  if (plan.has_query_vector) {
    columns.emplace_back("vector::distance::knn() AS __kavro_knn_distance");
  } else if (plan.has_search_body || plan.name_match == SearchNameMatch::kFulltext) {
    columns.emplace_back("search::score(0) AS __kavro_ft_score");
  }

  const auto ordered =
      fmt::format(" ORDER BY {} {}, id ASC", sort, plan.sort_order == tool_kit::SearchSortOrder::kAsc ? "ASC" : "DESC");
  std::string_view table = "repo_node";
  std::string_view hint;
  std::string order = ordered;
  if (plan.has_search_body) {
    table = "repo_node_body";
    hint = " WITH INDEX repo_node_body_ft";
    order = " ORDER BY __kavro_ft_score DESC, id ASC";
  } else if (plan.has_query_vector) {
    table = "repo_node_body";
    order.clear();
  } else if (plan.name_match == SearchNameMatch::kFulltext) {
    hint = " WITH INDEX repo_node_searchable_name_ft";
    order = " ORDER BY __kavro_ft_score DESC, id ASC";
  } else if (plan.name_match == SearchNameMatch::kExact) {
    hint = " WITH INDEX repo_node_name_file_type_idx";
  }
  std::string where;
  if (!conditions.empty()) where = fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
  return fmt::format("SELECT {} FROM {}{}{}{} LIMIT {};", fmt::join(columns, ", "), table, hint, where, order, k);
}

}  // namespace kavro::search
