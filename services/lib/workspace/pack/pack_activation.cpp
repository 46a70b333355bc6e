/*
 * Puts a pack's schema files on disk as one folder, so that the live folder changes in a single
 * step. Activation first checks that the folder may be taken, then writes the files into a private
 * stage, syncs the stage from the bottom up and hands it to the swap, which renames or exchanges
 * it. Errors travel back as text in std::expected, and a failure while the stage is filled or
 * swapped removes the stage. The listing, syncing and removal functions are the steps of this
 * path, and the clean-up of empty folders drops its own errors.
 */
#include "pack/pack_activation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "fs/atomic_file_write.hpp"
#include "fs/fault_injection.hpp"
#include "pack/detail/pack_git_files.hpp"
#include "pack/installed_packs.hpp"
#include "pack/unit_path.hpp"

namespace kavro::pack {
namespace activation_detail {

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

std::unexpected<std::string> os_failure(int number) { return std::unexpected(detail::errno_text(number)); }

// O_NOFOLLOW makes the open fail on a link in the last path component, so an entry that became a
// link after the caller's lstat gives an error and is not synced through.
std::expected<void, std::string> fsync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_failure(errno);
  return fsync_and_close(fd);
}

// Walks the segments between slashes and refuses an empty, "." or ".." one. "a/../b" passes "a"
// and fails at ".."; "/a", "a//b", "a/" and "" each contain an empty segment.
bool segments_stay_inside(std::string_view relative) {
  std::size_t start = 0;
  for (;;) {
    const auto slash = relative.find('/', start);
    const auto segment =
        relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The file goes in whole through a temporary name at the top of the stage,
// so a destination never holds part of a file.
std::expected<void, std::string> place_schema_file(const std::filesystem::path& stage, const PackSchemaFile& file) {
  // Has to come before the join: operator/ drops the stage when its right side is absolute, and
  // ".." would climb out of it.
  if (!segments_stay_inside(file.path)) return std::unexpected(std::string(kSchemaPathEscaped));
  const auto destination = stage / file.path;
  auto parents = detail::make_directories(destination.parent_path());
  if (!parents) return std::unexpected(parents.error());
  int fd = -1;
  std::filesystem::path temp;
  // O_EXCL guarantees a new file. A name already taken gives EEXIST and another suffix is tried,
  // at most 64 times; a different error ends the call at once.
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    const std::string name = ".kavro-place-" + fs::random_name_suffix();
    temp = stage / name;
    // A non-zero injected fault is returned as if the open had failed, before there is a file to
    // clean up.
    if (const int injected = fs::detail::injected_fault(fs::Op::kCreateFile, name)) return os_failure(injected);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return os_failure(errno);
  }
  if (fd < 0) return os_failure(EEXIST);
  std::string_view rest = file.text;
  // write may take only part of the bytes, so the rest is offered again: 4 of 10 written leave 6.
  // An interrupted call is repeated, and a count of 0 becomes EIO, since retrying it could loop
  // forever.
  while (!rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is copied first because close and unlink may overwrite it.
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temp.c_str());
      return os_failure(error);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return os_failure(error);
  }
  ::close(fd);
  // The mode given to open is cut by the umask, so 0666 under 077 makes 0600; chmod sets 0644
  // whatever the umask is.
  if (::chmod(destination.c_str(), 0644) != 0) return os_failure(errno);
  return {};
}

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(detail::errno_text(ec.value()));
  return {};
}

}  // namespace activation_detail

std::expected<bool, std::string> folder_has_entries(const std::filesystem::path& folder) {
  activation_detail::DirHandle dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return activation_detail::os_failure(errno);
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    // A read error answers true, so a folder that cannot be read counts as occupied:
    // remove_dir_if_empty keeps it and activate_pack asks for an owner.
    if (entry == nullptr) return errno != 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return true;
  }
}

std::expected<std::vector<std::string>, std::string> list_folder_names(const std::filesystem::path& folder) {
  activation_detail::DirHandle dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return activation_detail::os_failure(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      // A read error drops the names gathered so far, so fsync_tree cannot take a partial list for
      // the whole folder.
      if (errno != 0) return activation_detail::os_failure(errno);
      return names;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::filesystem::path pack_extension_folder(const std::filesystem::path& module_root, std::string_view bound_prefix) {
  return module_root / "system/database/schema/900_extension" / std::string(bound_prefix);
}

std::expected<void, std::string> fsync_and_close(int fd) {
  int result = 0;
  while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  const int error = result != 0 ? errno : 0;
  ::close(fd);
  if (error != 0) return activation_detail::os_failure(error);
  return {};
}

std::expected<void, std::string> fsync_tree(const std::filesystem::path& directory) {
  auto names = list_folder_names(directory);
  if (!names) return std::unexpected(names.error());
  for (const auto& name : *names) {
    const auto path = directory / name;
    // lstat reports a link as a link, which matches neither branch below, so the recursion cannot
    // leave the tree or run in a circle.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return activation_detail::os_failure(errno);
    if (S_ISREG(st.st_mode)) {
      auto synced = activation_detail::fsync_path(path, O_RDONLY);
      if (!synced) return synced;
    } else if (S_ISDIR(st.st_mode)) {
      auto synced = fsync_tree(path);
      if (!synced) return synced;
    }
  }
  // Syncing a file does not cover its name in the folder, so the folder needs its own fsync once
  // its children are done.
  return activation_detail::fsync_path(directory, O_RDONLY | O_DIRECTORY);
}

void remove_dir_if_empty(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  auto any = folder_has_entries(path);
  // An entry that appears after this check is still kept, because rmdir refuses a folder that is
  // not empty.
  if (!any || *any) return;
  ::rmdir(path.c_str());
}

std::expected<void, std::string> swap_into_place(const std::filesystem::path& target,
                                                 const std::filesystem::path& stage) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    // Only ENOENT means the target is free; after another error nothing is known about what is
    // there, so nothing is moved.
    if (errno != ENOENT) return activation_detail::os_failure(errno);
    auto parents = detail::make_directories(target.parent_path());
    if (!parents) return std::unexpected(parents.error());
    if (::rename(stage.c_str(), target.c_str()) != 0) return activation_detail::os_failure(errno);
    return {};
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kActivationSymlink));
  const std::string& target_text = target.native();
  const std::string& stage_text = stage.native();
  // c_str() ends at the first NUL for the system call, so a path holding one would name a
  // different, shorter path.
  if (target_text.find('\0') != std::string::npos || stage_text.find('\0') != std::string::npos) {
    return std::unexpected(std::string(kSchemaPathNotBytes));
  }
  // A plain rename cannot replace a directory that has entries, so the two names trade places.
  if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    return activation_detail::os_failure(errno);
  }
  // After the exchange the stage name holds the old content. An error from here means leftovers of
  // the old folder, with the new one already in place.
  return activation_detail::remove_tree(stage);
}

std::expected<void, std::string> remove_unit_tree(const std::filesystem::path& root, const std::filesystem::path& path,
                                                  std::string_view refusal) {
  auto checked = check_unit_path(root, path, refusal);
  if (!checked) return std::unexpected(checked.error());
  return activation_detail::remove_tree(path);
}

void remove_empty_pack_folders(const std::filesystem::path& module_root) {
  for (const char* relative :
       {"system/packs", "system/database/schema/900_extension", ".kavro/packs", ".kavro/pack-git",
        ".kavro/pack-rollback", ".kavro/pack-install", ".kavro/unit-install"}) {
    const auto folder = module_root / relative;
    // A failed path check skips this folder only, and the loop goes on.
    if (!check_unit_path(module_root, folder, kActivationSymlink)) continue;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    (void)::rmdir(folder.c_str());  // refused while anything is inside
  }
}

std::expected<void, std::string> activate_pack(const std::filesystem::path& module_root, const CheckedPack& pack) {
  const auto folder = pack_extension_folder(module_root, pack.bound_prefix);
  if (detail::exists_following(folder)) {
    auto installed = list_installed_packs(module_root, true);
    if (!installed) return std::unexpected(installed.error());
    // Id and prefix must both match: a record of the same pack under another prefix gives no right
    // to this folder.
    const bool owned = std::ranges::any_of(*installed, [&](const InstallRecord& r) {
      return r.id == pack.manifest.id && r.bound_prefix == pack.bound_prefix;
    });
    auto non_empty = folder_has_entries(folder);
    if (!non_empty) return std::unexpected(non_empty.error());
    // An empty folder may be taken without a record, since nothing in it can be lost.
    if (*non_empty && !owned) return std::unexpected(std::string(kExtensionNotOwned));
  }
  auto checked = check_unit_path(module_root, folder, kActivationSymlink);
  if (!checked) return std::unexpected(checked.error());

  // Without schema files the pack must leave no folder from an earlier activation, and one that is
  // already missing is success.
  if (pack.schema_files.empty()) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return activation_detail::os_failure(errno);
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(kActivationSymlink));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string(kSchemaStageNotDirectory));
    return activation_detail::remove_tree(folder);
  }

  const auto kavro = module_root / ".kavro";
  // The process id keeps the stages of two running processes apart. A stage left by an earlier
  // process with the same id is cleared below, before mkdir, which fails on an existing name.
  const auto stage = kavro / fmt::format(".schema-stage-{}", ::getpid());
  auto stage_checked = check_unit_path(module_root, stage, kActivationSymlink);
  if (!stage_checked) return std::unexpected(stage_checked.error());
  auto made = detail::make_directories(kavro);
  if (!made) return std::unexpected(made.error());
  auto cleared = activation_detail::remove_tree(stage);
  if (!cleared) return std::unexpected(cleared.error());
  if (::mkdir(stage.c_str(), 0777) != 0) return activation_detail::os_failure(errno);

  auto placed = [&]() -> std::expected<void, std::string> {
    for (const auto& file : pack.schema_files) {
      auto one = activation_detail::place_schema_file(stage, file);
      if (!one) return one;
    }
    // Synced before the swap, so the live name does not come to point at files whose bytes have
    // not reached the disk.
    auto synced = fsync_tree(stage);
    if (!synced) return synced;
    return swap_into_place(folder, stage);
  }();
  // The lambda brings every failure after mkdir to this one place. The result of the clean-up is
  // ignored so that the caller gets the first error.
  if (!placed) {
    (void)activation_detail::remove_tree(stage);
    remove_dir_if_empty(kavro);
    return placed;
  }
  // Takes `.kavro` away again when it held only the stage.
  remove_dir_if_empty(kavro);
  return {};
}

}  // namespace kavro::pack
