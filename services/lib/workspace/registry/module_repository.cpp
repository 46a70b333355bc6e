/*
 * Maps a module's chain of keys to a directory below the module root. Two coroutines read the
 * registry from the database and only compute a path, taking one step per chain entry. The
 * creating function works on a snapshot the caller already has and descends with open directory
 * handles, making what is missing and keeping a path string in step with the handle. Registry
 * failures are turned into database errors carrying their text, and filesystem failures on the
 * descent into I/O errors.
 */
#include "registry/module_repository.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs/dir_fd.hpp"
#include "module/module_address.hpp"
#include "module/repo_target.hpp"
#include "registry/module_chain.hpp"

namespace kavro::registry {
namespace {

// The root module id every registry read starts from.
constexpr std::string_view kRootModule = "root";

error::LibError io_error(const fs::Error& e) { return error::LibError(error::IoError{e.os_error, e.message}); }

// std::filesystem::canonical needs the path to exist, so a missing module root fails here even
// though the directories below it may be absent.
std::expected<std::filesystem::path, error::LibError> canonical_root(const std::filesystem::path& module_root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(module_root, ec);
  if (ec) return std::unexpected(error::LibError(error::IoError::from_errno(ec.value())));
  return canonical;
}

// Opens `name` below `dir`, creating it first when asked; never through a link.
std::expected<fs::DirFd, fs::Error> enter(const fs::DirFd& dir, std::string_view name) {
  // 0777 narrowed by the umask, as for any directory the process makes.
  auto made = fs::create_directory_at(dir, name, 0777);
  // An existing entry is not a failure, which lets the same call serve first and repeated runs. If
  // the entry is something other than a directory, the open that follows reports it.
  if (!made && made.error().os_error != EEXIST) return std::unexpected(made.error());
  return fs::open_directory_at(dir, name);
}

// One step down, choosing like module::child_module_directory but on open
// directories: "modules/<key>" only when both are real directories.
std::expected<fs::DirFd, fs::Error> step_down(const fs::DirFd& dir, std::filesystem::path& path, std::string_view key) {
  // A missing or unopenable "modules" is not an error; it only selects the "system/modules" layout
  // below. Nothing is ever created under the plain "modules" directory.
  if (auto modules = fs::open_directory_at(dir, "modules")) {
    auto st = fs::status_at(*modules, key);
    // The status result has two layers: the call may fail, or succeed without finding an entry.
    // Both lead to the fallback, as does an entry that is not a directory.
    if (st && *st && S_ISDIR((**st).st_mode)) {
      auto child = fs::open_directory_at(*modules, key);
      // The path is extended only once the child is open, so it does not run ahead of the handle.
      // If the open fails after the status check succeeded, that error is returned and the
      // fallback is not tried.
      if (child) path = path / "modules" / std::string(key);
      return child;
    }
  }
  auto system = enter(dir, "system");
  if (!system) return std::unexpected(system.error());
  auto modules = enter(*system, "modules");
  if (!modules) return std::unexpected(modules.error());
  auto child = enter(*modules, key);
  if (child) path = path / "system" / "modules" / std::string(key);
  return child;
}

}  // namespace

boost::asio::awaitable<std::expected<std::filesystem::path, error::LibError>> module_repository_path(
    const db::DbClient& root_system, std::filesystem::path module_root, ModuleId module) {
  // The registry is read anew on each call, so the path reflects the rows at that moment. An
  // unknown module is reported before the disk is touched.
  auto snapshot = co_await read_registry_rows(ModuleId(std::string(kRootModule)), root_system);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  auto lifetime = lookup_registry_module(*snapshot, module);
  if (!lifetime) co_return std::unexpected(error::LibError::db(lifetime.error().text()));
  auto dir = canonical_root(module_root);
  if (!dir) co_return std::unexpected(dir.error());
  auto chain = resolve_module_chain(*snapshot, *lifetime);
  if (!chain) co_return std::unexpected(error::LibError::db(chain.error().text()));
  // Order matters: each step starts from the directory chosen by the previous one. The root's
  // empty chain leaves the canonical root unchanged.
  for (const auto& entry : *chain) *dir = module::child_module_directory(*dir, entry.key);
  co_return std::move(*dir);
}

boost::asio::awaitable<std::expected<std::filesystem::path, error::LibError>> child_repository_path(
    const db::DbClient& root_system, std::filesystem::path module_root, ModuleId parent, std::string key) {
  // The key becomes a path component: only a module address may.
  auto checked = module::parse_module_address(key);
  // Checking the key first means a bad one costs no database read.
  if (!checked) co_return std::unexpected(error::LibError::db(checked.error().text()));
  auto dir = co_await module_repository_path(root_system, std::move(module_root), std::move(parent));
  if (!dir) co_return std::unexpected(dir.error());
  co_return module::child_module_directory(*dir, checked->text());
}

std::expected<std::filesystem::path, error::LibError> create_child_repository(const std::filesystem::path& module_root,
                                                                              const RegistrySnapshot& snapshot,
                                                                              const ModuleRef& parent,
                                                                              std::string_view key) {
  const std::string& root_text = module_root.native();
  // Tested on the text as given, because canonicalising would quietly resolve a relative path
  // against the process's working directory.
  if (root_text.empty() || root_text.front() != '/') {
    return std::unexpected(error::LibError::db("submodule repo root must be absolute"));
  }
  std::error_code ec;
  auto canonical = std::filesystem::canonical(module_root, ec);
  if (ec) {
    return std::unexpected(
        error::LibError::db(fmt::format("submodule repo root `{}` is not a present local directory: {}", root_text,
                                        error::IoError::from_errno(ec.value()).text())));
  }
  if (!std::filesystem::is_directory(canonical, ec)) {
    return std::unexpected(error::LibError::db("submodule repo root must be a directory"));
  }
  // The chain and the key are both validated before the descent begins, so a disabled ancestor or
  // a malformed key leaves no directories behind. A failure during the descent does not remove
  // those already made.
  auto chain = resolve_module_chain(snapshot, parent);
  if (!chain) return std::unexpected(error::LibError::db(chain.error().text()));
  auto child_key = module::parse_module_address(key);
  if (!child_key) return std::unexpected(error::LibError::db(child_key.error().text()));

  // The canonical root holds no links, so opening it is safe; below it every
  // component is opened on its own and a link is never followed.
  auto dir = fs::open_directory(canonical);
  if (!dir) return std::unexpected(io_error(dir.error()));
  std::filesystem::path path = canonical;
  // Ancestors are walked with the same creating step as the child, so missing parent directories
  // appear on the way. They keep their umask-narrowed mode; only the final child gets its mode set
  // explicitly.
  for (const auto& entry : *chain) {
    auto next = step_down(*dir, path, entry.key);
    if (!next) return std::unexpected(io_error(next.error()));
    *dir = std::move(*next);
  }
  auto child = step_down(*dir, path, child_key->text());
  // The mode is set through the open handle and not the path, so it applies to the very directory
  // that was opened. With a umask of 022 a new child starts as 0755 and becomes 0700, and an
  // existing one is changed too.
  if (!child) return std::unexpected(io_error(child.error()));
  // Private to the service user whatever the umask or an earlier mode was.
  if (::fchmod(child->get(), 0700) != 0) return std::unexpected(io_error(fs::Error::from_errno(errno)));
  return path;
}

}  // namespace kavro::registry
