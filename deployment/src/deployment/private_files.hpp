#pragma once
// The file discipline of a local placement root: everything belongs to the
// effective user, directories are exactly 0700 and files exactly 0600 with
// one link, a symbolic link is never followed, reads are bounded and checked
// against the entry examined, and new files are created exclusively and
// made durable. What does not match is refused, never repaired.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "deployment/deployment_errors.hpp"

namespace kavro::deployment {

// The bound on boundary.json and active.json.
inline constexpr std::uint64_t kMetadataReadLimit = 1024 * 1024;

// 32 lower-case hex digits of a fresh random version-4 UUID: the unguessable
// part of every temporary or set-aside name.
[[nodiscard]] std::string random_uuid_hex();

// Non-empty, no leading "/", no "\\", and no empty, "." or ".." segment.
[[nodiscard]] bool is_safe_relative_path(std::string_view path);

// A directory (not a link) with permission bits exactly 0700 owned by the
// effective user; set-id and sticky bits are not examined.
[[nodiscard]] bool is_private_directory(const struct stat& st);
// A regular file (not a link) with one link, bits exactly 0600, ours.
[[nodiscard]] bool is_private_file(const struct stat& st);

// Io when the entry cannot be examined; Refused "<path> is not an exact
// private directory" when it is examined and differs.
[[nodiscard]] std::expected<void, DeploymentError> check_private_directory(const std::filesystem::path& path);

// The bytes of a private file of at most `limit` bytes. Refused "<path> is
// not an exact private file", "private file changed identity while opening",
// "private file exceeded its read limit"; Io otherwise (a missing file is Io
// with ENOENT, which readers of optional records test with is_not_found).
[[nodiscard]] std::expected<std::string, DeploymentError> read_private_file(const std::filesystem::path& path,
                                                                            std::uint64_t limit);

// Creates a new private file holding exactly `bytes` and fsyncs it; never
// replaces an entry. Io on any failure.
[[nodiscard]] std::expected<void, DeploymentError> write_private_new_file(const std::filesystem::path& path,
                                                                          std::string_view bytes);

// fsync of a directory's entries. Io on failure.
[[nodiscard]] std::expected<void, DeploymentError> sync_directory(const std::filesystem::path& path);

// True for an Io error that says the entry does not exist.
[[nodiscard]] bool is_not_found(const DeploymentError& error);

}  // namespace kavro::deployment
