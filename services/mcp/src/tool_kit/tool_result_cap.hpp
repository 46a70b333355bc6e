#pragma once
// The one bound on what a tool result carries to a client: at most
// kToolResultCharCap characters (Unicode scalar values). Tools that build a
// structured reply spend a ResultBudget and stop, marking the reply
// truncated, before they reach it; cap_tool_result_text cuts whatever else
// comes past it and says so in the text.

#include <cstddef>
#include <string>
#include <string_view>

namespace kavro::tool_kit {

inline constexpr std::size_t kToolResultCharCap = 8000;
inline constexpr std::string_view kToolResultCutNote = "[\u2026 tool result cut at 8000 characters \u2026]";

// The text unchanged when it fits the cap; else its first characters, two
// line feeds and kToolResultCutNote, all within the cap.
[[nodiscard]] std::string cap_tool_result_text(std::string text);

// The characters `value` takes in a reply written as compact JSON text.
[[nodiscard]] std::size_t json_string_chars(std::string_view value);

// What is left of a reply's characters as its parts are added.
class ResultBudget {
 public:
  explicit ResultBudget(std::size_t chars) : left_(chars) {}
  // Takes `chars` and answers true when they fit; otherwise takes nothing.
  [[nodiscard]] bool take(std::size_t chars) {
    if (chars > left_) return false;
    left_ -= chars;
    return true;
  }
  [[nodiscard]] std::size_t left() const { return left_; }

 private:
  std::size_t left_;
};

}  // namespace kavro::tool_kit
