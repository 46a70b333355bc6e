// The frontmatter readers of Markdown declaration files (tool declarations
// and pack screens), which any author of a module's files writes: the fence
// split gives a body that is exactly the text's tail, the key lines read or
// refuse with a reason, and a whole declaration builds or is refused with a
// reason, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "capability_markdown/declared_tool.hpp"
#include "capability_markdown/frontmatter.hpp"
#include "fuzz_input.hpp"

namespace {

using kavro::fuzz::require;
namespace cm = kavro::capability_markdown;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = cm::split_frontmatter(text);
  if (split) {
    require(text.ends_with(split->body), "the body is the text after the closing fence");
    require(split->frontmatter.size() + split->body.size() <= text.size(), "the split holds no more than the text");
    require(cm::markdown_body(text) == split->body, "the body readers agree");
    const auto map = cm::read_frontmatter_lines(split->frontmatter);
    if (!map) require(!map.error().empty(), "a refusal says why");
  } else {
    require(!split.error().empty(), "a refusal says why");
    require(cm::markdown_body(text) == text, "without frontmatter the body is the text");
  }
  const auto unquoted = cm::unquote_frontmatter_scalar(text);
  require(unquoted.size() <= text.size(), "unquoting never adds");
  (void)cm::frontmatter_audience(text);
  (void)cm::pack_screen_audience(text);
  const auto tool = cm::parse_tool_declaration("fuzz_tool", text);
  if (!tool) require(!tool.error().empty(), "a refused declaration says why");
  return 0;
}
