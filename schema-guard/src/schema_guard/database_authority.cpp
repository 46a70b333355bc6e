/*
 * Turns schema, seed and admin sources into a list of authority findings and folds them into one
 * halt. Each text is read in three passes over the same caller-owned vector: top-level heads, USE
 * statements, then nested heads. Findings never stop a scan, so one run reports them across the
 * folders, while a failed walk, read or clarity check returns its own halt at once and leaves
 * earlier findings unreported.
 */
#include "schema_guard/database_authority.hpp"

#include <fmt/format.h>

#include "schema_guard/ddl_head.hpp"
#include "schema_guard/ddl_name.hpp"
#include "schema_guard/detail/text.hpp"
#include "schema_guard/nested_ddl.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

namespace {

// A level word comes back in upper case, so `ns` shows as NS; another target, such as a database
// name, keeps its spelling and is only sanitized.
std::string target_display(std::string_view target) {
  for (std::string_view level : {"db", "ns", "root", "database", "namespace"}) {
    if (detail::iequals(target, level)) return detail::ascii_upper(target);
  }
  return sanitize_fragment(target);
}

void head_finding(const DdlHead& head, std::vector<std::string>& findings) {
  const std::string_view verb = verb_word(head.verb);
  if (!head.parsed) {
    // An unparsed head has empty kind and name, so the second word is read again from the whole
    // statement. `DEFINE NAMESPACE x` lands here because the head parser has no rule for that
    // kind, and is reported as DEFINE NAMESPACE.
    DdlCursor cur(head.statement);
    (void)(cur.keyword("DEFINE") || cur.keyword("ALTER") || cur.keyword("REMOVE"));
    cur.skip_ws();
    const std::string_view word = cur.word();
    if (detail::iequals(word, "user") || detail::iequals(word, "access")) {
      findings.push_back(fmt::format("{} {} whose level could not be read", verb, detail::ascii_upper(word)));
    } else if (detail::iequals(word, "database") || detail::iequals(word, "namespace") || detail::iequals(word, "db") ||
               detail::iequals(word, "ns")) {
      // The engine takes DB and NS for DATABASE and NAMESPACE.
      findings.push_back(fmt::format("{} {}", verb, detail::ascii_upper(word)));
    }
    return;
  }
  if (head.kind != "access" && head.kind != "user") return;
  const std::string kind = detail::ascii_upper(head.kind);
  // An empty table means no ON was written: `DEFINE USER bob` is a finding even though it names no
  // foreign target.
  if (!head.table) {
    findings.push_back(fmt::format("{} {} {} with no ON DATABASE", verb, kind, sanitize_fragment(head.name)));
    return;
  }
  // Only the full word passes, in any letter case; `ON DB` still becomes a finding.
  if (detail::iequals(*head.table, "database")) return;
  findings.push_back(
      fmt::format("{} {} {} ON {}", verb, kind, sanitize_fragment(head.name), target_display(*head.table)));
}

// USE at the start of a statement, in the statement's brace blocks too.
void scan_use(std::string_view text, std::vector<std::string>& findings) {
  // Expects comment-free text, since a comment before USE would hide it from the keyword test. The
  // splitter keeps a brace block inside its statement, so blocks are scanned by recursion.
  for (const auto& statement : split_ddl_statements(text)) {
    DdlCursor cur(statement);
    if (cur.keyword("USE")) findings.emplace_back("USE changes the selected namespace or database");
    std::size_t depth = 0;
    std::size_t open = 0;
    for (const auto& s : surql_spans(statement)) {
      if (s.kind != SpanKind::kCode) continue;
      for (std::size_t i = s.start; i < s.end; ++i) {
        if (statement[i] == '{') {
          // Marks the first byte inside the outermost brace only. For `{ a; { USE DB b } }` the
          // recursion gets the whole inside, splits it again and finds the inner block one level
          // down.
          if (depth++ == 0) open = i + 1;
        } else if (statement[i] == '}' && depth > 0) {
          if (--depth == 0) scan_use(std::string_view(statement).substr(open, i - open), findings);
        }
      }
    }
  }
}

}  // namespace

std::string sanitize_fragment(std::string_view text) { return detail::sanitize_controls(text, 80); }

void scan_authority_text(std::string_view text, std::vector<std::string>& findings) {
  for (const auto& head : parse_ddl_heads(text)) head_finding(head, findings);
  const std::string stripped = strip_surql_comments_spaced(text);
  scan_use(stripped, findings);
  for (const auto& head : nested_ddl_heads(text)) head_finding(head, findings);
}

GuardResult scan_authority_tree(const stdfs::path& directory, std::string_view prefix,
                                std::vector<std::string>& findings) {
  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(directory, files); !walked) return walked;
  // Sorted so that the order of the findings does not depend on the order of the walk.
  sort_path_order(files);
  for (const auto& file : files) {
    const std::string display =
        detail::sanitize_controls(fmt::format("{}/{}", prefix, relative_display(file, directory)), 240);
    auto text = read_utf8_file(file);
    if (!text) {
      return std::unexpected(Halt::plain(fmt::format("Schema apply halted: module source could not be read: {} ({})",
                                                     display, text.error().kind_name())));
    }
    if (auto clear = refuse_unclear_reading(*text, display); !clear) return clear;
    // Collected per file first, because the scan knows nothing of paths and the file's prefix is
    // added afterwards.
    std::vector<std::string> own;
    scan_authority_text(*text, own);
    for (auto& f : own) findings.push_back(fmt::format("{}: {}", display, f));
  }
  return {};
}

GuardResult check_database_authority(const stdfs::path& schema_dir) {
  std::vector<std::string> findings;
  // The error-code overload does not throw; a folder that is absent or cannot be examined counts
  // as no directory and is skipped.
  std::error_code ec;
  if (stdfs::is_directory(schema_dir, ec)) {
    if (auto r = scan_authority_tree(schema_dir, "database/schema", findings); !r) return r;
  }
  if (const auto parent_dir = parent_folder(schema_dir)) {
    const stdfs::path& parent = *parent_dir;
    // Both siblings pass the link check before either is scanned.
    if (auto linked = refuse_linked_folder(parent / "seed"); !linked) return linked;
    if (auto linked = refuse_linked_folder(parent / "admin"); !linked) return linked;
    if (stdfs::is_directory(parent / "seed", ec)) {
      if (auto r = scan_authority_tree(parent / "seed", "database/seed", findings); !r) return r;
    }
    if (stdfs::is_directory(parent / "admin", ec)) {
      if (auto r = scan_authority_tree(parent / "admin", "database/admin", findings); !r) return r;
    }
  }
  if (findings.empty()) return {};
  std::string message =
      "Schema apply halted: module schema and seed are confined to the module's own database. ACCESS and USER are "
      "admitted only ON DATABASE. ROOT, NAMESPACE, a namespace, another database, and USE are refused before the "
      "database changes. Files in database/admin/ are scanned the same way.\n";
  for (const auto& f : findings) message += fmt::format("  - {}\n", f);
  return std::unexpected(Halt::coded(kAuthorityHaltCode, std::move(message)));
}

}  // namespace kavro::schema_guard
