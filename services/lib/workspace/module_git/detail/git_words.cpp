/*
 * Checks and splits git's output by plain character tests, and wraps text for messages and JSON.
 */
#include "module_git/detail/git_words.hpp"

#include <algorithm>
#include <cctype>

#include "text/utf8.hpp"

namespace kavro::module_git::detail {
namespace {
constexpr std::string_view kBlanks = " \t\r\n\v\f";
}  // namespace

bool is_object_id(std::string_view id) {
  // The cast matters: std::isxdigit is undefined for negative char values. An id of 64 digits is
  // refused.
  return id.size() == 40 &&
         std::ranges::all_of(id, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::vector<std::string_view> split_blanks(std::string_view line) {
  // The pieces are views into `line` and must not outlive its text. " ab  c" gives "ab" and "c",
  // with no empty pieces.
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(kBlanks, i);
    if (i == std::string_view::npos) break;
    const auto end = line.find_first_of(kBlanks, i);
    pieces.push_back(line.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return pieces;
}

std::string lossy(std::string_view bytes) { return text::to_utf8_lossy(std::string(bytes)); }

json::Value json_text(std::string_view text) { return json::Value::string(std::string(text)); }

}  // namespace kavro::module_git::detail
