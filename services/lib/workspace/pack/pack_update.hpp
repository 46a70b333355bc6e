#pragma once
// Moving an installed pack between its folder and its repository: connect
// and fork (the repository the pack answers to), update (fetch the newest
// source and merge it three ways into the folder, or leave the conflicts
// there as a pending merge), resolve (finish a pending merge from the folder
// as edited) and save (record the folder in the pack's own history, sending
// it or not, and activate it). Update, resolve and save hold a rollback
// before they change anything and put it back when they fail; on success the
// rollback stays held for the caller to discard or restore.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/content_checks.hpp"
#include "pack/install_record.hpp"

namespace kavro::pack {

inline constexpr std::string_view kConnectNeedsUrl =
    "Connect needs an existing repository URL. Create the repository separately, then connect its https URL.";
inline constexpr std::string_view kAlreadyConnected = "this pack is already connected to a repository";
inline constexpr std::string_view kDevGitMissing = "the pack development git directory is missing";
inline constexpr std::string_view kForkNeedsUrl = "fork needs the pack repository";
inline constexpr std::string_view kConnectBeforeFork = "connect a pack repository before forking";
inline constexpr std::string_view kRewrittenNoUpdate =
    "this pack's bound prefix differs from the prefix in its repository, so update cannot merge safely yet";
inline constexpr std::string_view kConnectBeforeUpdate = "connect a pack repository before updating";
inline constexpr std::string_view kPackIdentityChanged =
    "the pack repository changed its id or name; removal and a new install are required";
inline constexpr std::string_view kNoConflict = "this pack has no conflict to resolve";
inline constexpr std::string_view kMarkersRemain = "conflict markers remain; edit those files, then resolve";
inline constexpr std::string_view kSaveNeedsMessage = "saving a pack needs a short message";
inline constexpr std::string_view kConnectBeforePush = "connect a pack repository before pushing";
inline constexpr std::string_view kRewrittenNoSave =
    "a rewritten pack cannot be saved; its files use the bound prefix, not the prefix in the repository";
inline constexpr std::string_view kResolveBeforeSave = "resolve the pack conflict before saving";
inline constexpr std::string_view kSaveIdentityChanged = "a pack cannot change its id or name while saving";
inline constexpr std::size_t kSaveMessageLimit = 4096;

// What an update or a resolution did. `conflicts` is empty once applied;
// `removal_statements` remove the schema objects the new version dropped,
// for the caller to run after the action.
struct PackUpdateOutcome {
  InstallRecord record;
  std::vector<std::string> conflicts;
  std::vector<std::string> removal_statements;
  bool applied = false;
};
using PackUpdateReport = PackUpdateOutcome;

// "pack {} declares a separate screen repository. Repackage its screens into
// the pack. Saved files, history, and the previous web app stay."
[[nodiscard]] std::string separate_screen_repository_refusal(std::string_view id);

// A pack is in conflict while a merge waits: a pending commit or paths.
[[nodiscard]] bool pack_in_conflict(const InstallRecord& record);

// The removal statements of the current record's objects that the checked
// version no longer defines (kind, name and scope compared), in the current
// record's order.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> dropped_object_removal_statements(
    std::string_view bound_prefix, const std::vector<SchemaObject>& current, const std::vector<SchemaObject>& checked);

// Version, objects, depends, web and computed touches from `checked`; the
// frontend commit cleared; installed now; book written, then the pin.
[[nodiscard]] std::expected<PackUpdateOutcome, std::string> finish_pack_update(const std::filesystem::path& module_root,
                                                                               InstallRecord record,
                                                                               const CheckedPack& checked,
                                                                               std::vector<std::string> removals);

// The merged tree checked at the record's bound prefix (same id and name,
// dependencies met), put in place of the folder's content, activated; the
// record takes the new commit and the source ref ("HEAD" when none), the
// pending merge cleared.
[[nodiscard]] std::expected<PackUpdateOutcome, std::string> apply_pack_update(
    const std::filesystem::path& module_root, const std::filesystem::path& pack_folder,
    const std::filesystem::path& merged, std::string_view commit, const std::optional<std::string>& source_ref,
    InstallRecord record);

// The folder as it now stands checked and activated; the pending commit
// becomes the record's commit ("a resolved pack has no upstream commit to
// adopt" without one); the source ref stays.
[[nodiscard]] std::expected<PackUpdateOutcome, std::string> apply_resolved_pack_update(
    const std::filesystem::path& module_root, const std::filesystem::path& pack_folder, InstallRecord record);
[[nodiscard]] std::expected<PackUpdateOutcome, std::string> conclude_pack_merge(
    const std::filesystem::path& module_root, const std::filesystem::path& pack_folder, InstallRecord record);

// The pack's repository set (or confirmed, with none given) and made the
// remote origin of its git directory; a failed remote puts the old record
// back.
[[nodiscard]] std::expected<InstallRecord, std::string> connect_pack_repository(
    const std::filesystem::path& module_root, std::string_view name, const std::optional<std::string>& repository);

// A connected pack pointed at another repository (its fork).
[[nodiscard]] std::expected<InstallRecord, std::string> fork_pack(const std::filesystem::path& module_root,
                                                                  std::string_view name, std::string_view repository);

// Fetches the repository at `source_ref` (its default branch when none) and
// merges it into the pack folder. A pack in conflict only reports its paths.
[[nodiscard]] std::expected<PackUpdateOutcome, std::string> update_pack(const std::filesystem::path& module_root,
                                                                        std::string_view name,
                                                                        const std::optional<std::string>& source_ref);

// Finishes a pending merge once no file holds conflict markers.
[[nodiscard]] std::expected<PackUpdateOutcome, std::string> resolve_pack_conflict(
    const std::filesystem::path& module_root, std::string_view name);

// Checks the folder as it stands, commits it to the pack's history under
// `message` (sent to the repository with `send`), activates it and refreshes
// the record. A connected pack saved without sending keeps its commit.
[[nodiscard]] std::expected<InstallRecord, std::string> save_pack(const std::filesystem::path& module_root,
                                                                  std::string_view name, std::string_view message,
                                                                  bool send);

// The work of save_pack on a looked-up record, which it updates in place.
[[nodiscard]] std::expected<void, std::string> commit_pack_changes(const std::filesystem::path& module_root,
                                                                   InstallRecord& record, std::string_view message,
                                                                   bool send);

}  // namespace kavro::pack
