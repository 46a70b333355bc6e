#pragma once
// The record of one refreshed module tree (which engine commit it was brought
// to, from which, what the refresh changed, and the digest of every engine
// file of that commit), its strict reading and byte-stable writing, and the
// content digest the refresh compares files by.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module_refresh/refresh_error.hpp"

namespace kavro::module_refresh {

// Tree paths to content digests, in byte order of the paths.
using TreeDigests = std::map<std::string, std::string>;

struct ModuleTreeRecord {
  std::uint32_t schema = 1;
  std::string commit;
  std::optional<std::string> previous;
  std::vector<std::string> updated;
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  std::vector<std::string> conflicts;
  TreeDigests files;

  friend bool operator==(const ModuleTreeRecord&, const ModuleTreeRecord&) = default;
};

// The only schema this code reads and writes.
inline constexpr std::uint32_t kTreeRecordSchema = 1;

// Lowercase hexadecimal SHA-256 of the bytes, 64 characters.
[[nodiscard]] std::string content_digest(std::string_view bytes);

// True when `digest` is exactly content_digest(bytes); an upper-case form of
// the same digest does not match.
[[nodiscard]] bool digest_matches(std::string_view bytes, std::string_view digest);

// Pure: the record from its JSON text, as an object (unknown keys ignored,
// repeated keys refused, `previous` and `files` optional) or as the array of
// its values in key order (`files` may be left out). The error is the
// parser's message ("missing field `kept`", "duplicate field `kept`", ...);
// the schema number is not judged here.
[[nodiscard]] std::expected<ModuleTreeRecord, std::string> parse_tree_record(std::string_view text);

// Pure: two-space indented JSON, keys in record order, no final newline; the
// same record always gives the same bytes.
[[nodiscard]] std::string encode_tree_record(const ModuleTreeRecord& record);

// The whole regular file, or nothing when it (or a folder on the way) does
// not exist; no link is followed anywhere on the path. "read {}" over the
// I/O error, "not a regular file", "file too large" or "file changed while
// read".
[[nodiscard]] std::expected<std::optional<std::string>, RefreshError> read_optional_file(
    const std::filesystem::path& path, std::uint64_t limit);

// Nothing when the file does not exist. Errors: "read {}" over the I/O
// error, "parse {}" over the parser's message, "unsupported root tree record
// schema {}". The path is opened without following a link anywhere.
[[nodiscard]] std::expected<std::optional<ModuleTreeRecord>, RefreshError> read_tree_record(
    const std::filesystem::path& path);

// Creates the parent folders, then replaces the file atomically with mode
// 0600. "record parent" when the path has no parent.
[[nodiscard]] std::expected<void, RefreshError> write_tree_record(const std::filesystem::path& path,
                                                                  const ModuleTreeRecord& record);

// Replaces `target` through a ".refresh-" temporary sibling given exactly
// `mode`, synced, then renamed over it; a failure leaves the old target
// whole and removes the temporary file. The parent must exist; no link is
// followed on the way to it. "target parent" when there is none, "stage {}"
// when the temporary file cannot be made or written, "publish {}: {}" when
// the rename fails.
[[nodiscard]] std::expected<void, RefreshError> write_file_atomically(const std::filesystem::path& target,
                                                                      std::string_view bytes, mode_t mode);

}  // namespace kavro::module_refresh
