#pragma once
// The frontmatter block of a Markdown declaration file (tool declarations,
// pack screens): the fence split, the one-line key and value settings and
// their quoting. Pure text functions shared by every reader of such files.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::capability_markdown {

using FrontmatterMap = std::map<std::string, std::string, std::less<>>;

struct FrontmatterSplit {
  std::string frontmatter;  // the lines between the fences, joined with line feeds
  std::string body;         // exactly the text after the closing fence's line feed
};

// The text must open with "---\n" or "---\r\n" at its first byte, and a later
// line that trims to "---" or "..." closes the block. Errors: "markdown
// definition must open with a frontmatter fence", "markdown definition
// frontmatter is unclosed".
[[nodiscard]] std::expected<FrontmatterSplit, std::string> split_frontmatter(std::string_view text);

// The body after a well-formed frontmatter block, else the whole text.
[[nodiscard]] std::string markdown_body(std::string_view text);

// A double-quoted value loses its quotes, then each backslash-quote pair
// becomes a quote and each backslash pair one backslash (two whole-text
// passes, in that order); a single-quoted one loses its quotes and each
// doubled single quote becomes one; anything else stays as written.
[[nodiscard]] std::string unquote_frontmatter_scalar(std::string_view value);

// The settings of a frontmatter text, a later key replacing an earlier one.
// Errors: "frontmatter line is not a scalar: {line}", "frontmatter key `{key}`
// is not a scalar name" (an empty key or one holding a space).
[[nodiscard]] std::expected<FrontmatterMap, std::string> read_frontmatter_lines(std::string_view frontmatter);

// The stored value when present and not blank, else "frontmatter `{key}` is required".
[[nodiscard]] std::expected<std::string, std::string> required_frontmatter_value(const FrontmatterMap& map,
                                                                                 std::string_view key);

// The text trimmed, or "admin" when it is blank.
[[nodiscard]] std::string audience_or_admin(std::string_view text);

// The value of the first `audience` line of a text's frontmatter (a lenient
// scan: lines without a colon are skipped), trimmed and unquoted; nothing when
// there is none or the text opens with no fence.
[[nodiscard]] std::optional<std::string> frontmatter_audience(std::string_view text);

// The audience a tool declaration or screen records: frontmatter_audience
// trimmed, "admin" when there is none or it is blank. Never fails.
[[nodiscard]] std::string pack_screen_audience(std::string_view text);

}  // namespace kavro::capability_markdown
