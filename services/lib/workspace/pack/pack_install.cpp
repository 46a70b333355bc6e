/*
 * Fetches a pack into a temporary tree, checks it under its bound prefix, and either returns a
 * preview or places it in the module. install_pack drives the work: fetch_and_check_pack runs the
 * checks that leave the module alone, and pack_install_notice builds the preview when the accepted
 * commit does not match. Otherwise the order is copy, recheck in place, activate, write the
 * record, pin in the lock. Flags note how far that sequence got, so a failure can undo just the
 * steps that were completed.
 */
#include "pack/pack_install.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "pack/detail/pack_git_files.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/installed_packs.hpp"
#include "pack/manifest_rules.hpp"
#include "pack/pack_activation.hpp"
#include "pack/pack_books.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "pack/pack_lock_upkeep.hpp"
#include "pack/pack_removal.hpp"
#include "pack/pack_tree_copy.hpp"
#include "pack/prefix_rewrite.hpp"
#include "pack/repository_address.hpp"
#include "pack/unit_path.hpp"
#include "pack/utc_timestamp.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace install_detail {

// An empty kind is spelled out, so the warning reads "tables none" instead of leaving a gap; two
// items read "a, b".
std::string joined_or_none(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  return text::join(items, ", ");
}

}  // namespace install_detail

// The identity and the declared prefix come from the manifest, while objects, touches and the
// bound prefix come from the checked pack. The installation time is taken when this function runs.
InstallRecord new_install_record(const CheckedPack& pack, std::string_view repository,
                                 const std::optional<std::string>& source_ref, std::string_view commit,
                                 const std::optional<std::string>& frontend_commit) {
  InstallRecord record;
  record.id = pack.manifest.id;
  record.name = pack.manifest.name;
  record.version = pack.manifest.version;
  record.declared_prefix = pack.manifest.prefix;
  record.bound_prefix = pack.bound_prefix;
  record.repository = std::string(repository);
  record.source_ref = source_ref.value_or("HEAD");
  record.commit = std::string(commit);
  record.installed_at = utc_timestamp();
  record.objects = pack.objects;
  record.depends = pack.manifest.depends;
  record.web = pack.manifest.web;
  record.touches = pack.touches;
  // A manifest prefix "crm" bound as "crm2" gives true; bound as "crm" it gives false, and in that
  // case fetch_and_check_pack skipped the rewrite too.
  record.rewritten = pack.manifest.prefix != pack.bound_prefix;
  record.frontend_commit = frontend_commit;
  return record;
}

// Compares the pack with each listed entry and stops at the first conflict. The id and name are
// tested before the prefix, so a second install of the same pack under its old prefix reports
// kPackAlreadyInstalled, not kPrefixTaken.
std::expected<void, std::string> check_pack_install_free(const std::filesystem::path& module_root,
                                                         const CheckedPack& pack, std::string_view bound_prefix) {
  auto installed = list_installed_packs(module_root, true);
  if (!installed) return std::unexpected(installed.error());
  for (const auto& entry : *installed) {
    // An entry with an empty id has no identity to compare, so only its name and prefix can clash;
    // without a clash it does not block other installs.
    if (entry.id.empty()) {
      if (entry.name == pack.manifest.name || entry.bound_prefix == bound_prefix) {
        return std::unexpected(
            fmt::format("the unreadable folder system/packs/{} already uses this name or prefix", entry.name));
      }
      continue;
    }
    if (entry.id == pack.manifest.id || entry.name == pack.manifest.name) {
      return std::unexpected(std::string(kPackAlreadyInstalled));
    }
    if (entry.bound_prefix == bound_prefix) return std::unexpected(std::string(kPrefixTaken));
  }
  return {};
}

// The steps run in a fixed order, and the first failure ends them. The address is validated before
// a temporary directory is made, and the prefix is rewritten before the content checks so that
// these see the files as they would be installed.
std::expected<FetchedPack, std::string> fetch_and_check_pack(const std::filesystem::path& module_root,
                                                             std::string_view repository,
                                                             const std::optional<std::string>& source_ref,
                                                             const std::optional<std::string>& bound_prefix) {
  auto address = validate_pack_repository_url(repository);
  if (!address) return std::unexpected(address.error());
  auto temp = fs::TempTree::create(fs::temp_base_dir() + "/.tmpXXXXXX");
  if (!temp) return std::unexpected(detail::errno_text(temp.error()));
  const auto tree = temp->path() / "tree";
  auto commit = clone_pack_source(repository, source_ref, tree, PackCloneDepth::kLatestOnly);
  if (!commit) return std::unexpected(commit.error());
  auto manifest = parse_pack_manifest(tree);
  if (!manifest) return std::unexpected(manifest.error());
  // An absent bound prefix means the manifest's own one, which must pass the same word check. An
  // empty string counts as given, so it is refused and does not fall back to the manifest.
  const std::string prefix = bound_prefix.value_or(manifest->prefix);
  if (!is_lowercase_word(prefix)) return std::unexpected(std::string(kBoundPrefixInvalid));
  if (prefix != manifest->prefix) {
    auto schema = rewrite_pack_schema_prefix(tree, manifest->prefix, prefix);
    if (!schema) return std::unexpected(schema.error());
    auto tools = rewrite_pack_tool_prefix(tree, manifest->prefix, prefix);
    if (!tools) return std::unexpected(tools.error());
  }
  auto checked = check_pack_contents(module_root, tree, prefix, *manifest);
  if (!checked) return std::unexpected(checked.error());
  auto depends = check_pack_dependencies(module_root, checked->manifest);
  if (!depends) return std::unexpected(depends.error());
  auto vacant = check_pack_install_free(module_root, *checked, prefix);
  if (!vacant) return std::unexpected(vacant.error());
  // The temporary directory's owner moves into the result because `tree` points inside it; the
  // path is usable only as long as the FetchedPack lives.
  return FetchedPack{std::move(*checked), tree, std::move(*commit), std::move(*temp)};
}

InstallPreview pack_install_notice(std::string_view repository, const std::optional<std::string>& source_ref,
                                   const FetchedPack& fetched) {
  const auto& pack = fetched.checked;
  const auto& t = pack.touches;
  using install_detail::joined_or_none;
  // Repository and commit stand before the lists, so when the text exceeds kInstallWarningLimit
  // the kinds at the end are lost first. The complete lists are still in the preview's `touches`.
  std::string warning = fmt::format(
      "This pack's screen, schema, tools and heartbeats run with the module's authority or the signed-in user's "
      "access. Install only packs from sources you trust. Packs are trusted code and are not isolated from the "
      "module. Prefixes do not isolate them. Repository {} at commit {}. A kernel replacement is refused before "
      "anything is written. Touches: tables {}; fields {}; functions {}; tools {}; heartbeats {}; bots {}; hosts {}; "
      "secrets {}; pages {}; npm {}; apis {}; events {}; indexes {}; params {}; analyzers {}; sequences {}; "
      "buckets {}.",
      repository, fetched.commit, joined_or_none(t.tables), joined_or_none(t.fields), joined_or_none(t.functions),
      joined_or_none(t.tools), joined_or_none(t.heartbeats), joined_or_none(t.bots), joined_or_none(t.hosts),
      joined_or_none(t.secrets), joined_or_none(t.pages), joined_or_none(t.npm), joined_or_none(t.apis),
      joined_or_none(t.events), joined_or_none(t.indexes), joined_or_none(t.params), joined_or_none(t.analyzers),
      joined_or_none(t.sequences), joined_or_none(t.buckets));
  return InstallPreview{pack.manifest.id,
                        pack.manifest.name,
                        pack.manifest.prefix,
                        pack.bound_prefix,
                        std::string(repository),
                        source_ref.value_or("HEAD"),
                        fetched.commit,
                        pack.manifest.version,
                        pack.manifest.depends,
                        pack.manifest.web,
                        pack.touches,
                        std::string(text::cut_at_char_boundary(warning, kInstallWarningLimit))};
}

// Works as a two-call exchange: a call without an accepted commit returns the preview, and a later
// call naming that commit installs. Each call fetches again, so if a branch has moved in between,
// the commits differ and the caller gets a new preview instead of an install.
std::expected<InstallResult, std::string> install_pack(const std::filesystem::path& module_root,
                                                       const InstallRequest& request) {
  auto fetched = fetch_and_check_pack(module_root, request.repository, request.source_ref, request.bound_prefix);
  if (!fetched) return std::unexpected(fetched.error());
  if (!request.accepted_commit || *request.accepted_commit != fetched->commit) {
    return InstallResult{pack_install_notice(request.repository, request.source_ref, *fetched)};
  }
  // A lock this install could not pin into is refused before anything is
  // placed.
  auto lock = read_pack_lock(module_root);
  if (!lock) return std::unexpected(lock.error());
  const auto& prefix = fetched->checked.bound_prefix;
  // The same check already ran during the fetch; it is repeated here because the module's
  // installed packs may have changed since.
  auto vacant = check_pack_install_free(module_root, fetched->checked, prefix);
  if (!vacant) return std::unexpected(vacant.error());
  auto relative = pack_directory(module_root.string(), fetched->checked.manifest.name);
  if (!relative) return std::unexpected(relative.error());
  const auto folder = module_root / *relative;
  // A link at system or system/packs would carry the copy out of the module.
  if (auto checked = check_unit_path(module_root, folder, kPackFolderSymlink); !checked) {
    return std::unexpected(checked.error());
  }
  // Refusing an existing folder also makes the cleanup sound: whatever a failed copy leaves at
  // this path came from this install and may be removed.
  if (detail::exists_following(folder)) return std::unexpected(std::string(kPackFolderExists));
  auto copied = copy_pack_tree(fetched->tree, folder);
  if (!copied) {
    (void)remove_unit_tree(module_root, folder, kActivationSymlink);
    remove_empty_pack_folders(module_root);
    return std::unexpected(copied.error());
  }

  // From here on a failure takes out what this install placed, so the next
  // attempt is not stopped by its own leftovers. The extension folder is
  // only ours once activation has put it in place.
  bool activated = false;
  bool booked = false;
  // The flags are captured by reference, so each call sees the progress made up to that moment.
  // Removal results are dropped so that the caller receives the error that stopped the install,
  // not one from the cleanup.
  const auto undo = [&] {
    (void)remove_unit_tree(module_root, folder, kActivationSymlink);
    if (activated) {
      (void)remove_unit_tree(module_root, pack_extension_folder(module_root, prefix), kActivationSymlink);
    }
    if (booked) (void)remove_pack_book(module_root, fetched->checked.manifest.id);
    remove_empty_pack_folders(module_root);
  };
  // The placed copy is checked again at its final path, and activation works from this result. The
  // record below is still built from the check of the fetched tree.
  auto rechecked = check_pack_at_prefix(module_root, folder, prefix);
  if (!rechecked) {
    undo();
    return std::unexpected(rechecked.error());
  }
  auto active = activate_pack(module_root, *rechecked);
  if (!active) {
    undo();
    return std::unexpected(active.error());
  }
  activated = true;
  auto record =
      new_install_record(fetched->checked, request.repository, request.source_ref, fetched->commit, std::nullopt);
  auto written = write_install_record(module_root, record);
  if (!written) {
    undo();
    return std::unexpected(written.error());
  }
  // Set only after the record was written, so from here on undo also removes the pack's book.
  booked = true;
  // The lock as it stood, to put back when pinning fails part-way; a lock
  // that cannot be read is never replaced by a guess.
  std::optional<std::string> saved_lock;
  // An empty `saved_lock` has two meanings that this flag separates: true with no bytes means
  // there was no lock file, while false means its path or contents could not be obtained and the
  // rollback must leave the lock alone.
  bool lock_known = true;
  if (auto path = pack_lock_path(module_root); !path) {
    lock_known = false;
  } else if (detail::exists_following(*path)) {
    auto bytes = detail::read_whole_file(*path);
    lock_known = bytes.has_value();
    if (bytes) saved_lock = std::move(*bytes);
  }
  // Pinning comes last, so the lock does not name a pack whose folder, schema or record failed to
  // get in place.
  auto pinned = record_pack_in_lock(module_root, record);
  if (!pinned) {
    undo();
    if (lock_known) (void)put_back_pack_lock(module_root, saved_lock);
    return std::unexpected(pinned.error());
  }
  return InstallResult{std::move(record)};
}

}  // namespace kavro::pack
