/*
 * Reads, checks and rewrites the small files of the backup folder, holding nothing in memory
 * between calls. Text reads go through backup_text, so a missing, unreadable or non-UTF-8 file
 * looks like an unset one and not like an error. env_lines splits that text into pairs, and the
 * readers above it run each known value through a check before using it. Writes and removals
 * report a fixed message as their error. backup_settings_view joins the results into one JSON
 * object.
 */
#include "app_api/backup_settings.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "fs/atomic_file_write.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"

namespace kavro::app_api {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kBucketKey = "KAVRO_BACKUP_S3_BUCKET";
constexpr std::string_view kRegionKey = "KAVRO_BACKUP_S3_REGION";
constexpr std::string_view kAuthKey = "KAVRO_BACKUP_S3_AUTH";
constexpr std::string_view kPrefixKey = "KAVRO_BACKUP_S3_PREFIX";
constexpr std::string_view kOffhostUrlKey = "KAVRO_OFFHOST_URL";

// ASCII only and independent of the locale: each byte of a multi-byte UTF-8 character fails, as
// upper case does.
bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The file as UTF-8 text; empty when missing, unreadable or not UTF-8.
std::string backup_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() catches a read error part way through, so a cut-off text is not returned as if it were
  // the whole file.
  if (in.bad() || !text::is_valid_utf8(text)) return {};
  return text;
}

// A file holding only white space counts as not set.
bool backup_file_set(const stdfs::path& path) { return !text::trim_unicode(backup_text(path)).empty(); }

struct EnvLine {
  std::string key;
  std::string value;
};

// Pairs in file order, repeats kept, so each caller decides which one wins. The line is trimmed
// before the split and the value after it, but the key is not trimmed again: " K = v " gives the
// key "K " with a space, which equals none of the known keys.
std::vector<EnvLine> env_lines(const stdfs::path& path) {
  std::vector<EnvLine> lines;
  const std::string text = backup_text(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // A view into text, which outlives the loop; the pair pushed below holds its own copies.
    std::string_view line(text.data() + pos, end - pos);
    // Without a final newline, end is text.size(), so pos goes one past it and the loop stops.
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_unicode(line);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto value = text::trim_unicode(line.substr(equals + 1));
    // "KEY=" reads the same as a file without that key.
    if (value.empty()) continue;
    lines.push_back(EnvLine{std::string(line.substr(0, equals)), std::string(value)});
  }
  return lines;
}

// The first line with the URL key decides: if its value is refused, later lines are not tried.
// read_s3_settings differs, as there a later line replaces an earlier one.
std::optional<std::string> offhost_destination(const stdfs::path& dir) {
  for (const auto& line : env_lines(dir / "destination.env")) {
    if (line.key != kOffhostUrlKey) continue;
    const std::string& text = line.value;
    // The length 3 is given because the set starts with NUL; built from the bare literal, the view
    // would be empty and match nothing.
    if (text.empty() || text.size() > 2048 || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      return std::nullopt;
    }
    const auto parsed = url::parse(text);
    if (!parsed || parsed->has_credentials() || parsed->query || parsed->fragment) return std::nullopt;
    // Plain http is accepted for a loopback host only. The text is returned as written in the
    // file, not rebuilt from its parsed parts.
    if (parsed->scheme == "https" || (parsed->scheme == "http" && is_loopback_host(parsed->host))) return text;
    return std::nullopt;
  }
  return std::nullopt;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

}  // namespace

// Judges a trimmed view and leaves the caller's text alone: " my-bucket " passes, so whoever
// stores the value has to trim it too. Values from env_lines arrive trimmed already.
bool is_backup_bucket(std::string_view text) {
  text = text::trim_unicode(text);
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return lower_or_digit(c) || c == '-' || c == '.'; });
}

bool is_backup_region(std::string_view text) {
  text = text::trim_unicode(text);
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return lower_or_digit(c) || c == '-'; });
}

bool is_backup_auth(std::string_view text) {
  text = text::trim_unicode(text);
  return text == "role" || text == "keys";
}

// The size limits count bytes, so a character of three UTF-8 bytes counts three times. The loop
// then goes by code point, to catch the control range 0x80 to 0x9F and white space outside ASCII.
bool is_backup_key(std::string_view text) {
  text = text::trim_unicode(text);
  if (text.size() < 16 || text.size() > 128) return false;
  std::size_t at = 0;
  while (at < text.size()) {
    // Moves at forward past the code point it returns, which is what ends the loop; malformed
    // UTF-8 gives no code point and refuses the key.
    const auto cp = text::next_code_point(text, at);
    if (!cp || *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F) || text::is_unicode_whitespace(*cp)) return false;
  }
  return true;
}

// White space goes first, then the slashes, then the rest is checked: " /backups/daily/ " becomes
// "backups/daily". "/" leaves nothing, which is a success meaning no prefix and not a refusal.
// ".." is refused anywhere, even inside a name such as "a..b".
std::expected<std::string, std::string> normalize_backup_prefix(std::string_view text) {
  text = text::trim_unicode(text);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::string();
  // The explicit length 4 keeps the leading NUL in the set of refused characters.
  if (text.size() > 512 || text.find_first_of(std::string_view("\0 \r\n", 4)) != std::string_view::npos ||
      text.find("..") != std::string_view::npos) {
    return std::unexpected(std::string(kBackupPrefixRefused));
  }
  return std::string(text);
}

// An exact text comparison, with the IPv6 form in brackets; other addresses of the 127 range do
// not count. A URL without a host is not loopback.
bool is_loopback_host(const std::optional<url::Host>& host) {
  if (!host) return false;
  return host->text == "localhost" || host->text == "127.0.0.1" || host->text == "[::1]";
}

stdfs::path backup_dir(const stdfs::path& module_root) { return module_root / ".kavro" / "backup"; }

std::expected<stdfs::path, std::string> ensure_backup_dir(const stdfs::path& module_root) {
  const auto dir = backup_dir(module_root);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  // symlink_status does not follow links, so a link in the directory's place is refused even when
  // it leads to a directory. This has to come before chmod, which would follow the link and change
  // the mode of its target.
  if (ec || !stdfs::is_directory(stdfs::symlink_status(dir, ec)))
    return std::unexpected(std::string(kBackupSaveFailed));
  ::chmod(dir.c_str(), 0700);
  return dir;
}

std::expected<void, std::string> write_private_file(const stdfs::path& target, std::string_view bytes) {
  if (!target.has_parent_path() || !target.has_filename()) return std::unexpected(std::string(kBackupSaveFailed));
  auto written = fs::write_file_atomic(target.parent_path(), ".tmp", target, bytes);
  if (written) return {};
  // A failed rename leaves the old file; a failed directory sync after it
  // leaves the new bytes in place, which is the save asked for.
  if (written.error().kind == fs::AtomicWriteFailure::Kind::kPersist && backup_text(target) == bytes &&
      text::is_valid_utf8(bytes)) {
    return {};
  }
  return std::unexpected(std::string(kBackupSaveFailed));
}

// The name is joined to the folder as given, so it has to be a bare file name.
std::expected<void, std::string> remove_backup_file(const stdfs::path& module_root, std::string_view name) {
  std::error_code ec;
  stdfs::remove(backup_dir(module_root) / std::string(name), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(std::string(kBackupUpdateFailed));
  return {};
}

// A failure on the first file returns at once and leaves the second. Calling again is fine, as a
// file already gone counts as deleted. Once either file is gone, read_s3_settings reports the keys
// as not configured.
std::expected<void, std::string> remove_s3_key_files(const stdfs::path& module_root) {
  if (auto removed = remove_backup_file(module_root, "aws.access_key"); !removed) return removed;
  return remove_backup_file(module_root, "aws.secret_key");
}

// Unknown keys are ignored, and the last valid line of a repeated key wins. One bad value among
// the four known keys discards them all, so a caller does not get a mix of checked and missing
// values from a damaged file.
S3Settings read_s3_settings(const stdfs::path& module_root) {
  const auto dir = backup_dir(module_root);
  S3Settings settings;
  bool invalid = false;
  for (const auto& line : env_lines(dir / "s3.env")) {
    if (line.key == kBucketKey) {
      if (is_backup_bucket(line.value))
        settings.bucket = line.value;
      else
        invalid = true;
    } else if (line.key == kRegionKey) {
      if (is_backup_region(line.value))
        settings.region = line.value;
      else
        invalid = true;
    } else if (line.key == kAuthKey) {
      if (is_backup_auth(line.value))
        settings.auth = line.value;
      else
        invalid = true;
    } else if (line.key == kPrefixKey) {
      auto prefix = normalize_backup_prefix(line.value);
      if (!prefix) {
        invalid = true;
      } else if (prefix->empty()) {
        // A prefix of only slashes normalizes to nothing and clears the one set by an earlier
        // line.
        settings.prefix.reset();
      } else {
        settings.prefix = std::move(*prefix);
      }
    }
  }
  // With a valid bucket and the region "US_EAST", upper case and underscore fail the region check,
  // and the bucket is dropped as well.
  if (invalid) settings = S3Settings{};
  // Set after the reset above, which would otherwise turn it back to false: the key files are
  // judged apart from s3.env, and both must have content.
  settings.keys_configured = backup_file_set(dir / "aws.access_key") && backup_file_set(dir / "aws.secret_key");
  return settings;
}

// Values go out unquoted and unchecked, so the caller checks and trims them first; a newline
// inside one would start another line for env_lines.
std::string render_s3_env(std::string_view bucket, std::string_view region, std::string_view auth,
                          const std::optional<std::string>& prefix) {
  std::string out;
  out.append(kBucketKey).append("=").append(bucket).append("\n");
  out.append(kRegionKey).append("=").append(region).append("\n");
  out.append(kAuthKey).append("=").append(auth).append("\n");
  if (prefix) out.append(kPrefixKey).append("=").append(*prefix).append("\n");
  return out;
}

// Has no error result: a file that cannot be read or holds refused values shows up as an unset
// entry.
json::Value backup_settings_view(const stdfs::path& module_root) {
  const auto dir = backup_dir(module_root);
  const auto s3 = read_s3_settings(module_root);
  json::Value confirmed;
  if (auto text = backup_text(dir / "last-confirmed.json"); !text.empty()) {
    // Text that is not valid JSON leaves confirmed as the default value, the same as a missing
    // file.
    if (auto parsed = json::read(text)) confirmed = std::move(*parsed);
  }
  std::vector<json::Member> members;
  // The entries below are put in alphabetical order of their names; a new one belongs at its place
  // in that order.
  auto put = [&members](std::string name, json::Value value) {
    members.push_back(json::Member{std::move(name), std::move(value), {}});
  };
  put("activation",
      json::Value::string("The next capture reads these files. No API restart. Amazon S3 is the destination. A "
                          "leftover HTTPS URL is ignored when bucket and region are set, and the capture refuses "
                          "before it stops the instance when they are not. Saving S3 settings does not mean a backup "
                          "ran."));
  put("destination_url", text_or_null(offhost_destination(dir)));
  put("interruption",
      json::Value::string("One backup covers Root and every child module. A full backup stops this instance, copies "
                          "that state, then starts it again. Settings does not start a backup."));
  put("last_confirmed", std::move(confirmed));
  put("restoration",
      json::Value::string(
          "Restoration is an operator procedure outside Settings. Settings does not restore this instance. Download "
          "one stamp into an empty private directory with deploy/instance/fetch-s3-capsule.sh <MODULE_ROOT> <stamp> "
          "<empty-dest>, verify the receipt checksum, then reopen that capsule on a new empty target using "
          "deploy/instance/cold-recovery.md. Do not run placement, update, or schema apply over a restored capsule "
          "as a substitute for reopening captured state. Full procedure: "
          "system/cortex/models/kavro/operations/restore-an-instance.md (the module Cortex)."));
  put("retention",
      json::Value::string("No automatic pruning. Keep verified recovery points and the releases they need."));
  put("s3_auth", text_or_null(s3.auth));
  put("s3_bucket", text_or_null(s3.bucket));
  put("s3_keys_configured", json::Value::boolean(s3.keys_configured));
  put("s3_prefix", text_or_null(s3.prefix));
  put("s3_region", text_or_null(s3.region));
  put("schedule",
      json::Value::string("Daily 08:15 UTC when the host timer is installed. Settings does not change the timer. "
                          "Child modules have no independent backup schedule."));
  put("token_configured", json::Value::boolean(backup_file_set(dir / "offhost.token")));
  return json::Value::object(std::move(members));
}

}  // namespace kavro::app_api
