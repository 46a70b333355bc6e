/*
 * Reduces a tool's result text to the small JSON object kept in its audit row. The tool's name
 * selects a rule, the text is read as JSON or else as YAML, and the rule copies a few members and
 * replaces lists by their lengths. A tool without a rule, or a text that cannot be read, yields an
 * empty object. For a query the statement text from the arguments is summarized too.
 */
#include "audit/output_summary.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>

#include "json/reader.hpp"
#include "json/yaml_reader.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::audit {
namespace {

// Limits how deep the JSON reader goes, and with it the recursion of from_library.
constexpr std::size_t kMaxDepth = 128;

// ---- reading the result text -------------------------------------------------

nlohmann::json from_library(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return nullptr;
    case json::Kind::kBool:
      return v.as_bool();
    case json::Kind::kNumber: {
      // A literal beyond a double's range has no value to keep.
      auto n = nlohmann::json::parse(v.number_text(), nullptr, false);
      return n.is_discarded() ? nlohmann::json(nullptr) : n;
    }
    case json::Kind::kString:
      return v.as_string();
    case json::Kind::kArray: {
      auto out = nlohmann::json::array();
      for (const auto& item : v.items()) out.push_back(from_library(item));
      return out;
    }
    case json::Kind::kObject: {
      auto out = nlohmann::json::object();
      for (const auto& m : v.members()) out[m.name] = from_library(m.value);
      return out;
    }
  }
  return nullptr;
}

// ---- members ---------------------------------------------------------------

nlohmann::json copied(const nlohmann::json& result, const char* key) {
  if (!result.is_object()) return nullptr;
  const auto it = result.find(key);
  return it == result.end() ? nlohmann::json(nullptr) : *it;
}

// A missing member, or one that is not an array, counts as 0.
std::size_t count_of(const nlohmann::json& result, const char* key) {
  if (!result.is_object()) return 0;
  const auto it = result.find(key);
  return it != result.end() && it->is_array() ? it->size() : 0;
}

nlohmann::json copy_members(const nlohmann::json& result, std::initializer_list<const char*> keys) {
  auto out = nlohmann::json::object();
  for (const char* key : keys) out[key] = copied(result, key);
  return out;
}

// Accepts a list of hits, a list wrapped in another list, or a single hit. For
// [[{"path":"a.md"},{"kind":"miss"},"x"]] the inner list is used, the miss is skipped, and the
// result is hit_count 2 with hit_paths ["a.md"].
nlohmann::json search_files_summary(const nlohmann::json& result) {
  // Pointers into the result, which outlives them, so no hit is copied.
  std::vector<const nlohmann::json*> hits;
  if (result.is_array()) {
    // Only a lone inner array is unwrapped; with two or more elements the outer list is taken as
    // the hits.
    const auto& list = result.size() == 1 && result.front().is_array() ? result.front() : result;
    for (const auto& h : list) hits.push_back(&h);
  } else if (!result.is_null()) {
    hits.push_back(&result);
  }
  auto paths = nlohmann::json::array();
  std::size_t count = 0;
  for (const auto* hit : hits) {
    if (hit->is_object()) {
      const auto kind = hit->find("kind");
      if (kind != hit->end() && kind->is_string() && kind->get_ref<const std::string&>() == "miss") continue;
      if (const auto path = hit->find("path"); path != hit->end()) paths.push_back(*path);
    }
    // Reached also by a hit without a path, so the count can exceed the number of paths.
    ++count;
  }
  return {{"hit_count", count}, {"hit_paths", std::move(paths)}};
}

nlohmann::json query_summary(const nlohmann::json& arguments, const nlohmann::json& result) {
  std::string_view sql;
  if (arguments.is_object()) {
    if (const auto it = arguments.find("sql"); it != arguments.end() && it->is_string()) {
      sql = it->get_ref<const std::string&>();
    }
  }
  // Each element stands for one statement's answer: an array adds its length, null adds nothing,
  // anything else adds one. [[1,2],null,5] gives 2 + 0 + 1 = 3 rows.
  std::size_t rows = 0;
  if (result.is_array()) {
    for (const auto& element : result) {
      if (element.is_array()) {
        rows += element.size();
      } else if (!element.is_null()) {
        ++rows;
      }
    }
  }
  return {{"returned_row_count", rows},
          {"statement_count", count_sql_statements(sql)},
          {"tables_touched", sql_tables_touched(sql)}};
}

enum class Rule {
  kNone,
  kSearchFiles,
  kWrite,
  kOutline,
  kSection,
  kSearchFile,
  kLinks,
  kCount,
  kQuery,
  kUser,
  kCreateModule,
  kDeleteModule
};

// Names match exactly, case included; a new tool gets an empty summary until it has a rule here
// and a case in summarize_tool_outputs.
Rule rule_for(std::string_view tool) {
  if (tool == "search_files") return Rule::kSearchFiles;
  if (tool == "create_file" || tool == "edit_file") return Rule::kWrite;
  if (tool == "outline_file") return Rule::kOutline;
  if (tool == "read_file_section") return Rule::kSection;
  if (tool == "search_file") return Rule::kSearchFile;
  if (tool == "links") return Rule::kLinks;
  if (tool == "count_file") return Rule::kCount;
  if (tool == "query") return Rule::kQuery;
  if (tool == "current_user") return Rule::kUser;
  if (tool == "create_module") return Rule::kCreateModule;
  if (tool == "delete_module") return Rule::kDeleteModule;
  return Rule::kNone;
}

}  // namespace

ReadResult read_tool_result(std::string_view text) {
  if (auto parsed = json::read(text, json::ReadOptions{.max_depth = kMaxDepth})) {
    return ReadResult{from_library(*parsed), true};
  }
  // Tried second, so a text that is valid JSON never depends on the YAML reader's view of it.
  if (auto yaml = json::read_yaml_document(text)) return ReadResult{std::move(*yaml), true};
  // The caller tells this from a result that was read as null by the ok flag, not by the value.
  return ReadResult{};
}

nlohmann::json summarize_tool_outputs(std::string_view tool, const nlohmann::json& arguments,
                                      std::string_view result_text) {
  const Rule rule = rule_for(tool);
  // Returns before the text is parsed, so a large result of a tool without a rule costs nothing
  // here.
  if (rule == Rule::kNone) return nlohmann::json::object();
  const auto read = read_tool_result(result_text);
  if (!read.ok) return nlohmann::json::object();
  const auto& r = read.value;
  switch (rule) {
    case Rule::kSearchFiles:
      return search_files_summary(r);
    case Rule::kWrite:
      return copy_members(r, {"path", "size", "sha256", "canonical_status", "sync_status"});
    case Rule::kOutline: {
      auto out = copy_members(r, {"path", "truncated"});
      out["entry_count"] = count_of(r, "entries");
      return out;
    }
    case Rule::kSection: {
      auto out = copy_members(r, {"path", "mode", "found", "truncated"});
      out["line_count"] = count_of(r, "lines");
      return out;
    }
    case Rule::kSearchFile: {
      auto out = copy_members(r, {"path", "truncated"});
      out["match_count"] = count_of(r, "matches");
      return out;
    }
    case Rule::kLinks: {
      auto out = copy_members(r, {"path", "outlinks_truncated", "backlinks_truncated"});
      out["outlink_count"] = count_of(r, "outlinks");
      out["backlink_count"] = count_of(r, "backlinks");
      return out;
    }
    case Rule::kCount:
      return copy_members(r, {"path", "chars", "lines"});
    case Rule::kQuery:
      return query_summary(arguments, r);
    case Rule::kUser: {
      auto out = copy_members(r, {"is_admin"});
      // Only the id is kept from the user object; when "user" is missing, the second lookup runs
      // on null and gives null again.
      const auto user = copied(r, "user");
      out["user"] = copied(user, "id");
      return out;
    }
    case Rule::kCreateModule:
      return copy_members(r, {"module", "child", "name", "key"});
    case Rule::kDeleteModule: {
      auto out = copy_members(r, {"status", "module", "child", "name", "key"});
      out["remaining_count"] = count_of(r, "remaining");
      return out;
    }
    // Already returned above; the case keeps the switch complete over the enum.
    case Rule::kNone:
      break;
  }
  return nlohmann::json::object();
}

// A plain substring search for a fixed set of names, so a name inside a longer word or a string
// literal counts too. The order is that of the list, not of the query: "SELECT * FROM USER; SELECT
// * FROM mcp_audit" gives mcp_audit, then user.
std::vector<std::string> sql_tables_touched(std::string_view sql) {
  const std::string lower = text::ascii_lower(sql);
  std::vector<std::string> found;
  for (const char* name : {"mcp_audit", "repo_node", "repo_link", "user", "__entity"}) {
    if (lower.find(name) != std::string::npos) found.emplace_back(name);
  }
  return found;
}

std::size_t count_sql_statements(std::string_view sql) {
  std::size_t count = 0;
  for (const auto& piece : schema_guard::split_surql_statements(sql)) {
    // Pieces of nothing but whitespace are not statements, so an empty query, or one without a
    // text "sql" argument, counts 0.
    if (!text::trim_unicode(piece).empty()) ++count;
  }
  return count;
}

}  // namespace kavro::audit
