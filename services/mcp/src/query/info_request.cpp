/*
 * Sorts a query text into one of the InfoRequest kinds by its words alone, without asking the
 * database. classify_info_request splits the text into statements, has statement_class judge each
 * one, and folds the verdicts into a single answer for the whole text. A quoted table name takes a
 * second path, in which quoted_info_table_name reads the statement itself. The functions keep no
 * state between calls.
 */
#include "query/info_request.hpp"

#include <vector>

#include "schema_guard/surql_lexer.hpp"

namespace kavro::query {
namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_where(std::string_view text, bool (*keep)(char)) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !keep(text[i])) ++i;
    const auto start = i;
    while (i < text.size() && keep(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  return pieces;
}

bool not_space(char c) { return !ascii_space(c); }

bool holds_info_for(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "INFO" && words[i + 1] == "FOR") return true;
  }
  return false;
}

// The class of one statement with words; nothing for an ordinary statement.
std::optional<InfoRequest> statement_class(const std::string& statement, const std::vector<std::string>& words) {
  // The word count is part of the test: a longer statement that merely begins with INFO FOR DB is
  // not taken for the plain form and falls through to nothing.
  if (words.size() == 3 && words[0] == "INFO" && words[1] == "FOR") {
    if (words[2] == "DB" || words[2] == "DATABASE") return DatabaseInfo{};
    if (words[2] == "NS" || words[2] == "KV" || words[2] == "ROOT" || words[2] == "NAMESPACE") return UnsupportedInfo{};
  }
  if (words.size() == 4 && words[0] == "INFO" && words[1] == "FOR" && words[2] == "TABLE") {
    if (words[3] == "QUOTED") {
      if (auto name = quoted_info_table_name(statement)) return TableInfo{std::move(*name)};
      return UnsupportedInfo{};
    }
    // The name is cut from the statement rather than taken from the words, which keeps its
    // spelling; the comparison with the fourth word confirms that both readings found the same
    // name.
    const auto blanked = schema_guard::blank_strings_and_comments(statement);
    const auto tokens = split_where(blanked, word_char);
    if (tokens.size() >= 4 && equals_ignoring_case(tokens[3], words[3])) return TableInfo{std::string(tokens[3])};
  }
  return std::nullopt;
}

}  // namespace

bool is_plain_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  const char first = text.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_')) return false;
  for (char c : text) {
    if (!word_char(c)) return false;
  }
  return true;
}

// The statement must fall into exactly four pieces at white space, so a quoted name with a space
// in it makes five and is refused.
std::optional<std::string> quoted_info_table_name(std::string_view statement) {
  const auto stripped = schema_guard::strip_surql_comments(statement);
  const auto pieces = split_where(stripped, not_space);
  if (pieces.size() != 4) return std::nullopt;
  if (!equals_ignoring_case(pieces[0], "info") || !equals_ignoring_case(pieces[1], "for") ||
      !equals_ignoring_case(pieces[2], "table")) {
    return std::nullopt;
  }
  constexpr std::string_view kOpen = "\u27E8";
  constexpr std::string_view kClose = "\u27E9";
  const auto piece = pieces[3];
  std::string_view name;
  // Each angle bracket takes three bytes in UTF-8: ⟨ab⟩ is eight bytes long, and the name is the
  // two bytes from offset 3. The length tests keep one lone backtick from counting as both the
  // opening and the closing mark.
  if (piece.size() >= kOpen.size() + kClose.size() && piece.starts_with(kOpen) && piece.ends_with(kClose)) {
    name = piece.substr(kOpen.size(), piece.size() - kOpen.size() - kClose.size());
  } else if (piece.size() >= 2 && piece.front() == '`' && piece.back() == '`') {
    name = piece.substr(1, piece.size() - 2);
  } else {
    return std::nullopt;
  }
  if (!is_plain_identifier(name)) return std::nullopt;
  return std::string(name);
}

InfoRequest classify_info_request(std::string_view sql) {
  std::optional<InfoRequest> found;
  bool other_statement = false;
  for (const auto& statement : schema_guard::split_surql_statements(sql)) {
    const auto words = schema_guard::surql_words(statement);
    if (words.empty()) continue;
    auto cls = statement_class(statement, words);
    if (!cls) {
      // A statement that only contains INFO FOR somewhere counts both as ordinary and as
      // introspection, so it ends as MixedInfo even when it stands alone.
      other_statement = true;
      if (holds_info_for(words)) cls = UnsupportedInfo{};
    }
    if (!cls) continue;
    // A second introspection statement also makes the text mixed: `INFO FOR DB; INFO FOR DB;`
    // gives MixedInfo.
    if (found) other_statement = true;
    found = std::move(*cls);
  }
  if (!found) return NotInfo{};
  if (other_statement) return MixedInfo{};
  return std::move(*found);
}

}  // namespace kavro::query
