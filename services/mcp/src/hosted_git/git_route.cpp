#include "hosted_git/git_route.hpp"

#include <vector>

#include "text/utf8.hpp"

namespace kavro::hosted_git {
namespace {

constexpr std::size_t kLabelChars = 128;

std::string_view below_git(std::string_view path) {
  if (path.starts_with("/git")) path.remove_prefix(4);
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool query_asks_upload_pack(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    if (query.substr(0, amp) == "service=git-upload-pack") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::optional<GitRoute> classify_git_route(std::string_view method, std::string_view path, std::string_view query) {
  auto rest = below_git(path);
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    segments.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const auto first = segments.front();
  if (first.size() <= 4 || !first.ends_with(".git")) return std::nullopt;
  std::string repo(first.substr(0, first.size() - 4));
  if (method == "GET" && segments.size() == 3 && segments[1] == "info" && segments[2] == "refs" &&
      query_asks_upload_pack(query)) {
    return GitRoute{"info_refs", std::move(repo)};
  }
  if (method == "POST" && segments.size() == 2 && segments[1] == "git-upload-pack") {
    return GitRoute{"upload_pack", std::move(repo)};
  }
  return std::nullopt;
}

std::string unrouted_label(std::string_view path) {
  auto rest = below_git(path);
  auto first = rest.substr(0, rest.find('/'));
  if (first.size() > 4 && first.ends_with(".git")) first.remove_suffix(4);
  return sanitize_event_text(first);
}

std::string sanitize_event_text(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < kLabelChars) {
    const auto start = pos;
    auto cp = text::next_code_point(text, pos);
    if (!cp) continue;
    if (*cp < 32 || (*cp >= 127 && *cp <= 159)) continue;
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  if (out.empty()) return "-";
  return out;
}

}  // namespace kavro::hosted_git
