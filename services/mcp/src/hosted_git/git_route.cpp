/*
 * Decides from method, path and query whether a request is one of git's smart HTTP exchanges and
 * for which repository. repository_segments splits and checks the path, exchange_of matches the
 * shape, and the two public classifiers differ only in the service they ask about. Paths that
 * match neither can still get a printable label for the event row.
 */
#include "hosted_git/git_route.hpp"

#include <vector>

#include "text/utf8.hpp"

namespace kavro::hosted_git {
namespace {

// Counted in code points, not bytes, so a cleaned text can take up to 512 bytes of UTF-8.
constexpr std::size_t kLabelChars = 128;

std::string_view below_git(std::string_view path) {
  if (path.starts_with("/git")) path.remove_prefix(4);
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// Compares whole parameters without percent-decoding: "a=1&service=git-upload-pack" matches on the
// second pass, while "service=git-upload-pack2" does not. For the last parameter find gives npos,
// and substr then takes the rest.
bool query_asks_for(std::string_view query, std::string_view service) {
  while (true) {
    const auto amp = query.find('&');
    if (query.substr(0, amp) == service) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

// The path's segments below /git, or nothing when one is empty, "." or "..";
// the first is a repository's ("<id>.git", longer than four bytes).
std::optional<std::vector<std::string_view>> repository_segments(std::string_view path) {
  auto rest = below_git(path);
  // The segments are views into the caller's path and are valid only as long as it is.
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    // A trailing or doubled slash produces an empty segment, so "/git/abc.git/" is refused as a
    // whole.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const auto first = segments.front();
  if (first.size() <= 4 || !first.ends_with(".git")) return std::nullopt;
  return segments;
}

// Which of the two exchanges of `service` ("git-upload-pack" or
// "git-receive-pack") the request is: "info_refs", "pack" or nothing.
std::optional<std::string_view> exchange_of(std::string_view method, const std::vector<std::string_view>& segments,
                                            std::string_view query, std::string_view service) {
  // For "abc.git/info/refs" the segments are "abc.git", "info" and "refs", and the service is
  // named in the query; a pack request names it in the second segment instead.
  if (method == "GET" && segments.size() == 3 && segments[1] == "info" && segments[2] == "refs" &&
      query_asks_for(query, "service=" + std::string(service))) {
    return "info_refs";
  }
  if (method == "POST" && segments.size() == 2 && segments[1] == service) return "pack";
  return std::nullopt;
}

// Relies on repository_segments having checked the first segment: "abc.git" has 7 bytes and keeps
// 3, "abc".
std::string repository_of(const std::vector<std::string_view>& segments) {
  const auto first = segments.front();
  return std::string(first.substr(0, first.size() - 4));
}

}  // namespace

std::optional<GitRoute> classify_git_route(std::string_view method, std::string_view path, std::string_view query) {
  const auto segments = repository_segments(path);
  if (!segments) return std::nullopt;
  const auto exchange = exchange_of(method, *segments, query, "git-upload-pack");
  if (!exchange) return std::nullopt;
  return GitRoute{*exchange == "pack" ? "upload_pack" : "info_refs", repository_of(*segments)};
}

std::optional<std::string> push_repository(std::string_view method, std::string_view path, std::string_view query) {
  const auto segments = repository_segments(path);
  if (!segments || !exchange_of(method, *segments, query, "git-receive-pack")) return std::nullopt;
  return repository_of(*segments);
}

// Needs no valid route: it takes the text up to the first slash and drops a ".git" ending, and an
// empty path becomes "-".
std::string unrouted_label(std::string_view path) {
  auto rest = below_git(path);
  auto first = rest.substr(0, rest.find('/'));
  if (first.size() > 4 && first.ends_with(".git")) first.remove_suffix(4);
  return sanitize_event_text(first);
}

// next_code_point moves pos forward, which is what ends the loop when a piece is skipped. Skipped
// pieces do not count towards the limit, so "a\nb" becomes "ab" with two kept.
std::string sanitize_event_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < kLabelChars) {
    const auto start = pos;
    auto cp = text::next_code_point(text, pos);
    if (!cp) continue;
    // Drops the control characters below 32 and those from 127 to 159, so line breaks and escape
    // sequences do not reach the stored text.
    if (*cp < 32 || (*cp >= 127 && *cp <= 159)) continue;
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  if (out.empty()) return "-";
  return out;
}

}  // namespace kavro::hosted_git
