/*
 * Splits a text into lines and builds a reply's JSON members from line indexes, which are 0-based
 * with both ends included. The functions that take a pattern compile it before splitting and
 * return its error text unchanged. Search and outline look for one match beyond the limit, which
 * settles "truncated" without testing the rest of the text. Lines are views into the text and are
 * copied when they enter the JSON.
 */
#include "documents/document_sections.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/document_lines.hpp"
#include "documents/document_pattern.hpp"
#include "text/utf8.hpp"
#include "tool_kit/tool_result_cap.hpp"

namespace kavro::documents {
namespace {

using njson = nlohmann::json;

// What one match object takes beside its texts and numbers:
// {"context":[],"context_start":,"line":,"line_no":} and the comma before it.
constexpr std::size_t kMatchFrame = 54;

// Stops at the largest value instead of wrapping, so a huge count or limit means "to the end" and
// not a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// to_inclusive must be a valid index when the range is not empty; from greater than to_inclusive
// gives an empty array.
njson line_texts(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to_inclusive) {
  njson out = njson::array();
  for (auto i = from; i <= to_inclusive; ++i) out.push_back(std::string(lines[i]));
  return out;
}

// The indexes of the first `wanted` matching lines; testing stops there.
std::vector<std::size_t> matching_lines(const std::vector<std::string_view>& lines, const DocumentPattern& re,
                                        std::uint64_t wanted) {
  std::vector<std::size_t> hits;
  for (std::size_t i = 0; i < lines.size() && hits.size() < wanted; ++i) {
    if (re.matches(lines[i])) hits.push_back(i);
  }
  return hits;
}

}  // namespace

njson numeric_document_section(std::string_view text, std::uint64_t start, std::uint64_t count) {
  const auto lines = split_document_lines(text);
  const std::uint64_t total = lines.size();
  const auto end = saturating_add(start, count);
  njson out{{"mode", "numeric"}, {"found", true}, {"line_start", start}};
  if (start < total) {
    // With 10 lines, start 8 and count 5, end is 13, last is 9 and nothing is truncated; count 1
    // gives last 8 and "truncated" true. A count of at least 1 keeps the subtraction from wrapping
    // at start 0.
    const auto last = std::min(end, total) - 1;
    out["line_end"] = last;
    out["truncated"] = end < total;
    out["lines"] = line_texts(lines, start, last);
  } else {
    // A start past the text gives an empty range whose end lies before its start: start 12 over 10
    // lines gives line_end 11.
    out["line_end"] = start == 0 ? 0 : start - 1;
    out["truncated"] = false;
    out["lines"] = njson::array();
  }
  return out;
}

std::expected<njson, std::string> boundary_document_section(std::string_view text, std::string_view pattern,
                                                            std::uint64_t start, std::uint64_t count) {
  auto re = compile_document_pattern(pattern);
  if (!re) return std::unexpected(std::move(re.error()));
  const auto lines = split_document_lines(text);
  std::uint64_t skipped = 0;
  std::size_t i = 0;
  for (; i < lines.size(); ++i) {
    if (!re->matches(lines[i])) continue;
    if (skipped == start) break;
    ++skipped;
  }
  if (i == lines.size()) {
    return njson{{"mode", "boundary"}, {"found", false}, {"lines", njson::array()}, {"truncated", false}};
  }
  // Without a further match the section runs to the last line of the text.
  auto m = lines.size() - 1;
  for (auto j = i + 1; j < lines.size(); ++j) {
    if (re->matches(lines[j])) {
      m = j - 1;
      break;
    }
  }
  const std::uint64_t n = m - i + 1;
  const auto shown = std::min<std::uint64_t>(n, count);
  return njson{{"mode", "boundary"},
               {"found", true},
               {"index", i},
               {"header", std::string(text::trim_unicode(lines[i]))},
               {"line_start", i},
               {"line_end", m},
               {"truncated", count < n},
               {"lines", line_texts(lines, i, i + shown - 1)},
               {"boundary_pat", std::string(pattern)}};
}

std::expected<njson, std::string> search_document_lines(std::string_view text, std::string_view pattern,
                                                        std::uint64_t context, std::uint64_t limit,
                                                        std::size_t char_budget) {
  auto re = compile_document_pattern(pattern);
  if (!re) return std::unexpected(std::move(re.error()));
  const auto lines = split_document_lines(text);
  // Testing stops at the (limit + 1)th match: that settles "truncated", and
  // the reported matches' context lines are already in `lines`.
  auto hits = matching_lines(lines, *re, saturating_add(limit, 1));
  bool truncated = hits.size() > limit;
  if (truncated) hits.resize(limit);
  // Each line is given once: a window that overlaps the one before starts
  // after it, so a wide context over dense matches costs the text once.
  tool_kit::ResultBudget budget(char_budget);
  njson matches = njson::array();
  std::optional<std::uint64_t> shown_to;
  for (const auto k : hits) {
    // The comparison keeps the unsigned subtraction from wrapping near the top of the text. With
    // context 2, matches at 5 and 7 give the windows 3 to 7 and 8 to 9, so the second match's own
    // line is not in its context.
    auto from = k > context ? k - context : 0;
    if (shown_to && from <= *shown_to) from = *shown_to + 1;
    const auto to = std::min<std::uint64_t>(saturating_add(k, context), lines.size() - 1);
    const auto digits = std::to_string(k).size() + std::to_string(from).size();
    // The match's own line is charged first, and a match that does not fit is left out whole.
    // Context that does not fit leaves the match in place with the context lines taken so far.
    if (!budget.take(kMatchFrame + digits + tool_kit::json_string_chars(lines[k]))) {
      truncated = true;
      break;
    }
    njson context_lines = njson::array();
    for (auto i = from; i <= to; ++i) {
      if (!budget.take(tool_kit::json_string_chars(lines[i]) + 1)) {
        truncated = true;
        break;
      }
      context_lines.push_back(std::string(lines[i]));
    }
    if (!context_lines.empty()) shown_to = from + context_lines.size() - 1;
    matches.push_back(njson{{"line_no", k},
                            {"line", std::string(lines[k])},
                            {"context_start", from},
                            {"context", std::move(context_lines)}});
    if (truncated) break;
  }
  return njson{{"matches", std::move(matches)}, {"truncated", truncated}};
}

std::expected<njson, std::string> outline_document(std::string_view text, std::string_view pattern,
                                                   std::uint64_t limit) {
  auto re = compile_document_pattern(pattern);
  if (!re) return std::unexpected(std::move(re.error()));
  const auto lines = split_document_lines(text);
  const auto heads = matching_lines(lines, *re, saturating_add(limit, 1));
  const bool truncated = heads.size() > limit;
  njson entries = njson::array();
  const auto shown = std::min<std::uint64_t>(heads.size(), limit);
  for (std::size_t k = 0; k < shown; ++k) {
    const auto s = heads[k];
    // heads may hold one match more than is shown, and that one closes the last shown section.
    // With headings at 0, 4 and 9 and limit 2, the entries are 0 to 3 and 4 to 8.
    const auto e = k + 1 < heads.size() ? heads[k + 1] - 1 : lines.size() - 1;
    // Lines of 3, 0 and 5 characters give 2 + 8 = 10; the line feed before the next heading is not
    // counted.
    std::uint64_t chars = e - s;  // the line feeds between the section's lines
    for (auto i = s; i <= e; ++i) chars += text::code_point_count(lines[i]);
    entries.push_back(njson{{"index", s},
                            {"header", std::string(text::trim_unicode(lines[s]))},
                            {"line_start", s},
                            {"line_end", e},
                            {"char_len", chars}});
  }
  return njson{{"entries", std::move(entries)}, {"truncated", truncated}};
}

}  // namespace kavro::documents
