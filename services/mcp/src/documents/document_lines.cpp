/*
 * Cuts a text at line feeds, and counts its characters, words and lines in one pass. Both
 * functions treat the piece after the last line feed as a line, so the line count equals the size
 * of the split.
 */
#include "documents/document_lines.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace kavro::documents {

std::vector<std::string_view> split_document_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

DocumentTextCounts document_text_counts(std::string_view text) {
  DocumentTextCounts counts;
  counts.lines = 1;
  std::uint64_t line_chars = 0;
  bool line_blank = true;
  bool in_word = false;
  auto end_line = [&] {
    counts.longest_line = std::max(counts.longest_line, line_chars);
    if (line_blank) ++counts.blank_lines;
    line_chars = 0;
    line_blank = true;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto before = pos;
    const auto cp = text::next_code_point(text, pos);
    if (pos == before) ++pos;  // never stall on a byte the decoder refuses
    ++counts.chars;
    const bool space = cp && text::is_unicode_whitespace(*cp);
    // A word is counted at its first character: "ab  c" adds one at "a" and one at "c".
    if (!space && !in_word) ++counts.words;
    in_word = !space;
    if (cp && *cp == U'\n') {
      end_line();
      ++counts.lines;
      continue;
    }
    ++line_chars;
    if (!space) line_blank = false;
  }
  // The last line has no line feed to close it: "a\n" ends here with two lines, one of them blank.
  end_line();
  return counts;
}

}  // namespace kavro::documents
