/*
 * Looks up, reads and removes single files below a module root. Each operation splits the path
 * into directory and entry name, opens the directory without following links, and then acts on the
 * name relative to that open descriptor. Replacing a directory in the path after it was opened
 * therefore cannot redirect the operation. Reading and removing treat a missing file or parent as
 * an ordinary result and report other failures as errors.
 */
#include "module/detail/root_file.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "fs/dir_fd.hpp"
#include "fs/regular_file_read.hpp"

namespace kavro::module::detail {
namespace {

struct Split {
  std::filesystem::path directory;
  std::string name;
};

// With root /m, "system/module.config.json" gives the directory /m/system and the name
// module.config.json; without a slash the directory is the root itself.
Split split(const std::filesystem::path& root, std::string_view relative) {
  auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {root, std::string(relative)};
  return {root / relative.substr(0, slash), std::string(relative.substr(slash + 1))};
}

// The directory holding the entry; nothing when it (or one above it) is
// missing.
std::expected<std::optional<fs::DirFd>, fs::Error> open_parent(const std::filesystem::path& directory) {
  auto dir = fs::open_path_nofollow(directory);
  if (dir) return std::optional<fs::DirFd>(std::move(*dir));
  // Only ENOENT on a component means absent. Other failures stay errors, so a caller cannot take
  // an unreadable directory for a missing one.
  if (dir.error().stage == fs::PathOpenError::Stage::kComponent && dir.error().error.os_error == ENOENT) {
    return std::optional<fs::DirFd>();
  }
  if (dir.error().stage == fs::PathOpenError::Stage::kParentTraversal) {
    return std::unexpected(fs::Error::custom("module root contains parent traversal"));
  }
  return std::unexpected(dir.error().error);
}

}  // namespace

bool root_entry_exists(const std::filesystem::path& root, std::string_view relative) {
  auto [directory, name] = split(root, relative);
  auto dir = open_parent(directory);
  // Errors and absence both give false here, so a caller that must tell them apart needs
  // read_root_file.
  if (!dir || !dir->has_value()) return false;
  auto st = fs::status_at(**dir, name);
  return st && st->has_value();
}

std::expected<std::optional<std::string>, fs::Error> read_root_file(const std::filesystem::path& root,
                                                                    std::string_view relative) {
  auto [directory, name] = split(root, relative);
  auto dir = open_parent(directory);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!dir->has_value()) return std::optional<std::string>();
  auto bytes = fs::read_whole_regular_file_at(**dir, name, kMaxRootFileBytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  const auto& e = bytes.error();
  using Code = fs::RegularReadError::Code;
  switch (e.code) {
    case Code::kStatusFailed:
      // The parent exists but the file does not: the same empty result as for a missing parent.
      if (e.error.os_error == ENOENT) return std::optional<std::string>();
      return std::unexpected(e.error);
    case Code::kNotRegular:
      return std::unexpected(fs::Error::custom(fmt::format("{} is not a regular file", relative)));
    case Code::kTooLarge:
      return std::unexpected(fs::Error::custom(fmt::format("{} is larger than {} bytes", relative, kMaxRootFileBytes)));
    // Both cases leave the switch for the shared ending, which passes on an error that has an
    // errno or a message and otherwise reports a change during the read.
    case Code::kReadFailed:
    case Code::kSizeChanged:
      break;
  }
  if (e.error.os_error != 0 || !e.error.message.empty()) return std::unexpected(e.error);
  return std::unexpected(fs::Error::custom(fmt::format("{} changed while it was read", relative)));
}

std::expected<void, fs::Error> remove_root_file(const std::filesystem::path& root, std::string_view relative) {
  auto [directory, name] = split(root, relative);
  auto dir = open_parent(directory);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (!dir->has_value()) return {};
  auto removed = fs::remove_file_at(**dir, name);
  // An entry that vanished after the directory was opened already has the wanted state, so ENOENT
  // counts as success.
  if (!removed && removed.error().os_error != ENOENT) return std::unexpected(removed.error());
  return {};
}

}  // namespace kavro::module::detail
