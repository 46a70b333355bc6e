#include "audit/output_summary.hpp"

#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>

#include <yaml-cpp/yaml.h>

#include "json/reader.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::audit {
namespace {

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

// An upper bound of the YAML text's nesting, taken before the parser sees it:
// block levels from the indentation stack and the indicators on each line,
// plus every bracket opened so far (quotes ignored, so it never undercounts).
bool yaml_nesting_within_limit(std::string_view text) {
  std::vector<std::size_t> indents;
  std::size_t flow = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(pos, end - pos);
    std::size_t indent = 0;
    while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
    std::size_t line_flow = flow;
    std::size_t indicators = 0;
    for (std::size_t i = indent; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '[' || c == '{') {
        ++flow;
        line_flow = std::max(line_flow, flow);
      } else if ((c == ']' || c == '}') && flow > 0) {
        --flow;
      } else if ((c == '-' || c == ':' || c == '?') && (i + 1 == line.size() || line[i + 1] == ' ')) {
        ++indicators;
      }
    }
    if (indent < line.size()) {
      while (!indents.empty() && indents.back() >= indent) indents.pop_back();
      indents.push_back(indent);
    }
    if (indents.size() + indicators + line_flow > kMaxDepth) return false;
    pos = end + 1;
  }
  return true;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<nlohmann::json> integer_of(std::string_view digits, bool negative, int base) {
  std::uint64_t magnitude = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  if (!negative) return nlohmann::json(magnitude);
  if (magnitude <= static_cast<std::uint64_t>(INT64_MAX)) return nlohmann::json(-static_cast<std::int64_t>(magnitude));
  if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) return nlohmann::json(INT64_MIN);
  return std::nullopt;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The YAML 1.2 core schema's reading of a plain scalar.
nlohmann::json core_scalar(const std::string& s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  if (s == "null" || s == "Null" || s == "NULL" || s == "~" || s.empty()) return nullptr;
  std::string_view v(s);
  const bool negative = v.starts_with('-');
  std::string_view unsigned_part = (v.starts_with('-') || v.starts_with('+')) ? v.substr(1) : v;
  if (all_of(unsigned_part, is_digit)) {
    if (auto n = integer_of(unsigned_part, negative, 10)) return *n;
  }
  if (v.starts_with("0o") && all_of(v.substr(2), is_octal)) {
    if (auto n = integer_of(v.substr(2), false, 8)) return *n;
    return s;
  }
  if (v.starts_with("0x") && all_of(v.substr(2), is_hex)) {
    if (auto n = integer_of(v.substr(2), false, 16)) return *n;
    return s;
  }
  if (is_core_float(v)) {
    double d = 0;
    const auto digits = v.starts_with('+') ? v.substr(1) : v;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
    // JSON has no spelling for an overflowing float, nor for .inf and .nan.
    if (ec != std::errc() || p != digits.data() + digits.size()) return nullptr;
    return d;
  }
  const auto unsigned_dot = unsigned_part;
  if (unsigned_dot == ".inf" || unsigned_dot == ".Inf" || unsigned_dot == ".INF" || v == ".nan" || v == ".NaN" ||
      v == ".NAN") {
    return nullptr;
  }
  return s;
}

struct YamlBudget {
  std::size_t nodes_left;
};

// Aliases share nodes, so a small text can name a huge tree: the walk is
// bounded by depth and by a node budget tied to the text's size.
std::optional<nlohmann::json> from_yaml(const YAML::Node& node, std::size_t depth, YamlBudget& budget) {
  if (depth > kMaxDepth || budget.nodes_left == 0) return std::nullopt;
  --budget.nodes_left;
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return nlohmann::json(nullptr);
    case YAML::NodeType::Scalar:
      if (node.Tag() == "?") return core_scalar(node.Scalar());
      return nlohmann::json(node.Scalar());
    case YAML::NodeType::Sequence: {
      auto out = nlohmann::json::array();
      for (const auto& item : node) {
        auto v = from_yaml(item, depth + 1, budget);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case YAML::NodeType::Map: {
      auto out = nlohmann::json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar() && !entry.first.IsNull()) return std::nullopt;
        auto v = from_yaml(entry.second, depth + 1, budget);
        if (!v) return std::nullopt;
        out[entry.first.IsNull() ? std::string("null") : entry.first.Scalar()] = std::move(*v);
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

std::optional<nlohmann::json> read_yaml(std::string_view text) {
  if (!text::is_valid_utf8(text) || !yaml_nesting_within_limit(text)) return std::nullopt;
  try {
    const auto documents = YAML::LoadAll(std::string(text));
    if (documents.size() != 1) return std::nullopt;
    YamlBudget budget{2 * text.size() + 64};
    return from_yaml(documents.front(), 1, budget);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- members ---------------------------------------------------------------

nlohmann::json copied(const nlohmann::json& result, const char* key) {
  if (!result.is_object()) return nullptr;
  const auto it = result.find(key);
  return it == result.end() ? nlohmann::json(nullptr) : *it;
}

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

nlohmann::json search_files_summary(const nlohmann::json& result) {
  std::vector<const nlohmann::json*> hits;
  if (result.is_array()) {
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

enum class Rule { kNone, kSearchFiles, kWrite, kOutline, kSection, kSearchFile, kLinks, kCount, kQuery, kUser,
                  kCreateModule, kDeleteModule };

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
  if (auto yaml = read_yaml(text)) return ReadResult{std::move(*yaml), true};
  return ReadResult{};
}

nlohmann::json summarize_tool_outputs(std::string_view tool, const nlohmann::json& arguments,
                                      std::string_view result_text) {
  const Rule rule = rule_for(tool);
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
    case Rule::kNone:
      break;
  }
  return nlohmann::json::object();
}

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
    if (!text::trim_unicode(piece).empty()) ++count;
  }
  return count;
}

}  // namespace kavro::audit
