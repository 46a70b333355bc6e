/*
 * Resolves the source locations a new child module is made from, and copies a directory tree one
 * level at a time. The path lookup reads the environment, falls back to names below a root and
 * checks two of its three results on disk. The copy opens a directory handle on each side and
 * recurses through those handles, addressing every entry by name within its open parent rather
 * than by a full path. Errors travel up unchanged as text, and nothing is rolled back.
 */
#include "module_substrate/create_module_files.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "fs/atomic_file_write.hpp"
#include "fs/dir_fd.hpp"
#include "fs/regular_file_read.hpp"

namespace kavro::module_substrate {
namespace {

namespace stdfs = std::filesystem;

// A variable that is set but empty yields an empty path, not the fallback, so callers have to deal
// with an empty result.
stdfs::path setting_or(const char* name, const stdfs::path& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? stdfs::path(value) : fallback;
}

std::string joined(const std::string& prefix, std::string_view name) {
  return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

std::string read_failure(const fs::RegularReadError& e) {
  switch (e.code) {
    case fs::RegularReadError::Code::kTooLarge:
      return "file is too large to copy";
    case fs::RegularReadError::Code::kNotRegular:
      return "not a regular file";
    case fs::RegularReadError::Code::kSizeChanged:
      return "file changed while it was copied";
    default:
      return e.error.text();
  }
}

// `at` is the path relative to the source and serves only the messages; all file access goes
// through the two handles. An empty `at` is the source itself, shown as ".".
std::expected<void, std::string> copy_level(const fs::DirFd& from, const fs::DirFd& to, const std::string& at,
                                            int depth) {
  auto names = fs::list_names(from);
  if (!names) return std::unexpected(fmt::format("{}: {}", at.empty() ? "." : at, names.error().error.text()));
  for (const auto& name : *names) {
    const auto path = joined(at, name);
    auto st = fs::status_at(from, name);
    if (!st) return std::unexpected(fmt::format("{}: {}", path, st.error().text()));
    if (!*st) continue;  // gone since the listing
    const auto mode = (*st)->st_mode;
    if (S_ISDIR(mode)) {
      // The source is depth 0 and its direct subdirectories are copied at depth 1. A directory
      // found while copying depth 31 is still entered as level 32; one found at depth 32 fails the
      // copy, even if it is empty.
      if (depth >= kCopyDepthLimit) {
        return std::unexpected(fmt::format("{}: deeper than {} levels", path, kCopyDepthLimit));
      }
      auto inner_from = fs::open_directory_at(from, name);
      if (!inner_from) return std::unexpected(fmt::format("{}: {}", path, inner_from.error().text()));
      // EEXIST is accepted so that a copy can merge into an existing tree; the open that follows
      // decides whether what is there can be used. Directories get the fixed mode given here, not
      // the source's.
      if (auto made = fs::create_directory_at(to, name, 0777); !made && made.error().os_error != EEXIST) {
        return std::unexpected(fmt::format("{}: {}", path, made.error().text()));
      }
      // An existing link or file in the destination is refused here.
      auto inner_to = fs::open_directory_at(to, name);
      if (!inner_to) return std::unexpected(fmt::format("{}: {}", path, inner_to.error().text()));
      if (auto copied = copy_level(*inner_from, *inner_to, path, depth + 1); !copied) return copied;
      continue;
    }
    if (S_ISLNK(mode)) return std::unexpected(fmt::format("{}: a link is never copied", path));
    if (!S_ISREG(mode)) return std::unexpected(fmt::format("{}: not a regular file", path));
    auto bytes = fs::read_whole_regular_file_at(from, name, kCopyFileLimit);
    if (!bytes) return std::unexpected(fmt::format("{}: {}", path, read_failure(bytes.error())));
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644
    // becomes 0644. The mode is the one read before the content.
    auto written = fs::write_file_atomic(to, ".copy-", name, *bytes, mode & 07777);
    if (!written) return std::unexpected(fmt::format("{}: {}", path, written.error().error.text()));
  }
  return {};
}

}  // namespace

std::expected<CreateModuleSourcePaths, std::string> create_module_source_paths(const stdfs::path& root) {
  CreateModuleSourcePaths paths{setting_or("KAVRO_CORE_SPA_SOURCE", root / "served-source.json"),
                                setting_or("KAVRO_CHILD_GENERATIONS", root / "child-generations"),
                                setting_or("KAVRO_SOURCE_REPOSITORY", root / "source-repository")};
  std::error_code ec;
  // The error code overload keeps a failed lookup from throwing; it counts as unavailable, like a
  // wrong file type. `generations_root` is returned without a check.
  if (paths.served_source_file.empty() || !stdfs::is_regular_file(paths.served_source_file, ec)) {
    return std::unexpected(std::string("create_module: served source is unavailable"));
  }
  if (paths.source_repository.empty() || !stdfs::is_directory(paths.source_repository, ec)) {
    return std::unexpected(std::string("create_module: source repository is unavailable"));
  }
  return paths;
}

// The source is opened before the destination is made, so a source that cannot be opened leaves no
// new directory behind.
std::expected<void, std::string> copy_dir_recursive(const stdfs::path& source, const stdfs::path& destination) {
  auto from = fs::open_directory(source);
  if (!from) return std::unexpected(fmt::format(".: {}", from.error().text()));
  std::error_code ec;
  stdfs::create_directories(destination, ec);
  if (ec) return std::unexpected(fmt::format(".: {}", ec.message()));
  auto to = fs::open_directory(destination);
  if (!to) return std::unexpected(fmt::format(".: {}", to.error().text()));
  return copy_level(*from, *to, std::string(), 0);
}

}  // namespace kavro::module_substrate
