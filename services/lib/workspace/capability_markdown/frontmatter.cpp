/*
 * Splits Markdown into its frontmatter and body, and reads the frontmatter as flat `key: value`
 * lines rather than as full YAML. The strict path goes from the split to the line reader to the
 * lookup of required keys, and each step reports its failure as text. The audience lookup is a
 * separate, lenient path that scans the raw lines itself and ignores those it cannot use.
 */
#include "capability_markdown/frontmatter.hpp"

#include <vector>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace kavro::capability_markdown {
namespace {

constexpr std::string_view kNoFence = "markdown definition must open with a frontmatter fence";
constexpr std::string_view kUnclosed = "markdown definition frontmatter is unclosed";

// Where the lines after the opening fence start, or nothing without one.
std::optional<std::size_t> after_opening_fence(std::string_view text) {
  // The shortest opening is three dashes and a line feed. The offset returned includes the line
  // ending, 4 for a line feed and 5 with a carriage return. Nothing may stand before the dashes or
  // between them and the line ending.
  if (text.size() < 4) return std::nullopt;
  if (text.starts_with("---\n")) return 4;
  if (text.size() > 4 && text.starts_with("---\r\n")) return 5;
  return std::nullopt;
}

// Looser than the opening fence: the line is trimmed first, and three dots close the block too.
bool is_closing_fence(std::string_view line) {
  const auto trimmed = text::trim_unicode(line);
  return trimmed == "---" || trimmed == "...";
}

// The views point into `text`, which must outlive them; the split below also relies on this to
// work out an offset. The result is never empty: "a\n" gives "a" and "", and an empty text gives
// one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// One pass from left to right that does not look at replaced text again, so four single quotes
// become two, not one. `from` must not be empty, or the position would never advance.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::expected<FrontmatterSplit, std::string> split_frontmatter(std::string_view text) {
  const auto start = after_opening_fence(text);
  if (!start) return std::unexpected(std::string(kNoFence));
  const auto rest = text.substr(*start);
  const auto lines = split_lines(rest);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_closing_fence(lines[i])) continue;
    FrontmatterSplit split;
    // The lines are joined again without a final line feed. Carriage returns stay in and are
    // dropped by the line reader.
    for (std::size_t j = 0; j < i; ++j) {
      if (j > 0) split.frontmatter += '\n';
      split.frontmatter.append(lines[j]);
    }
    // The body is the rest of the text after the fence line's line feed.
    const auto fence_end = static_cast<std::size_t>(lines[i].data() - rest.data()) + lines[i].size();
    // For "a: 1\n---\nhi" the fence ends at offset 8 and the body starts at 9. When the fence is
    // the last line and has no line feed, there is nothing to skip and the body stays empty.
    if (fence_end < rest.size()) split.body = std::string(rest.substr(fence_end + 1));
    return split;
  }
  return std::unexpected(std::string(kUnclosed));
}

// Never fails: with no opening fence or no closing one, the whole text is the body.
std::string markdown_body(std::string_view text) {
  auto split = split_frontmatter(text);
  if (!split) return std::string(text);
  return std::move(split->body);
}

// Only a matching pair of outer quotes is taken off. The size test keeps a lone quote from
// counting as both ends, where size() - 2 would wrap around. In double quotes just the escaped
// quote and the escaped backslash are undone; a backslash followed by n stays two characters.
std::string unquote_frontmatter_scalar(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string inner(value.substr(1, value.size() - 2));
    replace_all(inner, "\\\"", "\"");
    replace_all(inner, "\\\\", "\\");
    return inner;
  }
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    std::string inner(value.substr(1, value.size() - 2));
    replace_all(inner, "''", "'");
    return inner;
  }
  return std::string(value);
}

std::expected<FrontmatterMap, std::string> read_frontmatter_lines(std::string_view frontmatter) {
  FrontmatterMap map;
  auto lines = split_lines(frontmatter);
  // A trailing line feed does not start another line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto line : lines) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto trimmed = text::trim_unicode(line);
    // A hash sign starts a comment only at the beginning of a line; later in a line it is part of
    // the value.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // The first colon divides the line, so `link: a:b` has the value a:b.
    const auto colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(fmt::format("frontmatter line is not a scalar: {}", trimmed));
    }
    const auto key = text::trim_unicode(trimmed.substr(0, colon));
    if (key.empty() || key.find(' ') != std::string_view::npos) {
      return std::unexpected(fmt::format("frontmatter key `{}` is not a scalar name", key));
    }
    // A repeated key keeps its last value. Trimming comes before unquoting, so that the quotes sit
    // at the ends and spaces inside them survive.
    map.insert_or_assign(std::string(key), unquote_frontmatter_scalar(text::trim_unicode(trimmed.substr(colon + 1))));
  }
  return map;
}

// Trimming is only for the test: a value of blanks in quotes counts as missing, but any other
// comes back with its spaces.
std::expected<std::string, std::string> required_frontmatter_value(const FrontmatterMap& map, std::string_view key) {
  const auto it = map.find(key);
  if (it == map.end() || text::trim_unicode(it->second).empty()) {
    return std::unexpected(fmt::format("frontmatter `{}` is required", key));
  }
  return it->second;
}

std::string audience_or_admin(std::string_view text) {
  const auto trimmed = text::trim_unicode(text);
  return trimmed.empty() ? std::string("admin") : std::string(trimmed);
}

// Unlike the strict reader, this takes the first audience line, skips lines without a colon and
// does not need a closing fence. A key with no value gives an empty string, not nothing.
std::optional<std::string> frontmatter_audience(std::string_view text) {
  const auto start = after_opening_fence(text);
  if (!start) return std::nullopt;
  for (auto line : split_lines(text.substr(*start))) {
    if (is_closing_fence(line)) break;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (text::trim_unicode(line.substr(0, colon)) != "audience") continue;
    return unquote_frontmatter_scalar(text::trim_unicode(line.substr(colon + 1)));
  }
  return std::nullopt;
}

// No frontmatter, no audience key and a blank value all end as admin.
std::string pack_screen_audience(std::string_view text) {
  return audience_or_admin(frontmatter_audience(text).value_or(""));
}

}  // namespace kavro::capability_markdown
