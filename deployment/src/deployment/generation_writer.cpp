#include "deployment/generation_writer.hpp"

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "deployment/private_files.hpp"
#include "deployment/value_rules.hpp"
#include "fs/dir_fd.hpp"

namespace kavro::deployment {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

// Writes descriptor.json and every output below the open staging directory.
// Directories are made (0700) and walked through descriptors one component
// at a time without following links, so no output can land outside it.
std::expected<void, DeploymentError> fill_staging(const fs::DirFd& staging, const PreparedRelease& release) {
  auto descriptor = release_descriptor_bytes(release);
  if (!descriptor) return std::unexpected(DeploymentError::descriptor(descriptor.error()));
  if (auto w = fs::write_new_file_at(staging, "descriptor.json", *descriptor, kFileMode); !w)
    return deployment_io_failure(w.error());
  for (const auto& output : release.outputs) {
    auto safe = safe_output_path(output.path);
    if (!safe) return deployment_refusal("unsafe prepared output path");
    if (safe->find('\0') != std::string::npos)
      return deployment_io_failure(fs::Error::custom("generation path contains NUL"));
    auto parts = path_segments(*safe);
    std::optional<fs::DirFd> owned;
    const fs::DirFd* dir = &staging;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto next = fs::make_directory_at(*dir, parts[i], kDirectoryMode, /*exist_ok=*/true);
      if (!next) return deployment_io_failure(next.error());
      owned = std::move(*next);
      dir = &*owned;
    }
    if (auto w = fs::write_new_file_at(*dir, parts.back(), output.bytes, kFileMode); !w)
      return deployment_io_failure(w.error());
  }
  return {};
}

}  // namespace

std::optional<std::string> safe_output_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return std::nullopt;
  for (auto segment : path_segments(path)) {
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
  }
  return std::string(path);
}

std::string staging_name(std::string_view release_id) {
  return fmt::format(".{}.{}.tmp", release_id, random_uuid_hex());
}

std::expected<void, DeploymentError> write_release_generation(const std::filesystem::path& destination,
                                                              const PreparedRelease& release) {
  const std::string& text = destination.native();
  if (!destination.is_absolute() || destination.relative_path().empty()) {
    return deployment_refusal("generation destination must be absolute");
  }
  if (text.find('\0') != std::string::npos)
    return deployment_io_failure(fs::Error::custom("generation path contains NUL"));
  // "/a/b/" names "/a/b"; a final "." or ".." names no new entry at all.
  std::filesystem::path target = destination;
  if (!target.has_filename()) target = target.parent_path();
  std::string name = target.filename().native();
  if (name == "." || name == "..") return deployment_io_failure(fs::Error::from_errno(EINVAL));

  auto parent = fs::open_directory(target.parent_path());
  if (!parent) return deployment_io_failure(parent.error());
  auto existing = fs::status_at(*parent, name);
  if (!existing) return deployment_io_failure(existing.error());
  if (existing->has_value()) return deployment_refusal("generation destination is occupied");

  const std::string staging_dir = staging_name(release.descriptor.release_id);
  auto staging = fs::make_directory_at(*parent, staging_dir, kDirectoryMode);
  if (!staging) {
    // A directory made before its mode could be set must not stay behind;
    // an existing entry of that name is someone else's and stays.
    if (staging.error().os_error != EEXIST) (void)fs::remove_tree_at(*parent, staging_dir);
    return deployment_io_failure(staging.error());
  }

  // From here every failure before the rename removes the staging tree, so
  // a failed write leaves nothing; a crash leaves only a hidden staging name
  // that no later write reuses.
  auto publish = [&]() -> std::expected<void, DeploymentError> {
    if (auto filled = fill_staging(*staging, release); !filled) return filled;
    if (auto synced = fs::sync_tree(*staging); !synced) return deployment_io_failure(synced.error());
    if (auto renamed = fs::rename_no_replace_at(*parent, staging_dir, *parent, name); !renamed) {
      return deployment_io_failure(renamed.error());
    }
    return {};
  };
  if (auto published = publish(); !published) {
    (void)fs::remove_tree_at(*parent, staging_dir);
    return published;
  }
  if (auto synced = fs::sync_directory(*parent); !synced) {
    return std::unexpected(DeploymentError::publication_unconfirmed(destination, synced.error()));
  }
  return {};
}

}  // namespace kavro::deployment
