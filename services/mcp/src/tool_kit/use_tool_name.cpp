/*
 * Trims the tool name of a use_tool call, then checks its length and refuses the two catalogue
 * tools.
 */
#include "tool_kit/use_tool_name.hpp"

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace kavro::tool_kit {

std::expected<std::string_view, std::string> check_use_tool_name(std::string_view tool) {
  const auto name = text::trim_unicode(tool);
  if (name.empty() || text::code_point_count(name) > kUseToolNameMax) {
    return std::unexpected(fmt::format("use_tool: tool must be 1..={} characters", kUseToolNameMax));
  }
  if (name == "find_tools" || name == "use_tool") {
    return std::unexpected(
        std::string("use_tool: dispatcher_recursion: call find_tools directly, then invoke a discovered module tool"));
  }
  // A view, not a copy: the caller's text must outlive it. Because trimming came first, " use_tool
  // " is refused too.
  return name;
}

}  // namespace kavro::tool_kit
