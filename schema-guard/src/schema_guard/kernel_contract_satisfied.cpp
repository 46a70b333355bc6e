/*
 * Scans a module's managed schema files into one set of facts and holds a parsed contract against
 * them. The contract text is parsed first, then the folder is walked, and a failure in either
 * stops the check with that single message. After that, shortfalls are collected rather than
 * returned, so one run lists them together. Definition heads are parsed from the raw text, while
 * access and field statements are cut from a blanked copy, so words in strings or comments cannot
 * pose as clauses.
 */
#include "schema_guard/kernel_contract_satisfied.hpp"

#include <fmt/format.h>

#include "schema_guard/define_only.hpp"
#include "schema_guard/detail/text.hpp"
#include "schema_guard/kernel_contract.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "schema_guard/surql_scan.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

namespace {

// Counts neighbouring word pairs: TYPE RECORD WITH REFRESH holds one TYPE/RECORD pair. Writing the
// bound as i + 1 < size keeps an empty list from wrapping around below zero.
std::size_t count_pairs(const std::vector<std::string>& words, std::string_view a, std::string_view b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) n += words[i] == a && words[i + 1] == b;
  return n;
}

// The reason a record-refresh access statement fails, or none.
std::optional<std::string> refresh_reason(const std::vector<std::string>& words, const KernelRecordRefresh& r) {
  if (count_pairs(words, "TYPE", "RECORD") != 1) return "must contain exactly one top-level TYPE RECORD";
  if (count_pairs(words, "WITH", "REFRESH") != 1) return "must contain exactly one top-level WITH REFRESH";
  for (const auto& w : words) {
    if (w == "SIGNIN" || w == "SIGNUP") {
      return fmt::format("{} entry must not declare top-level SIGNIN or SIGNUP", r.entry);
    }
  }
  // The index of the first DURATION is kept in at; later ones only raise the count, which the
  // message then reports.
  std::size_t durations = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "DURATION") {
      if (durations++ == 0) at = i;
    }
  }
  if (durations != 1) return fmt::format("must contain exactly one top-level DURATION clause (found {})", durations);
  // The clause runs from after DURATION to COMMENT or the end of the statement. Any other clause
  // word placed after the durations therefore lands in it and makes the comparison fail.
  std::vector<std::string> clause;
  for (std::size_t i = at + 1; i < words.size() && words[i] != "COMMENT"; ++i) clause.push_back(words[i]);
  // The words arrive upper-cased from top_level_words(), so the contract's durations are raised
  // too: 15m is compared as 15M. Order counts as well; the same three durations with TOKEN before
  // GRANT do not match.
  const std::vector<std::string> want = {"FOR", "GRANT",   detail::ascii_upper(r.grant_duration),
                                         "FOR", "TOKEN",   detail::ascii_upper(r.token_duration),
                                         "FOR", "SESSION", detail::ascii_upper(r.session_duration)};
  if (clause != want) {
    return fmt::format("must retain exact grant/token/session durations {}/{}/{}", r.grant_duration, r.token_duration,
                       r.session_duration);
  }
  return std::nullopt;
}

}  // namespace

// Words inside brackets are dropped, so a SIGNIN within a nested block is not taken for a clause
// of the statement itself. For "type record (select x) with refresh" the result is TYPE, RECORD,
// WITH, REFRESH. The input must already be blanked, or brackets inside strings would shift the
// depth.
std::vector<std::string> top_level_words(std::string_view blanked_statement) {
  std::vector<std::string> out;
  std::string pending;
  long depth = 0;
  auto end_word = [&] {
    if (!pending.empty()) out.push_back(detail::ascii_upper(pending));
    pending.clear();
  };
  for (char c : blanked_statement) {
    if (c == '(' || c == '[' || c == '{') {
      end_word();
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      end_word();
      --depth;
    } else if (depth == 0 && detail::is_word_char(c)) {
      pending.push_back(c);
    } else if (depth == 0) {
      end_word();
    }
  }
  // The last word may have no separator after it and would be lost without this call.
  end_word();
  return out;
}

// Files are read in sorted order because a later DEFINE FIELD replaces an earlier one; the order
// decides which type is kept. The first file that cannot be read ends the scan, with no partial
// result.
std::expected<ManagedSchemaScan, std::string> scan_managed_schema(const stdfs::path& schema_dir) {
  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(schema_dir, files); !walked) return std::unexpected(walked.error().message);
  sort_path_order(files);
  ManagedSchemaScan scan;
  for (const auto& file : files) {
    if (is_extension_area_path(relative_display(file, schema_dir))) continue;
    auto text = read_utf8_file(file);
    if (!text) {
      return std::unexpected(
          fmt::format("could not read managed schema file {}: {}", file.string(), text.error().text()));
    }
    for (const auto& h : parse_ddl_heads(*text)) {
      if (h.parsed && h.verb == DdlVerb::kDefine) scan.definitions.insert(identity_of(h));
    }
    const std::string blanked = blank_strings_and_comments(*text);
    for (const auto& span : keyword_statement_spans(blanked, "define access")) {
      const std::string_view statement = std::string_view(blanked).substr(span.start, span.end - span.start);
      const auto heads = parse_ddl_heads(statement);
      // The statement is parsed again to get its name and ON target, which form the key. One
      // without a target, or whose head does not parse, is left out here.
      if (heads.empty() || !heads.front().parsed || heads.front().verb != DdlVerb::kDefine ||
          heads.front().kind != "access" || !heads.front().table) {
        continue;
      }
      // Repeats are appended, not merged. The definitions set hides duplicates, so this list is
      // what lets the contract check count them.
      scan.access_statements[{*heads.front().table, heads.front().name}].push_back(top_level_words(statement));
    }
    for (const auto& span : keyword_statement_spans(blanked, "define field")) {
      const std::string_view statement = std::string_view(blanked).substr(span.start, span.end - span.start);
      const auto target = define_field_target(statement);
      if (!target) continue;
      const auto pieces = detail::split_ws(statement);
      std::optional<std::string> type;
      // The first TYPE word decides, and the type is the single piece after it: TYPE
      // option<string> yields option<string>.
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (detail::iequals(pieces[i], "type")) {
          if (i + 1 < pieces.size()) type = std::string(pieces[i + 1]);
          break;
        }
      }
      // An entry with no type still records that the field is defined, which the contract check
      // tells apart from a missing field.
      scan.field_types[{target->table, target->field}] = std::move(type);
    }
  }
  return scan;
}

std::expected<void, std::string> check_kernel_contract_satisfied(std::string_view contract_text,
                                                                 const stdfs::path& schema_dir) {
  auto contract = check_kernel_contract(contract_text);
  if (!contract) return std::unexpected(contract.error());
  std::error_code ec;
  if (!stdfs::is_directory(schema_dir, ec)) {
    return std::unexpected("kernel contract schema directory does not exist: " + schema_dir.string());
  }
  auto scan = scan_managed_schema(schema_dir);
  if (!scan) return std::unexpected(scan.error());

  std::vector<std::string> problems;
  for (const auto& a : contract->accesses) {
    const std::string head = fmt::format("DEFINE ACCESS {} ON {}", a.name, a.scope);
    if (!scan->definitions.contains(DdlIdentity{"access", a.name, a.scope})) {
      problems.push_back(head);
      continue;
    }
    if (!a.record_refresh) continue;
    const auto found = scan->access_statements.find({a.scope, a.name});
    // An access can be in definitions yet have no statement here, since the two come from
    // different passes over the text. Its refresh clauses cannot be proved then, so it counts as a
    // shortfall.
    if (found == scan->access_statements.end()) {
      problems.push_back(head + " with verifiable record-refresh semantics");
      continue;
    }
    if (found->second.size() > 1) {
      problems.push_back(fmt::format("{} exactly once (found {})", head, found->second.size()));
      continue;
    }
    if (auto reason = refresh_reason(found->second.front(), *a.record_refresh)) {
      problems.push_back(fmt::format("{} ({})", head, *reason));
    }
  }
  for (const auto& b : contract->buckets) {
    if (!scan->definitions.contains(DdlIdentity{"bucket", b, std::nullopt})) problems.push_back("DEFINE BUCKET " + b);
  }
  for (const auto& t : contract->tables) {
    if (!scan->definitions.contains(DdlIdentity{"table", t.name, std::nullopt})) {
      problems.push_back("DEFINE TABLE " + t.name);
    }
    // Fields are checked even when their table is missing, so the message names them too.
    for (const auto& f : t.fields) {
      const auto found = scan->field_types.find({t.name, f.name});
      if (found == scan->field_types.end()) {
        problems.push_back(fmt::format("DEFINE FIELD {} ON {}", f.name, t.name));
        continue;
      }
      if (!f.type) continue;
      // Both sides are optional strings here and f.type is known to be set, so a field defined
      // without TYPE compares unequal and is reported as "no TYPE clause". The comparison is
      // case-sensitive.
      if (found->second != f.type) {
        problems.push_back(fmt::format("DEFINE FIELD {} ON {} TYPE {} (found {})", f.name, t.name, *f.type,
                                       found->second.value_or("no TYPE clause")));
      }
    }
  }
  if (problems.empty()) return {};
  std::string message = "kernel contract is not satisfied by managed schema:";
  for (const auto& p : problems) message += "\n  - " + p;
  return std::unexpected(std::move(message));
}

}  // namespace kavro::schema_guard
