#pragma once
// The line model of the document tools and the counts of count_file. A
// text is cut at every line feed; a carriage return before it stays in the
// line, and the piece after the last line feed is a line too, so an empty
// text is one empty line. Lengths are in characters (Unicode scalar values).

#include <cstdint>
#include <string_view>
#include <vector>

namespace kavro::documents {

// The lines, as views into `text`.
[[nodiscard]] std::vector<std::string_view> split_document_lines(std::string_view text);

struct DocumentTextCounts {
  std::uint64_t chars = 0;
  std::uint64_t lines = 0;
  std::uint64_t words = 0;        // maximal runs of characters that are not White_Space
  std::uint64_t blank_lines = 0;  // empty or white space only
  std::uint64_t longest_line = 0;
};

// One pass over valid UTF-8 text.
[[nodiscard]] DocumentTextCounts document_text_counts(std::string_view text);

}  // namespace kavro::documents
