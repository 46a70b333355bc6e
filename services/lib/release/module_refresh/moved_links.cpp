/*
 * Gathers candidate paths from three sources, then reads, checks and rewrites them one at a time.
 * What a link becomes is left to rewrite_link_target, and finding the links in the text to
 * rewrite_link_targets. The files must already be in their new places when this runs, since both
 * the reads and the existence checks look at the working tree as it then stands.
 */
#include "module_refresh/moved_links.hpp"

#include <set>
#include <string>
#include <vector>

#include "module_refresh/link_rewrite.hpp"
#include "module_refresh/tree_path.hpp"
#include "text/utf8.hpp"

namespace kavro::module_refresh {

std::expected<void, RefreshError> rewrite_moved_links(const WorkingTree& tree, const TreeRenames& renames,
                                                      const UpstreamTree& upstream) {
  const auto reverse = reverse_moves(renames.moved_files);
  // A set, so a file that more than one source names is read and rewritten once.
  std::set<std::string> markdown;
  for (const auto& [path, bytes] : upstream) {
    (void)bytes;
    if (path.ends_with(".md")) markdown.insert(path);
  }
  for (const auto& [old_path, new_path] : renames.moved_files) {
    (void)old_path;
    if (new_path.ends_with(".md")) markdown.insert(new_path);
  }
  for (const auto& [old_dir, new_dir] : renames.moved_dirs) {
    (void)new_dir;
    std::vector<std::string> listed;
    if (auto l = tree.collect_regular_files(old_dir, listed); !l) return l;
    for (const auto& file : listed) {
      auto path = tree_path_of_relative(file);
      if (path && path->ends_with(".md")) markdown.insert(std::move(*path));
    }
  }

  const FileExists exists = [&tree](const std::string& path) { return tree.is_regular_file(path); };
  for (const auto& path : markdown) {
    // An unfit path is skipped before it reaches the tree and does not end the pass.
    if (path.empty() || path.front() == '/' || !is_plain_relative_path(path)) continue;
    auto bytes = tree.read_tree_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!bytes->has_value() || !text::is_valid_utf8(**bytes)) continue;
    const std::string& text = **bytes;
    auto rewritten = rewrite_link_targets(text, [&](std::string_view target) {
      return rewrite_link_target(exists, path, target, renames.moved_files, reverse);
    });
    if (rewritten == text) continue;
    if (auto w = tree.write_tree_file(path, rewritten); !w) return w;
  }
  return {};
}

}  // namespace kavro::module_refresh
