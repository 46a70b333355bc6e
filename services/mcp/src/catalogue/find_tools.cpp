/*
 * Answers find_tools by resolving the requested modules, searching each in its own audited session
 * and joining the results into one JSON array of rows. A module with a query is ranked by
 * embedding similarity; without a query, or when ranking fails, its tools are listed by name and
 * description. With cascade, the module list first grows breadth-first through enabled children
 * that admit the caller. Modules are searched in waves, and their answers are merged in module
 * order, ranked together only when they share one embedding space. Listing, ranking, merging and
 * capping work on plain values, so they need no session.
 */
#include "catalogue/find_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ai_tools/search_text_embedding.hpp"
#include "audit/audited_call.hpp"
#include "audit/tool_admission.hpp"
#include "db/connection.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/local_tool_definitions.hpp"
#include "dispatch/module_catalogue.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "module/module_address.hpp"
#include "pack/pack_folder.hpp"
#include "session/admission_preview.hpp"
#include "session/tool_call_admission.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "tool_kit/arg_schema.hpp"
#include "tool_kit/module_admin_args.hpp"
#include "tool_kit/module_lists.hpp"
#include "tool_kit/optional_view.hpp"
#include "tool_kit/record_parse.hpp"
#include "tool_kit/tool_record.hpp"

namespace kavro::catalogue {
namespace {

namespace asio = boost::asio;
using njson = nlohmann::json;

// Used for a single module's empty listing and, in find_tools_body, for a whole answer without a
// tool.
constexpr std::string_view kMissDetail = "No tool matched. List them with find_tools and no query.";
constexpr std::string_view kSearchFallbackDetail =
    "Semantic search was unavailable, so these tools are matched by name and description:";
// Enough for any provider or slot text; a longer one is cut.
constexpr std::size_t kFallbackErrorChars = 240;

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCatalogueTarget = "kavro_mcp::tools::catalogue";

std::string microseconds_since(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return std::to_string(d < 0 ? 0 : d);
}

// The short description is the first non-blank line, and the whole text goes under `detail` on
// request. The `module` key is not set here: list_module_tools and ordered_scores add it later.
njson tool_result_entry(const CatalogueTool& tool, bool include_schema, bool include_detail) {
  njson entry{{"kind", "tool"}, {"name", tool.name}, {"description", dispatch::first_nonblank_line(tool.description)}};
  if (include_detail) entry["detail"] = tool.description;
  if (include_schema) entry["input_schema"] = tool.input_schema;
  return entry;
}

// The call's arguments as each module's audit row records them, absent
// values as null.
njson audit_inputs_of(const tool_kit::FindToolsArgs& args) {
  // The fields have different types, hence the generic lambda; both branches are made JSON values
  // so that the conditional has one type.
  auto opt = [](const auto& v) { return v ? njson(*v) : njson(nullptr); };
  return njson{{"query", opt(args.query)},
               {"limit", opt(args.limit)},
               {"include_schema", opt(args.include_schema)},
               {"include_detail", opt(args.include_detail)},
               {"kind", opt(args.kind)},
               {"module", opt(args.module)},
               {"modules", opt(args.modules)},
               {"cascade", opt(args.cascade)}};
}

// Measures the compact dump of the whole array in code points, brackets and commas included.
// cap_catalogue_rows counts on exactly that for its budget.
std::size_t char_count(const std::vector<njson>& rows) { return text::code_point_count(njson(rows).dump()); }

bool has_kind(const std::vector<njson>& rows, std::string_view a, std::string_view b) {
  return std::any_of(rows.begin(), rows.end(), [&](const njson& row) {
    const auto kind = row.find("kind");
    return kind != row.end() && kind->is_string() && (*kind == a || *kind == b);
  });
}

}  // namespace

// Absent, blank and `tool` all mean the same kind. The retired kind gets a message of its own, so
// that a client still sending it learns what to use instead.
std::expected<std::string, std::string> check_find_tools_kind(const tool_kit::FindToolsArgs& args) {
  if (!args.kind) return std::string("tool");
  const auto kind = text::trim_unicode(*args.kind);
  if (kind.empty() || kind == "tool") return std::string("tool");
  if (kind == "technique") {
    return std::unexpected(std::string(
        "find_tools: kind=technique is retired. Omit kind, or pass kind=tool, to discover tools; the operating "
        "discipline comes from bootstrap_session."));
  }
  return std::unexpected(std::string("find_tools: kind must be tool. kind=technique is retired."));
}

// A declaration whose schema is not an object is left out. search_module_tools builds its
// `declared` pointers with the same test, so that index i means the same tool in both lists;
// change the two conditions together.
std::vector<CatalogueTool> declared_tool_records(const std::vector<dispatch::ToolDeclaration>& declarations) {
  std::vector<CatalogueTool> out;
  for (const auto& d : declarations) {
    if (!d.input_schema.is_object()) continue;
    out.push_back(CatalogueTool{d.name, dispatch::join_summary_description(d.summary, d.description), d.input_schema});
  }
  return out;
}

namespace {

// The error is cut by code points and not by bytes, so a multi-byte character is not split and the
// row still dumps as JSON.
njson search_fallback_row(const std::string& module, std::string_view error) {
  return njson{
      {"kind", "notice"},
      {"module", module},
      {"detail", fmt::format("{} {}", kSearchFallbackDetail, text::first_code_points(error, kFallbackErrorChars))}};
}

// Outside the coroutine: g++ 12 cannot build an initializer list of fields in one.
void warn_search_fallback(const std::string& module, const std::string& error) {
  log::warn(kCatalogueTarget, "find_tools semantic search fell back to the listing",
            {{"module", module}, {"error", error}});
}

}  // namespace

// All or nothing: [0.5, "x"] gives no vector, because skipping one element would shift the rest.
// An empty array gives an empty vector, which cosine later refuses for having no norm.
std::optional<ai::provider::EmbeddingVector> embedding_from_json(const njson& value) {
  if (!value.is_array()) return std::nullopt;
  ai::provider::EmbeddingVector out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number()) return std::nullopt;
    out.push_back(element.get<double>());
  }
  return out;
}

namespace {

// The cosine similarity, or nothing for vectors of different lengths or
// without a norm.
std::optional<double> cosine(const ai::provider::EmbeddingVector& a, const ai::provider::EmbeddingVector& b) {
  if (a.size() != b.size()) return std::nullopt;
  double dot = 0;
  double na = 0;
  double nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // The roots are taken before multiplying, which keeps large values in range: for na = nb = 1e200
  // the product na * nb would overflow, while 1e100 * 1e100 does not. For [3, 4] and [4, 3] the
  // result is 24 / (5 * 5) = 0.96.
  const double norms = std::sqrt(na) * std::sqrt(nb);
  // Written as a negation so that a NaN norm is turned away together with zero.
  if (!(norms > 0)) return std::nullopt;
  return dot / norms;
}

// `entry` and `module` point into the ModuleRanking that was scored. The ranking must stay alive
// and unchanged until ordered_scores has copied the rows out.
struct Scored {
  double score;
  bool exact;
  const njson* entry;
  const std::string* module;
};

// Compares without regard to ASCII letter case, as list_module_tools does, so ranked and listed
// answers agree on what an exact name is.
bool exact_name(const njson& entry, std::string_view query) {
  const auto name = entry.find("name");
  return name != entry.end() && name->is_string() &&
         text::ascii_lower(name->get<std::string>()) == text::ascii_lower(query);
}

// Entries and vectors are paired by index, up to the shorter list. A tool whose vector has no
// cosine against the query is left out instead of getting a made-up score. The query vector is a
// parameter because merge_module_results scores several modules against one vector, while the
// exact-name test still uses the ranking's own query text.
void score_into(std::vector<Scored>& out, const ModuleRanking& ranking, const ai::provider::EmbeddingVector& query) {
  for (std::size_t i = 0; i < ranking.entries.size() && i < ranking.vectors.size(); ++i) {
    const auto score = cosine(ranking.vectors[i], query);
    if (!score) continue;
    out.push_back(Scored{*score, exact_name(ranking.entries[i], ranking.query), &ranking.entries[i], &ranking.module});
  }
}

std::vector<njson> ordered_scores(std::vector<Scored> scored, std::uint64_t limit) {
  // An exact name comes before any similarity: a tool named like the query with 0.41 stands above
  // another with 0.93. Ties keep the order in which the tools were scored, which is module order
  // and then catalogue order.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.exact != b.exact) return a.exact;
    return a.score > b.score;
  });
  // Cut after the sort, so the best rows are the ones that stay, and before the copy, so dropped
  // rows cost no JSON.
  if (scored.size() > limit) scored.resize(limit);
  std::vector<njson> out;
  out.reserve(scored.size());
  for (const auto& s : scored) {
    njson entry = *s.entry;
    // JSON has no NaN or infinity, so such a score is given as null and the row itself stays.
    entry["score"] = std::isfinite(s.score) ? njson(s.score) : njson(nullptr);
    entry["module"] = *s.module;
    out.push_back(std::move(entry));
  }
  return out;
}

// Scores can be compared across modules only when the same space made the vectors; the length is
// compared as well, since cosine would leave out every tool of a module with another length.
bool same_space(const ModuleRanking& a, const ModuleRanking& b) {
  return a.space == b.space && a.query_vector.size() == b.query_vector.size();
}

}  // namespace

std::vector<njson> rank_module_tools(const ModuleRanking& ranking, std::uint64_t limit) {
  std::vector<Scored> scored;
  score_into(scored, ranking, ranking.query_vector);
  return ordered_scores(std::move(scored), limit);
}

// Joins the modules' answers into one list of at most `limit` entries. Problem rows are gathered
// first but appended last and do not count against the limit, so a full page of tools cannot push
// them out.
std::vector<njson> merge_module_results(const std::vector<ModuleSearchResult>& results, std::uint64_t limit) {
  std::vector<njson> problems;
  for (const auto& result : results) {
    // Both alternatives carry `problems`. The explicit reference return type avoids copying the
    // vector on the way out of the visit.
    const auto& p = std::visit([](const auto& r) -> const std::vector<njson>& { return r.problems; }, result);
    problems.insert(problems.end(), p.begin(), p.end());
  }
  const bool all_ranked = std::all_of(results.begin(), results.end(),
                                      [](const auto& r) { return std::holds_alternative<ModuleRanking>(r); });
  std::vector<njson> entries;
  // The order of the tests matters: std::get throws on a listing, so `all_ranked` comes first, and
  // all_of is true for an empty list, so emptiness is ruled out before the branch calls front().
  if (all_ranked && !results.empty() && std::all_of(results.begin(), results.end(), [&](const auto& r) {
        return same_space(std::get<ModuleRanking>(r), std::get<ModuleRanking>(results.front()));
      })) {
    // One space: every module's tools compete against the first query vector.
    std::vector<Scored> scored;
    const auto& query = std::get<ModuleRanking>(results.front()).query_vector;
    for (const auto& r : results) score_into(scored, std::get<ModuleRanking>(r), query);
    entries = ordered_scores(std::move(scored), limit);
  } else {
    // Listings and scores from different spaces cannot be compared, so modules are taken in order
    // and each ranking gets the room that is left. With a limit of 10, a first listing of 7 rows
    // leaves 3 for a ranking after it.
    for (const auto& result : results) {
      if (entries.size() >= limit) break;
      if (const auto* listing = std::get_if<ModuleListing>(&result)) {
        entries.insert(entries.end(), listing->entries.begin(), listing->entries.end());
      } else {
        auto ranked = rank_module_tools(std::get<ModuleRanking>(result), limit - entries.size());
        entries.insert(entries.end(), std::make_move_iterator(ranked.begin()), std::make_move_iterator(ranked.end()));
      }
    }
    // A listing is appended whole and may overshoot: 7 rows and then a listing of 6 make 13, which
    // is cut back to 10 here.
    if (entries.size() > limit) entries.resize(limit);
  }
  entries.insert(entries.end(), std::make_move_iterator(problems.begin()), std::make_move_iterator(problems.end()));
  return entries;
}

// The listing used without a query or when ranking is not possible: a substring match on name and
// description, ignoring ASCII case. Arguments out of range are refused, not clamped. An empty
// query matches every tool.
std::expected<std::vector<njson>, std::string> list_module_tools(const std::vector<CatalogueTool>& tools,
                                                                 const tool_kit::FindToolsArgs& args,
                                                                 const std::string& module) {
  const auto trimmed = args.query ? text::trim_unicode(*args.query) : std::string_view();
  if (text::code_point_count(trimmed) > kQueryMax) {
    return std::unexpected(fmt::format("find_tools: query must be at most {} characters", kQueryMax));
  }
  const std::string query = text::ascii_lower(trimmed);
  // Without a limit the largest allowed one applies, so the range check below also covers the
  // default.
  const auto limit = args.limit.value_or(kLimitMax);
  if (limit < 1 || limit > kLimitMax) {
    return std::unexpected(fmt::format("find_tools: limit must be between 1 and {}", kLimitMax));
  }
  const bool schema = args.include_schema.value_or(false);
  const bool detail = args.include_detail.value_or(false);

  // Two lists instead of a sort: exact names go to the front, and within both lists the catalogue
  // order stays. With the query `read`, a tool `Read` comes before `file_read` even when the
  // catalogue has it later.
  std::vector<njson> exact;
  std::vector<njson> rest;
  for (const auto& tool : tools) {
    const auto name = text::ascii_lower(tool.name);
    if (!query.empty() && name.find(query) == std::string::npos &&
        text::ascii_lower(tool.description).find(query) == std::string::npos) {
      continue;
    }
    (name == query ? exact : rest).push_back(tool_result_entry(tool, schema, detail));
  }
  std::vector<njson> rows = std::move(exact);
  rows.insert(rows.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  if (rows.size() > limit) rows.resize(limit);
  // The limit is at least 1, so the cut above cannot empty the list: no rows here means that
  // nothing matched. Without a query an empty catalogue gives an empty list and no miss row.
  if (!query.empty() && rows.empty())
    rows.push_back(njson{{"kind", "miss"}, {"query", query}, {"detail", kMissDetail}});
  // Done last so that the miss row is tagged too; in a merged answer the caller can then see which
  // module had no match.
  for (auto& row : rows) row["module"] = module;
  return rows;
}

namespace {

njson truncated_row(std::size_t stripped, std::size_t left_out) {
  return njson{{"kind", "truncated"},
               {"detail", fmt::format("{} schemas omitted and {} rows left out so this answer stays within {} "
                                      "characters. Request include_schema for one name, or lower limit.",
                                      stripped, left_out, kSchemaBudget)}};
}

}  // namespace

// Brings an answer within kSchemaBudget. A row is kept whole if it fits, else without its schema,
// else left out. The loop goes on after a row is left out, so a shorter one further down can still
// get in, and the rows left out need not be the last ones.
std::vector<njson> cap_catalogue_rows(std::vector<njson> rows) {
  if (char_count(rows) <= kSchemaBudget) return rows;
  // A cut answer ends with the row that says so: the rows share the budget
  // less that row and its comma, its counts at their widest.
  const std::size_t budget =
      kSchemaBudget + 1 - char_count(std::vector<njson>{truncated_row(rows.size(), rows.size())});
  // An example of the budget above: with 1000 characters and a closing row that measures 202 as an
  // array of one, the rows get 1000 + 1 - 202 = 799. Adding one comma and the row's own 200
  // characters gives 1000.
  std::vector<njson> kept;
  std::size_t stripped = 0;
  std::size_t left_out = 0;
  for (auto& row : rows) {
    kept.push_back(row);
    if (char_count(kept) <= budget) continue;
    // Erasing a key that is not there changes nothing, so a row without a schema measures the same
    // again and falls through to being left out. `stripped` therefore counts just the rows that
    // stay without their schema.
    kept.back().erase("input_schema");
    if (char_count(kept) <= budget) {
      ++stripped;
      continue;
    }
    kept.pop_back();
    ++left_out;
  }
  kept.push_back(truncated_row(stripped, left_out));
  return kept;
}

// The vector lies in repo_node_body under the same record id as the file's repo_node row, so the
// statement builds that id instead of joining. The condition on the body is passed along to the
// shared where clause, so that files without a vector are not selected.
std::string stored_vectors_statement() {
  return fmt::format(
      "SELECT dir, name, type::record('repo_node_body', record::id(id)).embedding_body AS embedding_body, "
      "type::record('repo_node_body', record::id(id)).embedding_space AS embedding_space FROM repo_node WHERE {};",
      dispatch::catalogue_where_clause(dispatch::kModuleToolsFolder,
                                       "type::record('repo_node_body', record::id(id)).embedding_body != NONE"));
}

namespace {

// The stored vectors of the module's tool files that the caller can read,
// by folder and name: a pack file that the module's own file shadows keeps
// its own vector apart from the module tool's.
struct StoredVector {
  ai::provider::EmbeddingVector vector;
  std::optional<ai::provider::EmbeddingSpace> space;  // nothing when none was recorded
};
using StoredVectors = std::map<std::pair<std::string, std::string>, StoredVector>;

asio::awaitable<std::expected<StoredVectors, std::string>> stored_vectors(const request::RequestSession& session) {
  auto answer = co_await request::request_query(session, stored_vectors_statement());
  // The database's own text is not passed on; the caller gets the fixed admission text.
  if (!answer) co_return std::unexpected(std::string(session::kAdmissionFailedText));
  const auto value = json::to_nlohmann(*answer);
  std::vector<njson> rows;
  // An answer may be a list of rows or one bare object; both are brought to a list. Anything else
  // gives no rows, and a tool that counts on its stored vector is then reported missing by
  // embedded_ranking.
  if (value.is_array()) {
    rows.assign(value.begin(), value.end());
  } else if (value.is_object()) {
    rows.push_back(value);
  }
  StoredVectors out;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto name = row.find("name");
    if (name == row.end() || !name->is_string()) continue;
    const auto dir = row.find("dir");
    std::string folder;
    // Without a `dir` the folder stays empty, which is the key that stored_vector_of falls back
    // to. A row from a folder that is neither the module's tools folder nor a pack's is skipped.
    if (dir != row.end() && dir->is_string()) {
      folder = dir->get<std::string>();
      if (folder != dispatch::kModuleToolsFolder && !pack::is_pack_folder_file(folder, "tools")) continue;
    }
    const auto body = row.find("embedding_body");
    if (body == row.end()) continue;
    auto vector = embedding_from_json(*body);
    if (!vector) continue;
    std::optional<ai::provider::EmbeddingSpace> space;
    if (const auto recorded = row.find("embedding_space"); recorded != row.end()) {
      // A space that cannot be read stays unset. The vector is kept all the same: embedded_ranking
      // finds that the spaces differ and embeds the tool anew.
      if (auto value = json::from_nlohmann(*recorded)) space = ai::provider::embedding_space_from_json(*value);
    }
    out[{std::move(folder), name->get<std::string>()}] = StoredVector{std::move(*vector), std::move(space)};
  }
  co_return out;
}

// A tool's stored vector: the one of its own file's folder; a row read back
// without its folder serves any tool of that name.
const StoredVector* stored_vector_of(const StoredVectors& stored, const dispatch::ToolDeclaration& tool) {
  // The returned pointer leads into `stored`, so it holds only as long as that map does.
  auto it = stored.find({tool.dir, tool.name});
  if (it == stored.end()) it = stored.find({std::string(), tool.name});
  return it == stored.end() ? nullptr : &it->second;
}

// The ranking of one module's tools, or the error of the embedding road.
asio::awaitable<std::expected<ModuleRanking, ai_tools::SearchError>> embedded_ranking(
    const tool_kit::ServiceState& service, const request::RequestSession& session,
    const std::vector<CatalogueTool>& records, const std::vector<const dispatch::ToolDeclaration*>& declared,
    const tool_kit::FindToolsArgs& args, std::string query) {
  std::vector<std::string> texts;
  bool any_stored = false;
  // `records` and `declared` must have the same length and order. Tools that declare the stored
  // length take their vector from the database; the others are sent to the provider as name and
  // description.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (declared[i]->embedding_len == kStoredEmbeddingLen) {
      any_stored = true;
    } else {
      texts.push_back(records[i].name + " " + records[i].description);
    }
  }
  // Asked even when `texts` is empty: the query's own vector is needed in any case, and its space
  // decides below which stored vectors can be used.
  auto embedded = co_await ai_tools::embed_search_text(service, session, query, std::move(texts));
  if (!embedded) co_return std::unexpected(std::move(embedded.error()));
  StoredVectors stored;
  if (any_stored) {
    auto read = co_await stored_vectors(session);
    if (!read) co_return std::unexpected(ai_tools::SearchError{ai_tools::SearchErrc::kFailed, std::move(read.error())});
    stored = std::move(*read);
  }
  // A stored vector of another space than the query's (the model changed
  // since it was computed, or it records none) is not comparable: those
  // tools are embedded now, beside the query, until the enrichment has
  // computed their vectors again.
  std::vector<std::string> restated;
  // Settles every stored vector before the ranking is built. A missing one is an error and not a
  // skipped tool, because a ranking that silently lacks a tool would look complete;
  // search_module_tools then falls back to the listing.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (declared[i]->embedding_len != kStoredEmbeddingLen) continue;
    const auto* vector = stored_vector_of(stored, *declared[i]);
    if (vector == nullptr) {
      co_return std::unexpected(
          ai_tools::SearchError{ai_tools::SearchErrc::kFailed,
                                fmt::format("find_tools: stored embedding for `{}` is missing", records[i].name)});
    }
    if (vector->space != embedded->space) restated.push_back(records[i].name + " " + records[i].description);
  }
  std::vector<ai::provider::EmbeddingVector> fresh;
  if (!restated.empty()) {
    // Taken now because the vector is moved into the call below.
    const std::size_t wanted = restated.size();
    auto again = co_await ai_tools::embed_search_text(service, session, query, std::move(restated));
    if (!again) co_return std::unexpected(std::move(again.error()));
    // The query is embedded a second time here, and the model may have changed between the two
    // requests. The new vectors are used only if they share the first answer's space and there is
    // one for each text.
    if (again->space != embedded->space || again->texts.size() != wanted) {
      co_return std::unexpected(
          ai_tools::SearchError{ai_tools::SearchErrc::kFailed, std::string(ai_tools::kSearchSpaceMismatch)});
    }
    fresh = std::move(again->texts);
  }
  ModuleRanking ranking;
  // Both counters follow the order in which the texts were collected. With A stored in the query's
  // space, B not stored and C stored in another space, the texts are [B] and the restated ones
  // [C], so the vectors become A's stored one, texts[0] and fresh[0].
  std::size_t next = 0;
  std::size_t next_fresh = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (declared[i]->embedding_len == kStoredEmbeddingLen) {
      // Not null here, since the loop above has returned for any missing vector. The space test
      // below must stay the same as the one there, or `next_fresh` would run out of step.
      const auto* vector = stored_vector_of(stored, *declared[i]);
      if (vector->space == embedded->space) {
        ranking.vectors.push_back(vector->vector);
      } else {
        ranking.vectors.push_back(std::move(fresh[next_fresh++]));
      }
    } else {
      // The first request's count is checked here, one tool at a time; that of the second was
      // checked as a whole.
      if (next >= embedded->texts.size()) {
        co_return std::unexpected(ai_tools::SearchError{ai_tools::SearchErrc::kFailed,
                                                        "find_tools: embedding provider returned too few vectors"});
      }
      ranking.vectors.push_back(std::move(embedded->texts[next++]));
    }
    ranking.entries.push_back(
        tool_result_entry(records[i], args.include_schema.value_or(false), args.include_detail.value_or(false)));
  }
  ranking.query_vector = std::move(embedded->query);
  ranking.space = std::move(embedded->space);
  ranking.query = std::move(query);
  co_return ranking;
}

}  // namespace

// Searches one module within a session that is already admitted. The kind is checked before the
// catalogue is read. The outcome is a ranking, or a listing when there is no query or the ranking
// failed; a failed ranking does not by itself fail the call, while a failed catalogue read does.
asio::awaitable<std::expected<ModuleSearchResult, audit::ToolError>> search_module_tools(
    const tool_kit::ServiceState& service, const request::RequestSession& session, const tool_kit::FindToolsArgs& args,
    std::string module, std::string principal) {
  auto kind = check_find_tools_kind(args);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  const auto started = Clock::now();
  auto catalogue = co_await dispatch::module_tool_catalogue(session);
  if (!catalogue) co_return std::unexpected(std::move(catalogue.error()));
  log::debug(kCatalogueTarget, "find_tools catalog", {{"kind", *kind}, {"query_us", microseconds_since(started)}});

  // These pointers lead into `catalogue`, which therefore has to stay in place and unchanged until
  // the ranking is done.
  std::vector<const dispatch::ToolDeclaration*> declared;
  for (const auto& d : catalogue->declarations) {
    if (d.input_schema.is_object()) declared.push_back(&d);
  }
  auto records = declared_tool_records(catalogue->declarations);
  // For a built-in tool the service's own schema replaces the declared one, without its module
  // argument. It is looked up only when schemas are to be shown, and it has no effect on the
  // ranking, which embeds name and description.
  if (args.include_schema.value_or(false)) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto builtin = dispatch::builtin_tool_name(declared[i]->handler);
      if (!builtin) continue;
      if (auto schema = tool_kit::builtin_input_schema(*builtin))
        records[i].input_schema = tool_kit::without_module_argument(*schema);
    }
  }
  std::vector<njson> problems;
  // Problem rows are tagged here because after merging nothing else would tell which module they
  // came from.
  for (const auto& problem : catalogue->problems) {
    njson tagged = problem;
    if (tagged.is_object()) tagged["module"] = module;
    problems.push_back(std::move(tagged));
  }

  // Moves `problems` out and reads `module` by reference, so it may run only once and before
  // either is moved below. Each use returns at once, which keeps to that.
  auto listing = [&]() -> std::expected<ModuleSearchResult, std::string> {
    if (records.empty()) {
      dispatch::log_capability_access_miss(principal, "empty-catalog");
    }
    auto entries = list_module_tools(records, args, module);
    if (!entries) return std::unexpected(std::move(entries.error()));
    return ModuleListing{std::move(*entries), std::move(problems)};
  };
  const auto query = args.query ? text::trim_unicode(*args.query) : std::string_view();
  // A query of nothing but white space counts as none, so no embedding request is made for it.
  if (query.empty()) co_return listing();

  auto ranked = co_await embedded_ranking(service, session, records, declared, args, std::string(query));
  if (!ranked) {
    // A module without semantic search is listed as it is.
    if (ranked.error().code == ai_tools::SearchErrc::kNotSetUp) co_return listing();
    // Busy slots, a disabled connection, a provider's limit: the tools are
    // still there to be listed, and the answer says why they are not ranked.
    warn_search_fallback(module, ranked.error().text);
    problems.push_back(search_fallback_row(module, ranked.error().text));
    co_return listing();
  }
  // Moved only now, past the last place where `listing` could still need them.
  ranked->module = std::move(module);
  ranked->problems = std::move(problems);
  co_return ModuleSearchResult(std::move(*ranked));
}

// Orders modules breadth-first: the named ones, then their children, then the children of those,
// without repeats and up to `cap`. With named [a, b], a having [c] and b having [c, d], the order
// is a, b, c, d; a cap of 3 ends it at c.
std::vector<std::string> catalogue_module_order(
    const std::vector<std::string>& named,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& children, std::size_t cap) {
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const auto& id : named) {
    if (order.size() >= cap) break;
    if (seen.insert(id).second) order.push_back(id);
  }
  // `order` grows while it is walked, which is what carries the walk down to grandchildren; hence
  // an index, as push_back would invalidate iterators. `seen` makes a cycle of modules end.
  for (std::size_t i = 0; i < order.size() && order.size() < cap; ++i) {
    const auto it = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.first == order[i]; });
    if (it == children.end()) continue;
    for (const auto& child : it->second) {
      if (order.size() >= cap) break;
      if (seen.insert(child).second) order.push_back(child);
    }
  }
  return order;
}

namespace {

// `created` is set only when entering the module made an account for the caller, which then has to
// be removed if the entry fails later.
struct Entered {
  std::vector<std::string> children;
  std::optional<session::CreatedAccount> created;
};

// A caller authenticated at the registry root is known by its root subject, any other by its local
// subject. Preview and rollback both take it from here, so that they speak of the same account.
const std::string& admission_subject(const tool_kit::CallerState& caller) {
  return caller.authenticated_module == caller.registry_root ? caller.root_subject : caller.local_subject;
}

bool valid_module_id(std::string_view id) { return module::parse_module_address(id).has_value(); }

// Module ids in ascending order without repeats; nothing unless every
// element is a valid id.
std::optional<std::vector<std::string>> module_ids_from_value(const json::Value& value) {
  // The set both sorts and removes repeats: ["b", "a", "b"] becomes [a, b]. One bad element
  // rejects the whole list, and enter_catalogue_module then treats the module as refused.
  std::set<std::string> ids;
  if (!value.is_array()) return std::nullopt;
  for (const auto& item : value.items()) {
    if (!item.is_string() || !valid_module_id(item.as_string())) return std::nullopt;
    ids.insert(std::string(item.as_string()));
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Ends an admitted session at once; false when that failed.
bool finish_now(request::RequestSession session) {
  // The session is taken by value, so the caller gives it up whether or not finishing works.
  return request::finish_request_session(std::move(session)).has_value();
}

asio::awaitable<std::expected<void, std::string>> remove_entered_account(const tool_kit::ServiceContext& context,
                                                                         const std::string& module,
                                                                         const session::CreatedAccount& account) {
  auto removed = co_await audit::rollback_admission_account(context, module, account);
  co_return removed;
}

// Admits the caller to `module` and lists its enabled children through the
// service's own connection.
asio::awaitable<std::expected<Entered, session::AdmissionError>> enter_catalogue_module(
    const tool_kit::ServiceContext& context, std::string module) {
  auto admitted = co_await audit::resolve_and_admit(context, module);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  Entered entered;
  // Must be read before the session is moved into finish_now below; afterwards `admitted` no
  // longer holds these values.
  if (!admitted->created_principal.empty()) {
    entered.created =
        session::CreatedAccount{admission_subject(*context.caller), admitted->created_principal, admitted->incarnation};
  }
  // A module entered and then unreadable counts as refused, unless the
  // account made for it stays behind or the reading failed for a cause the
  // caller is to hear of (a full disk, a database out of reach).
  auto fail = [&](std::string refusal) -> asio::awaitable<std::expected<Entered, session::AdmissionError>> {
    if (entered.created) {
      auto removed = co_await remove_entered_account(context, module, *entered.created);
      if (!removed) {
        co_return std::unexpected(
            session::AdmissionError{session::AdmissionErrc::kAccountLeftBehind, std::move(removed.error())});
      }
    }
    co_return std::unexpected(session::admission_refused(std::move(refusal)));
  };
  const std::string opaque(session::kAdmissionFailedText);
  // finish_now stands first so that the session is ended even when the module id then turns out
  // not to be valid.
  if (!finish_now(std::move(*admitted)) || !valid_module_id(module)) co_return co_await fail(opaque);
  auto answer = co_await db::query_statement(
      db::QueryBindings(context.service->system,
                        "SELECT VALUE record::id(id) FROM module WHERE parent = type::record('module', $parent) AND "
                        "enabled = true;")
          .bind("parent", module));
  if (!answer) {
    auto refusal = session::admission_refusal(answer.error().text());
    co_return co_await fail(std::move(refusal));
  }
  auto ids = module_ids_from_value(*answer);
  if (!ids) co_return co_await fail(opaque);
  entered.children = std::move(*ids);
  co_return entered;
}

}  // namespace

// Plans a cascade in three passes: preview the admission to every named module, enter those
// modules and keep their children, then walk down breadth-first and admit the caller to each new
// child. A named module that refuses ends the call, while a descendant that refuses in a way the
// cascade passes over is left out. The result starts with the named modules in their order.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> cascade_module_list(
    const tool_kit::ServiceContext& context, std::vector<std::string> named) {
  if (named.size() > kModuleCap) named.resize(kModuleCap);
  const tool_kit::CallerState& caller = *context.caller;
  const tool_kit::ServiceState& service = *context.service;
  // Every named module is checked before any is entered, so a refusal
  // leaves no account behind.
  for (const auto& id : named) {
    if (!valid_module_id(id)) co_return std::unexpected(std::string(session::kAdmissionFailedText));
    const session::ToolCallContext call{service.system,
                                        service.config,
                                        admission_subject(caller),
                                        caller.authenticated_module,
                                        service.stage,
                                        caller.registry_root,
                                        tool_kit::optional_view(caller.pinned_module),
                                        tool_kit::optional_view(caller.scope_module)};
    auto refusal = co_await session::preview_admission(call, id);
    if (refusal) co_return std::unexpected(std::move(*refusal));
  }
  // `cached` keeps the children read in this pass so that the walk need not enter the named
  // modules again. `created` remembers the accounts made so far, for undoing them if a later named
  // module fails.
  std::map<std::string, std::vector<std::string>> cached;
  std::vector<std::pair<std::string, session::CreatedAccount>> created;
  for (const auto& id : named) {
    auto entered = co_await enter_catalogue_module(context, id);
    if (!entered) {
      std::string error = std::move(entered.error().text);
      // Goes through all the accounts even if one removal fails. A failed removal replaces the
      // first error, so the caller hears of the account that stayed behind.
      for (const auto& [module, account] : created) {
        auto removed = co_await remove_entered_account(context, module, account);
        if (!removed) error = std::move(removed.error());
      }
      co_return std::unexpected(std::move(error));
    }
    cached[id] = std::move(entered->children);
    if (entered->created) created.emplace_back(id, std::move(*entered->created));
  }

  // `named_set` stays fixed and tells named modules from descendants; `seen` starts out equal and
  // grows with each child that is tried.
  const std::set<std::string> named_set(named.begin(), named.end());
  std::set<std::string> seen(named.begin(), named.end());
  std::vector<std::string> admitted = named;
  std::vector<std::string> queue = named;
  std::vector<std::pair<std::string, std::vector<std::string>>> child_map;
  // The queue grows inside the loop, so it is walked by index, and the id is copied because a
  // push_back may move the elements.
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::string module = queue[head];
    // At the cap no further module is entered; the rest of the queue just runs out.
    if (admitted.size() >= kModuleCap) continue;
    std::vector<std::string> children;
    if (auto it = cached.find(module); it != cached.end()) {
      children = std::move(it->second);
      cached.erase(it);
    } else {
      auto entered = co_await enter_catalogue_module(context, module);
      if (!entered) {
        // A descendant was admitted when it was found, but entering it for its children is a new
        // admission and may be refused by now. It then stays in the list without children.
        if (session::passed_over_by_cascade(entered.error()) && !named_set.contains(module)) continue;
        co_return std::unexpected(std::move(entered.error().text));
      }
      children = std::move(entered->children);
    }
    std::vector<std::string> kept;
    for (const auto& child : children) {
      if (admitted.size() >= kModuleCap) break;
      // A child that is already admitted, as a named module or through another parent, is recorded
      // under this parent too but not admitted or queued again.
      if (std::find(admitted.begin(), admitted.end(), child) != admitted.end()) {
        kept.push_back(child);
        continue;
      }
      // Seen but not admitted means that it was refused under another parent, so it is not tried a
      // second time.
      if (!seen.insert(child).second) continue;
      // This variable hides the namespace of the same name, yet `session::` below still works,
      // because a name before `::` is looked up only among namespaces, types and templates.
      auto session = co_await audit::resolve_and_admit(context, child);
      if (!session) {
        if (session::passed_over_by_cascade(session.error())) continue;
        co_return std::unexpected(std::move(session.error().text));
      }
      // The admission served only as a test, so its session is ended at once. The child's own
      // children are read when the queue reaches it.
      if (!finish_now(std::move(*session))) co_return std::unexpected(std::string(session::kAdmissionFailedText));
      kept.push_back(child);
      admitted.push_back(child);
      queue.push_back(child);
    }
    child_map.emplace_back(module, std::move(kept));
  }
  // The walk's findings go through the shared ordering once more, which puts the named modules
  // first and applies the cap.
  co_return catalogue_module_order(named, child_map, kModuleCap);
}

namespace {

using ModuleAnswer = std::expected<ModuleSearchResult, audit::ToolError>;

using SearchSlot = std::shared_ptr<std::optional<ModuleSearchResult>>;

// The work inside a module's audited step: the search's result goes to the
// slot, the audit row records no outputs.
asio::awaitable<std::expected<njson, audit::ToolError>> search_into_slot(
    SearchSlot slot, std::shared_ptr<const tool_kit::ServiceState> service, const request::RequestSession& session,
    tool_kit::FindToolsArgs args, std::string module, std::string principal) {
  // `service` is held as a shared pointer in this coroutine's frame, so the state behind the
  // reference lives until the search is done.
  auto found = co_await search_module_tools(*service, session, args, std::move(module), std::move(principal));
  if (!found) co_return std::unexpected(std::move(found.error()));
  *slot = std::move(*found);
  co_return njson::object();
}

// One module's audited search; owns everything it reads, so it may run
// beside the others.
asio::awaitable<ModuleAnswer> audited_module_search(tool_kit::ServiceContext context, std::string module, njson inputs,
                                                    tool_kit::FindToolsArgs args) {
  // The audited step can return only JSON, so the typed result leaves through this slot, shared
  // between this frame and the callback.
  auto slot = std::make_shared<std::optional<ModuleSearchResult>>();
  // Everything but the session is captured by value, since the callback runs inside the audited
  // step and `module` and `args` must not depend on this frame's variables.
  audit::CatalogueSearch search = [slot, service = context.service, args, module,
                                   principal = context.caller->user_record](request::RequestSession& session) {
    return search_into_slot(slot, service, session, args, module, principal);
  };
  auto searched = co_await audit::find_tools_audited_search(context, module, std::move(inputs), std::move(search));
  if (!searched) co_return std::unexpected(std::move(searched.error()));
  // A step that succeeds without having filled the slot has no result to give, so it is reported
  // as a failed admission and not as an empty search.
  if (!*slot) co_return std::unexpected(std::string(session::kAdmissionFailedText));
  co_return std::move(**slot);
}

}  // namespace

// The whole call: resolve names to module ids, check the limit, widen by cascade, search in waves,
// merge, cap and render. Arguments that name no module mean the caller's default module, and
// cascade has no effect then.
asio::awaitable<audit::ToolResult> find_tools_body(const tool_kit::ServiceContext& context,
                                                   tool_kit::FindToolsArgs args) {
  auto names = tool_kit::requested_module_names(args.module, args.modules);
  const bool named = !names.empty();
  if (names.empty()) names.push_back(audit::default_module(*context.caller));
  std::vector<std::string> modules;
  for (const auto& name : names) {
    auto resolving = audit::resolve_call_target(context, name);
    auto target = co_await std::move(resolving);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto id = target->module.text();
    // Repeats are removed after resolving, because two different names may lead to the same
    // module. The first place in the list is kept.
    if (std::find(modules.begin(), modules.end(), id) == modules.end()) modules.push_back(std::move(id));
  }
  // Checked before the cascade, so that a bad limit does not lead to modules being entered or
  // accounts being made for nothing.
  const auto limit = args.limit.value_or(kLimitMax);
  if (limit < 1 || limit > kLimitMax) {
    co_return std::unexpected(fmt::format("find_tools: limit must be between 1 and {}", kLimitMax));
  }
  // Read before `modules` is moved away. The planned list begins with the named modules, so an
  // index from this count on is a descendant found by the cascade.
  const std::size_t named_count = modules.size();
  if (args.cascade.value_or(false) && named) {
    auto planned = co_await cascade_module_list(context, std::move(modules));
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    modules = std::move(*planned);
  }

  // The modules are searched kSearchFanOut at a time: each search may hold
  // one of the process's AI request slots, and one call over many modules
  // must not take them all. The answers are looked at in module order, so
  // the first failing named module decides.
  const njson inputs = audit::audit_inputs(audit_inputs_of(args));
  // The next line needs the executor only to name the operation's type: decltype does not evaluate
  // the call, so nothing is spawned there.
  const auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, audited_module_search({}, {}, {}, {}), asio::deferred));
  std::vector<ModuleSearchResult> results;
  // With a fan-out of 4, ten modules run as 0 to 3, 4 to 7 and 8 to 9. A wave starts only after
  // the one before it has finished and its answers have been accepted.
  for (std::size_t wave = 0; wave < modules.size(); wave += kSearchFanOut) {
    const std::size_t end = std::min(modules.size(), wave + kSearchFanOut);
    std::vector<Op> ops;
    for (std::size_t i = wave; i < end; ++i) {
      // A deferred operation does not start until the group below is awaited. Each search gets its
      // own copy of the context, inputs and arguments, so the parallel ones share no argument
      // objects.
      ops.push_back(asio::co_spawn(
          executor, audited_module_search(tool_kit::clone_service_context(context), modules[i], inputs, args),
          asio::deferred));
    }
    // wait_for_all lets the others finish when one fails. `failures` and `answers` are in the
    // order of `ops`, whichever ended first, so i - wave leads back to modules[i].
    auto [order, failures, answers] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t i = wave; i < end; ++i) {
      // Holds an exception that escaped the search; ordinary refusals arrive as the error in
      // `answer`.
      if (failures[i - wave]) std::rethrow_exception(failures[i - wave]);
      auto& answer = answers[i - wave];
      if (answer) {
        results.push_back(std::move(*answer));
        continue;
      }
      // A descendant the cascade found but may not be entered is passed over.
      if (i >= named_count && answer.error().code == audit::ToolErrc::kAdmissionRefused) continue;
      // Ends the call without starting the next wave and drops the results collected so far, so
      // the caller gets either a full answer or one error.
      co_return std::unexpected(std::move(answer.error()));
    }
  }
  const auto taken = Clock::now();
  std::vector<njson> rows = merge_module_results(results, limit);
  // The cap applies only when schemas were asked for, since it saves room by leaving those out
  // first.
  if (args.include_schema.value_or(false)) rows = cap_catalogue_rows(std::move(rows));

  const auto query = args.query ? text::trim_unicode(*args.query) : std::string_view();
  // A ranking adds no miss row of its own, so a query may end with no rows or with problem rows
  // alone. The miss then goes to the front; a listing that already brought its own miss is not
  // given a second one.
  if (!query.empty() && !has_kind(rows, "tool", "miss")) {
    rows.insert(rows.begin(), njson{{"kind", "miss"}, {"query", std::string(query)}, {"detail", kMissDetail}});
  }
  std::string reply;
  // dump throws when a string is not valid UTF-8. The caller then gets the fixed text instead of
  // an exception leaving the coroutine.
  try {
    reply = njson(std::move(rows)).dump();
  } catch (const njson::exception&) {
    co_return std::unexpected(std::string(session::kAdmissionFailedText));
  }
  log::debug(kCatalogueTarget, "find_tools rendering", {{"render_us", microseconds_since(taken)}});
  co_return reply;
}

// Puts the body's outcome through explain_database_error in one place, so that the many early
// returns in find_tools_body need not do it themselves.
asio::awaitable<audit::ToolResult> find_tools_handler(const tool_kit::ServiceContext& context,
                                                      tool_kit::FindToolsArgs args) {
  auto body = find_tools_body(context, std::move(args));
  auto result = co_await std::move(body);
  co_return audit::explain_database_error(std::move(result), context.request_scope);
}

namespace {

// The boxed call owns its context copy.
audit::BoxedCall find_tools_call(tool_kit::ServiceContext context, tool_kit::FindToolsArgs args) {
  auto handler = find_tools_handler(context, std::move(args));
  auto result = co_await std::move(handler);
  co_return result;
}

}  // namespace

// Ties the tool name to its argument parser and its call, so that find_tools_call receives typed
// arguments and not raw JSON.
void insert_catalogue_routes(audit::InProcessTools& tools) {
  tools.insert(audit::in_process_route<tool_kit::FindToolsArgs>(
      "find_tools", &tool_kit::parse_record<tool_kit::FindToolsArgs, &tool_kit::deserialize_find_tools_args>,
      &find_tools_call));
}

}  // namespace kavro::catalogue
