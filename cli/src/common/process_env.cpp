/*
 * Offers the process environment as name and value pairs for child processes, and picks the first
 * word out of a text. Neither function changes any state.
 */
#include "common/process_env.hpp"

#include "text/utf8.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace kavro::common {

proc::Environment inherited_environment() {
  proc::Environment env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view pair = *entry;
    const auto eq = pair.find('=');
    // The split is at the first '=', so "A=b=c" gives the value "b=c". Entries without one are
    // left out.
    if (eq != std::string_view::npos) env.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  return env;
}

std::string_view first_word(std::string_view text) {
  // Version texts are ASCII; a multi-byte space would make them no version anyway.
  std::size_t start = 0;
  while (start < text.size() && text::is_unicode_whitespace(static_cast<unsigned char>(text[start]))) ++start;
  std::size_t end = start;
  while (end < text.size() && !text::is_unicode_whitespace(static_cast<unsigned char>(text[end]))) ++end;
  // The view points into `text`, which the caller must keep alive.
  return text.substr(start, end - start);
}

}  // namespace kavro::common
