/*
 * Validates one module's configuration in a fixed order and stops at the first failure, whose text
 * is returned. The layout is settled first, so the later steps look for files where the migration
 * leaves them. A module with none of the marker entries succeeds there; otherwise the
 * configuration, lifetime and declaration are read in turn, and only then are file modes narrowed.
 * The file helpers work through directory handles, with a missing declaration treated as success.
 */
#include "module_root/module_configuration.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "json/reader.hpp"
#include "module/lifetime_file.hpp"
#include "module/module_config_file.hpp"
#include "module_root/layout_migration.hpp"

namespace kavro::module_root {
namespace {

namespace stdfs = std::filesystem;

// Uses lstat, so a dangling link still counts as an entry; any lstat failure reads as absent.
bool entry_exists(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The declaration, when present, is one JSON object.
std::expected<void, std::string> check_declaration(const stdfs::path& root) {
  // This joined path serves the error texts only; the file itself is opened relative to the
  // `system` handle.
  const auto path = root / "system" / "declaration.json";
  auto system = fs::open_path_nofollow(root / "system");
  if (!system) {
    // A missing `system` directory means there is no declaration, just like a missing file below;
    // any other open error is reported.
    if (system.error().error.os_error == ENOENT) return {};
    return std::unexpected(fmt::format("read {}: {}", path.string(), system.error().error.text()));
  }
  auto file = fs::open_for_read_at(*system, "declaration.json");
  if (!file) {
    if (file.error().os_error == ENOENT) return {};
    return std::unexpected(fmt::format("read {}: {}", path.string(), file.error().text()));
  }
  auto bytes = fs::read_up_to(*file, UINT64_MAX);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.string(), bytes.error().text()));
  auto value = json::read(*bytes);
  if (!value || !value->is_object()) return std::unexpected("system/declaration.json is not a JSON object");
  return {};
}

// Group and other lose every bit; set-id and sticky bits stay.
std::expected<void, std::string> narrow_config_mode(const stdfs::path& path) {
  // A missing path, a link or anything but a regular file is left alone and counts as success.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto parent = fs::open_path_nofollow(path.parent_path());
  if (!parent) return std::unexpected(fmt::format("module manifest: {}", parent.error().error.text()));
  auto file = fs::open_for_read_at(*parent, path.filename().string());
  if (!file) return std::unexpected(fmt::format("module manifest: {}", file.error().text()));
  auto now = fs::status(*file);
  if (!now) return std::unexpected(fmt::format("module manifest: {}", now.error().text()));
  // For example, 0644 becomes 0600 and 0750 becomes 0700, while 0600 is unchanged and returns
  // without a mode change.
  const mode_t narrowed = now->st_mode & 07700;
  if (narrowed == (now->st_mode & 07777)) return {};
  if (auto changed = fs::change_mode(*file, narrowed); !changed) {
    return std::unexpected(fmt::format("module manifest: {}", changed.error().text()));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> check_module_configuration(const std::filesystem::path& module_root) {
  struct stat st {};
  // stat follows links, so a root reached through a link to a directory is settled as well.
  const bool root_dir = ::stat(module_root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (root_dir && !is_link(module_root / "module.config.json") &&
      !is_link(module_root / "system" / "module.config.json")) {
    if (auto settled = settle_module_root_layout(module_root); !settled) return std::unexpected(settled.error().text);
  }
  const std::array<stdfs::path, 4> markers = {
      module_root / "system" / "declaration.json",
      module_root / ".kavro-lifetime",
      module_root / ".kavro" / "module-git" / "settings.json",
      module_root / "system" / "module.config.json",
  };
  bool configured = false;
  // One marker is enough, even a broken link, because entry_exists does not follow it.
  for (const auto& marker : markers) configured = configured || entry_exists(marker);
  if (!configured) return {};

  if (auto located = module::locate_module_config(module_root); !located) {
    return std::unexpected(located.error().text());
  }
  if (auto config = module::read_module_config(module_root); !config) return std::unexpected(config.error().text());
  if (auto lifetime = module::read_lifetime_identity(module_root); !lifetime) {
    return std::unexpected(lifetime.error().text());
  }
  if (auto declaration = check_declaration(module_root); !declaration) return declaration;
  // Runs last, so a module that failed an earlier check keeps its file modes. Whichever of the two
  // paths is absent is skipped.
  for (const auto& path : {module_root / "system" / "module.config.json", module_root / "module.config.json"}) {
    if (auto narrowed = narrow_config_mode(path); !narrowed) return narrowed;
  }
  return {};
}

}  // namespace kavro::module_root
