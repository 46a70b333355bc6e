#pragma once
// Bringing a module root, and every child module nested in it, from the old
// top-level layout (manifest, pack lock, packs, licence texts and child
// modules beside the content) to the current one under `system/`. Nothing
// that differs is ever overwritten or deleted: an entry moves when its
// destination is free, is dropped when an identical copy stands there, and
// otherwise stays and is reported as a layout note.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fs_error.hpp"

namespace kavro::module_root {

// An operating-system error (with the step and path in `text`) or a text of
// its own; either stops the walk at once.
struct LayoutError {
  enum class Kind { kIo, kText };
  Kind kind = Kind::kText;
  std::string text;

  [[nodiscard]] static LayoutError io(std::string_view step, const std::filesystem::path& path, const fs::Error& error);
  [[nodiscard]] static LayoutError plain(std::string text) { return LayoutError{Kind::kText, std::move(text)}; }
};

// Conflicts met on the way, in the order they were met.
using LayoutNotes = std::vector<std::string>;

// Canonicalizes the root, migrates it and its child modules (depth 0 up to
// 32), and fails with the notes joined by "; " when any were collected.
// "module root has no name for manifest custody" for the file-system root.
// Archived duplicate manifests go to "<root>.prior-manifests" beside it.
[[nodiscard]] std::expected<void, LayoutError> settle_module_root_layout(const std::filesystem::path& module_root);

// One module directory and, below it, its child modules.
[[nodiscard]] std::expected<void, LayoutError> migrate_module_tree(const std::filesystem::path& module_dir, int depth,
                                                                   const std::filesystem::path& archive_dir,
                                                                   LayoutNotes& notes);

// Moves `source` to `destination` unless something different is there
// (a note then), merging two directories entry by entry; an identical
// destination makes the source go away. The rename never replaces, so a
// destination that appears meanwhile is not overwritten either.
[[nodiscard]] std::expected<void, LayoutError> move_without_overwrite(const std::filesystem::path& source,
                                                                      const std::filesystem::path& destination,
                                                                      std::string_view source_label,
                                                                      std::string_view destination_label,
                                                                      LayoutNotes& notes);

// Pure: the `.gitignore` text taught the new layout (the child module entry
// after "/modules/", and "/system/packs/..." twins in the pack-lock block).
[[nodiscard]] std::string gitignore_for_layout(std::string_view text);

// Rewrites D/.gitignore when gitignore_for_layout changes it, through a
// temporary sibling and a rename, keeping its permission bits. A missing
// file, or one that is not a regular file, is left alone.
[[nodiscard]] std::expected<void, LayoutError> update_gitignore_layout(const std::filesystem::path& module_dir);

// Archives D/module.config.json when it only duplicates the `configure` of
// D/system/module.config.json, under the manifest lock, then deletes it.
[[nodiscard]] std::expected<void, LayoutError> archive_prior_manifest(const std::filesystem::path& module_dir,
                                                                      const std::filesystem::path& archive_dir);

// Byte equality of two files; recursive equality of two directories (a
// link on either side, or two entries of different kinds, are unequal).
[[nodiscard]] std::expected<bool, LayoutError> files_equal(const std::filesystem::path& a,
                                                           const std::filesystem::path& b);
[[nodiscard]] std::expected<bool, LayoutError> trees_equal(const std::filesystem::path& a,
                                                           const std::filesystem::path& b);

}  // namespace kavro::module_root
