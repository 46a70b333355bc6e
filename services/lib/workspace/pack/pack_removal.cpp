/*
 * Works out what removing an installed pack would take away and, when asked, takes it away.
 * plan_pack_removal gathers its refusals without changing anything; detach_or_purge_pack starts
 * from that plan and then removes trees, book, rows and pin step by step, with no undo between
 * steps. forget_pack makes no plan: it gets an id, learns the name and prefix from the pack book,
 * and does not look for dependents. The functions keep no state between calls, so each one reads
 * the module root afresh.
 */
#include "pack/pack_removal.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "pack/content_checks.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/detail/tree_walk.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/install_record.hpp"
#include "pack/install_rows.hpp"
#include "pack/installed_packs.hpp"
#include "pack/pack_activation.hpp"
#include "pack/pack_books.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "pack/pack_lock_upkeep.hpp"
#include "pack/pack_paths.hpp"
#include "pack/pack_removal_statements.hpp"
#include "pack/pack_rollback.hpp"
#include "pack/unit_path.hpp"
#include "text/join.hpp"

namespace kavro::pack {
namespace removal_detail {

// Looks through a symlink to its target, so a link to a regular file counts. A missing path or a
// failed lookup gives false instead of an exception.
bool is_regular_following(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// Expects at least one dependent. With one, "shop", for pack "base" the text is "pack base cannot
// be removed; pack shop depends on it"; two or more are joined with commas.
std::string dependents_refusal(std::string_view name, const std::vector<std::string>& dependents) {
  const std::string why = dependents.size() == 1 ? fmt::format("pack {} depends on it", dependents.front())
                                                 : fmt::format("packs {} depend on it", text::join(dependents, ", "));
  return fmt::format("pack {} cannot be removed; {}", name, why);
}

// A pack known only through a unit row: the first of its recorded prefixes
// under which its folder passes the checks, unless another pack holds it.
std::expected<void, std::string> prove_prefix(const std::filesystem::path& root, InstallRecord& record) {
  auto relative = pack_directory(root.string(), record.name);
  if (!relative) return std::unexpected(relative.error());
  std::vector<std::string> candidates;
  // The bound prefix is tried first and the declared one only if it differs, so the same check is
  // not run twice. With neither usable the loop is skipped and the result is kPurgeUnproven.
  if (is_lowercase_word(record.bound_prefix)) candidates.push_back(record.bound_prefix);
  if (is_lowercase_word(record.declared_prefix) && record.declared_prefix != record.bound_prefix) {
    candidates.push_back(record.declared_prefix);
  }
  for (const auto& candidate : candidates) {
    auto checked = check_pack_at_prefix(root, root / *relative, candidate);
    // A candidate that fails the check only moves the search on, while one held by another pack,
    // below, ends it with an error.
    if (!checked) continue;
    auto installed = list_installed_packs(root, true);
    if (!installed) return std::unexpected(installed.error());
    for (const auto& other : *installed) {
      if (other.bound_prefix == candidate && (other.id != record.id || other.name != record.name)) {
        return std::unexpected(fmt::format("another pack already holds prefix {}", candidate));
      }
    }
    // The record is changed in place: the plan builds its schema folder and its statements from
    // this proven prefix and these objects.
    record.bound_prefix = candidate;
    record.objects = std::move(checked->objects);
    return {};
  }
  return std::unexpected(std::string(kPurgeUnproven));
}

std::expected<std::vector<std::string>, std::string> pack_files(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  // A folder that is already gone gives an empty list, not an error, so a pack whose files were
  // deleted by hand can still be planned.
  if (!detail::exists_following(folder)) return files;
  auto failed = detail::walk_tree(folder, folder, [&](const std::filesystem::path&, const std::string& relative) {
    files.push_back(relative);
    // An empty optional tells the walk to go on; a string would stop it as a failure.
    return std::optional<std::string>();
  });
  if (failed) return std::unexpected(*failed);
  std::ranges::sort(files);
  return files;
}

// Unit rows are matched by the pack name in their path, not by id. It works on a list read
// beforehand, and the first row that cannot be removed ends the loop, leaving the later ones in
// place.
std::expected<void, std::string> remove_unit_rows_of(const std::filesystem::path& root, std::string_view name) {
  auto rows = read_install_rows(root, kUnitInstallRows);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [id, text] : *rows) {
    auto row = unit_row_from_value(text);
    if (!row) continue;
    // Trailing slashes are cut first, so "system/packs/shop/" and "system/packs/shop" are looked
    // up alike.
    std::string_view path = row->path;
    while (path.ends_with('/')) path.remove_suffix(1);
    if (pack_name_from_path(path) != name) continue;
    auto removed = remove_install_row(root, kUnitInstallRows, id);
    if (!removed) return std::unexpected(removed.error());
  }
  return {};
}

}  // namespace removal_detail

std::string_view pack_removal_mode_name(PackRemovalMode mode) {
  switch (mode) {
    case PackRemovalMode::kDryRun:
      return "dry_run";
    case PackRemovalMode::kDetach:
      return "detach";
    case PackRemovalMode::kPurge:
      return "purge";
  }
  // Reached only for a value outside the enumerators, which then reads as the mode that removes
  // nothing.
  return "dry_run";
}

std::expected<PackRemovalReport, std::string> plan_pack_removal(const std::filesystem::path& module_root,
                                                                std::string_view name, PackRemovalMode mode) {
  auto found = find_install_record(module_root, name);
  if (!found) return std::unexpected(found.error());
  InstallRecord record = std::move(*found);
  auto installed = list_installed_packs(module_root, true);
  if (!installed) return std::unexpected(installed.error());
  std::vector<std::string> dependents;
  for (const auto& other : *installed) {
    // Dependencies are compared by id, because a manifest's depends entries carry ids; the names
    // are gathered only for the message.
    if (other.id == record.id) continue;
    if (std::ranges::any_of(other.depends, [&](const Depend& d) { return d.id == record.id; })) {
      dependents.push_back(other.name);
    }
  }
  std::ranges::sort(dependents);
  // unique drops only neighbouring repeats, so the sort has to come first.
  dependents.erase(std::unique(dependents.begin(), dependents.end()), dependents.end());
  if (!dependents.empty()) return std::unexpected(removal_detail::dependents_refusal(record.name, dependents));

  PackRemovalReport report;
  report.id = record.id;
  report.name = record.name;
  report.mode = mode;
  // A detach leaves the schema files and database objects alone, so it needs no proof of the
  // prefix.
  if (mode != PackRemovalMode::kDetach) {
    // The id becomes part of the book's path below, so it is validated before that path is built.
    auto id = validate_pack_id_segment(record.id);
    if (!id) return std::unexpected(id.error());
    // With a book present the recorded prefix and objects are used as they are; without one they
    // must be proven against the folder.
    if (!removal_detail::is_regular_following(pack_book_path(module_root, record.id))) {
      auto proven = removal_detail::prove_prefix(module_root, record);
      if (!proven) {
        if (mode == PackRemovalMode::kPurge) return std::unexpected(proven.error());
        // Only the report changes to detach; the local `mode` stays dry run. The statement step
        // further down tests report.mode, so this report comes back with a note and no statements.
        report.mode = PackRemovalMode::kDetach;
        report.note = fmt::format("This dry run came back as detach because {}.", proven.error());
      }
    }
  }
  auto relative = pack_directory(module_root.string(), record.name);
  if (!relative) return std::unexpected(relative.error());
  const auto folder = module_root / *relative;
  const auto git_dir = pack_git_dir(module_root, record.id);
  if (mode == PackRemovalMode::kDetach) {
    auto checked = check_unit_path(module_root, git_dir, kDetachSymlink);
    if (!checked) return std::unexpected(checked.error());
  } else if (mode == PackRemovalMode::kPurge) {
    // All three trees are checked before the first is removed, so a link in the last one cannot
    // stop a purge halfway.
    for (const auto& path : {folder, pack_extension_folder(module_root, record.bound_prefix), git_dir}) {
      auto checked = check_unit_path(module_root, path, kPurgeSymlink);
      if (!checked) return std::unexpected(checked.error());
    }
  }
  auto files = removal_detail::pack_files(folder);
  if (!files) return std::unexpected(files.error());
  report.files = std::move(*files);
  // detach_or_purge_pack removes this very path under the module root, so it has to stay the
  // folder that pack_extension_folder names. For prefix "crm" it is
  // system/database/schema/900_extension/crm.
  report.schema_dir = fmt::format("system/database/schema/900_extension/{}", record.bound_prefix);
  if (report.mode != PackRemovalMode::kDetach) {
    // Building the statements is part of the plan, so an object name that is refused stops a purge
    // while its files are still there.
    auto statements = pack_schema_removal_statements(record.bound_prefix, record.objects);
    if (!statements) return std::unexpected(statements.error());
    report.statements = std::move(*statements);
  }
  return report;
}

std::expected<PackRemovalReport, std::string> detach_or_purge_pack(const std::filesystem::path& module_root,
                                                                   std::string_view name, PackRemovalMode mode) {
  auto plan = plan_pack_removal(module_root, name, mode);
  if (!plan) return std::unexpected(plan.error());
  // A dry run ends here with `applied` still false.
  if (mode == PackRemovalMode::kDryRun) return plan;
  // The pin is dropped last; a lock that cannot be rewritten is refused
  // before anything is removed.
  auto lock = read_pack_lock(module_root);
  if (!lock) return std::unexpected(lock.error());
  std::string_view link_refusal = kDetachSymlink;
  if (mode == PackRemovalMode::kPurge) {
    link_refusal = kPurgeSymlink;
    auto relative = pack_directory(module_root.string(), plan->name);
    if (!relative) return std::unexpected(relative.error());
    for (const auto& path : {module_root / *relative, module_root / plan->schema_dir}) {
      auto removed = remove_unit_tree(module_root, path, kPurgeSymlink);
      if (!removed) return std::unexpected(removed.error());
    }
  }
  const auto git_dir = pack_git_dir(module_root, plan->id);
  // The result of the git directory's removal is dropped, so a refusal to follow a link has to be
  // raised by this check to reach the caller.
  auto checked = check_unit_path(module_root, git_dir, link_refusal);
  if (!checked) return std::unexpected(checked.error());
  // The plan validates the id for a purge but not for a detach; here it is checked for both before
  // the removals that use it.
  auto id = validate_pack_id_segment(plan->id);
  if (!id) return std::unexpected(id.error());
  (void)remove_unit_tree(module_root, git_dir, link_refusal);
  auto book = remove_pack_book(module_root, plan->id);
  if (!book) return std::unexpected(book.error());
  auto rows = removal_detail::remove_unit_rows_of(module_root, plan->name);
  if (!rows) return std::unexpected(rows.error());
  // The pack row names the folder as installed too; left behind, the kept
  // files of a detached pack would still count as a pack.
  auto pack_row = remove_pack_install_row(module_root, plan->id);
  if (!pack_row) return std::unexpected(pack_row.error());
  auto unpinned = remove_pack_from_lock(module_root, plan->name);
  if (!unpinned) return std::unexpected(unpinned.error());
  remove_empty_pack_folders(module_root);
  // Set only after the steps above have returned without error, so a true value means the book,
  // the rows and the pin are gone.
  plan->applied = true;
  return plan;
}

std::expected<void, std::string> forget_pack(const std::filesystem::path& module_root, std::string_view id) {
  auto valid = validate_pack_id_segment(id);
  if (!valid) return std::unexpected(valid.error());
  constexpr std::string_view kForgetSymlink = "forget does not follow a symlink";
  const auto book = pack_book_path(module_root, id);
  // Without a book there is no name or prefix to find the folders by, so only what the id alone
  // can locate is removed.
  if (removal_detail::is_regular_following(book)) {
    auto text = detail::read_whole_file(book);
    if (!text) return std::unexpected(text.error());
    auto record = parse_install_record(*text);
    if (!record) return std::unexpected(record.error());
    // Read only to see that it can be read: the pin is dropped near the end, and a broken lock
    // should stop the work before a folder goes.
    auto lock = read_pack_lock(module_root);
    if (!lock) return std::unexpected(lock.error());
    auto relative = pack_directory(module_root.string(), record->name);
    if (!relative) return std::unexpected(relative.error());
    for (const auto& path : {module_root / *relative, pack_extension_folder(module_root, record->bound_prefix)}) {
      auto removed = remove_unit_tree(module_root, path, kForgetSymlink);
      if (!removed) return std::unexpected(removed.error());
    }
    // The book goes after the folders. If a folder cannot be removed, the book still holds the
    // name and prefix a repeated call needs.
    auto unbooked = remove_pack_book(module_root, id);
    if (!unbooked) return std::unexpected(unbooked.error());
    auto unpinned = remove_pack_from_lock(module_root, record->name);
    if (!unpinned) return std::unexpected(unpinned.error());
  }
  auto git = remove_unit_tree(module_root, pack_git_dir(module_root, id), kForgetSymlink);
  if (!git) return std::unexpected(git.error());
  auto rollback = discard_pack_rollback(module_root, id);
  if (!rollback) return rollback;
  remove_empty_pack_folders(module_root);
  return {};
}

std::expected<void, std::string> discard_new_pack(const std::filesystem::path& module_root, std::string_view id) {
  return forget_pack(module_root, id);
}

}  // namespace kavro::pack
