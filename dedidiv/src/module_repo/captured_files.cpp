/*
 * Opens the parent folder of a relative path step by step from the root, reads the file through
 * that folder and compares its digest before its text is given out or replaced. Reading and
 * rewriting share these first two steps. A tree that no longer matches gives an empty or false
 * answer, while the error side carries refused paths and failures of the file layer. A rewrite
 * publishes its temporary sibling last, so a step that fails before that leaves the old file in
 * place.
 */
#include "module_repo/captured_files.hpp"

#include <cerrno>
#include <optional>
#include <vector>

#include "crypto/sha256.hpp"
#include "fs/regular_file_read.hpp"
#include "repo/adjacent_temp_file.hpp"

namespace kavro::module_repo {
namespace {

// The folder is owned here, and dir() hands out a reference to it or to the caller's root, so both
// must outlive that reference.
struct Place {
  std::optional<fs::DirFd> folder;  // nothing for a file at the top
  std::string name;

  [[nodiscard]] const fs::DirFd& dir(const fs::DirFd& root) const { return folder ? *folder : root; }
};

// The parent folder of `path`, opened one component at a time without
// following a link, and the file's own name. Nothing when a component is
// missing, a link or no folder: the tree is no longer what was captured.
std::expected<std::optional<Place>, std::string> place_of(const fs::DirFd& root, std::string_view path) {
  std::vector<std::string_view> parts;
  // The bound is <= so that an empty path or a trailing slash still yields its empty last part:
  // "a/" gives "a" and "". At least one part is pushed, which parts.back() below relies on.
  for (std::size_t start = 0; start <= path.size();) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  for (auto part : parts) {
    // Refused as an error before any folder is opened: ".." would climb out of the root, and a
    // leading slash shows up here as an empty first part.
    if (part.empty() || part == "." || part == "..") return std::unexpected("not a module path: " + std::string(path));
  }
  std::optional<fs::DirFd> current;
  // Stops before the last part, which is the file: for "a/b/c" it opens a, then b inside a, and
  // leaves c as the name.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = fs::open_directory_at(current ? *current : root, parts[i]);
    if (!next) {
      const int e = next.error().os_error;
      if (e == ELOOP || e == ENOTDIR || e == ENOENT) return std::optional<Place>();
      return std::unexpected(next.error().text());
    }
    current = std::move(*next);
  }
  return Place{std::move(current), std::string(parts.back())};
}

// The bytes of the file when they still have the digest; nothing otherwise.
std::expected<std::optional<std::string>, std::string> read_if_same(const fs::DirFd& dir, std::string_view name,
                                                                    std::string_view sha256, std::uint64_t limit) {
  auto bytes = fs::read_whole_regular_file_at(dir, name, limit);
  if (!bytes) {
    using Code = fs::RegularReadError::Code;
    const int e = bytes.error().error.os_error;
    const bool swapped = e == ELOOP || e == ENOENT || e == ENOTDIR;
    // Only a read failure with another errno is an error; the other codes, such as a file over the
    // limit, count as a changed file.
    if (bytes.error().code == Code::kReadFailed && !swapped) return std::unexpected(bytes.error().error.text());
    return std::optional<std::string>();
  }
  if (crypto::sha256_hex(*bytes) != sha256) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_captured_text(const fs::DirFd& root, std::string_view path,
                                                                          std::string_view sha256,
                                                                          std::uint64_t limit) {
  auto place = place_of(root, path);
  if (!place) return std::unexpected(std::move(place.error()));
  if (!*place) return std::optional<std::string>();
  return read_if_same((*place)->dir(root), (*place)->name, sha256, limit);
}

std::expected<bool, std::string> rewrite_captured_text(const fs::SharedDirFd& root, std::string_view path,
                                                       std::string_view sha256, std::string_view text,
                                                       std::uint64_t limit) {
  auto place = place_of(*root, path);
  if (!place) return std::unexpected(std::move(place.error()));
  if (!*place) return false;
  const fs::DirFd& dir = (*place)->dir(*root);
  const auto& name = (*place)->name;
  auto current = read_if_same(dir, name, sha256, limit);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return false;
  // Needed for the mode. A file that vanished since the digest check is answered like a changed
  // one.
  auto status = fs::status_at(dir, name);
  if (!status) return std::unexpected(status.error().text());
  if (!*status) return false;

  // The repository's own road for a replacement: a temporary sibling the
  // walks skip, opened without following a link, keeping the file's mode.
  std::vector<std::string> segments;
  // Collects the folders only: "a/b/c.md" gives "a" and "b", and a file at the top gives none.
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  auto temp = repo::create_adjacent_temp(root, std::string(path), segments, name, text.size());
  if (!temp) return std::unexpected(temp.error().text());
  auto written = repo::write_adjacent_temp(*temp, text);
  if (!written) return std::unexpected(written.error().text());
  auto moded = repo::set_adjacent_temp_mode(*temp, (*status)->st_mode);
  if (!moded) return std::unexpected(moded.error().text());
  auto prepared = repo::prepare_for_commit(*temp);
  if (!prepared) return std::unexpected(prepared.error().text());
  auto published = repo::publish_repo_file(std::move(*temp), fs::RenameMode::kReplace);
  if (!published) return std::unexpected(published.error().text());
  return true;
}

}  // namespace kavro::module_repo
