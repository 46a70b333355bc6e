/*
 * Grows an error outward by one message at a time and lays the finished chain out as text.
 * Wrapping consumes the old error and puts its message in front of its causes, so the causes run
 * from outermost to innermost. The report depends on that order when it numbers them.
 */
#include "error/context_error.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kavro::error {
namespace {

// Appends `text` with every line after its first indented by `indent`.
void append_indented_cause(std::string& out, std::string_view text, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    // start is 0 only for the first line: "a\nb" gives "a", a line feed, the indent, then "b".
    if (start > 0) out.append(indent);
    out.append(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    out.push_back('\n');
    start = end + 1;
  }
}

}  // namespace

ContextError ContextError::context(std::string outer) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(std::move(message_));
  for (auto& c : causes_) causes.push_back(std::move(c));
  return ContextError(std::move(outer), std::move(causes));
}

std::string error_report(const ContextError& error) {
  std::string out = error.message();
  if (error.causes().empty()) return out;
  out.append("\n\nCaused by:");
  if (error.causes().size() == 1) {
    out.append("\n    ");
    append_indented_cause(out, error.causes().front(), "    ");
    return out;
  }
  for (std::size_t i = 0; i < error.causes().size(); ++i) {
    out.append(fmt::format("\n{:>5}: ", i));
    // Seven spaces match the width of the number column plus ": ".
    append_indented_cause(out, error.causes()[i], "       ");
  }
  return out;
}

}  // namespace kavro::error
