#pragma once
// Taking an installed pack out of a module: a dry run that reports what a
// purge would remove, a detach that keeps the files as module content and
// drops what made them a pack, a purge that removes the files too and hands
// back the statements that remove its database objects, and the forgetting
// of a pack that a failed change had just installed.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_rollback.hpp"

namespace kavro::pack {

enum class PackRemovalMode { kDryRun, kDetach, kPurge };

// "dry_run", "detach", "purge".
[[nodiscard]] std::string_view pack_removal_mode_name(PackRemovalMode mode);

struct PackRemovalReport {
  std::string id;
  std::string name;
  PackRemovalMode mode = PackRemovalMode::kDryRun;  // effective: a dry run may come back as detach
  std::vector<std::string> files;                   // relative to the pack folder, sorted
  std::string schema_dir;                           // system/database/schema/900_extension/<prefix>
  std::vector<std::string> statements;              // empty for a detach
  bool applied = false;
  std::optional<std::string> note;
};

inline constexpr std::string_view kDetachSymlink = "detach does not follow a symlink";
inline constexpr std::string_view kPurgeSymlink = "purge does not follow a symlink";
inline constexpr std::string_view kPurgeUnproven = "a pack folder has no prefix this purge can prove";

// The report of removing pack `name` in `mode`; changes nothing. Refusals:
// "no pack with that name is installed", "pack {} cannot be removed; {}",
// the prefix proof's texts (a dry run turns them into a detach with a note),
// the link checks' texts, the file walk's, the removal statements'.
[[nodiscard]] std::expected<PackRemovalReport, std::string> plan_pack_removal(const std::filesystem::path& module_root,
                                                                              std::string_view name,
                                                                              PackRemovalMode mode);

// The plan, carried out for detach and purge (`applied` true). Detach drops
// the git directory, the pack book, the pack's unit and pack rows and its
// pin; purge first removes the pack folder and its extension folder. No
// removal follows a link. A failure stops at its step.
[[nodiscard]] std::expected<PackRemovalReport, std::string> detach_or_purge_pack(
    const std::filesystem::path& module_root, std::string_view name, PackRemovalMode mode);

// Takes out a pack by id that a failed change had just installed: folder,
// extension folder, book and pin when a book is there; the git directory and
// the rollback folder in every case.
[[nodiscard]] std::expected<void, std::string> forget_pack(const std::filesystem::path& module_root,
                                                           std::string_view id);
[[nodiscard]] std::expected<void, std::string> discard_new_pack(const std::filesystem::path& module_root,
                                                                std::string_view id);

}  // namespace kavro::pack
