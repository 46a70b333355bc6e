#pragma once
// The one SurrealQL lexer of the project. It knows comments, the four quote
// kinds (" ' ` ⟨⟩) and plain code, nothing else; every check that must not be
// fooled by a keyword, ';' or bracket inside a string or comment builds on it.
// Pure functions over UTF-8 text; positions are byte offsets; nothing fails.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::schema_guard {

enum class SpanKind { kCode, kComment, kQuoted };

// One piece of a lexed text. The spans of a text are in order, cover it with
// no gap or overlap and are never empty; a closed quoted span ends with its
// closing character.
struct SurqlSpan {
  std::size_t start = 0;  // inclusive
  std::size_t end = 0;    // exclusive
  SpanKind kind = SpanKind::kCode;
  bool closed = false;  // quoted spans only: the closer was found

  friend bool operator==(const SurqlSpan&, const SurqlSpan&) = default;
};

[[nodiscard]] std::vector<SurqlSpan> surql_spans(std::string_view text);

// The closing character of a quote opener (", ', ` close themselves; U+27E8
// is closed by U+27E9), or none when `c` opens no quote.
[[nodiscard]] std::optional<char32_t> quote_closer(char32_t c);

// Comments and quote contents become spaces (one per byte), line feeds and
// quote characters stay: same length, same offsets, same line numbers.
[[nodiscard]] std::string blank_strings_and_comments(std::string_view text);

// The code and quoted spans joined (comments dropped without a replacement),
// trimmed.
[[nodiscard]] std::string strip_surql_comments(std::string_view text);

// The pieces between semicolons of code spans. Not trimmed; brackets ignored;
// the rest after the last ';' is always the final piece (maybe empty).
[[nodiscard]] std::vector<std::string> split_surql_statements(std::string_view text);

// Upper-cased ASCII words of the code spans, plus "QUOTED" for each backtick
// or ⟨⟩ identifier. String contents and comments never yield a word.
[[nodiscard]] std::vector<std::string> surql_words(std::string_view text);

}  // namespace kavro::schema_guard
