#pragma once
// Rewriting the targets of wiki links ("[[target|alias]]") and markdown
// links ("](target)") after files moved, changing nothing else of the text.
// Pure: whether a file exists in the working tree is asked through the
// caller's predicate.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::module_refresh {

using MovedFiles = std::map<std::string, std::string>;  // old tree path -> new tree path
using FileExists = std::function<bool(const std::string& tree_path)>;

// New path -> old path of `moved_files`; of several old paths that moved to
// one new path, the greatest in byte order.
[[nodiscard]] std::map<std::string, std::string> reverse_moves(const MovedFiles& moved_files);

// The root-relative tree path `target` designates from the file `file_path`:
// "%20" read as a space, "." and empty segments dropped, ".." climbing (never
// above the root); a leading '/' means from the root. Nothing for a target
// with a scheme (':'), an empty path part or one that leaves the root.
[[nodiscard]] std::optional<std::string> resolve_link_path(std::string_view file_path, std::string_view target);

// The new place of `path`, or of `path` + ".md" when `path` itself did not
// move and has no ".md".
[[nodiscard]] std::optional<std::string> lookup_moved(const MovedFiles& moved_files, std::string_view path);

// The text of a link from `link_dir` to `new_path` written the way `target`
// was: root-relative or relative, with or without ".md", a leading "./"
// kept, the fragment kept. Nothing when no such text can be formed.
[[nodiscard]] std::optional<std::string> relative_link_text(std::string_view target, std::string_view link_dir,
                                                            std::string_view new_path);

// The new target of one link in the file `linking_path`, or nothing when the
// link stays as written: links without a '/' in their path part are never
// touched; a link to a moved file follows it; a moved file's own relative
// links are re-aimed at what they meant from its old place.
[[nodiscard]] std::optional<std::string> rewrite_link_target(const FileExists& exists, std::string_view linking_path,
                                                             std::string_view target, const MovedFiles& moved_files,
                                                             const std::map<std::string, std::string>& reverse);

// One left-to-right pass over `text` that replaces the targets `rewrite`
// answers for and copies everything else byte for byte. A "[[" without a
// closing "]]" on the same line, a "](" without a ')' and a markdown target
// holding white space are copied through; a link `rewrite` declines is
// copied whole, and nothing inside its target is taken for a link.
using TargetRewrite = std::function<std::optional<std::string>(std::string_view target)>;
[[nodiscard]] std::string rewrite_link_targets(std::string_view text, const TargetRewrite& rewrite);

}  // namespace kavro::module_refresh
