/*
 * Makes a new pack inside a module, either empty or from tools, heartbeats, screens and a database
 * extension that already exist there. Both ways test the request before writing anything, fill the
 * pack folder, have it checked as a whole, then start its git history and write its install
 * record. Any failure after the first write goes through an undo that removes what was made.
 * Adoption also takes the source files away, so it keeps their bytes in memory and can hand them
 * to the caller, who may reverse a finished adoption later.
 */
#include "pack/pack_create.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "pack/detail/pack_git_files.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/fork_view.hpp"
#include "pack/installed_packs.hpp"
#include "pack/manifest_rules.hpp"
#include "pack/pack_activation.hpp"
#include "pack/pack_cortex_cards.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_install.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "pack/pack_paths.hpp"
#include "pack/pack_rollback.hpp"
#include "pack/pack_tree_copy.hpp"
#include "pack/repository_address.hpp"
#include "pack/unit_path.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kCreateSymlink = "a new pack does not follow a symlink";
constexpr std::string_view kStartMessage = "Start the pack.";

constexpr std::string_view kToolsReadme =
    "# Tools\n\n- [[/system/cortex/models/procedures/add-a-tool|Add a tool]]\n\nThis README is not a tool.\n";
constexpr std::string_view kHeartbeatsReadme =
    "# Heartbeats\n\n- [[/system/cortex/models/procedures/add-a-heartbeat|Add a heartbeat]]\n\n"
    "README.md is not a heartbeat.\n";
constexpr std::string_view kBotsReadme =
    "# Bots\n\n- [[/system/cortex/models/kavro/modules/packs|Pack operations]]\n\nThis README is not a bot.\n";

bool create_target_exists(const stdfs::path& path) { return detail::exists_following(path); }

// Looks at the entry itself, so a link whose target is gone still counts as present. A lookup that
// fails reads as absent.
bool create_entry_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

std::string created_readme(std::string_view name, bool connected) {
  return fmt::format(
      "# {} pack\n\n- [[/system/cortex/models/kavro/modules/packs|Pack operations]]\n"
      "- [[/system/cortex/models/procedures/change-the-web-app|Change the Web App]]\n\n{}\n",
      name, connected ? "A repository is connected." : "No remote is connected.");
}

// Creating, starting git and undoing all get the folder from here, so they agree on one path for a
// name.
std::expected<stdfs::path, std::string> create_pack_folder(const stdfs::path& root, std::string_view name) {
  auto relative = pack_directory(root.string(), name);
  if (!relative) return std::unexpected(relative.error());
  return root / *relative;
}

// Trims in place, so the caller goes on with the trimmed address. An empty one is valid and means
// the pack has no repository.
std::expected<void, std::string> trimmed_checked_repository(std::string& repository) {
  repository = std::string(text::trim_unicode(repository));
  if (repository.empty()) return {};
  return validate_pack_repository_url(repository);
}

// No dot, slash or backslash can pass, so the name with ".md" added stays a single file directly
// in its source folder. The hyphen is allowed for heartbeats and not for tools.
bool is_adopt_file_stem(std::string_view name, bool allow_hyphen) {
  if (name.empty() || name.size() > 200 || name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (allow_hyphen && c == '-');
    if (!ok) return false;
  }
  return text::ascii_lower(name) != "readme";
}

// True when any line reads like `handler: builtin_x`, with blanks allowed around both parts; 8 is
// the length of `handler:`. The whole text is searched, not just its front matter.
bool is_shipped_tool(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text::trim_unicode(text.substr(start, end - start));
    if (line.starts_with("handler:") && text::trim_unicode(line.substr(8)).starts_with("builtin_")) return true;
    start = end + 1;
  }
  return false;
}

// Takes out everything a create made, none of it through a link.
void remove_created_pack(const stdfs::path& root, std::string_view name, std::string_view prefix,
                         const stdfs::path& folder, bool git_was_there) {
  (void)remove_unit_tree(root, folder, kCreateSymlink);
  (void)remove_unit_tree(root, pack_extension_folder(root, prefix), kCreateSymlink);
  // Git data that was there before the create belongs to something earlier and is left in place.
  if (!git_was_there) (void)remove_unit_tree(root, pack_git_dir(root, name), kCreateSymlink);
  (void)remove_unit_tree(root, pack_book_path(root, name), kCreateSymlink);
  // Comes last, since the folders above become empty only once the trees in them are gone. Results
  // are dropped throughout, so one failed step does not stop the next and the caller's first error
  // stays the one reported.
  remove_empty_pack_folders(root);
}

// Folders are made before the files that go in them. The `cortex` folder is missing from the list
// on purpose: write_pack_cortex_readmes refuses one that already exists.
std::expected<void, std::string> fill_created_pack(const stdfs::path& folder, const Manifest& manifest,
                                                   bool connected) {
  for (const char* sub : {"database/schema", "tools", "heartbeats", "bots"}) {
    if (auto made = detail::make_directories(folder / sub); !made) return made;
  }
  if (auto written = write_pack_manifest(folder / "pack.json", manifest); !written) return written;
  const std::pair<const char*, std::string> files[] = {{"README.md", created_readme(manifest.name, connected)},
                                                       {"tools/README.md", std::string(kToolsReadme)},
                                                       {"heartbeats/README.md", std::string(kHeartbeatsReadme)},
                                                       {"bots/README.md", std::string(kBotsReadme)}};
  for (const auto& [path, text] : files) {
    if (auto written = write_pack_text_file(folder / path, text); !written) return written;
  }
  return write_pack_cortex_readmes(folder, manifest.name);
}

// Cuts the registrations of `views` out of fork.ts; an unreadable file is
// left alone.
std::expected<void, std::string> unregister_views(const stdfs::path& root, const std::vector<WebView>& views) {
  const auto path = root / kForkTs;
  auto text = detail::read_whole_file(path);
  if (!text) return {};
  std::string current = std::move(*text);
  for (const auto& view : views) {
    // Scanned again for each view, because the cuts made for the one before have shifted the
    // offsets.
    auto registrations = scan_view_registrations(current);
    // Goes from the last registration to the first. With spans 10 to 20 and 40 to 55, cutting the
    // later one leaves the first span's offsets true; the other way round, the second would be 10
    // too high.
    for (auto it = registrations.rbegin(); it != registrations.rend(); ++it) {
      if (it->id == view.id) current.erase(it->start, it->end - it->start);
    }
    // A second look at the result, which stops the adoption when the id is still registered after
    // the cuts.
    const auto left = registered_view_ids(current);
    if (std::find(left.begin(), left.end(), view.id) != left.end()) {
      return std::unexpected(
          fmt::format("src/fork.ts still registers {}. An adopted view cannot stay registered there", view.id));
    }
  }
  if (auto checked = check_unit_path(root, path, kCreateSymlink); !checked) return checked;
  return write_pack_text_file(path, current);
}

// What an adoption will do, settled by adopt_into_pack_undoably before the first write and then
// only read by write_adopted_pack.
struct AdoptionPlan {
  stdfs::path folder;
  bool adopt_extension = false;
  std::optional<stdfs::path> screen_dir;
  std::vector<AdoptedFile> files;  // tools, then heartbeats
};

// Carries out the plan and returns the checked pack. It does not clean up after itself: on failure
// the pack folder may be half filled, and the caller undoes it with the help of `moved`, which is
// filled as the files go.
std::expected<CheckedPack, std::string> write_adopted_pack(const stdfs::path& root, const AdoptRequest& request,
                                                           const AdoptionPlan& plan, const Manifest& manifest,
                                                           std::vector<MovedFile>& moved) {
  if (plan.adopt_extension) {
    // The extension and the screens are copied into the pack, while the tools and heartbeats below
    // are moved and their sources deleted.
    if (auto copied = copy_pack_tree(pack_extension_folder(root, request.prefix), plan.folder / "database/schema");
        !copied) {
      return std::unexpected(copied.error());
    }
  }
  if (plan.screen_dir) {
    if (auto copied = copy_pack_tree(*plan.screen_dir, plan.folder / "web"); !copied) {
      return std::unexpected(copied.error());
    }
    // fork.ts is touched only when the request names views; screens can be adopted without any.
    if (!request.views.empty()) {
      if (auto cut = unregister_views(root, request.views); !cut) return std::unexpected(cut.error());
    }
  }
  if (auto written = write_pack_manifest(plan.folder / "pack.json", manifest); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = write_pack_text_file(
          plan.folder / "README.md",
          fmt::format("# {} pack\n\n- [[/system/cortex/models/kavro/modules/packs|Pack operations]]\n\n"
                      "Adopted from work already in this module.\n",
                      request.name));
      !written) {
    return std::unexpected(written.error());
  }
  if (auto cortex = write_pack_cortex_readmes(plan.folder, request.name); !cortex) {
    return std::unexpected(cortex.error());
  }
  for (const auto& file : plan.files) {
    auto bytes = detail::read_whole_file(file.source);
    if (!bytes) return std::unexpected(bytes.error());
    const auto target = plan.folder / file.target;
    if (auto made = detail::make_directories(target.parent_path()); !made) return std::unexpected(made.error());
    if (auto written = write_pack_text_file(target, *bytes); !written) return std::unexpected(written.error());
    // Recorded before the source is removed. If the removal fails, the undo still knows this file
    // and writes its bytes back; in the other order a failure between the two steps could lose it.
    moved.push_back(MovedFile{file.source, std::move(*bytes)});
    std::error_code ec;
    stdfs::remove(file.source, ec);
    if (ec) return std::unexpected(detail::errno_text(ec.value()));
  }
  // Done last, when the folder holds everything the check has to see.
  return check_pack_at_prefix(root, plan.folder, request.prefix);
}

}  // namespace

// Goes from the cheapest test to the widest: the form of name, prefix and version, then this
// pack's own install record, then the list of installed packs. It changes nothing in the pack
// folders itself, and both create_pack and adoption call it before their first write.
std::expected<void, std::string> check_pack_name_free(const stdfs::path& module_root, std::string_view name,
                                                      std::string_view prefix, std::string_view version) {
  if (!is_lowercase_word(name) || !is_lowercase_word(prefix)) return std::unexpected(std::string(kPackNameRule));
  // The result is the other way round from its neighbours: a value here is the refusal's text, and
  // none means the version is good.
  if (auto bad = validate_pack_version(version)) return std::unexpected(*bad);
  if (find_install_record(module_root, name)) return std::unexpected(std::string(kPackNameInstalled));
  auto packs = list_installed_packs(module_root, true);
  if (!packs) return std::unexpected(packs.error());
  // A pack without an id is one that could not be read, so its name and its bound prefix are each
  // compared with both the new name and the new prefix. This loop runs to its end first, so that
  // the message naming the folder wins over the general one below.
  for (const auto& pack : *packs) {
    if (pack.id.empty() &&
        (pack.name == name || pack.name == prefix || pack.bound_prefix == name || pack.bound_prefix == prefix)) {
      return std::unexpected(
          fmt::format("the unreadable folder system/packs/{} already uses this name or prefix", pack.name));
    }
  }
  for (const auto& pack : *packs) {
    // The id is compared with the name because new_pack_manifest gives a new pack its name as its
    // id.
    if (pack.bound_prefix == prefix || pack.id == name) return std::unexpected(std::string(kPackIdOrPrefixUsed));
  }
  return {};
}

Web new_pack_web_section(const std::vector<WebView>& views) {
  Web web;
  // Must match the folder write_adopted_pack copies the screens into, which is `web` below the
  // pack folder.
  web.screens = "web";
  web.views = views;
  return web;
}

// Id and name start out equal. `web` stays unset for a pack without screens, as in create_pack.
Manifest new_pack_manifest(std::string_view name, std::string_view prefix, std::string_view version,
                           std::optional<Web> web) {
  Manifest manifest;
  manifest.id = std::string(name);
  manifest.name = std::string(name);
  manifest.version = std::string(version);
  manifest.prefix = std::string(prefix);
  manifest.kavro = "*";
  manifest.web = std::move(web);
  return manifest;
}

// Replaces the file's content whole; the parent folder must already exist.
std::expected<void, std::string> write_pack_text_file(const stdfs::path& path, std::string_view text) {
  // Cleared so that a leftover value from an earlier call is not reported as this write's reason.
  // When the stream fails without setting errno, EIO is given.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected(detail::errno_text(errno != 0 ? errno : EIO));
  return {};
}

std::expected<void, std::string> create_bots_dir(const stdfs::path& pack_folder) {
  return detail::make_directories(pack_folder / "bots");
}

std::expected<void, std::string> create_heartbeats_dir(const stdfs::path& pack_folder) {
  return detail::make_directories(pack_folder / "heartbeats");
}

// Takes a path relative to the module and returns it joined to the root. Refused are absolute
// paths, backslashes, anything at or below the two packs folders, and empty, `.` or `..` segments.
std::expected<stdfs::path, std::string> adopt_screen_directory(const stdfs::path& module_root,
                                                               std::string_view relative) {
  bool bad = relative.empty() || relative.front() == '/' || relative.find('\\') != std::string_view::npos ||
             relative == "packs" || relative.starts_with("packs/") || relative == "system/packs" ||
             relative.starts_with("system/packs/");
  std::size_t start = 0;
  // The bound includes the size itself so that a trailing slash is noticed: `screens/` has length
  // 8, the second round starts at 8 and finds an empty segment. For `screens` the next start is 8,
  // past its length of 7, and the loop ends.
  while (!bad && start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto segment = relative.substr(start, end - start);
    bad = segment.empty() || segment == "." || segment == "..";
    start = end + 1;
  }
  if (bad) return std::unexpected(std::string(kScreenPathOutside));
  const auto dir = module_root / std::string(relative);
  std::error_code ec;
  // symlink_status makes a linked index.tsx fail this test, since a link is not a regular file to
  // it.
  if (!stdfs::is_regular_file(stdfs::symlink_status(dir / "index.tsx", ec))) {
    return std::unexpected(std::string(kScreenNeedsIndex));
  }
  if (auto checked = check_unit_path(module_root, dir, kPackFileSymlink); !checked) {
    return std::unexpected(checked.error());
  }
  return dir;
}

// Descends until it meets the first regular file. Folders that hold only empty folders count as
// empty, and a link met on the way is an error.
std::expected<bool, std::string> folder_holds_files(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(detail::errno_text(ec.value()));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    const auto status = stdfs::symlink_status(it->path(), ec);
    if (ec) return std::unexpected(detail::errno_text(ec.value()));
    if (stdfs::is_symlink(status)) return std::unexpected(std::string(kPackFileSymlink));
    if (stdfs::is_regular_file(status)) return true;
    if (stdfs::is_directory(status)) {
      auto inner = folder_holds_files(it->path());
      // Passes on both a failure and a yes from the inner folder; only a plain no lets the loop
      // continue with the next entry.
      if (!inner || *inner) return inner;
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished
  // and the error is seen only here.
  if (ec) return std::unexpected(detail::errno_text(ec.value()));
  return false;
}

// Checks the named files and works out where they go, but moves nothing. One bad name refuses the
// whole list, so write_adopted_pack never starts on part of it.
std::expected<std::vector<AdoptedFile>, std::string> adopt_tool_files(const stdfs::path& module_root,
                                                                      std::string_view source_folder,
                                                                      const std::vector<std::string>& names,
                                                                      bool refuse_shipped, bool allow_hyphen) {
  std::vector<AdoptedFile> files;
  // The last segment becomes the folder inside the pack: `system/tools` with the name `lookup`
  // gives the target `tools/lookup.md`.
  const std::string last(stdfs::path(source_folder).filename().string());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& name = names[i];
    // The second half finds repeats by searching the names before this one. In a, b, a the third
    // is found at index 0 and not at its own index 2, so the list is refused; a repeat would
    // otherwise be moved twice.
    if (!is_adopt_file_stem(name, allow_hyphen) ||
        std::find(names.begin(), names.begin() + static_cast<long>(i), name) != names.begin() + static_cast<long>(i)) {
      return std::unexpected(std::string(kPackFileStem));
    }
    const auto source = module_root / std::string(source_folder) / (name + ".md");
    if (auto checked = check_unit_path(module_root, source, kPackFileSymlink); !checked) {
      return std::unexpected(checked.error());
    }
    auto text = detail::read_whole_file(source);
    if (!text) return std::unexpected(fmt::format("that file is not in {}", source_folder));
    if (refuse_shipped && is_shipped_tool(*text)) return std::unexpected(std::string(kShippedToolStays));
    files.push_back(AdoptedFile{source, fmt::format("{}/{}.md", last, name)});
  }
  return files;
}

// Shared last step of creating and adopting. The record holds the first commit, so git comes
// before it, and the pack folder must be complete by then to be part of that commit. A failure
// here leaves its traces for the caller to remove.
std::expected<InstallRecord, std::string> init_pack_folder(const stdfs::path& module_root, std::string_view name,
                                                           std::string_view repository, const CheckedPack& checked) {
  auto folder = create_pack_folder(module_root, name);
  if (!folder) return std::unexpected(folder.error());
  auto commit = init_pack_dev_git(pack_git_dir(module_root, name), *folder, kStartMessage);
  if (!commit) return std::unexpected(commit.error());
  auto record = new_install_record(checked, repository, std::string("main"), *commit, std::nullopt);
  if (auto written = write_install_record(module_root, record); !written) return std::unexpected(written.error());
  return record;
}

// Sets a path back to an earlier state: with bytes it is written again, its folder included, and
// without bytes it is removed. It reports nothing, so a caller that needs to know of a refused
// path asks check_unit_path itself.
void put_back_file(const stdfs::path& module_root, const stdfs::path& path, const std::optional<std::string>& bytes) {
  if (!check_unit_path(module_root, path, kCreateSymlink)) return;
  if (bytes) {
    (void)detail::make_directories(path.parent_path());
    (void)write_pack_text_file(path, *bytes);
  } else {
    std::error_code ec;
    stdfs::remove(path, ec);
  }
}

// Removes the pack folder, its git data if asked, and then restores the moved files. The install
// record and fork.ts are not handled here; adopt_into_pack_undoably deals with both beside this
// call.
void undo_pack_adoption(const stdfs::path& module_root, std::string_view name, const std::vector<MovedFile>& moved,
                        bool remove_git) {
  if (auto folder = create_pack_folder(module_root, name)) (void)remove_unit_tree(module_root, *folder, kCreateSymlink);
  if (remove_git) (void)remove_unit_tree(module_root, pack_git_dir(module_root, name), kCreateSymlink);
  for (const auto& file : moved) put_back_file(module_root, file.source, file.bytes);
  remove_empty_pack_folders(module_root);
}

// Everything up to the folder test is read or compared only, so those refusals need no cleaning
// up.
std::expected<InstallRecord, std::string> create_pack(const stdfs::path& module_root, std::string_view name,
                                                      std::string_view prefix, std::string_view repository,
                                                      std::string_view version) {
  std::string address(repository);
  if (auto valid = trimmed_checked_repository(address); !valid) return std::unexpected(valid.error());
  if (auto free = check_pack_name_free(module_root, name, prefix, version); !free) {
    return std::unexpected(free.error());
  }
  auto folder = create_pack_folder(module_root, name);
  if (!folder) return std::unexpected(folder.error());
  // Asked both ways, through a link and at the entry itself, so that a link with a missing target
  // also blocks the name.
  if (create_target_exists(*folder) || create_entry_exists(*folder))
    return std::unexpected(std::string(kPackFolderExists));
  if (auto checked = check_unit_path(module_root, *folder, kCreateSymlink); !checked) {
    return std::unexpected(checked.error());
  }
  // Must be asked before init_pack_folder runs, which sets up git at this path; afterwards the
  // answer would no longer tell old from new.
  const bool git_was_there = create_entry_exists(pack_git_dir(module_root, name));
  // Called on the spot, so that every early return inside lands at the single clean-up after it.
  // Activation follows the check because it works on the checked pack.
  auto made = [&]() -> std::expected<InstallRecord, std::string> {
    const auto manifest = new_pack_manifest(name, prefix, version, std::nullopt);
    if (auto filled = fill_created_pack(*folder, manifest, !address.empty()); !filled) {
      return std::unexpected(filled.error());
    }
    auto checked = check_pack_at_prefix(module_root, *folder, prefix);
    if (!checked) return std::unexpected(checked.error());
    if (auto active = activate_pack(module_root, *checked); !active) return std::unexpected(active.error());
    return init_pack_folder(module_root, name, address, *checked);
  }();
  if (!made) remove_created_pack(module_root, name, prefix, *folder, git_was_there);
  return made;
}

// For callers that will not reverse the adoption: the undo data, with the bytes of the moved
// files, is dropped.
std::expected<InstallRecord, std::string> adopt_into_pack(const stdfs::path& module_root, const AdoptRequest& request) {
  auto adopted = adopt_into_pack_undoably(module_root, request);
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  return std::move(adopted->record);
}

// Reverses an adoption that had succeeded. Unlike the undo after a failure it reports trouble, yet
// goes on through the remaining steps, so as much as possible is put back. Only a name that yields
// no folder stops it before it starts.
std::expected<void, std::string> undo_adopted_pack(const stdfs::path& module_root, const AdoptionUndo& undo) {
  // Starts as success, and keep_first overwrites it once at most, so the caller learns the first
  // thing that went wrong.
  std::expected<void, std::string> outcome;
  const auto keep_first = [&](std::expected<void, std::string> step) {
    if (!step && outcome) outcome = std::move(step);
  };
  auto folder = create_pack_folder(module_root, undo.name);
  if (!folder) return std::unexpected(folder.error());
  keep_first(remove_unit_tree(module_root, *folder, kCreateSymlink));
  if (undo.remove_git) keep_first(remove_unit_tree(module_root, pack_git_dir(module_root, undo.name), kCreateSymlink));
  keep_first(remove_unit_tree(module_root, pack_book_path(module_root, undo.name), kCreateSymlink));
  keep_first(discard_pack_rollback(module_root, undo.name));
  for (const auto& file : undo.moved) {
    // put_back_file returns nothing and quietly leaves a refused path alone; asking here as well
    // gets the refusal into the outcome.
    keep_first(check_unit_path(module_root, file.source, kCreateSymlink));
    put_back_file(module_root, file.source, file.bytes);
  }
  if (undo.fork_text) {
    keep_first(check_unit_path(module_root, undo.fork_ts, kCreateSymlink));
    put_back_file(module_root, undo.fork_ts, undo.fork_text);
  }
  remove_empty_pack_folders(module_root);
  return outcome;
}

// Runs in two halves. Up to the manifest it validates and fills the plan, with plain returns; from
// write_adopted_pack on, each failure goes through `undo` before it returns.
std::expected<AdoptedPack, std::string> adopt_into_pack_undoably(const stdfs::path& module_root,
                                                                 const AdoptRequest& request) {
  std::string address(request.repository);
  if (auto valid = trimmed_checked_repository(address); !valid) return std::unexpected(valid.error());
  if (auto free = check_pack_name_free(module_root, request.name, request.prefix, request.version); !free) {
    return std::unexpected(free.error());
  }
  AdoptionPlan plan;
  auto folder = create_pack_folder(module_root, request.name);
  if (!folder) return std::unexpected(folder.error());
  if (create_target_exists(*folder) || create_entry_exists(*folder))
    return std::unexpected(std::string(kPackFolderExists));
  plan.folder = *folder;
  const auto extension = pack_extension_folder(module_root, request.prefix);
  // No extension folder is fine, since the pack may consist of other things, but one that exists
  // must be a directory with at least one file in it.
  if (create_target_exists(extension)) {
    std::error_code ec;
    if (!stdfs::is_directory(stdfs::status(extension, ec))) return std::unexpected(std::string(kExtensionNotDirectory));
    auto holds = folder_holds_files(extension);
    if (!holds) return std::unexpected(holds.error());
    if (!*holds) return std::unexpected(std::string(kExtensionEmpty));
    plan.adopt_extension = true;
  }
  for (const auto& view : request.views) {
    // unregister_views finds registrations by id, so a view without one could not be cut out of
    // fork.ts.
    if (view.id.empty()) return std::unexpected(std::string(kViewNeedsId));
  }
  if (!request.views.empty() && !request.screen_dir) return std::unexpected(std::string(kViewsNeedScreens));
  if (request.screen_dir) {
    auto screen = adopt_screen_directory(module_root, *request.screen_dir);
    if (!screen) return std::unexpected(screen.error());
    plan.screen_dir = *screen;
  }
  if (!plan.adopt_extension && request.tools.empty() && request.heartbeats.empty() && !plan.screen_dir) {
    return std::unexpected(std::string(kAdoptNeedsContent));
  }
  // The two flags differ by kind: a tool with a built-in handler is refused and hyphens are not
  // allowed, while heartbeats have no such handler test and may carry hyphens.
  auto tools = adopt_tool_files(module_root, "system/tools", request.tools, true, false);
  if (!tools) return std::unexpected(tools.error());
  auto heartbeats = adopt_tool_files(module_root, "system/heartbeats", request.heartbeats, false, true);
  if (!heartbeats) return std::unexpected(heartbeats.error());
  plan.files = std::move(*tools);
  plan.files.insert(plan.files.end(), heartbeats->begin(), heartbeats->end());
  const auto fork_ts = module_root / kForkTs;
  std::optional<std::string> fork_text;
  // Read before write_adopted_pack, which may cut registrations from this file; later there would
  // be no original text to put back.
  if (auto kept = detail::read_whole_file(fork_ts)) fork_text = std::move(*kept);
  std::optional<Web> web;
  if (plan.screen_dir) web = new_pack_web_section(request.views);
  const auto manifest = new_pack_manifest(request.name, request.prefix, request.version, std::move(web));
  std::vector<MovedFile> moved;
  const bool git_was_there = create_entry_exists(pack_git_dir(module_root, request.name));
  // Captures `moved` by reference, so it restores exactly the files that were recorded by the time
  // of the failure.
  auto undo = [&] {
    put_back_file(module_root, fork_ts, fork_text);
    undo_pack_adoption(module_root, request.name, moved, !git_was_there);
  };
  auto checked = write_adopted_pack(module_root, request, plan, manifest, moved);
  if (!checked) {
    undo();
    return std::unexpected(checked.error());
  }
  auto record = init_pack_folder(module_root, request.name, address, *checked);
  // Setting the remote can fail after the record is already written. Turning `record` into an
  // error sends that case through the same undo as a failed init.
  if (record && !address.empty()) {
    if (auto origin = set_pack_origin(pack_git_dir(module_root, request.name), address); !origin) {
      record = std::unexpected(origin.error());
    }
  }
  if (!record) {
    (void)remove_unit_tree(module_root, pack_book_path(module_root, request.name), kCreateSymlink);
    // The install record was removed just before, as `undo` does not cover it and init_pack_folder
    // may have written it.
    undo();
    return std::unexpected(std::move(record.error()));
  }
  // The saved texts move into the result, so `undo` must not be called from here on; reversing is
  // now up to undo_adopted_pack.
  return AdoptedPack{std::move(*record),
                     AdoptionUndo{request.name, fork_ts, std::move(fork_text), std::move(moved), !git_was_there}};
}

}  // namespace kavro::pack
