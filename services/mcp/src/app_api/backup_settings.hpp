#pragma once
// The instance's backup settings: small files in MODULE_ROOT/.kavro/backup
// that a capture outside this service reads at its next run. The S3
// destination (s3.env) and its two key files are written here, privately and
// whole; the leftover off-host destination and its token are only deleted;
// the view shows what is set without ever showing a key or token.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "url/url.hpp"

namespace kavro::app_api {

inline constexpr std::string_view kBackupSaveFailed = "Could not save backup settings.";
inline constexpr std::string_view kBackupUpdateFailed = "Could not update backup settings.";
inline constexpr std::string_view kBackupPrefixRefused =
    "Enter an optional directory prefix without spaces or parent segments.";

struct S3Settings {
  std::optional<std::string> bucket;
  std::optional<std::string> region;
  std::optional<std::string> prefix;
  std::optional<std::string> auth;
  bool keys_configured = false;
  friend bool operator==(const S3Settings&, const S3Settings&) = default;
};

[[nodiscard]] bool is_backup_bucket(std::string_view text);
[[nodiscard]] bool is_backup_region(std::string_view text);
[[nodiscard]] bool is_backup_auth(std::string_view text);
// 16 to 128 bytes, no control character or white space.
[[nodiscard]] bool is_backup_key(std::string_view text);
// Trimmed, slashes taken off both ends; kBackupPrefixRefused past 512 bytes,
// for NUL, space, CR, LF or "..".
[[nodiscard]] std::expected<std::string, std::string> normalize_backup_prefix(std::string_view text);
[[nodiscard]] bool is_loopback_host(const std::optional<url::Host>& host);

[[nodiscard]] std::filesystem::path backup_dir(const std::filesystem::path& module_root);
// The directory with mode 0700 (parents as the umask makes them).
[[nodiscard]] std::expected<std::filesystem::path, std::string> ensure_backup_dir(
    const std::filesystem::path& module_root);
// The file replaced whole with mode 0600: a synced temporary beside it, one
// rename, the directory synced; no link followed. kBackupSaveFailed, the
// target as it was and no temporary left, on failure.
[[nodiscard]] std::expected<void, std::string> write_private_file(const std::filesystem::path& target,
                                                                  std::string_view bytes);
// Deletes one file of the backup folder; a missing one counts as deleted.
[[nodiscard]] std::expected<void, std::string> remove_backup_file(const std::filesystem::path& module_root,
                                                                  std::string_view name);
[[nodiscard]] std::expected<void, std::string> remove_s3_key_files(const std::filesystem::path& module_root);

[[nodiscard]] S3Settings read_s3_settings(const std::filesystem::path& module_root);
// The lines of s3.env for these values (the prefix line only when given).
[[nodiscard]] std::string render_s3_env(std::string_view bucket, std::string_view region, std::string_view auth,
                                        const std::optional<std::string>& prefix);
[[nodiscard]] json::Value backup_settings_view(const std::filesystem::path& module_root);

}  // namespace kavro::app_api
