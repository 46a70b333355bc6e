/*
 * Finds ranges, words, pieces and names in SurrealQL text and dry-run output by plain scans, with
 * no state kept between calls. The functions do not call one another but share the text helpers.
 * Keyword searches run on a lowercased copy and apply the offset found there to the original, so
 * lowercasing must keep byte positions.
 */
#include "schema_guard/surql_scan.hpp"

#include "schema_guard/detail/text.hpp"

namespace kavro::schema_guard {

std::vector<ByteRange> keyword_statement_spans(std::string_view text, std::string_view keyword) {
  std::vector<ByteRange> out;
  // An empty keyword would match at every search position.
  if (keyword.empty()) return out;
  const std::string lower = detail::ascii_lower(text);
  std::size_t from = 0;
  while (from <= lower.size()) {
    const std::size_t match = lower.find(keyword, from);
    if (match == std::string::npos) break;
    // Depth counts from the match, so a keyword inside a block still ends at its own ';'. A closer
    // of the surrounding block takes depth below zero, hence the test for <= 0.
    long depth = 0;
    std::size_t end = lower.size();
    for (std::size_t i = match; i < lower.size(); ++i) {
      const char c = lower[i];
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        --depth;
      } else if (c == ';' && depth <= 0) {
        end = i;
        break;
      }
    }
    // For "define a; define b" and the keyword "define" this gives {0, 8}, then {10, 18}, which
    // runs to the end for want of a ';'.
    out.push_back({match, end});
    if (end >= lower.size()) break;
    from = end + 1;
  }
  return out;
}

std::optional<std::size_t> find_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return std::nullopt;
  std::size_t from = 0;
  while (true) {
    const std::size_t m = text.find(word, from);
    if (m == std::string_view::npos) return std::nullopt;
    // With the word "id", "$id idx id" yields 8: the hit at 1 follows '$', the one at 4 runs on
    // into 'x'.
    const bool before_ok = m == 0 || (!detail::is_word_char(text[m - 1]) && text[m - 1] != '$');
    const std::size_t after = m + word.size();
    const bool after_ok = after >= text.size() || !detail::is_word_char(text[after]);
    if (before_ok && after_ok) return m;
    from = after;
  }
}

bool is_bare_identifier(std::string_view text) {
  if (text.empty()) return false;
  if (!((text[0] >= 'a' && text[0] <= 'z') || text[0] == '_')) return false;
  for (char c : text) {
    if (!detail::is_word_char(c)) return false;
  }
  return true;
}

std::vector<std::string> split_union_type(std::string_view type) {
  std::vector<std::string> out;
  long depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if (c == '(' || c == '<' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']') {
      --depth;
    } else if (c == '|' && depth <= 0) {
      out.emplace_back(type.substr(start, i - start));
      start = i + 1;
    }
  }
  // "string|array<int|bool>" gives "string" and "array<int|bool>"; empty input gives one empty
  // piece.
  out.emplace_back(type.substr(start));
  return out;
}

std::vector<std::string> dry_run_would_apply_files(std::string_view output) {
  static constexpr std::string_view kPhrase = "would apply";
  static constexpr std::string_view kExt = ".surql";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t at = detail::ascii_lower(line).find(kPhrase);
    if (at != std::string::npos) {
      const std::string_view rest = detail::trim(line.substr(at + kPhrase.size()));
      // A rest ending in the extension is taken whole, so a name with spaces survives; otherwise
      // the last token ending in it wins, as in "would apply a.surql (new)".
      if (rest.ends_with(kExt)) {
        out.emplace_back(rest);
      } else {
        std::string_view last;
        for (auto piece : detail::split_ws(rest)) {
          if (piece.ends_with(kExt)) last = piece;
        }
        if (!last.empty()) out.emplace_back(last);
      }
    }
    if (nl == output.size()) break;
    pos = nl + 1;
  }
  return out;
}

std::optional<FieldTarget> define_field_target(std::string_view statement) {
  static constexpr std::string_view kPhrase = "define field";
  const std::size_t at = detail::ascii_lower(statement).find(kPhrase);
  if (at == std::string::npos) return std::nullopt;
  const auto pieces = detail::split_ws(statement.substr(at + kPhrase.size()));
  std::size_t i = 0;
  // Skipped in any order and number, so IF NOT EXISTS and OVERWRITE need no separate cases.
  while (i < pieces.size() && (detail::iequals(pieces[i], "if") || detail::iequals(pieces[i], "not") ||
                               detail::iequals(pieces[i], "exists") || detail::iequals(pieces[i], "overwrite"))) {
    ++i;
  }
  if (i >= pieces.size()) return std::nullopt;
  const std::string_view field = pieces[i++];
  if (i >= pieces.size() || !detail::iequals(pieces[i], "on")) return std::nullopt;
  ++i;
  if (i >= pieces.size()) return std::nullopt;
  std::string_view table = pieces[i++];
  if (detail::iequals(table, "table")) {
    if (i >= pieces.size()) return std::nullopt;
    table = pieces[i];
  }
  // Table comes first, the reverse of the order read; both are strings, so a swap would still
  // compile.
  return FieldTarget{std::string(table), std::string(field)};
}

}  // namespace kavro::schema_guard
