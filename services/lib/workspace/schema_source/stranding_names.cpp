/*
 * Scans SurrealQL text for DEFINE FIELD statements whose field is required and parses their table
 * and field path into candidates. Each statement is read twice: a copy with strings and comments
 * blanked decides whether the field is required, then the original text at the same offsets
 * supplies the names. The name parsers take the position by reference and move it past what they
 * read, so their calls must follow the order of the statement. A required field whose name cannot
 * be parsed ends the scan with an error.
 */
#include "schema_source/stranding_names.hpp"

#include <fmt/format.h>

#include "db/restore_missing.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "schema_guard/surql_scan.hpp"
#include "schema_source/detail/scan_text.hpp"

namespace kavro::schema_source {
namespace {

using schema_source::detail::is_word_char;
using schema_source::detail::skip_space;
using text::ascii_lower;

// Each of these brackets is three bytes in UTF-8, so it is compared as a substring and not as a
// single char.
constexpr std::string_view kOpenAngle = "\u27e8";
constexpr std::string_view kCloseAngle = "\u27e9";

std::string_view until_space(std::string_view text, std::size_t from) {
  std::size_t end = from;
  while (end < text.size() && schema_source::detail::space_len_at(text, end) == 0)
    end += schema_source::detail::char_len(text, end);
  return text.substr(from, end - from);
}

// Reads a quoted name from its opening mark and moves pos past the closing one, on success only. A
// backslash makes the next whole character part of the name, so `a\`b` yields a`b. A mark that is
// not closed before the text ends is an error.
std::expected<ParsedName, std::string> quoted_name(std::string_view text, std::size_t& pos, std::string_view open,
                                                   std::string_view close) {
  const std::size_t start = pos;
  std::size_t i = pos + open.size();
  std::string name;
  for (;;) {
    if (i >= text.size()) return std::unexpected(stranding_name_error(text.substr(start), std::nullopt));
    if (text[i] == '\\' && i + 1 < text.size()) {
      const auto n = schema_source::detail::char_len(text, i + 1);
      name.append(text.substr(i + 1, n));
      i += 1 + n;
      continue;
    }
    if (text.substr(i, close.size()) == close) break;
    const auto n = schema_source::detail::char_len(text, i);
    name.append(text.substr(i, n));
    i += n;
  }
  const std::size_t end = i + close.size();
  // The explicit length is needed because the literal starts with a NUL, which would otherwise end
  // it at once and leave no characters to look for.
  if (name.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return std::unexpected(stranding_name_error(text.substr(start, end - start), std::nullopt));
  }
  pos = end;
  return ParsedName{std::move(name), start, true};
}

// Where the clauses begin in the blanked, lower-cased statement: after the
// ON table, so that a field or table called value, computed or type is a
// name and not a clause.
std::size_t clause_area_start(std::string_view bl) {
  std::size_t p = 12;  // "define field"
  const auto on = schema_guard::find_whole_word(bl.substr(p), "on");
  if (!on) return p;
  std::size_t q = skip_space(bl, p + *on + 2);
  if (keyword_at(bl, q, "table")) q = skip_space(bl, q + 5);
  if (q < bl.size() && bl[q] == '`') {
    const auto close = bl.find('`', q + 1);
    return close == std::string_view::npos ? bl.size() : close + 1;
  }
  if (bl.substr(q, kOpenAngle.size()) == kOpenAngle) {
    const auto close = bl.find(kCloseAngle, q);
    return close == std::string_view::npos ? bl.size() : close + kCloseAngle.size();
  }
  while (q < bl.size() && is_word_char(bl[q])) ++q;
  return q;
}

struct Requirement {
  bool required = false;
  bool admits_null = false;
};

// Judges the TYPE clause of the blanked, lower-cased statement. The type string | null splits into
// string and null, which gives a required field that admits null. Without a TYPE, or with any,
// none or an option among the alternatives, the field is not required.
Requirement field_requirement(std::string_view bl) {
  const auto area = bl.substr(clause_area_start(bl));
  const auto type = schema_guard::find_whole_word(area, "type");
  if (!type) return {};
  const std::size_t from = *type + 4;
  std::size_t end = area.size();
  // The earliest of these words ends the type text, whatever order the clauses stand in. DEFAULT
  // does no more than that, so a field with a default is still required.
  for (std::string_view stop : {"default", "value", "assert", "permissions", "readonly", "reference", "comment"}) {
    if (auto at = schema_guard::find_whole_word(area.substr(from), stop)) end = std::min(end, from + *at);
  }
  const auto type_text = schema_source::detail::trim(area.substr(from, end - from));
  Requirement out;
  for (const auto& alt : schema_guard::split_union_type(type_text)) {
    const auto a = schema_source::detail::trim(alt);
    if (a == "any" || a == "none" || a.starts_with("option<") || a.starts_with("option(")) return {};
    out.admits_null = out.admits_null || a == "null";
  }
  // VALUE and COMPUTED are looked for in the whole clause area, not just in the type text, and
  // either one makes the field not required.
  out.required = !schema_guard::find_whole_word(area, "value") && !schema_guard::find_whole_word(area, "computed");
  return out;
}

std::expected<StrandingCandidate, std::string> name_candidate(std::string_view span_text) {
  // Removing comments can shift offsets, so from here on positions count in st and not in
  // span_text.
  const std::string st = schema_guard::strip_surql_comments(span_text);
  const std::string lower = ascii_lower(st);
  const auto phrase = schema_guard::find_whole_word(lower, "define field");
  if (!phrase) return std::unexpected(stranding_name_error(schema_source::detail::trim(span_text), std::nullopt));
  std::size_t pos = *phrase + 12;
  auto first = parse_ddl_name(st, pos);
  if (!first) return std::unexpected(first.error());
  // OVERWRITE or IF NOT EXISTS stands before the name, so the first word read may be a modifier
  // and the name is then read after it. A quoted `overwrite` is taken as the name.
  if (!first->quoted && ascii_lower(first->text) == "overwrite") {
    first = parse_ddl_name(st, pos);
  } else if (!first->quoted && ascii_lower(first->text) == "if") {
    pos = skip_space(st, pos);
    if (!keyword_at(st, pos, "not"))
      return std::unexpected(stranding_name_error(schema_source::detail::trim(st), std::nullopt));
    pos = skip_space(st, pos + 3);
    if (!keyword_at(st, pos, "exists"))
      return std::unexpected(stranding_name_error(schema_source::detail::trim(st), std::nullopt));
    pos += 6;
    first = parse_ddl_name(st, pos);
  }
  if (!first) return std::unexpected(first.error());
  std::vector<FieldPathSegment> segments{{false, first->text}};
  for (;;) {
    pos = skip_space(st, pos);
    // An index in the path is refused, and the message quotes the path up to the next space. For
    // define field tags[0] on t the length is 3 + 17 - 13 = 7, which gives tags[0], and the table
    // t is found after it.
    if (pos < st.size() && st[pos] == '[') {
      const auto text = std::string_view(st).substr(first->start, until_space(st, pos).size() + pos - first->start);
      return std::unexpected(stranding_name_error(text, table_after_on(st, first->start + text.size())));
    }
    if (pos < st.size() && st[pos] == '.') {
      pos = skip_space(st, pos + 1);
      // A * with a word character right after it is no wildcard; it falls through to
      // parse_ddl_name, which refuses it.
      if (pos < st.size() && st[pos] == '*' && (pos + 1 >= st.size() || !is_word_char(st[pos + 1]))) {
        segments.push_back({true, "*"});
        ++pos;
        continue;
      }
      auto next = parse_ddl_name(st, pos);
      if (!next) return std::unexpected(next.error());
      segments.push_back({false, next->text});
      continue;
    }
    break;
  }
  pos = skip_space(st, pos);
  if (!keyword_at(st, pos, "on"))
    return std::unexpected(stranding_name_error(schema_source::detail::trim(st), std::nullopt));
  pos = skip_space(st, pos + 2);
  if (keyword_at(st, pos, "table")) pos += 5;
  auto table = parse_ddl_name(st, pos);
  if (!table) return std::unexpected(table.error());
  StrandingCandidate c;
  c.table = table->text;
  c.table_ident = db::escape_backtick_ident(c.table);
  for (const auto& s : segments) {
    if (!c.field.empty()) c.field += '.';
    c.field += s.wildcard ? std::string("*") : db::escape_backtick_ident(s.name);
  }
  c.segments = std::move(segments);
  return c;
}

}  // namespace

std::string stranding_name_error(std::string_view text, const std::optional<std::string>& table) {
  const auto inner = table ? fmt::format("field {} on table {}", text, *table) : fmt::format("field {}", text);
  return fmt::format("schema apply: the stranding probe cannot name {}. Apply stopped before the row probe.", inner);
}

// keyword must be given in lower case, since only the text is folded. The character after the
// match is checked, so table does not match tablet; the one before it is left to the caller.
bool keyword_at(std::string_view text, std::size_t pos, std::string_view keyword) {
  if (pos + keyword.size() > text.size()) return false;
  if (ascii_lower(text.substr(pos, keyword.size())) != keyword) return false;
  const std::size_t after = pos + keyword.size();
  return after >= text.size() || !is_word_char(text[after]);
}

std::optional<std::string> table_after_on(std::string_view text, std::size_t pos) {
  if (pos > text.size()) return std::nullopt;
  const std::string lower = ascii_lower(text.substr(pos));
  std::size_t from = 0;
  for (;;) {
    const auto at = lower.find("on", from);
    if (at == std::string::npos) return std::nullopt;
    // Passes over the letters on inside a longer word, such as the end of person. The first
    // free-standing on decides: if no name can be read after it, there is no table.
    const bool before_ok = at == 0 || !is_word_char(lower[at - 1]);
    const bool after_ok = at + 2 >= lower.size() || !is_word_char(lower[at + 2]);
    if (before_ok && after_ok) {
      std::size_t p = skip_space(text, pos + at + 2);
      if (keyword_at(text, p, "table")) p += 5;
      auto name = parse_ddl_name(text, p);
      if (!name) return std::nullopt;
      return name->text;
    }
    from = at + 1;
  }
}

// Leaves pos just after the name on success. An unquoted name starts with an ASCII letter or an
// underscore, so 1abc on t fails with "field 1abc on table t" in the message. This function and
// table_after_on call each other on the error path, and each round starts further on in the text,
// so the recursion ends.
std::expected<ParsedName, std::string> parse_ddl_name(std::string_view text, std::size_t& pos) {
  pos = skip_space(text, pos);
  if (pos >= text.size())
    return std::unexpected(stranding_name_error("the statement ended before the name", std::nullopt));
  if (text[pos] == '`') return quoted_name(text, pos, "`", "`");
  if (text.substr(pos, kOpenAngle.size()) == kOpenAngle) return quoted_name(text, pos, kOpenAngle, kCloseAngle);
  const char c = text[pos];
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
    const std::size_t start = pos;
    while (pos < text.size() && is_word_char(text[pos])) ++pos;
    return ParsedName{std::string(text.substr(start, pos - start)), start, false};
  }
  const auto word = until_space(text, pos);
  return std::unexpected(stranding_name_error(word, table_after_on(text, pos + word.size())));
}

std::expected<std::vector<StrandingCandidate>, std::string> stranding_candidate_names(std::string_view text) {
  std::vector<StrandingCandidate> out;
  const std::string blanked = schema_guard::blank_strings_and_comments(text);
  for (const auto& span : schema_guard::keyword_statement_spans(blanked, "define field")) {
    const std::string bl = ascii_lower(std::string_view(blanked).substr(span.start, span.end - span.start));
    const auto requirement = field_requirement(bl);
    // Fields that are not required are passed over before their names are parsed, so a path that
    // cannot be named is an error just for a required field.
    if (!requirement.required) continue;
    // The span was found in the blanked copy, so this cut is right only while blanking keeps every
    // byte offset.
    auto candidate = name_candidate(text.substr(span.start, span.end - span.start));
    if (!candidate) return std::unexpected(candidate.error());
    candidate->admits_null = requirement.admits_null;
    out.push_back(std::move(*candidate));
  }
  return out;
}

}  // namespace kavro::schema_source
