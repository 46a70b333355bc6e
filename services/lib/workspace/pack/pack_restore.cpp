/*
 * Rebuilds the packs named in the lock file from their pinned repositories and commits.
 * restore_packs_from_lock first clones each locked pack into a temporary tree, orders the packs,
 * rewrites prefixes and looks for unsaved work, leaving the installed packs untouched. Only then
 * does it place them one at a time, dependencies first, writing a record for each. The second
 * phase does not undo packs it has already placed, so a refusal that can be made early belongs in
 * the first. The lock's bytes are kept from the start and compared at the end.
 */
#include "pack/pack_restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "fs/temp_tree.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/detail/tree_walk.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/installed_packs.hpp"
#include "pack/lock_file.hpp"
#include "pack/manifest_rules.hpp"
#include "pack/pack_activation.hpp"
#include "pack/pack_books.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_install.hpp"
#include "pack/pack_lock_upkeep.hpp"
#include "pack/pack_tree_copy.hpp"
#include "pack/prefix_rewrite.hpp"
#include "pack/unit_path.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace restore_detail {

// One locked pack after its clone. `tree` is a path inside `temp`, so the two have to stay
// together for as long as the tree is read.
struct Fetched {
  PackPin pin;
  fs::TempTree temp;
  std::filesystem::path tree;
  Manifest manifest;
  std::string commit;
};

std::unexpected<std::string> os_failure(int number) { return std::unexpected(detail::errno_text(number)); }

// Returns indexes into `packs` with each pack after the locked packs it depends on. It counts
// unmet dependencies per pack and releases a pack when its count reaches zero. If "alpha" depends
// on "zeta", the counts are 1 and 0, so zeta is placed first and alpha follows, despite the
// alphabet.
std::expected<std::vector<std::size_t>, std::string> restore_order(const std::vector<Fetched>& packs) {
  std::map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    // Dependencies are resolved by id, so two packs with one id would make the target ambiguous.
    if (!by_id.emplace(packs[i].manifest.id, i).second) {
      return std::unexpected(fmt::format("two locked packs declare the id {}", packs[i].manifest.id));
    }
  }
  std::vector<std::size_t> unmet(packs.size(), 0);
  std::vector<std::vector<std::size_t>> dependants(packs.size());
  for (std::size_t i = 0; i < packs.size(); ++i) {
    std::vector<std::string> named;
    for (const auto& depend : packs[i].manifest.depends) {
      // A pack that names itself would wait for itself and never reach zero. A repeated id is
      // counted once.
      if (depend.id == packs[i].manifest.id || std::ranges::find(named, depend.id) != named.end()) continue;
      named.push_back(depend.id);
      const auto it = by_id.find(depend.id);
      // A dependency outside the lock does not affect the order; check_pack_dependencies gets to
      // judge it when the pack is placed.
      if (it == by_id.end()) continue;
      ++unmet[i];
      dependants[it->second].push_back(i);
    }
  }
  std::vector<std::size_t> ready;
  for (std::size_t i = 0; i < packs.size(); ++i) {
    if (unmet[i] == 0) ready.push_back(i);
  }
  std::vector<std::size_t> order;
  while (!ready.empty()) {
    // Sorting the ready packs by name before each pick makes the order the same on each run,
    // whatever the order of the lock entries.
    std::ranges::sort(ready, [&](std::size_t a, std::size_t b) { return packs[a].pin.name < packs[b].pin.name; });
    const std::size_t next = ready.front();
    ready.erase(ready.begin());
    order.push_back(next);
    for (const std::size_t d : dependants[next]) {
      if (--unmet[d] == 0) ready.push_back(d);
    }
  }
  // Packs left over never reached zero: they are in a cycle or depend on a pack that is, so the
  // message can name more packs than the cycle itself.
  if (order.size() < packs.size()) {
    std::vector<std::string> left;
    for (std::size_t i = 0; i < packs.size(); ++i) {
      if (std::ranges::find(order, i) == order.end()) left.push_back(packs[i].pin.name);
    }
    std::ranges::sort(left);
    return std::unexpected(fmt::format("pack lock has a dependency cycle involving {}", text::join(left, ", ")));
  }
  return order;
}

// The files of a pack tree by relative path, the tree's own `.git` left out.
std::expected<std::map<std::string, std::string>, std::string> tree_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  auto failed = detail::walk_tree(folder, folder, [&](const std::filesystem::path& path, const std::string& relative) {
    auto bytes = detail::read_whole_file(path);
    if (!bytes) return std::optional<std::string>(bytes.error());
    files.emplace(relative, std::move(*bytes));
    return std::optional<std::string>();
  });
  if (failed) return std::unexpected(*failed);
  return files;
}

// Whether the installed pack holds work that restoring it would throw away:
// files that differ from the pinned tree, or commits in its pack git
// directory that the pinned commit does not contain. Anything that cannot be
// read counts as work.
bool holds_unsaved_work(const std::filesystem::path& root, const InstallRecord& installed, const Fetched& fetched) {
  auto relative = pack_directory(root.string(), fetched.pin.name);
  // Each doubtful answer in this function is true, because true stops the restore and false lets
  // the folder be replaced.
  if (!relative) return true;
  const auto folder = root / *relative;
  if (detail::exists_following(folder)) {
    auto here = tree_files(folder);
    auto pinned = tree_files(fetched.tree);
    // The maps hold paths and full bytes, so an added, missing or edited file each makes them
    // differ. The pinned tree must already have had its prefix rewritten, or an untouched pack
    // would look edited.
    if (!here || !pinned || *here != *pinned) return true;
  }
  // An entry without an id has no git directory to look up, so the file comparison alone decides.
  if (installed.id.empty()) return false;
  const auto git_dir = pack_git_dir(root, installed.id);
  if (!detail::exists_following(git_dir)) return false;
  auto head = run_pack_git(git_dir, std::nullopt, {"rev-parse", "--verify", "-q", "HEAD"});
  if (!head) return true;
  if (head->status != 0) return false;  // no commit yet: nothing beyond the pin
  auto contained = run_pack_git(git_dir, std::nullopt, {"merge-base", "--is-ancestor", "HEAD", fetched.pin.commit});
  // merge-base exits with 0 only if HEAD is the pinned commit or one of its ancestors. Any other
  // status counts as work, including the one git gives when this directory does not know the
  // pinned commit.
  return !contained || contained->status != 0;
}

}  // namespace restore_detail

// Gathers the texts below `folder`, keyed by their path relative to `base`, which stays the same
// through the recursion. There are three outcomes: an error, true when everything was collected,
// and false when something cannot be compared as text. After false, `texts` may be partly filled
// and must not be relied on.
std::expected<bool, std::string> collect_folder_texts(const std::filesystem::path& base,
                                                      const std::filesystem::path& folder,
                                                      std::map<std::string, std::string>& texts) {
  auto listed = list_folder_names(folder);
  if (!listed) return std::unexpected(listed.error());
  const auto& names = *listed;
  for (const auto& name : names) {
    const auto path = folder / name;
    struct stat st {};
    // lstat does not follow links, so a symlink is seen as itself and ends in the false branch
    // below.
    if (::lstat(path.c_str(), &st) != 0) return restore_detail::os_failure(errno);
    if (S_ISDIR(st.st_mode)) {
      auto inner = collect_folder_texts(base, path, texts);
      // Passes on both an error and a false from the subfolder, so one odd entry deep down settles
      // the whole answer.
      if (!inner || !*inner) return inner;
    } else if (S_ISREG(st.st_mode)) {
      const auto relative = path.lexically_relative(base);
      if (relative.empty() || *relative.begin() == "..") return std::unexpected(std::string(kSchemaPathEscaped));
      auto bytes = detail::read_whole_file(path);
      if (!bytes || !text::is_valid_utf8(*bytes)) return false;
      texts[detail::path_text(relative)] = std::move(*bytes);
    } else {
      return false;
    }
  }
  // An empty subfolder gives false, since a map of files cannot show it; an empty base folder is
  // still true.
  return !names.empty() || folder == base;
}

// Clears the way for a pack's schema files. A missing or empty folder is fine, a folder that holds
// exactly `files` is removed, and anything else is refused as belonging to someone else.
std::expected<void, std::string> release_extension_folder(const std::filesystem::path& module_root,
                                                          std::string_view bound_prefix,
                                                          const std::vector<PackSchemaFile>& files) {
  const auto folder = pack_extension_folder(module_root, bound_prefix);
  const std::string display = fmt::format("system/database/schema/900_extension/{}", bound_prefix);
  const std::string not_owned =
      fmt::format("the extension folder {} already has files this pack does not own", display);
  auto checked = check_unit_path(module_root, folder, kRestoreSymlink);
  if (!checked) return std::unexpected(checked.error());
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // Nothing is there yet, so there is nothing to release.
    if (errno == ENOENT) return {};
    return restore_detail::os_failure(errno);
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(not_owned);
  std::map<std::string, std::string> texts;
  auto collected = collect_folder_texts(folder, folder, texts);
  if (!collected) return std::unexpected(collected.error());
  // Equal sizes plus a match for each of the pack's files rule out extra files: with two expected
  // and three found, the sizes already differ.
  const bool only_ours =
      *collected && texts.size() == files.size() && std::ranges::all_of(files, [&](const PackSchemaFile& f) {
        const auto it = texts.find(f.path);
        return it != texts.end() && it->second == f.text;
      });
  if (only_ours) return remove_unit_tree(module_root, folder, kRestoreSymlink);
  // Not ours can also mean an empty folder when the pack does have schema files; that one is left
  // in place and accepted.
  auto any = folder_has_entries(folder);
  if (!any) return std::unexpected(any.error());
  if (*any) return std::unexpected(not_owned);
  return {};
}

// Copies before activating. It does not clean up after itself, so on an error the caller has to
// remove `pack_folder`.
std::expected<void, std::string> place_restored_pack(const std::filesystem::path& module_root,
                                                     const std::filesystem::path& source,
                                                     const std::filesystem::path& pack_folder,
                                                     const CheckedPack& pack) {
  auto copied = copy_pack_tree(source, pack_folder);
  if (!copied) return copied;
  return activate_pack(module_root, pack);
}

std::expected<std::vector<InstallRecord>, std::string> restore_packs_from_lock(
    const std::filesystem::path& module_root) {
  // The books' content is not used further; reading them here makes an unreadable book stop the
  // restore before any clone.
  auto books = read_pack_books(module_root, false);
  if (!books) return std::unexpected(books.error());
  auto lock_path = pack_lock_path(module_root);
  if (!lock_path) return std::unexpected(lock_path.error());
  // The raw bytes are kept, not just the parsed lock, because the last step compares them with the
  // file again.
  auto lock_bytes = detail::read_whole_file(*lock_path);
  if (!lock_bytes) return std::unexpected(std::string(kNoPackLock));
  auto lock = parse_lock_file(*lock_bytes);
  if (!lock) return std::unexpected(std::string(kPackLockUnreadable));

  std::vector<restore_detail::Fetched> packs;
  for (const auto& entry : lock->packs) {
    auto pin = new_pack_pin(entry.name, entry.repository, entry.commit, entry.bound_prefix);
    if (!pin) return std::unexpected(pin.error());
    auto temp = fs::TempTree::create(fs::temp_base_dir() + "/.tmpXXXXXX");
    if (!temp) return restore_detail::os_failure(temp.error());
    const auto tree = temp->path() / "tree";
    auto commit = clone_pack_source(pin->repository, pin->commit, tree);
    if (!commit) return std::unexpected(commit.error());
    auto manifest = parse_pack_manifest(tree);
    if (!manifest) return std::unexpected(manifest.error());
    // The folder is named after the pin and the record is built from the manifest, so the two
    // names have to agree.
    if (manifest->name != pin->name) return std::unexpected(std::string(kLockedNameMismatch));
    packs.push_back(
        restore_detail::Fetched{std::move(*pin), std::move(*temp), tree, std::move(*manifest), std::move(*commit)});
  }
  std::vector<std::string> screens;
  for (const auto& pack : packs) {
    if (pack.manifest.web && pack.manifest.web->frontend) screens.push_back(pack.pin.name);
  }
  // One pack with a frontend refuses the whole restore, and the notice names all such packs
  // together.
  if (!screens.empty()) return std::unexpected(separate_screen_repository_notice(std::move(screens)));
  auto order = restore_detail::restore_order(packs);
  if (!order) return std::unexpected(order.error());

  // The rewrite only touches the private trees, so it runs before the
  // comparison with the installed folders, which were rewritten alike.
  for (auto& pack : packs) {
    if (pack.pin.bound_prefix == pack.manifest.prefix) continue;
    auto schema = rewrite_pack_schema_prefix(pack.tree, pack.manifest.prefix, pack.pin.bound_prefix);
    if (!schema) return std::unexpected(schema.error());
    auto tools = rewrite_pack_tool_prefix(pack.tree, pack.manifest.prefix, pack.pin.bound_prefix);
    if (!tools) return std::unexpected(tools.error());
  }
  // Replacing an installed pack throws its folder and git binding away; work
  // that is in neither the pinned tree nor the pinned history would be lost.
  {
    // Runs over all packs before the first is replaced, so the refusal lists each pack with
    // unsaved work and nothing has been lost yet.
    auto installed = list_installed_packs(module_root, true);
    if (!installed) return std::unexpected(installed.error());
    std::vector<std::string> unsaved;
    for (const auto& pack : packs) {
      // An unreadable folder of that name is replaced too: its content counts.
      const auto it = std::ranges::find(*installed, pack.pin.name, &InstallRecord::name);
      if (it != installed->end() && restore_detail::holds_unsaved_work(module_root, *it, pack)) {
        unsaved.push_back(pack.pin.name);
      }
    }
    if (!unsaved.empty()) {
      std::ranges::sort(unsaved);
      return std::unexpected(fmt::format("restore would discard unsaved work in packs {}; save or detach them first",
                                         text::join(unsaved, ", ")));
    }
  }

  std::vector<InstallRecord> restored;
  for (const std::size_t index : *order) {
    const auto& pack = packs[index];
    const auto& pin = pack.pin;
    auto checked = check_pack_contents(module_root, pack.tree, pin.bound_prefix, pack.manifest);
    if (!checked) return std::unexpected(checked.error());
    const std::string& checked_id = checked->manifest.id;
    // Listed again on each turn, because the packs placed on earlier turns now count as installed.
    auto installed = list_installed_packs(module_root, true);
    if (!installed) return std::unexpected(installed.error());
    for (const auto& entry : *installed) {
      // An unreadable folder has an empty id. It would match the next loop as well, so it is
      // tested first to give the message that names the folder.
      if (entry.id.empty() && entry.bound_prefix == pin.bound_prefix && entry.name != pin.name) {
        return std::unexpected(
            fmt::format("the unreadable folder system/packs/{} already uses this name or prefix", entry.name));
      }
    }
    for (const auto& entry : *installed) {
      if (entry.bound_prefix == pin.bound_prefix && entry.name != pin.name) {
        return std::unexpected(std::string(kPrefixTaken));
      }
    }
    const auto same_name = std::ranges::find(*installed, pin.name, &InstallRecord::name);
    // The same name with another id is a different pack and is not overwritten. An empty id
    // passes, so an unreadable folder of this name gets replaced.
    if (same_name != installed->end() && !same_name->id.empty() && same_name->id != checked_id) {
      return std::unexpected(std::string(kPackAlreadyInstalled));
    }
    auto depends = same_name == installed->end() ? check_pack_dependencies(module_root, pack.manifest)
                                                 : check_pack_dependencies(module_root, pack.manifest, same_name->id);
    if (!depends) return std::unexpected(depends.error());
    // A pack already installed with this id and prefix owns the extension folder, so the ownership
    // test in release_extension_folder is skipped for it.
    const bool same_install = std::ranges::any_of(
        *installed, [&](const InstallRecord& r) { return r.id == checked_id && r.bound_prefix == pin.bound_prefix; });
    auto relative = pack_directory(module_root.string(), pin.name);
    if (!relative) return std::unexpected(relative.error());
    const auto folder = module_root / *relative;
    const auto git_dir = pack_git_dir(module_root, checked_id);
    // Both paths are checked for links before the extension folder or the pack folder is touched.
    for (const auto& path : {folder, git_dir}) {
      auto safe = check_unit_path(module_root, path, kRestoreSymlink);
      if (!safe) return std::unexpected(safe.error());
    }
    if (!same_install) {
      auto released = release_extension_folder(module_root, pin.bound_prefix, checked->schema_files);
      if (!released) return std::unexpected(released.error());
    }
    auto cleared = remove_unit_tree(module_root, folder, kRestoreSymlink);
    if (!cleared) return std::unexpected(cleared.error());
    auto placed = place_restored_pack(module_root, pack.tree, folder, *checked);
    // A failed copy or activation takes the folder away again, so no half-copied pack stays under
    // its name. The error returned is the one from placing, not from this cleanup.
    if (!placed) {
      (void)remove_unit_tree(module_root, folder, kRestoreSymlink);
      return std::unexpected(placed.error());
    }
    auto record = new_install_record(*checked, pin.repository, std::nullopt, pack.commit, std::nullopt);
    // The record is written before the old git directory goes. That directory held no commits
    // beyond the pin when holds_unsaved_work looked at it.
    auto written = write_install_record(module_root, record);
    if (!written) return std::unexpected(written.error());
    (void)remove_unit_tree(module_root, git_dir, kRestoreSymlink);
    restored.push_back(std::move(record));
  }

  auto again = detail::read_whole_file(*lock_path);
  if (!again) return std::unexpected(again.error());
  // Restoring should leave the lock as it was, byte for byte. The packs are already in place by
  // now, so this error reports a change and undoes nothing.
  if (*again != *lock_bytes) return std::unexpected(std::string(kRestoreChangedLock));
  return restored;
}

}  // namespace kavro::pack
