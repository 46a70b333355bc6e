/*
 * Walks a module's system/web-app folder through open directory handles and copies its files into
 * a map from relative path to bytes. capture_web_app_source opens the root, checks the layout and
 * starts the recursive capture_web_app_dir with an entry budget and a byte budget, passed by
 * reference so that all folders draw on the same two. Names are filtered before the entry is
 * opened, and a file is read between two status calls that must agree. The first failure ends the
 * walk, and the partly filled map is dropped with it.
 */
#include "module_web_app/source_capture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fs/dir_stream.hpp"
#include "fs/file_fd.hpp"
#include "repo/module_layout.hpp"
#include "repo/projection_class.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"
#include "text/utf8.hpp"

namespace kavro::module_web_app {
namespace {

using repo::RepoCommitError;

// Secrets and package-manager hooks never enter a build snapshot: a build
// must not see the author's tokens nor run their install scripts.
bool is_private_config_name(std::string_view name) {
  // The match is on the bare name at any depth, folders included: ".env.local" is left out, while
  // ".envrc" is kept.
  return name == ".env" || name == ".npmrc" || name == ".pnpmfile.cjs" || name.starts_with(".env.");
}

// Besides size and modification time this compares the change time, which a program cannot set
// back the way it can the modification time.
bool same_stat(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// O_NOFOLLOW covers just the last component, so callers pass one name at a time instead of a
// longer path.
std::expected<fs::DirFd, fs::Error> open_dir_nofollow(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(fs::Error::from_errno(errno));
  return fs::DirFd(fd);
}

}  // namespace

// The caller's counters and map are changed in place and not rolled back on failure, so after an
// error `files` is no snapshot. Depth 0 is the Web App folder itself: folders nested 32 below it
// are walked, and one at 33 is refused.
std::expected<void, RepoCommitError> capture_web_app_dir(const fs::DirFd& dir, const std::string& prefix, int depth,
                                                         std::uint64_t& entries_left, std::uint64_t& bytes_left,
                                                         WebAppFiles& files) {
  if (depth > kMaxSourceDepth) return std::unexpected(repo::repo_message_error("Web App source is too deeply nested"));
  auto stream = fs::open_dir_stream(dir.get());
  if (!stream)
    return std::unexpected(RepoCommitError::io("enumerate Web App source", fs::Error::from_errno(stream.error())));
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end;
    // clearing it first tells the two apart.
    errno = 0;
    const struct dirent* entry = ::readdir(stream->get());
    if (entry == nullptr) {
      if (errno != 0) {
        // A read error still costs the entry it would have produced.
        if (entries_left == 0) return std::unexpected(repo::repo_message_error("too many Web App source entries"));
        return std::unexpected(RepoCommitError::io("read Web App source entry", fs::Error::from_errno(errno)));
      }
      return {};
    }
    if (entries_left == 0) return std::unexpected(repo::repo_message_error("too many Web App source entries"));
    // Charged before the filters, so skipped names and the "." and ".." entries use up the budget
    // too.
    --entries_left;
    const std::string_view name(entry->d_name);
    if (!text::is_valid_utf8(name))
      return std::unexpected(repo::repo_message_error("Web App source filename is not UTF-8"));
    if (name == "." || name == "..") continue;
    const std::string relative = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
    // Left-out names are passed over before the segment check and the open, so a link or an odd
    // name among them does not fail the capture. A left-out folder is not descended into.
    if (is_private_config_name(name)) continue;
    if (repo::projection_exclusion("web-app/" + relative) != repo::ProjectionClass::kCanonical) continue;
    if (const auto bad = repo::check_path_segment(name)) {
      return std::unexpected(RepoCommitError::invalid_name(std::string(*bad)));
    }
    if (relative.size() > repo::kMaxRepoPathBytes) return std::unexpected(RepoCommitError::path_too_long());
    auto opened = fs::open_for_read_at(dir, name);
    // A socket cannot be opened at all (ENXIO): it is refused for its kind,
    // as a pipe is after its non-blocking open.
    if (!opened && opened.error().os_error == ENXIO) {
      return std::unexpected(
          repo::repo_message_error("Web App source must contain only ordinary files and directories"));
    }
    if (!opened)
      return std::unexpected(RepoCommitError::io("open Web App source without following links", opened.error()));
    auto first = fs::status(*opened);
    if (!first) return std::unexpected(RepoCommitError::io("inspect Web App source", first.error()));
    if (S_ISDIR(first->st_mode)) {
      // Reopen as a directory handle relative to the open entry itself, so
      // the folder walked is the one inspected, whatever the name holds now.
      auto sub = open_dir_nofollow(opened->get(), ".");
      if (!sub) return std::unexpected(RepoCommitError::io("open Web App source without following links", sub.error()));
      opened->close();
      auto walked = capture_web_app_dir(*sub, relative, depth + 1, entries_left, bytes_left, files);
      if (!walked) return walked;
      continue;
    }
    if (!S_ISREG(first->st_mode)) {
      return std::unexpected(
          repo::repo_message_error("Web App source must contain only ordinary files and directories"));
    }
    // A negative size is ruled out before the cast, which would turn it into a huge number. Too
    // many files and too many bytes give the same error.
    if (files.size() >= kMaxSourceFiles || first->st_size < 0 ||
        static_cast<std::uint64_t>(first->st_size) > bytes_left) {
      return std::unexpected(RepoCommitError::too_large(kMaxSourceBytes));
    }
    // Reading may go one byte past the budget to expose growth. With 100 bytes left and a 100-byte
    // file that has grown to 120, 101 bytes come back and the size test below refuses them, where
    // a cut copy would have matched.
    auto bytes = fs::read_up_to(*opened, bytes_left + 1);
    if (!bytes) return std::unexpected(RepoCommitError::io("capture Web App source", bytes.error()));
    auto second = fs::status(*opened);
    if (!second) return std::unexpected(RepoCommitError::io("recheck Web App source", second.error()));
    if (bytes->size() != static_cast<std::uint64_t>(first->st_size) || !same_stat(*first, *second)) {
      return std::unexpected(
          repo::repo_message_error("Web App source changed while being captured; build was not started"));
    }
    bytes_left -= bytes->size();
    files.emplace(relative, std::move(*bytes));
  }
}

std::expected<WebAppFiles, RepoCommitError> capture_web_app_source(const module::RepoTarget& target) {
  auto root = repo::open_repo_path(target);
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  // The layout check takes a path, so the path of the folder actually opened is read back from its
  // descriptor.
  const auto real = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", (*root)->get()), ec);
  if (ec) return std::unexpected(RepoCommitError::io("read module root", fs::Error::from_errno(ec.value())));
  const auto layout = repo::check_module_layout(real);
  if (layout.kind == repo::LayoutCheck::Kind::kNotDeclared) {
    return std::unexpected(repo::repo_message_error("module layout is incomplete: " + layout.message));
  }
  if (layout.kind == repo::LayoutCheck::Kind::kInvalidLayout) {
    return std::unexpected(repo::repo_message_error("module layout is mixed: " + layout.message));
  }
  auto system = open_dir_nofollow((*root)->get(), "system");
  if (!system) return std::unexpected(RepoCommitError::io("open module web-app source", system.error()));
  auto web_app = open_dir_nofollow(system->get(), "web-app");
  if (!web_app) return std::unexpected(RepoCommitError::io("open module web-app source", web_app.error()));
  WebAppFiles files;
  std::uint64_t entries_left = kMaxSourceEntries;
  std::uint64_t bytes_left = kMaxSourceBytes;
  auto walked = capture_web_app_dir(*web_app, "", 0, entries_left, bytes_left, files);
  if (!walked) return std::unexpected(walked.error());
  static constexpr std::array<std::string_view, 4> kRequired{"package.json", "pnpm-lock.yaml", "tsconfig.json",
                                                             "index.html"};
  // Keys are relative to web-app, so a nested "app/package.json" does not count.
  for (const auto required : kRequired) {
    if (!files.contains(std::string(required))) {
      return std::unexpected(repo::repo_message_error(fmt::format("web-app/{} is required", required)));
    }
  }
  return files;
}

}  // namespace kavro::module_web_app
