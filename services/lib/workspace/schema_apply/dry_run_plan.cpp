/*
 * Judges the output of a schema dry run in two separate ways. One looks through the text for the
 * words DROP, REMOVE and DELETE, passing over stale entity notices and the names of schema files.
 * The other accepts only known line shapes, gathers the file paths, and then reads each file for
 * its field definitions and for findings. A line of unknown shape gives a single finding and no
 * file is read, whereas an unreadable file gives a finding and the remaining files are still
 * checked.
 */
#include "schema_apply/dry_run_plan.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "schema_apply/detail/source_read.hpp"
#include "schema_apply/field_clauses.hpp"
#include "schema_source/detail/scan_text.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace stdfs = std::filesystem;
namespace {

constexpr std::string_view kNoticeHead = "detected ";
constexpr std::string_view kNoticeTail = " stale managed entities; rerun without --no-prune to remove";
constexpr std::string_view kWouldApply = "DRY RUN: would apply ";
constexpr std::string_view kInSync = "schema already in sync";

// A newline at the end adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b". The views point into text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    auto nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return lines;
}

// Compares whole words without regard to ASCII case: "drop" counts, but "dropped" does not.
bool has_destructive_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!schema_source::detail::is_word_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && schema_source::detail::is_word_char(text[end])) ++end;
    std::string word(text.substr(i, end - i));
    for (auto& c : word) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (word == "DROP" || word == "REMOVE" || word == "DELETE") return true;
    i = end;
  }
  return false;
}

// A white-space separated word naming a schema file, allowing the
// punctuation a message puts after a name.
bool names_schema_file(std::string_view word) {
  // Takes punctuation off the end until the extension shows. "(bot.surql):" loses ":" and ")" here
  // and "(" below, which leaves "bot.surql".
  while (!word.empty() && (word.back() == ':' || word.back() == ',' || word.back() == ')' || word.back() == '.')) {
    if (word.ends_with(".surql")) break;
    word.remove_suffix(1);
  }
  if (!word.empty() && (word.front() == '(' || word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  if (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return word.ends_with(".surql");
}

bool line_is_destructive(std::string_view line) {
  if (line.starts_with(kWouldApply)) return false;  // the rest is a file path
  std::size_t i = 0;
  while (i < line.size()) {
    if (const auto n = schema_source::detail::space_len_at(line, i)) {
      i += n;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && schema_source::detail::space_len_at(line, end) == 0)
      end += schema_source::detail::char_len(line, end);
    const auto word = line.substr(i, end - i);
    // The file name test comes first, since "drop.surql" would otherwise count through its word
    // "drop".
    if (!names_schema_file(word) && has_destructive_word(word)) return true;
    i = end;
  }
  return false;
}

}  // namespace

std::string finding_line(const AdditiveFinding& f) {
  return fmt::format("  - {}.{} \u2014 {} (from {})\n", f.table, f.field, f.reason, f.source);
}

bool is_stale_entity_notice(std::string_view line) {
  // The length is checked first because head and tail could share the space between them:
  // "detected stale managed entities; …" would match both, and the length of the count below would
  // wrap round.
  if (line.size() < kNoticeHead.size() + kNoticeTail.size()) return false;
  if (!line.starts_with(kNoticeHead) || !line.ends_with(kNoticeTail)) return false;
  const auto count = line.substr(kNoticeHead.size(), line.size() - kNoticeHead.size() - kNoticeTail.size());
  // A count has no leading zero, so "0" and "07" are both refused.
  if (count.empty() || count.front() == '0') return false;
  std::uint64_t n = 0;
  for (char c : count) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so n * 10 + digit cannot overflow. A count above the
    // 64-bit range makes the line no notice.
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  return n != 0;
}

// Empty or blank text gives false, as at least one notice must be seen. Lines are trimmed here,
// while contains_destructive_ddl takes off no more than a final carriage return before it
// compares.
bool only_stale_entity_notices(std::string_view text) {
  bool seen = false;
  for (auto line : split_lines(text)) {
    const auto trimmed = text::trim_unicode(line);
    if (trimmed.empty()) continue;
    if (!is_stale_entity_notice(trimmed)) return false;
    seen = true;
  }
  return seen;
}

bool contains_destructive_ddl(std::string_view output) {
  for (auto line : split_lines(output)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_stale_entity_notice(line)) continue;
    if (line_is_destructive(line)) return true;
  }
  return false;
}

DryRunPlan check_dry_run_output(std::string_view base_dir, std::string_view out) {
  DryRunPlan plan;
  if (out.empty()) return plan;
  std::string_view rest = out;
  // Just one newline is taken off. Output that ends in two leaves an empty last piece in the loop
  // below, and that is a format error.
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  if (rest == kInSync) return plan;

  std::vector<std::string> paths;
  std::optional<AdditiveFinding> format_error;
  std::size_t from = 0;
  for (;;) {
    auto nl = rest.find('\n', from);
    const auto piece = rest.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (piece != kInSync && !is_stale_entity_notice(piece)) {
      if (piece.size() < kWouldApply.size() || !piece.starts_with(kWouldApply)) {
        format_error = AdditiveFinding{"(dry-run)", "(format)",
                                       "successful dry-run output contained a line other than the pinned `DRY RUN: "
                                       "would apply <file>` shape; cannot prove the plan is additive",
                                       "(dry-run output)"};
        break;
      }
      const auto path = piece.substr(kWouldApply.size());
      if (path.empty() || text::trim_unicode(path).size() != path.size() || path.size() < 6 ||
          !path.ends_with(".surql")) {
        format_error = AdditiveFinding{
            "(dry-run)", "(format)",
            "successful dry-run output contained a malformed changed-file path; cannot prove the plan is additive",
            "(dry-run output)"};
        break;
      }
      paths.emplace_back(path);
    }
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  // The paths gathered before the bad line are dropped, so the plan holds this one finding and no
  // definitions.
  if (format_error) {
    std::cerr << "schema-guard: unrecognized DeruvudIra dry-run output (fail-closed)\n";
    plan.findings.push_back(std::move(*format_error));
    return plan;
  }

  // Keyed by table and field over all the files. The first definition enters the plan; a later
  // one, even in the same file, becomes a finding that names the file of the first. A path listed
  // twice thus reports its own fields as duplicates.
  std::map<std::pair<std::string, std::string>, std::string> first_source;
  for (const auto& path : paths) {
    const stdfs::path p(path);
    // A relative path is taken from base_dir, while findings and definitions keep the path as the
    // output gave it.
    const stdfs::path file = p.is_absolute() ? p : stdfs::path(base_dir) / p;
    auto text = detail::read_utf8_file(file);
    if (!text) {
      plan.findings.push_back(
          {"(file)", path, "could not read the file to verify it is additive: " + text.error(), path});
      continue;
    }
    auto scan = scan_define_field_clauses(*text);
    for (auto& issue : scan.issues) {
      plan.findings.push_back({std::move(issue.table), std::move(issue.field), std::move(issue.message), path});
    }
    for (auto& d : scan.definitions) {
      auto key = std::make_pair(d.table, d.field);
      if (const auto it = first_source.find(key); it != first_source.end()) {
        plan.findings.push_back(
            {d.table, d.field,
             "duplicate DEFINE FIELD; first definition is in " + it->second + ", so apply order is ambiguous", path});
        continue;
      }
      first_source.emplace(std::move(key), path);
      plan.definitions.push_back(
          {std::move(d.table), std::move(d.field), std::move(d.type_clause), std::move(d.assert_clause), path});
    }
  }
  return plan;
}

}  // namespace kavro::schema_apply
