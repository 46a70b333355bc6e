#pragma once
// The one SurrealQL lexer of the project. It knows comments, the four quote
// kinds (" ' ` ⟨⟩), regular-expression literals (/…/) and plain code, nothing
// else; every check that must not be fooled by a keyword, ';' or bracket inside
// a string, regex or comment builds on it. Literal prefixes (s"", r"", d"" …)
// need no rule of their own: the database reads the quoted part of each as a
// plain string first. Pure functions over UTF-8 text; positions are byte
// offsets; nothing fails.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::schema_guard {

// kRegex: a regular-expression literal, from its opening '/' to the closing one.
enum class SpanKind { kCode, kComment, kQuoted, kRegex };

// One piece of a lexed text. The spans of a text are in order, cover it with
// no gap or overlap and are never empty; a closed quoted span ends with its
// closing character.
struct SurqlSpan {
  std::size_t start = 0;  // inclusive
  std::size_t end = 0;    // exclusive
  SpanKind kind = SpanKind::kCode;
  bool closed = false;  // quoted and regex spans only: the closer was found

  friend bool operator==(const SurqlSpan&, const SurqlSpan&) = default;
};

[[nodiscard]] std::vector<SurqlSpan> surql_spans(std::string_view text);

// Whether the database reads `c` as white space between tokens: tab, line
// feed, vertical tab, form feed, carriage return, space, U+00A0, U+1680,
// U+2000 to U+200A, U+202F, U+205F and U+3000. The other Unicode White_Space
// characters (U+0085, U+2028, U+2029) it refuses there; in a line comment
// they end the line.
[[nodiscard]] bool is_surql_space(char32_t c);
// The bytes of the white-space character at `pos`; 0 when there is none
// (or `pos` is past the end).
[[nodiscard]] std::size_t surql_space_length(std::string_view text, std::size_t pos);

// Where the database's reading of a '/' depends on grammar this lexer does not
// know: after a bare word (a keyword such as RETURN, or a field name) or a
// '}', a '/' may open a regex or divide. The lexer reads a division there;
// this gives the offset of the first such '/' whose regex reading would hide
// or reveal a quote, comment, ';' or bracket, so fail-closed callers can
// refuse the text instead of guessing. None when every '/' reads one way.
[[nodiscard]] std::optional<std::size_t> first_unclear_slash(std::string_view text);

// The closing character of a quote opener (", ', ` close themselves; U+27E8
// is closed by U+27E9), or none when `c` opens no quote.
[[nodiscard]] std::optional<char32_t> quote_closer(char32_t c);

// The text between the quotes of a string or quoted identifier with the
// escapes decoded as the database decodes them (\b \f \n \r \t \0 \\ \' \"
// \` \u{…} \uXXXX); none for any other escape, which the database refuses.
[[nodiscard]] std::optional<std::string> surql_unescape(std::string_view body);

// Comments and quote and regex contents become spaces (one per byte), line
// feeds and delimiters stay: same length, same offsets, same line numbers.
[[nodiscard]] std::string blank_strings_and_comments(std::string_view text);

// The code and quoted spans joined (comments dropped without a replacement),
// trimmed.
[[nodiscard]] std::string strip_surql_comments(std::string_view text);

// As strip_surql_comments, but each block comment leaves one blank so that
// words it separates stay apart (the database reads DEFINE/**/TABLE as DEFINE
// TABLE). The head readers work on this form.
[[nodiscard]] std::string strip_surql_comments_spaced(std::string_view text);

// The pieces between semicolons of code spans. Not trimmed; brackets ignored;
// the rest after the last ';' is always the final piece (maybe empty).
[[nodiscard]] std::vector<std::string> split_surql_statements(std::string_view text);

// Upper-cased ASCII words of the code spans, plus "QUOTED" for each backtick
// or ⟨⟩ identifier. String and regex contents and comments never yield a word.
[[nodiscard]] std::vector<std::string> surql_words(std::string_view text);

// surql_words and blank_strings_and_comments of a text whose spans are
// known already (a reading's, below).
[[nodiscard]] std::vector<std::string> surql_words(std::string_view text, const std::vector<SurqlSpan>& spans);
[[nodiscard]] std::string blank_strings_and_comments(std::string_view text, const std::vector<SurqlSpan>& spans);

// One way the database may read a text: the text with the regex literals of
// some unclear '/' written as plain values of the same length (offsets and
// lines stay put), and its spans.
struct SurqlReading {
  std::string_view text;
  const std::vector<SurqlSpan>& spans;
};

// Visits the text as the lexer reads it, then each reading that takes an
// unclear '/' (first_unclear_slash) for a regex where that can change which
// words or statements the text holds. A regex reading that would hide
// nothing but brackets, and after which the text reads as before, holds no
// word or statement start the text as read lacks: it is not visited (nor
// the readings below it). False, with the readings visited so far, when
// more remain than a few dozen, or than a budget of passes over the text's
// bytes allows (a long text gets fewer).
bool for_each_surql_reading(std::string_view text, const std::function<void(const SurqlReading&)>& visit);

// Every ASCII word of the text, inside strings, regexes and comments too,
// upper-cased, and QUOTED: more than any reading yields, for a text whose
// readings are too many to look at.
[[nodiscard]] std::vector<std::string> surql_letter_words(std::string_view text);

// The surql_words of every reading the database may take of the text
// (for_each_surql_reading), so a word is missed by none; when the readings
// are too many, surql_letter_words. Repeats are kept.
[[nodiscard]] std::vector<std::string> surql_words_of_every_reading(std::string_view text);

}  // namespace kavro::schema_guard
