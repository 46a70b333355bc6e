/*
 * Finds the end of the CGI head in the bytes read so far and turns the head into a status and a
 * header list. The caller collects output until find_cgi_head_end gives a position, then passes
 * only the part before it to parse_cgi_head, which does not look for the blank line itself.
 */
#include "hosted_git_backend/cgi_head.hpp"

#include <array>
#include <charconv>

#include "http/header_map.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git_backend {
namespace {

constexpr std::array<std::string_view, 6> kFramingHeaders = {"connection",     "keep-alive", "transfer-encoding",
                                                             "content-length", "trailer",    "upgrade"};

bool is_framing_header(std::string_view name) {
  for (auto framing : kFramingHeaders) {
    if (http::iequals(name, framing)) return true;
  }
  return false;
}

// Only the first word counts: "404 Not Found" gives 404. One leading plus sign is accepted;
// "70000" overflows 16 bits and "20x" has a rest, so both give 500.
std::uint16_t status_of(std::string_view value) {
  std::size_t end = 0;
  while (end < value.size() && value[end] != ' ' && value[end] != '\t') ++end;
  auto word = value.substr(0, end);
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.front() == '+' || word.front() == '-') return 500;
  std::uint16_t status = 0;
  const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), status);
  if (ec != std::errc() || ptr != word.data() + word.size()) return 500;
  return status;
}

}  // namespace

std::optional<HeadEnd> find_cgi_head_end(std::string_view buffer) {
  // For "Status: 200\n\nhi" the search below gives head_end 11 and body_start 13.
  if (auto at = buffer.find("\r\n\r\n"); at != std::string_view::npos) return HeadEnd{at, at + 4};
  if (auto at = buffer.find("\n\n"); at != std::string_view::npos) return HeadEnd{at, at + 2};
  return std::nullopt;
}

CgiHead parse_cgi_head(std::string_view head) {
  CgiHead out;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    auto line = head.substr(0, nl);
    // The last line has no line break after it, and this ends the loop there.
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = text::trim_unicode(line.substr(0, colon));
    const auto value = text::trim_unicode(line.substr(colon + 1));
    if (name.size() == 6 && http::iequals(name, "status")) {
      out.status = status_of(value);
      continue;
    }
    if (is_framing_header(name)) continue;
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace kavro::hosted_git_backend
