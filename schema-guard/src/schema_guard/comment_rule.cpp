/*
 * Finds DEFINE statements that carry no COMMENT clause and turns them into a halt, or into a
 * warning on stderr when the environment variable allows them. find_uncommented_defines works on
 * one text, collect_missing_comments runs it over a folder, and the check functions decide what
 * the records lead to. The admin folder additionally passes a scan for secret literals first,
 * which the variable does not waive. An empty GuardResult means the check passed.
 */
#include "schema_guard/comment_rule.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "schema_guard/detail/text.hpp"
#include "schema_guard/secret_literals.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

namespace {

bool is_open(char c) { return c == '(' || c == '[' || c == '{'; }
bool is_close(char c) { return c == ')' || c == ']' || c == '}'; }

// Expects lower-case text and an `i` no greater than its size, since the subtraction would wrap
// otherwise. Only the right edge of the word is tested, so `commented` fails here; the left edge
// is the caller's to check.
bool comment_word_at(std::string_view r, std::size_t i) {
  if (r.size() - i < 7 || r.substr(i, 7) != "comment") return false;
  return i + 7 == r.size() || !detail::is_word_char(r[i + 7]);
}

bool has_comment_clause(std::string_view segment) {
  // Looking behind the last closing brace keeps words in a function or event body from counting.
  // In `{ RETURN 1; } COMMENT "x"` the scan sees only the part from ` COMMENT` on.
  const std::size_t brace = segment.rfind('}');
  const std::size_t o = brace == std::string_view::npos ? 0 : brace + 1;
  const std::string r = detail::ascii_lower(segment.substr(o));
  if (r.empty()) return false;
  if (comment_word_at(r, 0)) return true;
  // The first character is counted here because the loop starts at 1, where r[i - 1] exists.
  long depth = is_open(r[0]) ? 1 : is_close(r[0]) ? -1 : 0;
  for (std::size_t i = 1; i < r.size(); ++i) {
    const char c = r[i];
    if (is_open(c)) {
      ++depth;
    } else if (is_close(c)) {
      --depth;
    } else if (depth <= 0 && comment_word_at(r, i)) {
      const char before = r[i - 1];
      // `$comment` is a parameter and `.comment` a field access, so neither is the clause.
      if (!detail::is_word_char(before) && before != '$' && before != '.') return true;
    }
  }
  return false;
}

// Expects `kind` in upper case. `DEFINE FIELD age ON TABLE person` gives `age ON person`, with the
// optional TABLE word skipped; if nothing follows ON, the bare name is the label.
std::string label_of(const std::vector<std::string_view>& words, const std::string& kind, std::string_view name) {
  std::string label(name);
  if (kind != "FIELD" && kind != "INDEX" && kind != "EVENT") return label;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!detail::iequals(words[i], "on")) continue;
    if (i + 1 >= words.size()) return label;
    std::string_view table = words[i + 1];
    if (detail::iequals(table, "table") && i + 2 < words.size()) table = words[i + 2];
    return fmt::format("{} ON {}", name, table);
  }
  return label;
}

}  // namespace

std::vector<UncommentedDefine> find_uncommented_defines(std::string_view text) {
  // Strings and comments are blanked first, so a DEFINE or COMMENT written inside one is not taken
  // for the real keyword.
  const std::string blanked = blank_strings_and_comments(text);
  const std::string_view b = blanked;
  const std::string lower = detail::ascii_lower(b);
  std::vector<std::size_t> starts;
  for (std::size_t p = 0; p < b.size(); ++p) {
    // A statement start is a DEFINE that is first on its line, after spaces or tabs.
    if (p != 0 && b[p - 1] != '\n') continue;
    std::size_t k = p;
    while (k < b.size() && (b[k] == ' ' || b[k] == '\t')) ++k;
    if (b.size() - k >= 6 && std::string_view(lower).substr(k, 6) == "define" &&
        (k + 6 == b.size() || !detail::is_word_char(b[k + 6]))) {
      starts.push_back(k);
    }
  }
  std::vector<UncommentedDefine> out;
  for (std::size_t s = 0; s < starts.size(); ++s) {
    // A segment runs to the next such start, not to a semicolon, because a function body holds
    // semicolons of its own.
    const std::size_t end = s + 1 < starts.size() ? starts[s + 1] : b.size();
    const std::string_view segment = b.substr(starts[s], end - starts[s]);
    const auto words = detail::split_ws(segment);
    if (words.size() < 2) continue;
    const std::string kind = detail::ascii_upper(words[1]);
    std::size_t i = 2;
    // Steps over the modifiers to reach the name. In `DEFINE TABLE IF NOT EXISTS person` the words
    // 2 to 4 are skipped and the name is word 5.
    while (i < words.size() && (detail::iequals(words[i], "if") || detail::iequals(words[i], "not") ||
                                detail::iequals(words[i], "exists") || detail::iequals(words[i], "overwrite"))) {
      ++i;
    }
    if (i >= words.size()) continue;
    std::string_view name = words[i];
    // A parameter list may touch the function name, so `fn::ask($q:` is cut down to `fn::ask`.
    if (const std::size_t paren = name.find('('); paren != std::string_view::npos) name = name.substr(0, paren);
    if (has_comment_clause(segment)) continue;
    out.push_back({kind, label_of(words, kind, name)});
  }
  return out;
}

// Stops at the first walk or read failure and drops the records found so far. Sorting the files
// makes the order of the records repeatable.
std::expected<std::vector<MissingComment>, Halt> collect_missing_comments(const stdfs::path& directory) {
  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(directory, files); !walked) return std::unexpected(walked.error());
  sort_path_order(files);
  std::vector<MissingComment> out;
  for (const auto& file : files) {
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected(read_source_halt(file, text.error()));
    const std::string rel = relative_display(file, directory);
    for (auto& d : find_uncommented_defines(*text)) out.push_back({std::move(d.kind), std::move(d.label), rel});
  }
  return out;
}

// Serves the schema and the admin check alike; the caller adjusts the file names in the records
// beforehand.
std::string render_missing_comment_halt(const std::vector<MissingComment>& records) {
  std::string message =
      "Schema apply halted: every managed DEFINE must carry a COMMENT clause. A `--` line comment is source-only "
      "and stripped from the live definition; a COMMENT clause is stored in the definition and is the only schema "
      "documentation that surfaces in INFO FOR DB, the MCP introspection. These DEFINE(s) have none:\n";
  for (const auto& r : records) message += fmt::format("  - DEFINE {} {} (in {})\n", r.kind, r.label, r.file);
  message +=
      "Fix: append COMMENT \"...\" before each statement's terminating `;` (it may follow PERMISSIONS; SurrealDB "
      "accepts the trailing position and normalizes it). To apply now and backfill immediately after, set "
      "KAVRO_ALLOW_MISSING_COMMENT=1.\n";
  return message;
}

GuardResult missing_comment_halt(const stdfs::path& directory) {
  std::error_code ec;
  if (!stdfs::is_directory(directory, ec)) return {};
  auto records = collect_missing_comments(directory);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return {};
  // The variable waives missing comments alone. A folder or file that could not be read has
  // already returned its halt above.
  if (env_flag_is_set(kAllowMissingCommentVariable)) {
    const std::string warning = fmt::format(
        "schema-guard: {} managed DEFINE(s) lack a COMMENT clause but KAVRO_ALLOW_MISSING_COMMENT=1 set — "
        "proceeding.\n",
        records->size());
    std::fputs(warning.c_str(), stderr);
    return {};
  }
  return std::unexpected(Halt::plain(render_missing_comment_halt(*records)));
}

GuardResult check_schema_comments(const stdfs::path& schema_dir) {
  auto records = collect_missing_comments(schema_dir);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return {};
  // Scans the folder a second time, because missing_comment_halt holds the choice between warning
  // and halt. The first pass lets a complete schema return early.
  return missing_comment_halt(schema_dir);
}

GuardResult check_admin_sources(const stdfs::path& schema_dir) {
  const auto parent = parent_folder(schema_dir);
  if (!parent) return {};
  const stdfs::path admin = *parent / "admin";
  // Must come before the directory test, which follows links and would accept a link to a folder.
  if (auto linked = refuse_linked_folder(admin); !linked) return linked;
  std::error_code ec;
  if (!stdfs::is_directory(admin, ec)) return {};
  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(admin, files); !walked) return walked;
  if (files.empty()) return {};

  // Runs before the comment check so that a secret halts the apply even when missing comments are
  // allowed.
  auto findings = scan_secret_literals(admin);
  if (!findings) return std::unexpected(findings.error());
  if (!findings->empty()) {
    // The scan was given the admin folder, so the prefix tells the reader which tree the file
    // belongs to.
    for (auto& f : *findings) f.file = "database/admin/" + f.file;
    return std::unexpected(Halt::plain(render_secret_halt(*findings)));
  }

  auto records = collect_missing_comments(admin);
  if (!records) return std::unexpected(records.error());
  if (records->empty()) return {};
  for (auto& r : *records) r.file = "database/admin/" + r.file;
  if (env_flag_is_set(kAllowMissingCommentVariable)) {
    const std::string warning = fmt::format(
        "schema-guard: {} managed DEFINE(s) in database/admin/ lack a COMMENT clause but "
        "KAVRO_ALLOW_MISSING_COMMENT=1 set — proceeding.\n",
        records->size());
    std::fputs(warning.c_str(), stderr);
    return {};
  }
  return std::unexpected(Halt::plain(render_missing_comment_halt(*records)));
}

}  // namespace kavro::schema_guard
