/*
 * Finds REMOVE statements in schema sources, cuts them out of a copy, and decides which of them
 * stop an apply. Scanning runs on a blanked copy in which strings and comments cannot look like
 * code; it has the same length as the source, so offsets found in one index the other.
 * find_remove_statements gives the spans that define_only_text cuts and that check_schema_removals
 * lists. The check also compares those spans with a second scan of DDL heads and looks for REMOVEs
 * nested in other statements. It gathers records from all files before it refuses, so one halt can
 * name many offenders.
 */
#include "schema_guard/define_only.hpp"

#include <fmt/format.h>

#include "schema_guard/ddl_head.hpp"
#include "schema_guard/detail/text.hpp"
#include "schema_guard/nested_ddl.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"

namespace kavro::schema_guard {
namespace stdfs = std::filesystem;

namespace {

// Stands in for the object name in two cases: a REMOVE whose head did not parse, and a file where
// the two scans disagree on how many REMOVEs there are.
constexpr std::string_view kUnidentified = "REMOVE (object could not be identified safely)";
// Caps the lines in the halt message; the rest become a count, so 23 offenders give 20 lines and
// "3 additional REMOVE statements".
constexpr std::size_t kListedOffenders = 20;

std::size_t count_line_feeds(std::string_view text, std::size_t before) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < before && i < text.size(); ++i) n += text[i] == '\n';
  return n;
}

struct Statement {
  std::size_t start = 0;
  std::size_t end = 0;  // the ';' or the text length
  bool terminated = false;
};

// Statements of a blanked text cut at ';' outside brackets; the rest after the
// last ';' is always one more (maybe blank) statement.
std::vector<Statement> top_level_statements(std::string_view blank) {
  std::vector<Statement> out;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < blank.size(); ++i) {
    const char c = blank[i];
    if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      // A stray closing bracket at depth 0 is ignored. The counter is unsigned, so decrementing it
      // there would wrap to a huge depth and no later ';' would end a statement.
      if (depth > 0) --depth;
    } else if (c == ';' && depth == 0) {
      out.push_back({start, i, true});
      start = i + 1;
    }
  }
  out.push_back({start, blank.size(), false});
  return out;
}

// [start, end) of the first white-space-delimited word of blank[s, e).
std::pair<std::size_t, std::size_t> first_word(std::string_view blank, std::size_t s, std::size_t e) {
  std::size_t k = s;
  while (k < e) {
    const std::size_t n = detail::space_len_at(blank, k);
    if (n == 0) break;
    k += n;
  }
  // For a blank range k has run to the end and w equals k, so the word is empty and matches no
  // keyword.
  std::size_t w = k;
  while (w < e && detail::space_len_at(blank, w) == 0) w += detail::char_len(blank, w);
  return {k, w};
}

// One REMOVE as check_schema_removals judges it. `identified` false is enough for a refusal, and
// so is `in_extension` true; a record with neither is admitted.
struct RemovalRecord {
  std::string display;
  std::size_t line = 1;
  std::string description;
  bool identified = false;
  bool in_extension = false;
};

}  // namespace

// Keeps object names from putting spaces, quotes, line breaks or very long text into a halt
// message. `user.email` passes unchanged, while `my table` is replaced as a whole, not trimmed.
std::string redact_identifier(std::string_view text) {
  auto allowed = [](char c) {
    return detail::is_word_char(c) || c == '.' || c == '$' || c == ':' || c == '*' || c == '[' || c == ']';
  };
  if (text.empty() || text.size() > 96) return "[identifier redacted]";
  for (char c : text) {
    if (!allowed(c)) return "[identifier redacted]";
  }
  return std::string(text);
}

bool is_extension_area_path(std::string_view relative_path) {
  if (relative_path.empty() || relative_path.front() == '/') return false;
  const std::size_t slash = relative_path.find('/');
  // With no slash, find gives npos and substr takes the whole path, so a bare `900_extension`
  // matches too. `900_extension_old/a.surql` and `core/900_extension/a.surql` do not, as the whole
  // first component is compared.
  return relative_path.substr(0, slash) == "900_extension";
}

std::optional<std::vector<RemoveSpan>> find_remove_statements(std::string_view source) {
  const std::string blank = blank_strings_and_comments(source);
  // Every offset below is taken from the blanked copy and applied to the source, so a length
  // difference would make the spans cut the wrong bytes.
  if (blank.size() != source.size()) return std::nullopt;

  const auto statements = top_level_statements(blank);
  std::vector<RemoveSpan> out;
  for (std::size_t idx = 0; idx < statements.size(); ++idx) {
    const auto [s, e, terminated] = statements[idx];
    const auto [k, w] = first_word(blank, s, e);
    // Comparing the word length first keeps words such as `removed` out; the case of the letters
    // does not matter.
    if (w - k != 6 || !detail::iequals(std::string_view(blank).substr(k, 6), "remove")) continue;

    RemoveSpan span;
    span.line = 1 + count_line_feeds(source, k);
    // The head is parsed from the original bytes, from the keyword on, not from the blanked copy.
    // A head that fails to parse changes just the description: the span is still recorded, and so
    // still cut.
    const auto heads = parse_ddl_heads(source.substr(k, e - k));
    if (!heads.empty() && heads.front().parsed && heads.front().verb == DdlVerb::kRemove) {
      const auto& h = heads.front();
      span.description = fmt::format("REMOVE {} {}", detail::ascii_upper(h.kind), redact_identifier(h.name));
      if (h.table) span.description += fmt::format(" ON {}", redact_identifier(*h.table));
    } else {
      span.description = std::string(kUnidentified);
    }
    // The span starts right after the previous ';', not at the keyword, so white space and
    // comments ahead of the REMOVE go with it. In `DEFINE TABLE a; REMOVE TABLE b; DEFINE TABLE
    // c;` the span is [15, 31), and the cut leaves `DEFINE TABLE a; DEFINE TABLE c;`.
    span.start = s;
    span.end = terminated ? e + 1 : e;
    out.push_back(std::move(span));
  }
  return out;
}

std::string define_only_text(std::string_view source) {
  const auto spans = find_remove_statements(source);
  if (!spans || spans->empty()) return std::string(source);
  std::string out;
  std::size_t at = 0;
  for (const auto& span : *spans) {
    // Spans must be in order, must not overlap and must lie within the source. If one breaks this,
    // the partly built copy is dropped and the whole source is returned.
    if (span.start < at || span.end > source.size() || span.start > span.end) return std::string(source);
    out.append(source.substr(at, span.start - at));
    at = span.end;
  }
  out.append(source.substr(at));
  return out;
}

GuardResult check_schema_removals(const stdfs::path& schema_dir) {
  std::error_code ec;
  // A missing schema folder holds nothing to refuse and counts as success.
  if (!stdfs::is_directory(schema_dir, ec)) return {};
  std::vector<stdfs::path> files;
  if (auto walked = collect_surql_files(schema_dir, files); !walked) return walked;
  // A fixed file order keeps the list of offenders, and which of them fall under the cap, the same
  // from run to run.
  sort_path_order(files);

  std::vector<RemovalRecord> records;
  for (const auto& file : files) {
    const std::string display = detail::sanitize_controls(relative_display(file, schema_dir), 240);
    auto text = read_utf8_file(file);
    if (!text) {
      return std::unexpected(Halt::plain(
          fmt::format("Schema source could not be read: database/schema/{} ({})", display, text.error().kind_name())));
    }
    if (auto clear = refuse_unclear_reading(*text, "database/schema/" + display); !clear) return clear;
    const bool in_extension = is_extension_area_path(display);
    const auto removes = find_remove_statements(*text);
    if (!removes) {
      return std::unexpected(Halt::plain(
          "Schema apply halted: DEFINE-only schema source could not be scanned: database/schema/" + display));
    }
    std::vector<const DdlHead*> remove_heads;
    const auto heads = parse_ddl_heads(*text);
    for (const auto& h : heads) {
      if (h.verb == DdlVerb::kRemove) remove_heads.push_back(&h);
    }
    if (removes->size() == remove_heads.size()) {
      for (std::size_t i = 0; i < removes->size(); ++i) {
        records.push_back(
            {display, (*removes)[i].line, (*removes)[i].description, remove_heads[i]->parsed, in_extension});
      }
    } else {
      records.push_back({display, 1, std::string(kUnidentified), false, in_extension});
    }
    // A REMOVE inside a statement that runs when the source is applied (in
    // parentheses, after RETURN or LET, in an IF block) would reach the
    // schema-sync tool uncut and skip the reviewed-removal preflight.
    const std::string blank = blank_strings_and_comments(*text);
    for (const auto& st : top_level_statements(blank)) {
      const auto [k, w] = first_word(blank, st.start, st.end);
      const std::string_view word = std::string_view(blank).substr(k, w - k);
      // Top-level REMOVEs were recorded above, and a DEFINE statement is passed over as a whole,
      // its body included.
      if (detail::iequals(word, "define") || detail::iequals(word, "remove")) continue;
      for (const auto& head : nested_ddl_heads(std::string_view(*text).substr(st.start, st.end - st.start))) {
        if (head.verb != DdlVerb::kRemove) continue;
        std::string description = std::string(kUnidentified);
        if (head.parsed) {
          description = fmt::format("REMOVE {} {}", detail::ascii_upper(head.kind), redact_identifier(head.name));
          if (head.table) description += fmt::format(" ON {}", redact_identifier(*head.table));
          description += " (nested in another statement; a reviewed REMOVE stands alone)";
        }
        // `identified` is false even when the name was parsed, so a nested REMOVE such as the one
        // in `LET $x = (REMOVE TABLE a);` is refused. The line is that of the enclosing
        // statement's first word.
        records.push_back({display, 1 + count_line_feeds(*text, k), std::move(description), false, in_extension});
      }
    }
  }

  // Holds pointers into `records`, which must not grow from here on, since a reallocation would
  // leave them dangling.
  std::vector<const RemovalRecord*> offending;
  bool any_in_extension = false;
  for (const auto& r : records) {
    if (r.in_extension || !r.identified) {
      offending.push_back(&r);
      any_in_extension = any_in_extension || r.in_extension;
    }
  }
  if (offending.empty()) return {};

  std::string message =
      "Schema apply halted: DEFINE-only schema source contains a top-level REMOVE that this package does not "
      "retire:\n";
  for (std::size_t i = 0; i < offending.size() && i < kListedOffenders; ++i) {
    message += fmt::format("  - database/schema/{}:{}: {}\n", offending[i]->display, offending[i]->line,
                           offending[i]->description);
  }
  if (offending.size() > kListedOffenders) {
    message += fmt::format("  - {} additional REMOVE statements\n", offending.size() - kListedOffenders);
  }
  message +=
      "A reviewed REMOVE of an object this package no longer defines is admitted. DeruvudIra receives a DEFINE-only "
      "copy and the author's files stay in place. After sync, the removal runs when this module applied the object, "
      "and it is vacant when the object is absent, including fresh placement before an installed repository exists. "
      "This scan refuses a REMOVE under 900_extension/ and a REMOVE that cannot be identified. A REMOVE of an object "
      "the schema still defines reaches the reviewed-removal preflight. Engine schema and another module's schema "
      "are refused when the removal runs. This refusal occurs before the database changes.";
  if (any_in_extension) message += " extension files cannot REMOVE schema.";
  return std::unexpected(Halt::plain(std::move(message)));
}

}  // namespace kavro::schema_guard
