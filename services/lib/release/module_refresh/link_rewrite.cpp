/*
 * Finds wiki and Markdown links in a text and works out new targets for links affected by file
 * moves. rewrite_link_targets does the scanning and asks a callback about each target.
 * rewrite_link_target computes such an answer: it resolves the link from the file's present place,
 * looks it up among the moves, then tries again from the place the file had before.
 * relative_link_text words the result in the style of the old link. At each stage an empty answer
 * means the link stays as written.
 */
#include "module_refresh/link_rewrite.hpp"

#include <vector>

#include <fmt/format.h>

#include "module_refresh/tree_path.hpp"
#include "text/utf8.hpp"

namespace kavro::module_refresh {
namespace {

// Both views point into the target that was split and live only as long as its text. An empty
// fragment differs from none: "a/b#" gets its "#" back when rewritten, "a/b" gets none.
struct SplitTarget {
  std::string_view path;
  std::optional<std::string_view> fragment;
};

// Cuts at the first "#", so "a#b#c" gives the path "a" and the fragment "b#c".
SplitTarget split_fragment(std::string_view target) {
  auto hash = target.find('#');
  if (hash == std::string_view::npos) return {target, std::nullopt};
  return {target.substr(0, hash), target.substr(hash + 1)};
}

// Decodes no escape but %20, so "a%20b" becomes "a b" and "%2F" stays as it is. Near the end
// substr returns a shorter piece, which cannot match.
std::string spaces_for_percent20(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "%20") {
      out += ' ';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Drops empty segments: "a//b/" gives "a" and "b", and an empty text gives none. The pieces are
// views into the text, which must outlive them.
std::vector<std::string_view> slash_segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// When a.md and b.md both moved to c.md, c.md leads back to b.md.
std::map<std::string, std::string> reverse_moves(const MovedFiles& moved_files) {
  std::map<std::string, std::string> out;
  // Ascending old paths: the last one written for a new path is the greatest.
  for (const auto& [old_path, new_path] : moved_files) out[new_path] = old_path;
  return out;
}

std::optional<std::string> resolve_link_path(std::string_view file_path, std::string_view target) {
  const std::string_view path = split_fragment(target).path;
  // A target that is only a fragment points into its own file, and a colon marks an address with a
  // scheme; neither is looked up in the tree.
  if (path.empty() || path.find(':') != std::string_view::npos) return std::nullopt;
  std::string joined;
  if (path.front() == '/') {
    // Above the root there is nothing to climb to: a rooted ".." is refused,
    // and "." and empty segments are dropped below as in a relative link.
    joined = spaces_for_percent20(path.substr(1));
    if (!is_plain_relative_path(joined)) return std::nullopt;
  } else {
    joined = spaces_for_percent20(path);
    if (auto dir = directory_of(file_path); !dir.empty()) joined = fmt::format("{}/{}", dir, joined);
  }
  // These are views into joined, which must stay unchanged until the result is put together. From
  // docs/a.md, "../x/b.md" joins to "docs/../x/b.md" and ends as "x/b.md".
  std::vector<std::string_view> kept;
  for (std::string_view segment : slash_segments(joined)) {
    if (segment == ".") continue;
    if (segment == "..") {
      // Climbing above the root gives no path and is not cut off at the root: "../../b" in
      // docs/a.md is refused.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (auto segment : kept) {
    if (!out.empty()) out += '/';
    out += segment;
  }
  return out;
}

// The exact path goes first, then the path with ".md" added, so a link written as notes/a finds
// the move of notes/a.md.
std::optional<std::string> lookup_moved(const MovedFiles& moved_files, std::string_view path) {
  if (auto it = moved_files.find(std::string(path)); it != moved_files.end()) return it->second;
  if (path.ends_with(".md")) return std::nullopt;
  if (auto it = moved_files.find(fmt::format("{}.md", path)); it != moved_files.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> relative_link_text(std::string_view target, std::string_view link_dir,
                                              std::string_view new_path) {
  const auto [path, fragment] = split_fragment(target);
  if (path.empty() || path.starts_with("//")) return std::nullopt;
  std::string text;
  if (path.front() == '/') {
    if (!is_plain_relative_path(spaces_for_percent20(path.substr(1)))) return std::nullopt;
    text = fmt::format("/{}", new_path);
  } else {
    // The shared leading folders are dropped and each remaining folder of the link's side becomes
    // "..". From docs/guide to docs/api/x.md only "docs" is shared, which gives "../api/x.md".
    auto from = slash_segments(link_dir);
    auto to = slash_segments(new_path);
    std::size_t common = 0;
    while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
    std::vector<std::string_view> segments(from.size() - common, "..");
    segments.insert(segments.end(), to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
    if (segments.empty()) return std::nullopt;
    for (auto segment : segments) {
      if (!text.empty()) text += '/';
      text += segment;
    }
  }
  // Keep the writer's habit: a link written without ".md" stays without.
  if (!path.ends_with(".md")) {
    if (text.ends_with(".md")) text.resize(text.size() - 3);
  } else if (!text.ends_with(".md")) {
    text += ".md";
  }
  // "./" is put back only where the text does not already begin with a dot, so "../x" never turns
  // into "./../x".
  if (path.starts_with("./") && !text.starts_with('.')) text = fmt::format("./{}", text);
  if (fragment) text = fmt::format("{}#{}", text, *fragment);
  return text;
}

std::optional<std::string> rewrite_link_target(const FileExists& exists, std::string_view linking_path,
                                               std::string_view target, const MovedFiles& moved_files,
                                               const std::map<std::string, std::string>& reverse) {
  const std::string_view path = split_fragment(target).path;
  // A target without a slash in its path is left alone even if a file of that name moved. A slash
  // in the fragment does not count.
  if (path.empty() || path.find('/') == std::string_view::npos) return std::nullopt;
  const std::string_view link_dir = directory_of(linking_path);
  // A text equal to the old target is reported as no change, so links that are already right are
  // not counted as rewritten.
  auto changed = [&](std::string_view new_path) -> std::optional<std::string> {
    auto text = relative_link_text(target, link_dir, new_path);
    if (!text || *text == target) return std::nullopt;
    return text;
  };

  // A link to a file that moved.
  if (auto resolved = resolve_link_path(linking_path, target)) {
    if (auto moved = lookup_moved(moved_files, *resolved)) return changed(*moved);
  }

  // A moved file's own link, meant from where the file was.
  auto old_place = reverse.find(std::string(linking_path));
  if (old_place == reverse.end()) return std::nullopt;
  // Say a/x.md moved to b/x.md and holds "./y.md". Seen from b it means b/y.md, but the file's old
  // place shows that a/y.md was meant. If that file did not move and exists, the link becomes
  // "../a/y.md".
  auto meant = resolve_link_path(old_place->second, target);
  if (!meant) return std::nullopt;
  if (auto moved = lookup_moved(moved_files, *meant)) return changed(*moved);
  std::vector<std::string> candidates;
  // The ".md" form is tried first, so a link to a/y prefers the file a/y.md to anything named just
  // a/y.
  if (!meant->ends_with(".md")) candidates.push_back(fmt::format("{}.md", *meant));
  candidates.push_back(*meant);
  for (const auto& candidate : candidates) {
    if (is_plain_relative_path(candidate) && exists(candidate)) return changed(candidate);
  }
  return std::nullopt;
}

std::string rewrite_link_targets(std::string_view text, const TargetRewrite& rewrite) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    const auto wiki = rest.find("[[");
    const auto markdown = rest.find("](");
    if (wiki == std::string_view::npos && markdown == std::string_view::npos) {
      out += rest;
      return out;
    }
    // The opener that comes first in the text is handled first. npos has to be tested separately,
    // as it means that kind of link is absent.
    const bool is_wiki = markdown == std::string_view::npos || (wiki != std::string_view::npos && wiki < markdown);
    const std::size_t at = is_wiki ? wiki : markdown;
    out += rest.substr(0, at);
    const std::string_view opener = is_wiki ? "[[" : "](";
    // Each round moves rest at least past the two characters of the opener, so the loop ends on
    // any text.
    const std::string_view after = rest.substr(at + 2);
    // Copies the opener through and goes on behind it.
    auto pass_over = [&] {
      out += opener;
      rest = after;
    };
    if (is_wiki) {
      const auto close = after.find("]]");
      // A wiki link must close on its own line. Otherwise only the "[[" is copied, and a link
      // further on is still found.
      if (close == std::string_view::npos || after.substr(0, close).find('\n') != std::string_view::npos) {
        pass_over();
        continue;
      }
      const std::string_view inner = after.substr(0, close);
      const auto bar = inner.find('|');
      // A link left as it is is still a link: what its target holds is not
      // scanned again, so an answer never changes which other links exist.
      const auto target = inner.substr(0, bar);
      // In "[[a/b|Text]]" the callback sees "a/b", while "|Text" is copied unchanged. Without a
      // bar the whole inner text is the target.
      const auto replaced = rewrite(target);
      out += "[[";
      out += replaced ? std::string_view(*replaced) : target;
      if (bar != std::string_view::npos) {
        out += '|';
        out += inner.substr(bar + 1);
      }
      out += "]]";
      rest = after.substr(close + 2);
      continue;
    }
    const auto close = after.find(')');
    if (close == std::string_view::npos) {
      pass_over();
      continue;
    }
    const std::string_view target = after.substr(0, close);
    // Whitespace, a line break included, means this is not taken for a link: "](a b)" goes through
    // unchanged. An empty target is still passed to the callback.
    if (!target.empty() && text::contains_unicode_whitespace(target)) {
      pass_over();
      continue;
    }
    const auto replaced = rewrite(target);
    out += "](";
    out += replaced ? std::string_view(*replaced) : target;
    out += ')';
    rest = after.substr(close + 1);
  }
}

}  // namespace kavro::module_refresh
