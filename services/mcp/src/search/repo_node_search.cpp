/*
 * Runs one repository search, from a request to JSON text. find_repo_nodes validates the request,
 * settles the row limit from the session's settings, embeds a semantic text when there is one,
 * then describes the filters in a SearchPlan and supplies text, time and length values as bindings
 * under matching names. Rows come back with helper members beside the projected fields; keep_row
 * reads some of them to drop rows whose conversion is no longer current, and they are stripped
 * before the reply is written. A failed stage ends the search with its error text, so a partial
 * list is not returned.
 */
#include "search/repo_node_search.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "ai/provider/embedding_space.hpp"
#include "ai_tools/search_text_embedding.hpp"
#include "conversion/conversion_row.hpp"
#include "conversion/converted_snapshot.hpp"
#include "json/writer.hpp"
#include "limit_settings/session_settings.hpp"
#include "repo/repair_request.hpp"
#include "search/search_statement.hpp"
#include "text/utf8.hpp"

namespace kavro::search {
namespace {

using json::Value;
using ToolResult = audit::ToolResult;

// Hard bound above the configured one: a setting of 250000 still gives 100000, while a setting of
// 500 gives 500.
constexpr std::uint64_t kSearchCeiling = 100000;
// Helper members of a row, read here and then removed. The three conversion ones leave each kept
// object row, the score leaves after a search_body search, and the distance after a semantic one.
constexpr std::string_view kConversionPath = "__kavro_conversion_path";
constexpr std::string_view kConversion = "__kavro_conversion";
constexpr std::string_view kDescribedMedia = "__kavro_described_media";
constexpr std::string_view kFtScore = "__kavro_ft_score";
constexpr std::string_view kKnnDistance = "__kavro_knn_distance";

// The trimmed text; a blank one counts as absent.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  // Blank name, body, pattern, query and node_path texts are refused before this runs, so the
  // blank case matters for the four time bounds: a created_after of two spaces means no bound.
  if (!text) return std::nullopt;
  const auto t = text::trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

Value text_value(const std::string& t) { return Value::string(t); }

// Builds the numbers as text, so their spelling decides how they read back. The output has one
// item per input element, in the same order.
Value vector_value(const std::vector<double>& v) {
  std::vector<Value> items;
  items.reserve(v.size());
  for (const auto d : v) {
    // A NaN or infinity has no JSON number form; a default Value takes its place, so later
    // elements keep their positions.
    if (!std::isfinite(d)) {
      items.emplace_back();
      continue;
    }
    // Always a float, so the vector compares with the stored float arrays.
    auto text = fmt::format("{}", d);
    // fmt prints 1.0 as "1", which would read as an integer, so it becomes "1.0". "0.25" and
    // "1e-07" already hold a '.' or an 'e' and stay as they are.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    items.push_back(Value::number(std::move(text)));
  }
  return Value::array(std::move(items));
}

// Erases each member of that name, duplicates included, and leaves the order of the others. An
// absent name changes nothing, but the row must be an object.
void remove_member(Value& row, std::string_view name) {
  std::erase_if(row.members(), [&](const json::Member& m) { return m.name == name; });
}

// Counts runs of characters that are not Unicode white space: "annual  report" gives 2, and an
// empty or blank text gives 0. A word is counted at its first character, when in_word is still
// false.
std::size_t word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto before = pos;
    const auto cp = text::next_code_point(text, pos);
    // If the decoder does not advance, one byte is skipped so that the loop ends. A position
    // without a code point counts as part of a word.
    if (pos == before) ++pos;
    const bool space = cp && text::is_unicode_whitespace(*cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// Keeps a row whose conversion the caller may see only while that
// conversion is the file's current one and still fresh; a stale one asks the
// watcher for a repair pass and is left out.
boost::asio::awaitable<std::expected<bool, std::string>> keep_row(const Value& row,
                                                                  const request::RequestSession& session) {
  // A row without a conversion needs no database check. It is kept unless its described-media
  // member is exactly true; an absent or non-boolean flag keeps it.
  const auto* conversion = row.find(kConversion);
  if (conversion == nullptr || conversion->is_null()) {
    const auto* described = row.find(kDescribedMedia);
    co_return !(described != nullptr && described->is_bool() && described->as_bool());
  }
  const auto* path = row.find(kConversionPath);
  if (path == nullptr || !path->is_string()) co_return false;
  // Loaded through the caller's session. A load error is passed up and fails the whole search,
  // whereas a null record only drops this row.
  auto stored = co_await conversion::load_conversion_row(session, path->as_string());
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (stored->is_null()) co_return false;
  const auto* current = stored->find("conversion");
  // The conversion the search returned must equal the stored one in full. If the file was
  // converted again between the SELECT and this load, the two differ and the row is dropped
  // without a repair request.
  if (current == nullptr || current->is_null() || !(*current == *conversion)) co_return false;
  const bool fresh = co_await conversion::validate_converted_snapshot(session, path->as_string(), *stored);
  if (fresh) co_return true;
  // Reached only when the conversion is current but its snapshot failed validation. The repair
  // request changes nothing for this call: the row is left out either way.
  co_await repo::request_repo_repair(session);
  co_return false;
}

}  // namespace

// Input order and duplicates are kept; an empty result makes find_repo_nodes leave out the file
// type filter.
std::vector<std::string> keep_nonblank_trimmed(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    const auto s = text::trim_unicode(t);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

// The request is owned by this coroutine, but session and service are held by reference across
// each suspension, so both must outlive the awaited call.
boost::asio::awaitable<ToolResult> find_repo_nodes(SearchRequest request, const request::RequestSession& session,
                                                   const tool_kit::ServiceState& service) {
  if (auto refusal = validate_search_request(request)) co_return std::unexpected(std::move(*refusal));
  auto limits = co_await limit_settings::load_files_settings(session);
  if (!limits) co_return std::unexpected(std::move(limits.error()));
  const auto ceiling = std::min(limits->search_results_max, kSearchCeiling);
  // Without a limit the ceiling itself is used. An explicit limit outside 1 to the ceiling is
  // refused, not clamped: with a ceiling of 500, 501 fails.
  auto limit = request.limit.value_or(ceiling);
  if (limit == 0 || limit > ceiling) {
    co_return std::unexpected(fmt::format(
        "search_files: invalid_limit: limit must be between 1 and {}. Raise Settings → Files → Search results or pass "
        "a smaller limit.",
        ceiling));
  }
  const auto named = [&](std::string_view n) {
    return std::ranges::any_of(request.fields, [&](const auto& f) { return text::trim_unicode(f) == n; });
  };
  if (std::ranges::all_of(request.fields, [](const auto& f) { return text::trim_unicode(f).empty(); })) {
    co_return std::unexpected(
        std::string("search_files: fields is required and must name at least one projected field"));
  }
  // Whole bodies are large, so asking for them caps the rows at 2. This follows the range check:
  // with a ceiling of 500, a limit of 50 becomes 2, but 501 is still refused.
  if (named("body")) limit = std::min<std::uint64_t>(limit, 2);

  const auto search_name = trimmed(request.search_name);
  const auto search_body = trimmed(request.search_body);
  const auto pattern = trimmed(request.pattern);
  const auto semantic = trimmed(request.query);
  const auto node_path = trimmed(request.node_path);
  const auto created_after = trimmed(request.created_after);
  const auto created_before = trimmed(request.created_before);
  const auto updated_after = trimmed(request.updated_after);
  const auto updated_before = trimmed(request.updated_before);
  const auto file_types = keep_nonblank_trimmed(request.file_types);

  // Both are set together or not at all, which is why the binding step tests only query_vector
  // before it dereferences query_space.
  std::optional<std::vector<double>> query_vector;
  std::optional<ai::provider::EmbeddingSpace> query_space;
  if (semantic) {
    auto embedding = ai_tools::embed_search_text(service, session, *semantic, {});
    auto embedded = co_await std::move(embedding);
    if (!embedded) co_return std::unexpected(std::move(embedded.error().text));
    query_vector = std::move(embedded->query);
    query_space = std::move(embedded->space);
  }

  // The plan holds flags, not values, for the text, time, length and vector filters. Each flag
  // must agree with the test that adds its binding further down; a new filter needs both. Path
  // segments, properties and fields travel in the plan itself.
  SearchPlan plan;
  plan.path_segments = request.path;
  if (request.properties && request.properties->is_object()) {
    for (const auto& [key, value] : request.properties->items()) plan.properties.emplace_back(key, value);
  }
  plan.fields = request.fields;
  plan.limit = limit;
  // Newest update first when no sort is given. The defaults are filled in for ranked searches too,
  // although those refuse an explicit sort.
  plan.sort_by = request.sort_by.value_or(tool_kit::SearchSortBy::kUpdatedAt);
  plan.sort_order = request.sort_order.value_or(tool_kit::SearchSortOrder::kDesc);
  plan.name_match = request.name_match;
  plan.has_search_name = search_name.has_value();
  plan.has_search_body = search_body.has_value();
  plan.has_pattern = pattern.has_value();
  plan.has_query_vector = query_vector.has_value();
  plan.has_node_path = node_path.has_value();
  plan.has_file_types = !file_types.empty();
  plan.has_created_after = created_after.has_value();
  plan.has_created_before = created_before.has_value();
  plan.has_updated_after = updated_after.has_value();
  plan.has_updated_before = updated_before.has_value();
  plan.has_min_body_len = request.min_body_len.has_value();
  plan.has_max_body_len = request.max_body_len.has_value();
  auto statement = compose_search_statement(plan);
  if (!statement) co_return std::unexpected(std::move(statement.error()));

  request::Bindings bindings;
  if (query_vector) {
    bindings.emplace_back("query_vector", vector_value(*query_vector));
    bindings.emplace_back("query_space", ai::provider::embedding_space_json(*query_space));
  }
  // Pointers to the trimmed copies, so what is bound is the trimmed text and an absent one adds no
  // binding.
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"search_name", &search_name}, {"search_body", &search_body}, {"pattern", &pattern}, {"node_path", &node_path}};
  for (const auto& [name, value] : texts) {
    if (*value) bindings.emplace_back(std::string(name), text_value(**value));
  }
  if (!file_types.empty()) {
    std::vector<Value> types;
    for (const auto& t : file_types) types.push_back(Value::string(t));
    bindings.emplace_back("file_types", Value::array(std::move(types)));
  }
  const std::pair<std::string_view, const std::optional<std::string>*> times[] = {{"created_after", &created_after},
                                                                                  {"created_before", &created_before},
                                                                                  {"updated_after", &updated_after},
                                                                                  {"updated_before", &updated_before}};
  for (const auto& [name, value] : times) {
    if (*value) bindings.emplace_back(std::string(name), text_value(**value));
  }
  if (request.min_body_len) bindings.emplace_back("min_body_len", Value::number(std::to_string(*request.min_body_len)));
  if (request.max_body_len) bindings.emplace_back("max_body_len", Value::number(std::to_string(*request.max_body_len)));

  auto prepared = request::prepare_request_query(session, std::move(*statement));
  if (!prepared) co_return std::unexpected(fmt::format("search_files: {}", prepared.error().text()));
  for (const auto& [name, value] : bindings) prepared->bindings.bind(name, value);
  auto answer = co_await request::execute_request_statement(std::move(*prepared));
  if (!answer) {
    // The database's own refusal of the statement reads as it is.
    if (answer.error().is(error::LibError::Kind::kDb)) co_return std::unexpected(answer.error().message());
    co_return std::unexpected(fmt::format("search_files: {}", answer.error().text()));
  }
  Value rows = std::move(*answer);

  // An answer that is not an array skips this filter. The ranked searches below refuse it, and
  // other searches write it out as it is.
  if (rows.is_array()) {
    std::vector<Value> kept;
    kept.reserve(rows.items().size());
    for (auto& row : rows.items()) {
      if (!row.is_object()) {
        kept.push_back(std::move(row));
        continue;
      }
      // Must come before the removals, since keep_row reads the members they erase. Rows are
      // checked one after another, each possibly with its own database load.
      auto keep = co_await keep_row(row, session);
      if (!keep) co_return std::unexpected(std::move(keep.error()));
      // Dropped rows are not replaced, so with a limit of 10 and three stale conversions the
      // caller gets 7 rows.
      if (!*keep) continue;
      remove_member(row, kConversionPath);
      remove_member(row, kConversion);
      remove_member(row, kDescribedMedia);
      kept.push_back(std::move(row));
    }
    rows.items() = std::move(kept);
  }
  if (search_body && !semantic) {
    if (!rows.is_array()) co_return std::unexpected(std::string("search_files: invalid row response"));
    for (auto& row : rows.items()) {
      if (row.is_object()) remove_member(row, kFtScore);
    }
  }
  if (semantic) {
    if (!rows.is_array()) co_return std::unexpected(std::string("search_files: invalid row response"));
    for (auto& row : rows.items()) {
      const auto* distance = row.is_object() ? row.find(kKnnDistance) : nullptr;
      const auto d = distance != nullptr && distance->is_number() ? distance->as_double() : std::nullopt;
      // One row without a finite distance fails the whole search, because its place in the KNN
      // order could not be relied on. A row that is not an object fails the same way.
      if (!d || !std::isfinite(*d)) {
        co_return std::unexpected(std::string("search_files: native body KNN index did not produce a distance"));
      }
      remove_member(row, kKnnDistance);
    }
  }
  // Explains an empty answer to a search of two or more words with one object in place of a row.
  // It also appears when rows matched but keep_row dropped them all. A one-word search returns the
  // empty list.
  if (rows.is_array() && rows.items().empty() && search_body && word_count(*search_body) >= 2) {
    std::vector<json::Member> miss;
    miss.push_back({"detail", Value::string(std::string(kMissDetail)), {}});
    miss.push_back({"kind", Value::string("miss"), {}});
    miss.push_back({"module", Value::string(request.module), {}});
    miss.push_back({"query", Value::string(*search_body), {}});
    rows.items().push_back(Value::object(std::move(miss)));
  }
  co_return json::write_sorted(rows);
}

}  // namespace kavro::search
