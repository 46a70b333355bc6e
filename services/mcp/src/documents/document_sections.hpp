#pragma once
// What the document tools cut out of a text: a numeric or a boundary
// section (read_file_section), the matching lines with their context
// (search_file) and the heading sections (outline_file). Each gives the
// reply's members as a JSON object; a pattern that does not compile gives
// the "invalid_pattern" text without a tool name.

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::documents {

// "mode" "numeric", "found", "line_start", "line_end", "truncated", "lines".
// `count` is at least 1.
[[nodiscard]] nlohmann::json numeric_document_section(std::string_view text, std::uint64_t start, std::uint64_t count);

// The section opened by the matching line of ordinal `start` (0-based),
// running to the line before the next matching one: "mode" "boundary",
// "found", "index", "header", "line_start", "line_end", "truncated",
// "lines", "boundary_pat"; or "mode", "found" false, "lines" [] and
// "truncated" false when too few lines match. `count` is at least 1.
[[nodiscard]] std::expected<nlohmann::json, std::string> boundary_document_section(std::string_view text,
                                                                                   std::string_view pattern,
                                                                                   std::uint64_t start,
                                                                                   std::uint64_t count);

// "matches" (each "line_no", "line", "context_start", "context") and
// "truncated": the first `limit` matching lines, each with `context` lines on
// either side. A window that overlaps the one before begins after it
// ("context_start" is its first line), so no line is given twice. The
// matches stop, "truncated" set, where their written JSON would pass
// `char_budget` characters.
[[nodiscard]] std::expected<nlohmann::json, std::string> search_document_lines(
    std::string_view text, std::string_view pattern, std::uint64_t context, std::uint64_t limit,
    std::size_t char_budget = std::numeric_limits<std::size_t>::max());

// "entries" (each "index", "header", "line_start", "line_end", "char_len")
// and "truncated": the first `limit` heading sections.
[[nodiscard]] std::expected<nlohmann::json, std::string> outline_document(std::string_view text,
                                                                          std::string_view pattern,
                                                                          std::uint64_t limit);

}  // namespace kavro::documents
