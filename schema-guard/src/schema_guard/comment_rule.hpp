#pragma once
// The COMMENT rule: every managed DEFINE carries a COMMENT clause, the only
// schema documentation stored in the definition (a `--` comment is dropped by
// the database). KAVRO_ALLOW_MISSING_COMMENT turns the halt into a warning on
// standard error so comments can be backfilled right after an apply.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "schema_guard/halt.hpp"

namespace kavro::schema_guard {

inline constexpr const char* kAllowMissingCommentVariable = "KAVRO_ALLOW_MISSING_COMMENT";

struct UncommentedDefine {
  std::string kind;   // second word, upper case: TABLE, FIELD …
  std::string label;  // name, or "name ON table" for FIELD, INDEX and EVENT
  friend bool operator==(const UncommentedDefine&, const UncommentedDefine&) = default;
};

struct MissingComment {
  std::string kind;
  std::string label;
  std::string file;  // relative to the scanned folder, forward slashes
  friend bool operator==(const MissingComment&, const MissingComment&) = default;
};

// The DEFINE statements (starting a line) of one text without a COMMENT clause.
[[nodiscard]] std::vector<UncommentedDefine> find_uncommented_defines(std::string_view text);

// The same over every .surql file under `directory`, files in path order.
[[nodiscard]] std::expected<std::vector<MissingComment>, Halt> collect_missing_comments(
    const std::filesystem::path& directory);

[[nodiscard]] std::string render_missing_comment_halt(const std::vector<MissingComment>& records);

// Nothing when `directory` is not a folder, nothing is missing, or the switch
// is on (then the warning goes to standard error); else the COMMENT halt.
[[nodiscard]] GuardResult missing_comment_halt(const std::filesystem::path& directory);

// The comments step over database/schema (extension area included).
[[nodiscard]] GuardResult check_schema_comments(const std::filesystem::path& schema_dir);

// The admin-source step over database/admin beside the schema folder: secret
// literals first (no switch relaxes them), then the COMMENT rule.
[[nodiscard]] GuardResult check_admin_sources(const std::filesystem::path& schema_dir);

}  // namespace kavro::schema_guard
