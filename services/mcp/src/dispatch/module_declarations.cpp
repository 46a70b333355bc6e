/*
 * Turns raw catalogue rows into at most one usable declaration per tool name, plus a problem entry
 * for each row that lost or did not parse. Rows are filtered and made unique by path, parsed,
 * grouped by name, and then one row per group is kept. missing_tool_error reads the resulting
 * problem entries to tell a broken tool from an absent one. The remaining helpers prepare display
 * text and share no state with this.
 */
#include "dispatch/module_declarations.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "capability_markdown/declared_tool.hpp"
#include "pack/pack_folder.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::dispatch {
namespace {

using njson = nlohmann::json;

// One accepted row. The first pass fills the other fields and leaves `parsed` as an empty error,
// which the parsing pass then overwrites.
struct ToolRow {
  std::string dir;
  std::string name;
  std::string path;
  std::string body;
  njson properties = njson::object();
  std::uint64_t embedding_len = 0;
  std::expected<capability_markdown::DeclaredTool, std::string> parsed = std::unexpected(std::string());
};

std::uint64_t embedding_length(const njson& row) {
  const auto it = row.find("embedding_len");
  if (it == row.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer())
    return it->get<std::int64_t>() < 0 ? 0 : static_cast<std::uint64_t>(it->get<std::int64_t>());
  const double d = it->get<double>();
  // The negated comparison also catches NaN. The bound lies just under 2^64 (about 1.845e19), so
  // the cast below stays within range.
  if (!(d >= 0) || std::floor(d) != d || d > 1.8e19) return 0;
  return static_cast<std::uint64_t>(d);
}

std::string text_member(const njson& row, std::string_view key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The length test spares other names the lowering; "README" and "ReadMe" both match.
bool is_readme(std::string_view name) {
  if (name.size() != 6) return false;
  return text::ascii_lower(name) == "readme";
}

std::string shadow_text(std::string_view kept, std::string_view shadowed) {
  return fmt::format("duplicate tool name; kept {}; shadowed {}", kept, shadowed);
}

njson problem(std::string_view path, std::string detail) {
  return njson{{"kind", "problem"}, {"path", path}, {"detail", std::move(detail)}};
}

}  // namespace

// From the second pass on, rows are known by their index in `accepted`, which dropped, groups and
// kept_row all store. Nothing may reorder or erase elements of it after the first loop.
DeclaredTools declarations_from_tool_rows(const nlohmann::json& rows, std::string_view tools_folder) {
  std::vector<const njson*> input;
  // A lone object counts as one row; null or any other value gives an empty result.
  if (rows.is_array()) {
    for (const auto& row : rows) input.push_back(&row);
  } else if (rows.is_object()) {
    input.push_back(&rows);
  }
  std::vector<ToolRow> accepted;
  std::vector<std::size_t> dropped;  // the earlier row of each path met twice
  for (const auto* raw : input) {
    if (!raw->is_object()) continue;
    const auto& row = *raw;
    ToolRow tool;
    const auto dir = row.find("dir");
    if (dir != row.end() && dir->is_string()) {
      tool.dir = dir->get<std::string>();
      // A row from an unrelated folder is left out without a problem entry. One with no dir, or a
      // dir that is not a string, is taken as belonging to tools_folder.
      if (tool.dir != tools_folder && !pack::is_pack_folder_file(tool.dir, "tools")) continue;
    } else {
      tool.dir = std::string(tools_folder);
    }
    // Trimmed before use, because the name becomes part of the path and is the key for grouping.
    tool.name = std::string(text::trim_unicode(text_member(row, "name")));
    if (is_readme(tool.name)) continue;
    tool.path = tool.dir + tool.name + ".md";
    const auto earlier =
        std::find_if(accepted.begin(), accepted.end(), [&tool](const ToolRow& r) { return r.path == tool.path; });
    if (earlier != accepted.end()) {
      // The first row of a path stays and the later one's content is not read. The earlier index
      // is enough for the report, since path and name are the same for both.
      dropped.push_back(static_cast<std::size_t>(earlier - accepted.begin()));
      continue;
    }
    const auto properties = row.find("properties");
    if (properties != row.end() && properties->is_object()) tool.properties = *properties;
    tool.body = text_member(row, "body");
    tool.embedding_len = embedding_length(row);
    accepted.push_back(std::move(tool));
  }
  for (auto& row : accepted) {
    row.parsed = capability_markdown::parse_shadow_tool_declaration(row.name, row.properties, row.body);
  }

  // Groups by name in order of their first row; each keeps one row (or none)
  // and a kept path (or none).
  std::vector<std::string> group_order;
  // The map sorts by name, so group_order is kept beside it to return declarations in the order
  // their names first appeared.
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    auto [it, fresh] = groups.try_emplace(accepted[i].name);
    if (fresh) group_order.push_back(accepted[i].name);
    it->second.push_back(i);
  }
  std::map<std::string, std::optional<std::size_t>> kept_row;
  std::map<std::string, std::optional<std::string>> kept_path;
  for (const auto& name : group_order) {
    const auto& members = groups[name];
    std::optional<std::size_t> keep;
    std::optional<std::string> path;
    // A row in tools_folder takes the name even when it does not parse: `path` is set and `keep`
    // stays empty. With a broken own "x" and a good pack "x", no "x" is declared; the own row is
    // reported with its parse error and the pack row as shadowed by it. Paths are unique by now,
    // so there is at most one such row.
    const auto own =
        std::find_if(members.begin(), members.end(), [&](std::size_t i) { return accepted[i].dir == tools_folder; });
    if (own != members.end()) {
      path = accepted[*own].path;
      if (accepted[*own].parsed) keep = *own;
    } else {
      for (const auto i : members) {
        if (!accepted[i].parsed) continue;
        // Among pack rows that parse, the smallest path wins whatever the row order:
        // packs/a/tools/x.md is kept over packs/b/tools/x.md.
        if (!keep || accepted[i].path < accepted[*keep].path) keep = i;
      }
      if (keep) path = accepted[*keep].path;
    }
    kept_row[name] = keep;
    kept_path[name] = path;
  }

  DeclaredTools out;
  for (const auto& name : group_order) {
    const auto keep = kept_row[name];
    if (!keep) continue;
    const auto& row = accepted[*keep];
    const auto& tool = *row.parsed;
    out.declarations.push_back(ToolDeclaration{tool.name, tool.description, tool.summary, tool.handler, tool.audience,
                                               row.dir, tool.input_schema, text::trim_unicode(tool.consent) == "ask",
                                               row.embedding_len});
  }
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const auto& row = accepted[i];
    // An empty optional never equals an index, so every row of a group that kept none is reported.
    if (kept_row[row.name] == i) continue;
    if (!row.parsed) {
      out.problems.push_back(problem(row.path, row.parsed.error()));
    } else {
      out.problems.push_back(problem(row.path, shadow_text(kept_path[row.name].value_or(row.path), row.path)));
    }
  }
  for (const auto i : dropped) {
    const auto& row = accepted[i];
    // When no pack row of the name parsed there is no kept path, and the entry names the row's own
    // path on both sides.
    out.problems.push_back(problem(row.path, shadow_text(kept_path[row.name].value_or(row.path), row.path)));
  }
  return out;
}

DeclarationError missing_tool_error(const std::vector<nlohmann::json>& problems, std::string_view name,
                                    std::string_view tools_folder) {
  const auto path = fmt::format("{}{}.md", tools_folder, name);
  // Only the path in tools_folder is matched, so a malformed pack file of the same name still
  // reads as unavailable. The first matching entry is quoted; parse errors are listed before
  // repeated paths, so a parse error wins.
  for (const auto& entry : problems) {
    if (!entry.is_object()) continue;
    const auto at = entry.find("path");
    if (at == entry.end() || !at->is_string() || at->get_ref<const std::string&>() != path) continue;
    const auto detail = entry.find("detail");
    const std::string text =
        detail != entry.end() && detail->is_string() ? detail->get<std::string>() : std::string("malformed definition");
    return {DeclarationErrc::kMalformed, fmt::format("use_tool: tool_malformed: `{}` {}", name, text)};
  }
  return {DeclarationErrc::kUnavailable, std::string(kToolUnavailableText)};
}

std::string first_nonblank_line(std::string_view text) {
  std::size_t start = 0;
  // `start` may equal the size after a final newline; substr then gives an empty line and the loop
  // ends. "\n  \n hi" returns "hi", and text with only blank lines returns an empty string.
  while (start <= text.size()) {
    const auto end = text.find('\n', start);
    const auto line =
        text::trim_unicode(text.substr(start, end == std::string_view::npos ? text.size() - start : end - start));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::string join_summary_description(std::string_view summary, std::string_view description) {
  const auto s = text::trim_unicode(summary);
  const auto d = text::trim_unicode(description);
  // Summary "A" with description "B" gives both, separated by a blank line. Equal texts are shown
  // once, and an empty summary leaves the description alone.
  if (!s.empty() && s != d) return fmt::format("{}\n\n{}", s, d);
  return std::string(d);
}

}  // namespace kavro::dispatch
