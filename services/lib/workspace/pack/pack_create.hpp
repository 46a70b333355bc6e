#pragma once
// Packs that start inside the module instead of being fetched: create makes
// an empty pack (manifest, READMEs, knowledge folder, development history,
// pack book); adopt turns module content (an unowned extension schema
// folder, tools, heartbeats, a screen directory and its views) into a pack,
// putting everything back when it cannot finish. A failed create removes
// what it made, as a failed adopt does.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pack/content_checks.hpp"
#include "pack/install_record.hpp"
#include "pack/pack_manifest.hpp"
#include "pack/pack_web.hpp"

namespace kavro::pack {

inline constexpr std::string_view kPackNameRule =
    "a pack name and prefix are lowercase letters and digits, starting with a letter";
inline constexpr std::string_view kPackNameInstalled = "a pack with that name is already installed";
inline constexpr std::string_view kPackIdOrPrefixUsed = "that pack id or prefix is already used in this module";
inline constexpr std::string_view kScreenPathOutside = "a screen path has to stay inside this module";
inline constexpr std::string_view kScreenNeedsIndex = "a pack screen directory needs index.tsx";
inline constexpr std::string_view kPackFileStem = "a pack file name is a lowercase stem";
inline constexpr std::string_view kShippedToolStays = "a shipped tool stays in system/tools";
inline constexpr std::string_view kExtensionNotDirectory = "the extension folder for this prefix is not a directory";
inline constexpr std::string_view kExtensionEmpty = "the extension folder for this prefix is empty";
inline constexpr std::string_view kViewNeedsId = "a pack view needs an id";
inline constexpr std::string_view kViewsNeedScreens = "pack web.views need web.screens";
inline constexpr std::string_view kAdoptNeedsContent =
    "adopt needs an unowned extension folder, a tool, a heartbeat, or a screen directory";
inline constexpr std::string_view kForkTs = "system/web-app/src/fork.ts";

// An adopted file: where it is in the module, where it goes in the pack.
struct AdoptedFile {
  std::filesystem::path source;
  std::string target;  // "tools/<name>.md" or "heartbeats/<name>.md"
};
// A moved file and the bytes it held, for putting it back.
struct MovedFile {
  std::filesystem::path source;
  std::string bytes;
};

struct AdoptRequest {
  std::string name;
  std::string prefix;
  std::string version;
  std::string repository;  // empty for none
  std::vector<std::string> tools;
  std::vector<std::string> heartbeats;
  std::optional<std::string> screen_dir;  // module-relative
  std::vector<WebView> views;
};

[[nodiscard]] std::expected<void, std::string> check_pack_name_free(const std::filesystem::path& module_root,
                                                                    std::string_view name, std::string_view prefix,
                                                                    std::string_view version);
[[nodiscard]] Web new_pack_web_section(const std::vector<WebView>& views);
[[nodiscard]] Manifest new_pack_manifest(std::string_view name, std::string_view prefix, std::string_view version,
                                         std::optional<Web> web);
[[nodiscard]] std::expected<void, std::string> write_pack_text_file(const std::filesystem::path& path,
                                                                    std::string_view text);
[[nodiscard]] std::expected<void, std::string> create_bots_dir(const std::filesystem::path& pack_folder);
[[nodiscard]] std::expected<void, std::string> create_heartbeats_dir(const std::filesystem::path& pack_folder);
[[nodiscard]] std::expected<std::filesystem::path, std::string> adopt_screen_directory(
    const std::filesystem::path& module_root, std::string_view relative);
[[nodiscard]] std::expected<bool, std::string> folder_holds_files(const std::filesystem::path& folder);
[[nodiscard]] std::expected<std::vector<AdoptedFile>, std::string> adopt_tool_files(
    const std::filesystem::path& module_root, std::string_view source_folder, const std::vector<std::string>& names,
    bool refuse_shipped, bool allow_hyphen);

// The development history ("Start the pack." on main) and the pack book of
// a new pack (source ref "main").
[[nodiscard]] std::expected<InstallRecord, std::string> init_pack_folder(const std::filesystem::path& module_root,
                                                                         std::string_view name,
                                                                         std::string_view repository,
                                                                         const CheckedPack& checked);

// `path` given its earlier bytes back, or removed when it had none. Never
// reports; never follows a link under the module root.
void put_back_file(const std::filesystem::path& module_root, const std::filesystem::path& path,
                   const std::optional<std::string>& bytes);
// Removes the new pack folder and (with `remove_git`: one the adoption
// made, not one that was there before) its git directory, then writes every
// moved file back. Never reports.
void undo_pack_adoption(const std::filesystem::path& module_root, std::string_view name,
                        const std::vector<MovedFile>& moved, bool remove_git = true);

[[nodiscard]] std::expected<InstallRecord, std::string> create_pack(const std::filesystem::path& module_root,
                                                                    std::string_view name, std::string_view prefix,
                                                                    std::string_view repository,
                                                                    std::string_view version);
[[nodiscard]] std::expected<InstallRecord, std::string> adopt_into_pack(const std::filesystem::path& module_root,
                                                                        const AdoptRequest& request);

// What an adoption changed outside the new pack: the files it moved in with
// their bytes, fork.ts as it stood, and whether the git directory is its own.
struct AdoptionUndo {
  std::string name;
  std::filesystem::path fork_ts;
  std::optional<std::string> fork_text;
  std::vector<MovedFile> moved;
  bool remove_git = true;
};
struct AdoptedPack {
  InstallRecord record;
  AdoptionUndo undo;
};
// As adopt_into_pack, with what a later refusal needs to put the module back.
[[nodiscard]] std::expected<AdoptedPack, std::string> adopt_into_pack_undoably(const std::filesystem::path& module_root,
                                                                               const AdoptRequest& request);
// Takes an adopted pack out again: its folder, book, rollback and (when the
// adoption made it) git directory; every moved file and fork.ts get their
// bytes back. The schema folder it took over was never moved, so it stays.
// Fails with the first step that could not be carried out (the rest still
// run).
[[nodiscard]] std::expected<void, std::string> undo_adopted_pack(const std::filesystem::path& module_root,
                                                                 const AdoptionUndo& undo);

}  // namespace kavro::pack
