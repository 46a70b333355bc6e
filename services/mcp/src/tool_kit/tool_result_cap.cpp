#include "tool_kit/tool_result_cap.hpp"

#include <nlohmann/json.hpp>

#include "text/utf8.hpp"

namespace kavro::tool_kit {

std::string cap_tool_result_text(std::string text) {
  // Bytes bound characters from above: most texts are settled without a count.
  if (text.size() <= kToolResultCharCap || text::code_point_count(text) <= kToolResultCharCap) return text;
  constexpr std::size_t kTail = 2;  // the line feeds before the note
  const auto kept = kToolResultCharCap - kTail - text::code_point_count(kToolResultCutNote);
  std::string out(text::first_code_points(text, kept));
  out += "\n\n";
  out += kToolResultCutNote;
  return out;
}

std::size_t json_string_chars(std::string_view value) {
  const auto written =
      nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text::code_point_count(written);
}

}  // namespace kavro::tool_kit
