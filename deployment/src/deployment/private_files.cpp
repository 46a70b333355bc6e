/*
 * Reads, checks and creates the owner-only files and directories of a placement root. Paths are
 * split into an open parent directory and a final name, and the file work is done relative to that
 * handle, so renaming the parent midway cannot redirect it. System failures come back as Io and
 * entries that break the privacy rules as Refused, a difference that is_not_found() and its
 * callers rely on.
 */
#include "deployment/private_files.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "deployment/generation_writer.hpp"
#include "fs/dir_fd.hpp"
#include "fs/file_fd.hpp"

namespace kavro::deployment {
namespace {

std::unexpected<DeploymentError> errno_failure(int number) {
  return std::unexpected(DeploymentError::io(fs::Error::from_errno(number)));
}

// Uses lstat so that a symbolic link is described as a link and then fails the directory test,
// instead of being judged by its target.
std::expected<struct stat, DeploymentError> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno_failure(errno);
  return st;
}

// The parent directory handle and final name of a path.
struct Placed {
  fs::DirFd dir;
  std::string name;
};

std::expected<Placed, DeploymentError> open_parent(const std::filesystem::path& path) {
  // A path such as "dir/" has no final name to work on. An embedded NUL is refused because a C
  // call would stop at it and act on a shorter path.
  if (!path.has_filename() || path.native().find('\0') != std::string::npos) return errno_failure(EINVAL);
  auto parent = path.parent_path();
  // A bare name like "active.json" has an empty parent path, which stands for the working
  // directory.
  auto dir = fs::open_directory(parent.empty() ? std::filesystem::path(".") : parent);
  if (!dir) return std::unexpected(DeploymentError::io(dir.error()));
  return Placed{std::move(*dir), path.filename().native()};
}

}  // namespace

std::string random_uuid_hex() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    // getrandom only fails with EINTR here (the pool is initialised once the
    // system has booted); retry rather than weaken the name.
  }
  // Sets the version and variant bits of a version 4 UUID: a byte 6 of 0xFF becomes 0x4F, and a
  // byte 8 of 0xFF becomes 0xBF. The remaining 122 bits stay random.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

bool is_safe_relative_path(std::string_view path) { return safe_output_path(path).has_value(); }

bool is_private_directory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700 && st.st_uid == ::geteuid();
}

bool is_private_file(const struct stat& st) {
  // The link count must be 1, since a second hard link would let the same content be changed
  // through another name.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 0777) == 0600 && st.st_uid == ::geteuid();
}

std::expected<void, DeploymentError> check_private_directory(const std::filesystem::path& path) {
  auto st = lstat_path(path);
  if (!st) return std::unexpected(st.error());
  if (!is_private_directory(*st)) {
    return std::unexpected(
        DeploymentError::refused(fmt::format("{} is not an exact private directory", path.native())));
  }
  return {};
}

std::expected<std::string, DeploymentError> read_private_file(const std::filesystem::path& path, std::uint64_t limit) {
  auto placed = open_parent(path);
  if (!placed) return std::unexpected(placed.error());
  // The entry is examined before it is opened, so links and special files are refused without
  // being opened.
  auto before = fs::status_at(placed->dir, placed->name);
  if (!before) return std::unexpected(DeploymentError::io(before.error()));
  if (!before->has_value()) return errno_failure(ENOENT);
  const struct stat& seen = **before;
  if (!is_private_file(seen) || static_cast<std::uint64_t>(seen.st_size) > limit) {
    return std::unexpected(DeploymentError::refused(fmt::format("{} is not an exact private file", path.native())));
  }
  auto file = fs::open_for_read_at(placed->dir, placed->name);
  if (!file) return std::unexpected(DeploymentError::io(file.error()));
  auto opened = fs::status(*file);
  if (!opened) return std::unexpected(DeploymentError::io(opened.error()));
  // The name could have been pointed at another file between the look and the open. Equal device
  // and inode numbers show that the open file is the one whose mode, owner and size were checked.
  if (opened->st_dev != seen.st_dev || opened->st_ino != seen.st_ino) {
    return std::unexpected(DeploymentError::refused("private file changed identity while opening"));
  }
  // Asks for one byte more than allowed, because the file may have grown since its size was
  // checked. With a limit of 1048576, getting 1048577 bytes proves the excess, and the content is
  // refused rather than cut short.
  auto bytes = fs::read_up_to(*file, limit + 1);
  if (!bytes) return std::unexpected(DeploymentError::io(bytes.error()));
  if (bytes->size() > limit) return std::unexpected(DeploymentError::refused("private file exceeded its read limit"));
  return std::move(*bytes);
}

std::expected<void, DeploymentError> write_private_new_file(const std::filesystem::path& path, std::string_view bytes) {
  auto placed = open_parent(path);
  if (!placed) return std::unexpected(placed.error());
  if (auto w = fs::write_new_file_at(placed->dir, placed->name, bytes, 0600); !w) {
    return std::unexpected(DeploymentError::io(w.error()));
  }
  return {};
}

std::expected<void, DeploymentError> sync_directory(const std::filesystem::path& path) {
  auto dir = fs::open_directory(path);
  if (!dir) return std::unexpected(DeploymentError::io(dir.error()));
  if (auto s = fs::sync_directory(*dir); !s) return std::unexpected(DeploymentError::io(s.error()));
  return {};
}

// The kind is tested along with the pointer and the code, so a refusal never passes for a missing
// entry.
bool is_not_found(const DeploymentError& error) {
  const auto* e = error.io_error();
  return error.kind() == DeploymentError::Kind::kIo && e != nullptr && e->os_error == ENOENT;
}

}  // namespace kavro::deployment
