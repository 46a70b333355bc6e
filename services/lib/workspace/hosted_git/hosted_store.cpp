/*
 * Keeps the folder of hosted bare repositories: creates them, reads their main branch, clears
 * leftovers and flushes files to disk. A new repository is built and configured under tmp,
 * flushed, then renamed to its final name, so a folder under that name is taken as complete. Paths
 * of hosted repositories come from one function that checks the id first. The sync functions flush
 * a file before the folder that names it, and callers must keep that order for a result to survive
 * a crash.
 */
#include "hosted_git/hosted_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "hosted_git/hosted_git_runner.hpp"
#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_objects.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git {
namespace {

using error::IoError;
using error::LibError;

// Set once at creation, in this order, and never refreshed: fetch-only
// serving (pushes over HTTP off, no deletions or rewrites should a push ever
// arrive), checked objects, paths that are safe on every client file system,
// no automatic garbage collection, and small per-process pack memory.
constexpr std::array<std::pair<const char*, const char*>, 18> kRepoConfig{{
    {"receive.denyNonFastForwards", "true"},
    {"receive.denyDeletes", "true"},
    {"receive.denyDeleteCurrent", "true"},
    {"receive.fsckObjects", "true"},
    {"transfer.fsckObjects", "true"},
    {"core.protectNTFS", "true"},
    {"core.protectHFS", "true"},
    {"receive.maxInputSize", "33554432"},
    {"gc.auto", "0"},
    {"receive.autogc", "false"},
    {"uploadpack.allowAnySHA1InWant", "false"},
    {"uploadpack.allowReachableSHA1InWant", "false"},
    {"http.receivepack", "false"},
    {"core.logAllRefUpdates", "always"},
    {"pack.threads", "1"},
    {"pack.windowMemory", "1m"},
    {"pack.deltaCacheSize", "1m"},
    {"core.bigFileThreshold", "1m"},
}};

std::unexpected<LibError> io_failure(int number) { return std::unexpected(LibError(IoError::from_errno(number))); }
std::unexpected<LibError> io_failure(const std::error_code& ec) { return io_failure(ec.value()); }

// lstat: the entry's own status, nothing when it does not exist.
std::expected<std::optional<struct stat>, int> own_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  // Absence is a normal answer, kept apart from failures such as a denied permission, which come
  // back as the errno.
  if (errno == ENOENT) return std::optional<struct stat>();
  return std::unexpected(errno);
}

std::expected<std::vector<std::string>, int> list_dir(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Saved before closedir, which may change errno.
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return std::unexpected(read_error);
  return names;
}

// A directory goes with everything in it (links inside are removed, never
// followed); a file or link is deleted; other kinds stay.
std::expected<void, LibError> remove_entry(const std::filesystem::path& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return io_failure(ec);
  } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    // An entry that is already gone is what the caller wanted, so ENOENT is no failure.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_failure(errno);
  }
  return {};
}

bool is_lock_name(std::string_view name) {
  // Only the last extension counts: "main.lock" matches, "main.lock.old" does not, and a bare
  // ".lock" is refused because its dot is at position 0.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "lock";
}

std::expected<void, LibError> remove_stale_lock_files(const std::filesystem::path& folder) {
  auto names = list_dir(folder);
  if (!names) return io_failure(names.error());
  for (const auto& name : *names) {
    const auto path = folder / name;
    auto st = own_status(path);
    if (!st) return io_failure(st.error());
    // The entry disappeared between the listing and the status call.
    if (!*st) continue;
    // The status comes from lstat, so a link to a folder is not entered. A folder whose name ends
    // in .lock is searched but stays.
    if (S_ISDIR((*st)->st_mode)) {
      auto inner = remove_stale_lock_files(path);
      if (!inner) return inner;
    } else if ((S_ISREG((*st)->st_mode) || S_ISLNK((*st)->st_mode)) && is_lock_name(name)) {
      if (::unlink(path.c_str()) != 0) return io_failure(errno);
    }
  }
  return {};
}

// Follows links, unlike own_status, so a repository folder reached through a link counts; a failed
// inspection counts as no folder.
bool is_folder_followed(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_hex_id(std::string_view id) {
  if (id.size() != 40) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Builds the repository under a temporary name and returns that path, for install_hosted_repo to
// move into place. A failure after the folder is made leaves it in tmp, where the sweep removes
// it.
std::expected<std::filesystem::path, LibError> init_hosted_repo(const HostedGitStore& store, std::string_view id) {
  // Only the check matters here: the id becomes part of a folder name below.
  auto checked = hosted_repo_path(store, id);
  if (!checked) return std::unexpected(checked.error());
  const auto tmp = store.root / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  if (ec) return io_failure(ec);
  // The fresh suffix lets two callers create the same repository at once without sharing a folder.
  const auto temporary = tmp / (std::string(id) + "-" + new_hosted_id());
  auto temporary_text = utf8_path(temporary);
  if (!temporary_text) return std::unexpected(temporary_text.error());
  auto init = run_hosted_git_strict({"init", "--bare", "-b", "main", *temporary_text});
  if (!init) return std::unexpected(init.error());
  for (const auto& [key, value] : kRepoConfig) {
    auto set = run_hosted_git_strict({"--git-dir", *temporary_text, "config", key, value});
    if (!set) return std::unexpected(set.error());
  }
  // Flushed before the rename, so that after a crash the final name does not lead to an unwritten
  // HEAD or config.
  auto synced = sync_repo_files(temporary);
  if (!synced) return std::unexpected(synced.error());
  return temporary;
}

std::expected<void, LibError> install_hosted_repo(const HostedGitStore& store, std::string_view id,
                                                  const std::filesystem::path& temporary) {
  auto final_path = hosted_repo_path(store, id);
  if (!final_path) return std::unexpected(final_path.error());
  std::error_code ec;
  std::filesystem::create_directories(final_path->parent_path(), ec);
  if (ec) return io_failure(ec);
  // tmp lies under the same root, so the folder moves in one step and readers see all of it or
  // nothing. Renaming onto a folder that has content fails, so an installed repository is not
  // replaced.
  if (::rename(temporary.c_str(), final_path->c_str()) != 0) {
    // Saved first, because the clean-up on the next line may change errno.
    const int rename_error = errno;
    std::filesystem::remove_all(temporary, ec);
    return io_failure(rename_error);
  }
  // The new name is an entry of the parent folder and lasts through a crash only once that folder
  // is flushed.
  return sync_path(final_path->parent_path());
}

std::expected<std::optional<std::string>, LibError> read_main_revision(const HostedGitStore& store, std::string_view id,
                                                                       std::string_view revision) {
  auto path = hosted_repo_path(store, id);
  if (!path) return std::unexpected(path.error());
  // A repository not created yet has no main, which is answered without starting git.
  if (!is_folder_followed(*path)) return std::optional<std::string>();
  std::string path_text = path->string();
  // git then finds no repository and the answer is none.
  if (!text::is_valid_utf8(path_text)) path_text.clear();
  auto out = run_hosted_git({"--git-dir", path_text, "rev-parse", "--verify", "-q", std::string(revision)});
  if (!out) return std::unexpected(out.error());
  // An unborn main makes rev-parse exit unsuccessfully, so such an exit means no value rather than
  // an error.
  if (out->exit_code != 0) return std::optional<std::string>();
  return std::optional<std::string>(git_output_text(out->out));
}

}  // namespace

std::filesystem::path hosted_git_root(const std::filesystem::path& module_root) {
  return module_root / ".kavro" / "git-host";
}

std::expected<std::filesystem::path, LibError> hosted_repo_path(const HostedGitStore& store, std::string_view id) {
  // None of the accepted forms holds a slash or a dot, so the result is a direct child of the
  // root.
  if (id != "core" && id != "root" && !is_hosted_id(id)) return error::db_failure("repository id is not a hosted id");
  return store.root / (std::string(id) + ".git");
}

std::expected<std::filesystem::path, LibError> ensure_hosted_repo(const HostedGitStore& store, std::string_view id) {
  auto path = hosted_repo_path(store, id);
  if (!path) return std::unexpected(path.error());
  // An existing folder is returned as it stands; its configuration is not compared or written
  // again.
  if (is_folder_followed(*path)) return path;
  auto temporary = init_hosted_repo(store, id);
  if (!temporary) return std::unexpected(temporary.error());
  auto installed = install_hosted_repo(store, id, *temporary);
  if (!installed) return std::unexpected(installed.error());
  return path;
}

std::expected<std::optional<std::string>, LibError> hosted_repo_head(const HostedGitStore& store, std::string_view id) {
  return read_main_revision(store, id, "refs/heads/main");
}

std::expected<std::optional<std::string>, LibError> hosted_repo_tree(const HostedGitStore& store, std::string_view id) {
  // The ^{tree} suffix gives the id of the commit's tree, so two commits with the same content
  // give equal answers.
  return read_main_revision(store, id, "refs/heads/main^{tree}");
}

bool hosted_repo_has_main(const HostedGitStore& store, std::string_view id) {
  auto head = hosted_repo_head(store, id);
  // A failed read also gives false, so callers that must tell failure from absence use
  // hosted_repo_head.
  return head && head->has_value();
}

// Removes what interrupted operations left behind: all of tmp, then lock files and incoming
// folders in each repository. It cannot tell leftovers from work in progress, so it must run while
// nothing else uses the store. The first failure ends the sweep, and a later run can start over.
std::expected<void, LibError> sweep_hosted_git_temporaries(const HostedGitStore& store) {
  struct stat root_status {};
  // Without a root there is nothing to sweep, as before the first repository is created.
  if (::stat(store.root.c_str(), &root_status) != 0) return {};

  const auto tmp = store.root / "tmp";
  auto tmp_status = own_status(tmp);
  if (!tmp_status) return io_failure(tmp_status.error());
  // A tmp that is itself a link is not entered, so nothing outside the store is deleted through
  // it.
  if (*tmp_status && S_ISDIR((*tmp_status)->st_mode)) {
    auto names = list_dir(tmp);
    if (!names) return io_failure(names.error());
    for (const auto& name : *names) {
      auto st = own_status(tmp / name);
      if (!st) return io_failure(st.error());
      if (!*st) continue;
      auto removed = remove_entry(tmp / name, **st);
      if (!removed) return removed;
    }
  }

  auto names = list_dir(store.root);
  if (!names) return io_failure(names.error());
  for (const auto& name : *names) {
    if (name == "tmp") continue;
    const auto repo = store.root / name;
    auto st = own_status(repo);
    if (!st) return io_failure(st.error());
    // Plain files and links in the root are passed over; only real folders are treated as
    // repositories.
    if (!*st || !S_ISDIR((*st)->st_mode)) continue;
    // Git refuses to update a ref while its lock file exists, so a lock left by a killed run would
    // block that ref from then on.
    auto unlocked = remove_stale_lock_files(repo);
    if (!unlocked) return unlocked;
    auto objects_status = own_status(repo / "objects");
    if (!objects_status) return io_failure(objects_status.error());
    if (!*objects_status || !S_ISDIR((*objects_status)->st_mode)) continue;
    auto entries = list_dir(repo / "objects");
    if (!entries) return io_failure(entries.error());
    for (const auto& entry : *entries) {
      // Entries such as "pack" or "ab" hold stored objects and stay; "incoming-x" goes.
      if (entry.size() < 9 || !entry.starts_with("incoming-") || !text::is_valid_utf8(entry)) continue;
      auto entry_status = own_status(repo / "objects" / entry);
      if (!entry_status) return io_failure(entry_status.error());
      if (!*entry_status) continue;
      auto removed = remove_entry(repo / "objects" / entry, **entry_status);
      if (!removed) return removed;
    }
  }
  return {};
}

std::expected<void, LibError> sync_path(const std::filesystem::path& path) {
  // Read-only access is enough for fsync and also works for folders, which cannot be opened for
  // writing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing path has nothing to flush, so callers may name files that need not exist.
    if (errno == ENOENT) return {};
    return io_failure(errno);
  }
  int result = 0;
  // A signal can interrupt fsync before it finishes, so it is called again; any other error ends
  // the loop.
  while ((result = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  // Kept before close, which may overwrite errno.
  const int sync_error = result != 0 ? errno : 0;
  ::close(fd);
  if (sync_error != 0) return io_failure(sync_error);
  return {};
}

std::expected<void, LibError> sync_repo_files(const std::filesystem::path& repo) {
  // The folder comes last, after the files whose names it holds.
  for (const auto& path : {repo / "HEAD", repo / "config", repo}) {
    auto synced = sync_path(path);
    if (!synced) return synced;
  }
  return {};
}

std::expected<void, LibError> sync_ref_files(const std::filesystem::path& repo) {
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  // Git may keep main as a loose file or inside packed-refs, so either can be absent, and each is
  // flushed only where it exists.
  if (std::filesystem::is_regular_file(repo / "refs" / "heads" / "main", ec))
    paths.push_back(repo / "refs" / "heads" / "main");
  if (is_folder_followed(repo / "refs" / "heads")) paths.push_back(repo / "refs" / "heads");
  if (is_folder_followed(repo / "refs")) paths.push_back(repo / "refs");
  if (std::filesystem::is_regular_file(repo / "packed-refs", ec)) paths.push_back(repo / "packed-refs");
  // The order runs from the ref file up to the repository, so each folder is flushed after what it
  // contains.
  paths.push_back(repo);
  for (const auto& path : paths) {
    auto synced = sync_path(path);
    if (!synced) return synced;
  }
  return {};
}

// Flushes the loose files of the given objects, then their folders. Ids without a loose file are
// passed over without an error.
std::expected<void, LibError> sync_new_objects(const std::filesystem::path& repo, const std::vector<std::string>& ids) {
  const auto objects = repo / "objects";
  struct stat objects_status {};
  if (::stat(objects.c_str(), &objects_status) != 0) return {};
  std::map<std::string, std::set<std::string>> groups;
  for (const auto& id : ids) {
    // Git stores a loose object under its first two digits: "ab12..." becomes folder "ab" and a
    // name of the other 38. Grouping lets each folder be listed and flushed once; texts that are
    // not 40 hexadecimal digits are dropped.
    if (is_hex_id(id)) groups[id.substr(0, 2)].insert(id.substr(2));
  }
  for (const auto& [fan_out, names] : groups) {
    const auto folder = objects / fan_out;
    auto listed = list_dir(folder);
    if (!listed) {
      // No folder for these two digits means no such loose object, for instance because it lies in
      // a pack.
      if (listed.error() == ENOENT) continue;
      return io_failure(listed.error());
    }
    for (const auto& name : *listed) {
      if (!names.contains(name)) continue;
      auto st = own_status(folder / name);
      if (!st) return io_failure(st.error());
      if (!*st || !S_ISREG((*st)->st_mode)) continue;
      auto synced = sync_path(folder / name);
      if (!synced) return synced;
    }
    // Makes the names of the files flushed above durable.
    auto synced = sync_path(folder);
    if (!synced) return synced;
  }
  // Last, because a fan-out folder made for these objects is itself a new entry here.
  return sync_path(objects);
}

}  // namespace kavro::hosted_git
