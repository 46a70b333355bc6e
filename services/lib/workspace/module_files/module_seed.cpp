#include "module_files/module_seed.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"
#include "fs/path_components.hpp"
#include "pack/packs_readme.hpp"
#include "repo/new_file_publish.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_commit_error.hpp"
#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::module_files {
namespace {

using repo::RepoCommitError;

fs::SharedDirFd share(fs::DirFd dir) { return std::make_shared<const fs::DirFd>(std::move(dir)); }

// The components of the module root below its origin, all checked before
// the first directory is opened or created.
std::expected<std::vector<std::string>, RepoCommitError> root_components(const std::string& text) {
  auto components = fs::path_components(text);
  if (!components) return std::unexpected(RepoCommitError::invalid_directory("seed root contains traversal"));
  std::vector<std::string> out;
  for (std::string_view component : *components) {
    if (!text::is_valid_utf8(component)) {
      return std::unexpected(RepoCommitError::invalid_directory("seed root is not UTF-8"));
    }
    out.emplace_back(component);
  }
  return out;
}

// The module root, opened one component at a time without following a link;
// missing directories are created and synced with their parents.
std::expected<fs::SharedDirFd, RepoCommitError> open_seed_root(const std::filesystem::path& module_root) {
  const std::string& text = module_root.native();
  auto components = root_components(text);
  if (!components) return std::unexpected(std::move(components.error()));
  auto origin = fs::open_directory(fs::path_origin(text));
  if (!origin) return std::unexpected(RepoCommitError::io("open seed path origin", origin.error()));
  fs::SharedDirFd current = share(std::move(*origin));
  // Existing directories are only opened; the sync of create_repo_dirs is
  // kept for the part of the chain this call may have to create.
  std::size_t i = 0;
  for (; i < components->size(); ++i) {
    auto next = fs::open_directory_at(*current, (*components)[i]);
    if (!next && next.error().os_error == ENOENT) break;
    if (!next) {
      return std::unexpected(RepoCommitError::io("open repo directory without symlink traversal", next.error()));
    }
    current = share(std::move(*next));
  }
  std::vector<std::string> missing(components->begin() + static_cast<std::ptrdiff_t>(i), components->end());
  return repo::create_repo_dirs(current, missing);
}

// Keeps an existing entry whose bytes equal the seed's; anything else at
// the name is refused.
std::expected<void, RepoCommitError> keep_existing(fs::FileFd file, const std::string& relative,
                                                   std::string_view bytes) {
  auto st = fs::status(file);
  if (!st) return std::unexpected(RepoCommitError::io("inspect existing seed file", st.error()));
  if (!S_ISREG(st->st_mode)) return std::unexpected(RepoCommitError::already_exists(relative));
  // One byte past the seed's size is enough to tell a longer file apart.
  auto held = fs::read_up_to(file, static_cast<std::uint64_t>(bytes.size()) + 1);
  if (!held) return std::unexpected(RepoCommitError::io("read existing seed file", held.error()));
  if (*held != bytes) return std::unexpected(RepoCommitError::already_exists(relative));
  return {};
}

std::expected<void, RepoCommitError> install_seed(const std::filesystem::path& module_root,
                                                  std::string_view relative_path, std::string_view bytes) {
  auto checked = repo::checked_file_path_segments(relative_path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  auto root = open_seed_root(module_root);
  if (!root) return std::unexpected(std::move(root.error()));
  auto dir = repo::create_repo_dirs(*root, checked->segments);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto existing = fs::open_for_read_at(**dir, checked->file_name);
  if (existing) return keep_existing(std::move(*existing), checked->path, bytes);
  if (existing.error().os_error != ENOENT) {
    return std::unexpected(RepoCommitError::io("open existing seed file without symlinks", existing.error()));
  }
  // Without replacement, so a file another writer put there meanwhile stays.
  auto published = repo::publish_new_file(*dir, checked->path, checked->file_name, bytes);
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> write_seed_file(const std::filesystem::path& module_root,
                                                 std::string_view relative_path, std::string_view bytes) {
  auto installed = install_seed(module_root, relative_path, bytes);
  if (installed) return {};
  return std::unexpected(
      fmt::format("could not install `{}`: {}. The standard app was not installed. If a "
                  "previous attempt left files for this "
                  "name, remove that leftover child or use a new name, then retry.",
                  relative_path, installed.error().text()));
}

std::expected<void, std::string> seed_module_repository(const std::filesystem::path& module_root,
                                                        const std::vector<SeedFile>& seeds) {
  for (const auto& seed : seeds) {
    if (auto written = write_seed_file(module_root, seed.path, seed.bytes); !written) return written;
  }
  if (auto readme = pack::ensure_packs_readme(module_root); !readme) {
    return std::unexpected(readme.error().caller_text());
  }
  return {};
}

}  // namespace kavro::module_files
