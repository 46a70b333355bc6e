/*
 * Compares each pin of the pack lock with what its repository offers now.
 * check_newest_pack_versions reads the lock and gives every pin a status, which check_pin fills in
 * from two trees in a temporary folder: the newest clone and the locked commit taken from it. An
 * error in one pin is stored in its status and the loop goes on.
 */
#include "pack/pack_newest.hpp"

#include <algorithm>
#include <utility>

#include "fs/temp_tree.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/lock_file.hpp"
#include "pack/manifest_rules.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_git_repository.hpp"
#include "pack/pack_lock_upkeep.hpp"
#include "pack/repository_address.hpp"

namespace kavro::pack {
namespace {

namespace stdfs = std::filesystem;

// The steps of one pin; the first failure is the pin's error.
std::expected<void, std::string> check_pin(const PackPin& pin, PackNewestStatus& status) {
  auto temp = fs::TempTree::create(fs::temp_base_dir() + "/.tmpXXXXXX");
  if (!temp) return std::unexpected(detail::errno_text(temp.error()));
  if (auto valid = validate_pack_repository_url(pin.repository); !valid) return valid;
  auto locked_commit = check_pin_commit(pin.commit);
  if (!locked_commit) return std::unexpected(locked_commit.error());
  const auto newest = temp->path() / "newest";
  const auto locked = temp->path() / "locked";
  // No commit is asked for, so the clone's own head is what counts as newest; its id is returned
  // and stored below.
  auto head = clone_pack_source(pin.repository, std::nullopt, newest);
  if (!head) return std::unexpected(head.error());
  if (!create_pack_fetch_dir(newest, *locked_commit, locked)) {
    return std::unexpected(std::string(kLockedCommitMissing));
  }
  auto locked_manifest = parse_pack_manifest(locked);
  if (!locked_manifest) return std::unexpected(locked_manifest.error());
  // A locked commit whose manifest names another pack would make the version comparison
  // meaningless, so it ends the check before any version is stored.
  if (locked_manifest->name != pin.name) return std::unexpected(std::string(kLockedNameMismatch));
  // Stored before the newest manifest is read, so a pin that fails on that one still reports its
  // locked version. `behind` compares commits, not versions: a new commit with an unchanged
  // version counts as behind.
  status.locked_commit = *locked_commit;
  status.locked_version = locked_manifest->version;
  auto newest_manifest = parse_pack_manifest(newest);
  if (!newest_manifest) return std::unexpected(newest_manifest.error());
  status.newest_commit = *head;
  status.newest_version = newest_manifest->version;
  status.behind = status.newest_commit != status.locked_commit;
  return {};
}

}  // namespace

std::expected<PackNewestReport, std::string> check_newest_pack_versions(const stdfs::path& module_root) {
  auto path = pack_lock_path(module_root);
  if (!path) return std::unexpected(path.error());
  PackNewestReport report;
  if (!detail::exists_following(*path)) return report;
  auto text = detail::read_whole_file(*path);
  if (!text) return std::unexpected(text.error());
  // Parses the lock directly instead of calling read_pack_lock, which would refuse the whole lock
  // for one invalid pin.
  auto lock = parse_lock_file(*text);
  if (!lock) return std::unexpected(std::string(kPackLockUnreadable));
  for (const auto& pin : lock->packs) {
    // The commit starts as the lock spells it, so a pin that fails early still shows it; check_pin
    // later puts the lower-case form in its place.
    PackNewestStatus status{pin.name, pin.repository, pin.bound_prefix, pin.commit, {}, {}, {}, std::nullopt, false};
    if (auto checked = check_pin(pin, status); !checked) status.error = checked.error();
    report.packs.push_back(std::move(status));
  }
  std::stable_sort(report.packs.begin(), report.packs.end(),
                   [](const PackNewestStatus& a, const PackNewestStatus& b) { return a.name < b.name; });
  return report;
}

}  // namespace kavro::pack
