/*
 * Moves an installed pack to a new version, finishes a merge left in conflict, saves local edits
 * as a commit and changes the repository a pack is tied to. An update clones the new source and
 * merges it with the installed base and the local folder; it then either applies the merged tree
 * or stores the conflict as pending in the install record, for resolve_pack_conflict to finish.
 * Updates, resolves and saves change things inside with_pack_rollback, and write the record after
 * the files are in place. Statements for dropped objects are returned to the caller, not run here.
 */
#include "pack/pack_update.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "fs/temp_tree.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/installed_packs.hpp"
#include "pack/manifest_rules.hpp"
#include "pack/pack_activation.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_git_merge.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_lock_upkeep.hpp"
#include "pack/pack_removal_statements.hpp"
#include "pack/pack_rollback.hpp"
#include "pack/pack_tracked_source.hpp"
#include "pack/pack_tree_copy.hpp"
#include "pack/repository_address.hpp"
#include "pack/unit_path.hpp"
#include "pack/utc_timestamp.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

namespace stdfs = std::filesystem;

// With the error code overload a failed lookup gives false instead of an exception. A link to a
// directory counts as one, since status follows it.
bool update_dir_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::status(path, ec));
}

bool update_file_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(stdfs::status(path, ec));
}

// The pack's folder, refused when a link lies on the way to it: the update
// writes the merged tree there.
std::expected<stdfs::path, std::string> update_pack_folder(const stdfs::path& root, std::string_view name) {
  auto relative = pack_directory(root.string(), name);
  if (!relative) return std::unexpected(relative.error());
  auto folder = root / *relative;
  if (auto checked = check_unit_path(root, folder, kPackFolderSymlink); !checked) {
    return std::unexpected(checked.error());
  }
  return folder;
}

// The refusal of a pack folder whose manifest keeps screens elsewhere.
std::expected<void, std::string> refuse_separate_screens(const stdfs::path& folder) {
  // Two layers: the outer value reports a failed lookup, the inner one is set when the manifest
  // names a separate repository, and goes into the refusal.
  auto separate = find_separate_screen_repository(folder);
  if (!separate) return std::unexpected(separate.error());
  if (*separate) return std::unexpected(separate_screen_repository_refusal(**separate));
  return {};
}

// The caller must keep the returned object for as long as it uses paths below it, since the
// directory goes away with it.
std::expected<fs::TempTree, std::string> update_temp_dir() {
  auto temp = fs::TempTree::create(fs::temp_base_dir() + "/.tmpXXXXXX");
  if (!temp) return std::unexpected(detail::errno_text(temp.error()));
  return std::move(*temp);
}

// Check, identity, dependencies and dropped objects of a new version; the
// step both update roads share before they change the folder.
struct CheckedUpdate {
  CheckedPack checked;
  // Statements for the objects the record lists and the new version lacks, worked out while the
  // record still holds the old list.
  std::vector<std::string> removals;
};

std::expected<CheckedUpdate, std::string> check_new_version(const stdfs::path& root, const stdfs::path& folder,
                                                            const InstallRecord& record) {
  auto checked = check_pack_at_prefix(root, folder, record.bound_prefix);
  if (!checked) return std::unexpected(checked.error());
  // The pack folder is found by name, the git directory and the rollback by id. A version that
  // changes either would no longer fit what is stored for this record.
  if (checked->manifest.id != record.id || checked->manifest.name != record.name) {
    return std::unexpected(std::string(kPackIdentityChanged));
  }
  if (auto deps = check_pack_dependencies(root, checked->manifest, record.id); !deps) {
    return std::unexpected(deps.error());
  }
  auto removals = dropped_object_removal_statements(record.bound_prefix, record.objects, checked->objects);
  if (!removals) return std::unexpected(removals.error());
  return CheckedUpdate{std::move(*checked), std::move(*removals)};
}

// Holds a rollback, runs `change`, and puts the rollback back when it fails.
template <typename Change>
auto with_pack_rollback(const stdfs::path& root, const InstallRecord& record, Change&& change) -> decltype(change()) {
  // Must come before `change`; if the rollback cannot be held, `change` does not run at all.
  if (auto held = hold_pack_rollback(root, record); !held) return std::unexpected(held.error());
  auto done = change();
  // The result of the restore is dropped so that the caller gets the error that caused it. After a
  // success the rollback stays held, and a caller with no further use for it discards it.
  if (!done) (void)restore_pack_rollback(root, record.id);
  return done;
}

std::expected<InstallRecord, std::string> point_at_repository(const stdfs::path& root, InstallRecord record,
                                                              const std::string& address) {
  const auto git_dir = pack_git_dir(root, record.id);
  // Tested before the record is written, so a pack without a git directory keeps its old address.
  if (!update_dir_exists(git_dir)) return std::unexpected(std::string(kDevGitMissing));
  const std::string previous = record.repository;
  record.repository = address;
  // The record changes first and origin second. When origin cannot be set, the previous address is
  // written back so that both name the same repository again; a failure of that second write is
  // ignored and the origin error returned.
  if (auto written = write_install_record(root, record); !written) return std::unexpected(written.error());
  if (auto origin = set_pack_origin(git_dir, address); !origin) {
    record.repository = previous;
    (void)write_install_record(root, record);
    return std::unexpected(origin.error());
  }
  return record;
}

}  // namespace

std::string separate_screen_repository_refusal(std::string_view id) {
  return fmt::format(
      "pack {} declares a separate screen repository. Repackage its screens into the pack. Saved files, history, "
      "and the previous web app stay.",
      id);
}

bool pack_in_conflict(const InstallRecord& record) {
  // Either sign is enough. A record with a pending commit and no paths is still in conflict, and
  // update_pack then searches the folder for the files.
  return record.pending_commit.has_value() || !record.pending_paths.empty();
}

std::expected<std::vector<std::string>, std::string> dropped_object_removal_statements(
    std::string_view bound_prefix, const std::vector<SchemaObject>& current, const std::vector<SchemaObject>& checked) {
  std::vector<SchemaObject> dropped;
  for (const auto& object : current) {
    // Objects match when kind, name and scope are all equal. If the record has `b` in scope `x`
    // and the new version has `b` in scope `y`, the one in `x` counts as dropped.
    const bool kept = std::any_of(checked.begin(), checked.end(), [&](const SchemaObject& other) {
      return other.kind == object.kind && other.name == object.name && other.scope == object.scope;
    });
    if (!kept) dropped.push_back(object);
  }
  if (dropped.empty()) return std::vector<std::string>{};
  return pack_schema_removal_statements(bound_prefix, dropped);
}

// The shared end of an applied update and a resolved one. The caller must already have set the new
// commit and cleared the pending fields, because the record is stored here as it stands.
std::expected<PackUpdateOutcome, std::string> finish_pack_update(const stdfs::path& module_root, InstallRecord record,
                                                                 const CheckedPack& checked,
                                                                 std::vector<std::string> removals) {
  record.version = checked.manifest.version;
  record.objects = checked.objects;
  record.depends = checked.manifest.depends;
  record.web = checked.manifest.web;
  record.touches = checked.touches;
  record.frontend_commit.reset();
  record.installed_at = utc_timestamp();
  if (auto written = write_install_record(module_root, record); !written) return std::unexpected(written.error());
  // Pinned from the finished record, after it has been written. An error here still fails the
  // whole update, so the rollback around it is put back.
  if (auto pinned = record_pack_in_lock(module_root, record); !pinned) return std::unexpected(pinned.error());
  // The empty list means no conflicted files and `true` an applied update; the conflict results of
  // update_pack carry paths and `false`.
  return PackUpdateOutcome{std::move(record), {}, std::move(removals), true};
}

std::expected<PackUpdateOutcome, std::string> apply_pack_update(const stdfs::path& module_root,
                                                                const stdfs::path& pack_folder,
                                                                const stdfs::path& merged, std::string_view commit,
                                                                const std::optional<std::string>& source_ref,
                                                                InstallRecord record) {
  // The merged tree is checked, not just the fetched one, since local edits can give a manifest or
  // schema that neither side had. It comes before the replacement, so a refusal leaves the folder
  // alone.
  auto update = check_new_version(module_root, merged, record);
  if (!update) return std::unexpected(update.error());
  // From here on the folder is changed, and a later failure relies on the rollback the caller
  // holds.
  if (auto replaced = replace_pack_tree(merged, pack_folder); !replaced) return std::unexpected(replaced.error());
  if (auto active = activate_pack(module_root, update->checked); !active) return std::unexpected(active.error());
  record.commit = std::string(commit);
  record.pending_commit.reset();
  record.pending_paths.clear();
  // Without a requested ref the record says `HEAD`.
  record.source_ref = source_ref.value_or("HEAD");
  return finish_pack_update(module_root, std::move(record), update->checked, std::move(update->removals));
}

std::expected<PackUpdateOutcome, std::string> apply_resolved_pack_update(const stdfs::path& module_root,
                                                                         const stdfs::path& pack_folder,
                                                                         InstallRecord record) {
  // The merged files already lie in the pack folder with the user's fixes, so they are checked in
  // place and nothing is copied. The recorded source ref also stays as it is.
  auto update = check_new_version(module_root, pack_folder, record);
  if (!update) return std::unexpected(update.error());
  if (auto active = activate_pack(module_root, update->checked); !active) return std::unexpected(active.error());
  // A record can be in conflict through its paths alone. Without a pending commit there is no
  // commit to record, and the error makes the caller restore its rollback.
  if (!record.pending_commit) return std::unexpected(resolved_pack_no_commit_error());
  record.commit = *record.pending_commit;
  record.pending_commit.reset();
  record.pending_paths.clear();
  return finish_pack_update(module_root, std::move(record), update->checked, std::move(update->removals));
}

std::expected<PackUpdateOutcome, std::string> conclude_pack_merge(const stdfs::path& module_root,
                                                                  const stdfs::path& pack_folder,
                                                                  InstallRecord record) {
  return apply_resolved_pack_update(module_root, pack_folder, std::move(record));
}

std::expected<InstallRecord, std::string> connect_pack_repository(const stdfs::path& module_root, std::string_view name,
                                                                  const std::optional<std::string>& repository) {
  auto record = find_install_record(module_root, name);
  if (!record) return std::unexpected(record.error());
  // A missing, empty or blank argument all end up as an empty address, which the next line
  // replaces with the recorded one.
  std::string address(text::trim_unicode(repository.value_or("")));
  if (address.empty()) address = record->repository;
  if (address.empty()) return std::unexpected(std::string(kConnectNeedsUrl));
  if (auto valid = validate_pack_repository_url(address); !valid) return std::unexpected(valid.error());
  // Connecting again to the recorded address passes and sets origin anew. A different address is
  // refused here, while fork_pack accepts one.
  if (!record->repository.empty() && record->repository != address) {
    return std::unexpected(std::string(kAlreadyConnected));
  }
  return point_at_repository(module_root, std::move(*record), address);
}

std::expected<InstallRecord, std::string> fork_pack(const stdfs::path& module_root, std::string_view name,
                                                    std::string_view repository) {
  const std::string address(text::trim_unicode(repository));
  if (address.empty()) return std::unexpected(std::string(kForkNeedsUrl));
  if (auto valid = validate_pack_repository_url(address); !valid) return std::unexpected(valid.error());
  auto record = find_install_record(module_root, name);
  if (!record) return std::unexpected(record.error());
  if (record->repository.empty()) return std::unexpected(std::string(kConnectBeforeFork));
  // The address is already the recorded one, so neither the record nor origin is written.
  if (record->repository == address) return std::move(*record);
  return point_at_repository(module_root, std::move(*record), address);
}

std::expected<PackUpdateOutcome, std::string> update_pack(const stdfs::path& module_root, std::string_view name,
                                                          const std::optional<std::string>& source_ref) {
  auto record = find_install_record(module_root, name);
  if (!record) return std::unexpected(record.error());
  if (record->rewritten) return std::unexpected(std::string(kRewrittenNoUpdate));
  auto folder = update_pack_folder(module_root, record->name);
  if (!folder) return std::unexpected(folder.error());
  // A waiting merge is reported again and nothing is fetched: a second merge on top would mix
  // conflict markers into the next result.
  if (pack_in_conflict(*record)) {
    std::vector<std::string> paths = record->pending_paths;
    // The record may hold just the pending commit, so the files are then looked up in the folder.
    if (paths.empty()) {
      auto marked = list_conflicted_pack_files(*folder);
      if (!marked) return std::unexpected(marked.error());
      paths = std::move(*marked);
    }
    return PackUpdateOutcome{std::move(*record), std::move(paths), {}, false};
  }
  if (record->repository.empty()) return std::unexpected(std::string(kConnectBeforeUpdate));
  auto fetched_dir = update_temp_dir();
  if (!fetched_dir) return std::unexpected(fetched_dir.error());
  const auto fetched = fetched_dir->path() / "tree";
  auto commit = clone_pack_source(record->repository, source_ref, fetched);
  if (!commit) return std::unexpected(commit.error());
  if (auto screens = refuse_separate_screens(fetched); !screens) return std::unexpected(screens.error());
  // Read again because the clone can take long and the stored record may have changed meanwhile.
  // The checks and the merge below use this newer copy.
  record = find_install_record(module_root, name);
  if (!record) return std::unexpected(record.error());
  // An early test of the fetched version by itself, with the result thrown away. It stops an
  // unusable version before the merge work; apply_pack_update repeats the check on the merged
  // tree.
  if (auto update = check_new_version(module_root, fetched, *record); !update) {
    return std::unexpected(update.error());
  }
  auto base_dir = update_temp_dir();
  if (!base_dir) return std::unexpected(base_dir.error());
  const auto base = base_dir->path() / "tree";
  // The recorded commit gives the base of the three-way merge, taken from the fresh clone. Against
  // it a local edit can be told from an upstream change: text that differs from the base on one
  // side takes that side, and text changed differently on both is a conflict.
  if (auto made = create_pack_fetch_dir(fetched, record->commit, base); !made) return std::unexpected(made.error());
  auto merge_dir = update_temp_dir();
  if (!merge_dir) return std::unexpected(merge_dir.error());
  // The merge writes to its own directory, so the pack folder is untouched until the conflicts are
  // known.
  auto conflicts = merge_pack_versions(base, *folder, fetched, merge_dir->path());
  if (!conflicts) return std::unexpected(conflicts.error());
  if (!conflicts->empty()) {
    // The local edits live only in the pack folder and the merged tree,
    // which goes with this call: a copy that fails part-way puts the folder
    // back instead of leaving it emptied.
    const auto& held = *record;
    auto waiting = with_pack_rollback(module_root, held, [&]() -> std::expected<PackUpdateOutcome, std::string> {
      if (auto replaced = replace_pack_tree(merge_dir->path(), *folder); !replaced) {
        return std::unexpected(replaced.error());
      }
      InstallRecord pending = held;
      // `commit` keeps naming the installed version while the new one waits in `pending_commit`.
      // With A installed and B fetched, the record holds A and pending B until the conflict is
      // resolved, and then B.
      pending.pending_commit = *commit;
      pending.pending_paths = *conflicts;
      if (auto written = write_install_record(module_root, pending); !written) {
        return std::unexpected(written.error());
      }
      return PackUpdateOutcome{std::move(pending), *conflicts, {}, false};
    });
    if (waiting) (void)discard_pack_rollback(module_root, held.id);  // nothing applies it later
    return waiting;
  }
  const auto& held = *record;
  // The lambda uses the temporary trees by reference, which holds because it runs before this
  // function returns and they are removed.
  return with_pack_rollback(module_root, held, [&] {
    return apply_pack_update(module_root, *folder, merge_dir->path(), *commit, source_ref, held);
  });
}

std::expected<PackUpdateOutcome, std::string> resolve_pack_conflict(const stdfs::path& module_root,
                                                                    std::string_view name) {
  auto record = find_install_record(module_root, name);
  if (!record) return std::unexpected(record.error());
  if (!pack_in_conflict(*record)) return std::unexpected(std::string(kNoConflict));
  auto folder = update_pack_folder(module_root, record->name);
  if (!folder) return std::unexpected(folder.error());
  // Without a manifest file there is nothing to ask about screens, and the check of the new
  // version examines the folder later anyway.
  if (update_file_exists(*folder / "pack.json")) {
    if (auto screens = refuse_separate_screens(*folder); !screens) return std::unexpected(screens.error());
  }
  record = find_install_record(module_root, name);
  if (!record) return std::unexpected(record.error());
  // The paths in the record date from the merge. The folder is scanned again to learn which files
  // still carry markers now, and one such file is enough to refuse.
  auto marked = list_conflicted_pack_files(*folder);
  if (!marked) return std::unexpected(marked.error());
  if (!marked->empty()) return std::unexpected(std::string(kMarkersRemain));
  const auto& held = *record;
  return with_pack_rollback(module_root, held, [&] { return conclude_pack_merge(module_root, *folder, held); });
}

std::expected<InstallRecord, std::string> save_pack(const stdfs::path& module_root, std::string_view name,
                                                    std::string_view message, bool send) {
  const std::string trimmed(text::trim_unicode(message));
  // Measured after trimming and in bytes, so a letter outside ASCII uses up more than one of the
  // limit.
  if (trimmed.empty() || trimmed.size() > kSaveMessageLimit) return std::unexpected(std::string(kSaveNeedsMessage));
  // This block lets the screen refusal come ahead of the other refusals. A failed record lookup is
  // passed over because the same lookup below reports it, and an unusable folder because
  // commit_pack_changes does.
  if (auto found = find_install_record(module_root, name)) {
    if (auto folder = update_pack_folder(module_root, found->name);
        folder && update_file_exists(*folder / "pack.json")) {
      if (auto screens = refuse_separate_screens(*folder); !screens) return std::unexpected(screens.error());
    }
  }
  auto record = find_install_record(module_root, name);
  if (!record) return std::unexpected(record.error());
  if (send && record->repository.empty()) return std::unexpected(std::string(kConnectBeforePush));
  if (record->rewritten) return std::unexpected(std::string(kRewrittenNoSave));
  if (pack_in_conflict(*record)) return std::unexpected(std::string(kResolveBeforeSave));
  // A copy, because commit_pack_changes edits `*record` in place while the rollback needs the
  // record as it was before the save.
  const InstallRecord held = *record;
  return with_pack_rollback(module_root, held, [&]() -> std::expected<InstallRecord, std::string> {
    if (auto done = commit_pack_changes(module_root, *record, trimmed, send); !done) {
      return std::unexpected(done.error());
    }
    return std::move(*record);
  });
}

// Changes `record` in place, so after a failure the caller must not go on using it. The checks
// come before any git step, which keeps a folder that fails them from being committed.
std::expected<void, std::string> commit_pack_changes(const stdfs::path& module_root, InstallRecord& record,
                                                     std::string_view message, bool send) {
  auto folder = update_pack_folder(module_root, record.name);
  if (!folder) return std::unexpected(folder.error());
  const auto git_dir = pack_git_dir(module_root, record.id);
  auto checked = check_pack_at_prefix(module_root, *folder, record.bound_prefix);
  if (!checked) return std::unexpected(checked.error());
  if (checked->manifest.id != record.id || checked->manifest.name != record.name) {
    return std::unexpected(std::string(kSaveIdentityChanged));
  }
  if (auto deps = check_pack_dependencies(module_root, checked->manifest, record.id); !deps) {
    return std::unexpected(deps.error());
  }
  const bool have_git = update_dir_exists(git_dir);
  std::expected<std::string, std::string> commit;
  // Three roads to the new commit: with `send`, commit and push, after setting up the git
  // directory if there is none; without it, start a git directory, or commit into the one that
  // exists.
  if (send) {
    if (!have_git) {
      if (auto made = create_pack_dev_repository(git_dir, *folder, record.commit, record.repository); !made) {
        return std::unexpected(made.error());
      }
    }
    commit = retain_tracked_installed_source(git_dir, *folder, record.repository, message, record.commit);
  } else if (!have_git) {
    // The call that starts the git directory takes neither value. These checks refuse a record
    // with a malformed commit or address before anything is created.
    if (auto valid = validate_pack_commit(record.commit); !valid) return std::unexpected(valid.error());
    if (!record.repository.empty()) {
      if (auto valid = validate_pack_repository_url(record.repository); !valid) {
        return std::unexpected(valid.error());
      }
    }
    commit = init_pack_dev_git(git_dir, *folder, message);
  } else {
    commit = commit_pack_folder(git_dir, *folder, message);
  }
  if (!commit) return std::unexpected(commit.error());
  // The commit, and with `send` the push, is already done at this point. An error from here on
  // fails the save, but nothing in this function takes a push back.
  if (auto active = activate_pack(module_root, *checked); !active) return std::unexpected(active.error());
  // With a repository and no push, the record keeps the old commit, because update_pack must find
  // it in a fresh clone as the merge base. With A installed and B saved locally, it stays at A;
  // after a push, or with no repository, it moves to B.
  if (send || record.repository.empty()) record.commit = *commit;
  record.version = checked->manifest.version;
  record.objects = checked->objects;
  record.depends = checked->manifest.depends;
  record.web = checked->manifest.web;
  record.touches = checked->touches;
  record.frontend_commit.reset();
  record.installed_at = utc_timestamp();
  if (auto written = write_install_record(module_root, record); !written) return std::unexpected(written.error());
  // A pushed commit is what a restore from the lock must fetch; the old pin
  // would bring back the version before the save.
  if (send) {
    if (auto pinned = record_pack_in_lock(module_root, record); !pinned) return std::unexpected(pinned.error());
  }
  return {};
}

}  // namespace kavro::pack
