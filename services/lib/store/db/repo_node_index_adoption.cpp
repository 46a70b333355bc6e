/*
 * Frees repo_node paths that several rows share, so that a unique index on dir, name and file_type
 * can hold. Control runs from the schema file's text to a census of rows grouped by path, then to
 * one lookup for each shared path, and ends in a plan that becomes a single transaction. Planning
 * is kept apart from database access: the planner sees the census and the lookup answers and
 * yields either a full list of renames or a refusal. The lookups must come before planning,
 * because the planner refuses a shared path that has no answer. Since the reads happen outside the
 * transaction, the transaction checks the paths again before it commits.
 */
#include "db/repo_node_index_adoption.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "db/record_id.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace kavro::db {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

// The count and the id list come from the same group, which lets decode_path_census check one
// against the other.
constexpr std::string_view kCensus =
    "SELECT dir, name, file_type, count() AS n, array::group(id) AS ids FROM repo_node GROUP BY dir, name, file_type;";
// Filters on the same three fields the census groups by, so an answer can be compared directly
// with one census group.
constexpr std::string_view kLookup =
    "SELECT VALUE id FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $file_type;";
constexpr std::string_view kMissingTable = "The table 'repo_node' does not exist";
constexpr std::string_view kRepoNodeTable = "repo_node";

// For messages alone. The directory is joined to the name with no separator, so it must bring its
// own slash: "src/", "main" and "rs" give "src/main.rs". An empty file_type adds no dot.
std::string path_display(std::string_view dir, std::string_view name, std::string_view file_type) {
  std::string s = std::string(dir) + std::string(name);
  if (!file_type.empty()) s += "." + std::string(file_type);
  return s;
}
std::string path_display(const RepoPathKey& k) { return path_display(std::get<0>(k), std::get<1>(k), std::get<2>(k)); }

// The key of a repo_node record id (in any spelling of the database's: a key
// that begins with a digit comes quoted) when it is ASCII letters or digits,
// else nothing.
std::optional<std::string> plain_key(std::string_view id) {
  auto key = read_record_key(id, kRepoNodeTable);
  if (!key) return std::nullopt;
  // The key becomes part of a file name, so a character such as a slash or a dot must not get in.
  // Tests on ASCII ranges keep the answer independent of the locale.
  for (char c : *key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return key;
}

// Comparing the name with its trimmed form rejects white space at either end, while white space
// inside is accepted. Both slash styles are refused, so the name cannot reach into another
// directory.
bool is_file_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && text::trim_unicode(n) == n && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos;
}

std::string not_text(const json::Value& v) {
  return fmt::format("repo_node path census returned an identity that is not text: {}", json::write_compact(v));
}

}  // namespace

// Reduces each run of Unicode white space to one blank, then searches for the two accepted
// spellings. A definition broken over several lines therefore matches as if it stood on one line.
// The search is case-sensitive and expects the fields in this exact order.
bool declares_unique_path_index(std::string_view text) {
  std::string collapsed;
  std::size_t pos = 0;
  bool pending_blank = false;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = text::next_code_point(text, pos);
    if (cp && text::is_unicode_whitespace(*cp)) {
      // The blank is held back until more text follows, and not recorded while nothing has been
      // collected, so the result has no blank at either end.
      pending_blank = !collapsed.empty();
      continue;
    }
    if (pending_blank) collapsed += ' ';
    pending_blank = false;
    // Copies the original bytes from start to pos, so a sequence that gave no code point is kept
    // as it was.
    collapsed.append(text.substr(start, pos - start));
  }
  return collapsed.find("DEFINE INDEX repo_node_path_unique ON repo_node FIELDS dir, name, file_type UNIQUE") !=
             std::string::npos ||
         collapsed.find(
             "DEFINE INDEX OVERWRITE repo_node_path_unique ON repo_node FIELDS dir, name, file_type UNIQUE") !=
             std::string::npos;
}

// Peels the wrapping off before an exact comparison. check_statements puts the prefix before the
// JSON form of the error, so the text arrives as the prefix followed by a quoted sentence.
// Demanding equality keeps a longer message, for instance one with a cause appended, from passing
// as a missing table.
bool is_missing_repo_node_table(std::string_view message) {
  constexpr std::string_view kPrefix = "SurrealDB query error:";
  auto m = text::trim_unicode(message);
  while (m.starts_with(kPrefix)) m = text::trim_unicode(m.substr(kPrefix.size()));
  while (m.starts_with('"')) m.remove_prefix(1);
  while (m.ends_with('"')) m.remove_suffix(1);
  return m == kMissingTable;
}

std::expected<std::string, LibError> census_text_field(const json::Value& row, std::string_view field) {
  // A row that is not an object gets the same error as a missing field, so callers need no
  // separate check for it.
  const json::Value* v = row.is_object() ? row.find(field) : nullptr;
  if (!v || !v->is_string())
    return std::unexpected(LibError::db(fmt::format("repo_node path census omitted {}", field)));
  return v->as_string();
}

// Stops at the first malformed row and returns no partial census, because a path left out here
// would look free to the planner.
std::expected<std::vector<PathCensusGroup>, LibError> decode_path_census(const json::Value& result) {
  if (!result.is_array()) return std::unexpected(LibError::db("repo_node path census was not a list"));
  std::vector<PathCensusGroup> groups;
  for (const auto& row : result.items()) {
    PathCensusGroup g;
    // Pairs each column with the member it fills. The slots point into g, which stays in place
    // until all three are written.
    for (auto [field, slot] :
         {std::pair<std::string_view, std::string*>{"dir", &g.dir}, {"name", &g.name}, {"file_type", &g.file_type}}) {
      auto t = census_text_field(row, field);
      if (!t) return std::unexpected(t.error());
      *slot = std::move(*t);
    }
    // The row is known to be an object by now, since census_text_field would have failed on
    // anything else.
    const json::Value* n = row.find("n");
    const auto count = n ? n->as_u64() : std::nullopt;
    if (!count) {
      return std::unexpected(
          LibError::db(fmt::format("repo_node path census omitted the count for {}{}", g.dir, g.name)));
    }
    const json::Value* ids = row.find("ids");
    if (!ids || !ids->is_array()) {
      return std::unexpected(
          LibError::db(fmt::format("repo_node path census omitted identities for {}{}", g.dir, g.name)));
    }
    for (const auto& id : ids->items()) {
      if (!id.is_string()) return std::unexpected(LibError::db(not_text(id)));
      g.ids.push_back(id.as_string());
    }
    // A group with n = 3 but two listed ids is refused: a row missing from the list would never be
    // renamed and would still share the path.
    if (g.ids.size() != *count) {
      return std::unexpected(
          LibError::db(fmt::format("repo_node path census count did not match identities for {}{}", g.dir, g.name)));
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

// Takes its argument by value so that sorting leaves the caller's order alone. Sorted output makes
// a refusal read the same whatever order the database listed the ids in.
std::string sorted_identity_list(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + ids[i];
  return out;
}

// Works in two passes. The first records every path in the census, and the second plans the moves,
// because a retained name may collide with a path listed later. Any refusal discards the whole
// plan.
std::expected<std::vector<RetainedRename>, std::string> plan_path_index_adoption(
    const std::vector<PathCensusGroup>& census, const ServingAnswers& serving) {
  std::map<RepoPathKey, std::vector<std::string>> census_map;
  for (const auto& g : census) {
    const auto shown = path_display(g.dir, g.name, g.file_type);
    // A set drops duplicates, so a smaller size means an id was listed twice. Counting it twice
    // could make a single row look like a shared path.
    if (std::set<std::string>(g.ids.begin(), g.ids.end()).size() != g.ids.size()) {
      return std::unexpected(
          fmt::format("repo_node path index adoption refused {}: the census repeated an identity", shown));
    }
    if (!census_map.emplace(RepoPathKey{g.dir, g.name, g.file_type}, g.ids).second) {
      return std::unexpected(
          fmt::format("repo_node path index adoption refused {}: the census repeated this path", shown));
    }
  }
  std::vector<RetainedRename> plan;
  std::set<RepoPathKey> retained_paths;
  for (const auto& g : census) {
    // Paths with one row need no move, but they stay in census_map as occupied names.
    if (g.ids.size() <= 1) continue;
    const RepoPathKey key{g.dir, g.name, g.file_type};
    const auto shown = path_display(key);
    const auto answer = serving.find(key);
    if (answer == serving.end()) {
      return std::unexpected(
          fmt::format("repo_node path index adoption refused {}: the serving index was not read", shown));
    }
    const auto ids = census_map.find(key);
    if (ids == census_map.end()) {
      return std::unexpected(fmt::format("repo_node path index adoption refused {}: the census lost this path", shown));
    }
    const auto& census_ids = ids->second;
    // The index must name exactly one row, and that row must be in the census group. An empty
    // answer, several ids or an unknown id gives no row that can keep the path.
    if (answer->second.size() != 1 || census_ids.empty() ||
        std::find(census_ids.begin(), census_ids.end(), answer->second[0]) == census_ids.end()) {
      return std::unexpected(
          fmt::format("repo_node path index adoption refused {}: the serving index returned [{}]; identities [{}]",
                      shown, sorted_identity_list(answer->second), sorted_identity_list(census_ids)));
    }
    const std::string& kept = answer->second[0];
    for (const auto& id : census_ids) {
      if (id == kept) continue;
      const auto k = plain_key(id);
      if (!k) {
        return std::unexpected(fmt::format(
            "repo_node path index adoption refused {}: identity {} is not a plain repo_node key", shown, id));
      }
      // With name "main" and key "ab12" the retained name is "main.ab12"; a file_type of "rs"
      // stays in its own field, so the path is shown as "main.ab12.rs".
      const std::string retained = g.name + "." + std::string(*k);
      if (!is_file_name(retained)) {
        return std::unexpected(fmt::format(
            "repo_node path index adoption refused {}: retained name {} is not a file name", shown, retained));
      }
      const RepoPathKey target{g.dir, retained, g.file_type};
      // Checks against the census as it stood before any move, so even a name that another planned
      // rename would give up counts as occupied.
      if (const auto occupied = census_map.find(target); occupied != census_map.end()) {
        return std::unexpected(
            fmt::format("repo_node path index adoption refused {}: retained name {} is already occupied by [{}]", shown,
                        retained, sorted_identity_list(occupied->second)));
      }
      // Plain keys hold no dot, so the last dot splits a retained name in one way. Two equal
      // targets thus need the same path and the same key, as when two ids spell one key
      // differently.
      if (!retained_paths.insert(target).second) {
        return std::unexpected(fmt::format(
            "repo_node path index adoption refused {}: retained name {} is already occupied by [another retained row]",
            shown, retained));
      }
      plan.push_back(RetainedRename{id, retained, g.dir, g.name, g.file_type, kept});
    }
  }
  return plan;
}

// Builds the renames first and the path checks after them, all inside one transaction. Every value
// travels as a binding, and the numbers put into the text are just suffixes that keep the
// parameter names apart.
asio::awaitable<std::expected<void, LibError>> run_path_index_adoption_plan(const DbClient& client,
                                                                            const std::vector<RetainedRename>& plan) {
  if (plan.empty()) co_return std::expected<void, LibError>{};
  // One check for each path, not for each rename: three rows on one path give two renames but a
  // single entry here.
  std::map<RepoPathKey, std::string> checks;
  for (const auto& m : plan) {
    const RepoPathKey key{m.dir, m.old, m.ext};
    const auto [it, inserted] = checks.emplace(key, m.kept);
    // Two renames of one path must agree on the row that stays, or the check below could not hold
    // for both.
    if (!inserted && it->second != m.kept) {
      co_return std::unexpected(LibError::db(
          fmt::format("repo_node path index adoption refused {}: retained identities disagree", path_display(key))));
    }
  }
  // The rows are named by their keys: this runs before the kernel's
  // functions are defined, and a whole id given to type::record is parsed
  // by the database's own reader.
  const auto row_key = [](const std::string& id) { return read_record_key(id, "repo_node"); };
  // Text and bindings side by side; every binding value is a string.
  std::string text = "BEGIN TRANSACTION;\n";
  std::vector<std::pair<std::string, std::string>> bindings;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& m = plan[i];
    // Doubled braces are fmt escapes for literal ones. For i = 0 the statement uses $id0, $new0
    // and so on, and stores the old path beside the new name, so that the row still tells where it
    // came from.
    text += fmt::format(
        "UPDATE type::record('repo_node', $id{0}) SET name = $new{0}, properties.retained_from = {{ dir: $dir{0}, "
        "name: $old{0}, file_type: $ext{0}, kept: type::record('repo_node', $kept{0}) }} RETURN NONE;\n",
        i);
    const auto id = row_key(m.id);
    const auto kept = row_key(m.kept);
    // Returns before anything is sent, so an unreadable id leaves the database untouched.
    if (!id || !kept)
      co_return std::unexpected(
          LibError::db("repo_node path index adoption met an id that is no repo_node record: " + (id ? m.kept : m.id)));
    // The pointers refer to the plan entry and to the two keys above; emplace_back copies the
    // strings before those keys go out of scope.
    for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"id", &*id},
                                      {"new", &m.new_name},
                                      {"dir", &m.dir},
                                      {"old", &m.old},
                                      {"ext", &m.ext},
                                      {"kept", &*kept}}) {
      bindings.emplace_back(fmt::format("{}{}", name, i), *value);
    }
  }
  std::size_t j = 0;
  for (const auto& [key, kept] : checks) {
    // Placed after the updates so that the query sees their effect: a path that had three rows
    // must now yield one. The c-prefixed parameters have names that differ from those of the
    // renames.
    text += fmt::format(
        "LET $found{0} = (SELECT VALUE id FROM repo_node WHERE dir = $cdir{0} AND name = $cold{0} AND file_type = "
        "$cext{0});\n",
        j);
    // THROW makes the transaction fail, which undoes the updates too. This catches a row that took
    // the path after the census was read, as well as a different row answering for it.
    text += fmt::format(
        "IF array::len($found{0}) != 1 OR $found{0}[0] != type::record('repo_node', $ckept{0}) {{ THROW $cfail{0}; "
        "}};\n",
        j);
    bindings.emplace_back(fmt::format("cdir{}", j), std::get<0>(key));
    bindings.emplace_back(fmt::format("cold{}", j), std::get<1>(key));
    bindings.emplace_back(fmt::format("cext{}", j), std::get<2>(key));
    // Dereferenced without a test because each kept id was already read successfully in the rename
    // loop.
    bindings.emplace_back(fmt::format("ckept{}", j), *row_key(kept));
    bindings.emplace_back(
        fmt::format("cfail{}", j),
        fmt::format("occupied path index no longer names the retained row for {}; kept {}", path_display(key), kept));
    ++j;
  }
  text += "COMMIT TRANSACTION;\n";
  QueryBindings full(client, std::move(text));
  for (const auto& [name, value] : bindings) full.bind(name, value);
  auto done = co_await query_statements(std::move(full));
  if (!done) {
    co_return std::unexpected(
        LibError::db("schema apply halted before repo_node index rebuild and wrote nothing: " + done.error().text()));
  }
  co_return std::expected<void, LibError>{};
}

asio::awaitable<std::expected<void, LibError>> adopt_repo_node_path_index(const DbClient& client,
                                                                          const stdfs::path& module_root) {
  const stdfs::path file = module_root / "database/schema/020_tables/repo_node.surql";
  std::error_code ec;
  // A file that is absent ends the work with success. When the existence test itself fails, ec is
  // set and control goes on to the read error below.
  if (!stdfs::exists(file, ec) && !ec) co_return std::expected<void, LibError>{};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buf;
  if (in) buf << in.rdbuf();
  // Covers both failures: the file could not be opened or read, or the existence test reported an
  // error. The message prefers ec, and falls back to errno when ec is clear.
  if (!in || ec) {
    const std::string why = ec ? ec.message() : std::string(std::strerror(errno));
    co_return std::unexpected(LibError::db("schema apply could not read repo_node.surql: " + why));
  }
  const std::string text = buf.str();
  if (!text::is_valid_utf8(text)) {
    co_return std::unexpected(LibError::db(std::string("schema apply could not read repo_node.surql: ") +
                                           std::string(error::kInvalidUtf8Stream)));
  }
  if (!declares_unique_path_index(text)) co_return std::expected<void, LibError>{};

  auto census_result = co_await query_statement(QueryBindings(client, std::string(kCensus)));
  if (!census_result) {
    // Without the table there are no rows to move, so this one database error counts as success.
    // Other failures stop the run.
    if (census_result.error().is(LibError::Kind::kDb) && is_missing_repo_node_table(census_result.error().message())) {
      co_return std::expected<void, LibError>{};
    }
    co_return std::unexpected(
        LibError::db("schema apply could not read repo_node paths: " + census_result.error().text()));
  }
  auto census = decode_path_census(*census_result);
  if (!census) co_return std::unexpected(census.error());

  ServingAnswers serving;
  for (const auto& g : *census) {
    // Must skip the same groups as the planner does, which demands an answer for every path with
    // more than one id.
    if (g.ids.size() <= 1) continue;
    auto answer = co_await query_statement(QueryBindings(client, std::string(kLookup))
                                               .bind("dir", g.dir)
                                               .bind("name", g.name)
                                               .bind("file_type", g.file_type));
    if (!answer) {
      co_return std::unexpected(
          LibError::db("schema apply could not read the serving repo_node path index: " + answer.error().text()));
    }
    if (!answer->is_array()) co_return std::unexpected(LibError::db("repo_node path lookup was not a list"));
    std::vector<std::string> ids;
    for (const auto& id : answer->items()) {
      if (!id.is_string()) co_return std::unexpected(LibError::db(not_text(id)));
      ids.push_back(id.as_string());
    }
    // An empty list is stored as well; the planner then refuses the path, and its message shows
    // that the index returned nothing.
    serving.insert_or_assign(RepoPathKey{g.dir, g.name, g.file_type}, std::move(ids));
  }
  auto plan = plan_path_index_adoption(*census, serving);
  if (!plan) co_return std::unexpected(LibError::db(plan.error()));
  // An empty plan returns from there without a request, so a table with no shared paths costs just
  // the census.
  co_return co_await run_path_index_adoption_plan(client, *plan);
}

}  // namespace kavro::db
