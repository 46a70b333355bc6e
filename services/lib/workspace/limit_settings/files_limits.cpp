/*
 * Reads every file limit from the setting of the same name. The byte sizes share two named ranges
 * and the counts carry theirs in place; each upper bound equals the default in the struct, so a
 * changed maximum has to be changed in both.
 */
#include "limit_settings/files_limits.hpp"

#include <cstdint>

#include "limit_settings/settings_value.hpp"

namespace kavro::limit_settings {
namespace {

// The 64-bit type matters: 5120 * 1048576 is 5368709120, which does not fit 32 bits.
constexpr std::uint64_t kMiB = 1048576;
// Byte sizes of bodies, reads and edits: 1 KiB up to 32 MiB.
constexpr LimitBounds kBytes{1024, 32 * kMiB};
// Uploads: 1 MiB up to 5 GiB.
constexpr LimitBounds kUploadBytes{kMiB, 5120 * kMiB};

}  // namespace

// The initializers must keep the declaration order of FilesLimits. A member left out here would
// still compile and silently stay at its default, whatever the settings say.
FilesLimits files_limit_settings(const json::Value* s) {
  return FilesLimits{
      .searchable_body_bytes = settings_limit(s, "searchable_body_bytes", kBytes),
      .document_read_bytes = settings_limit(s, "document_read_bytes", kBytes),
      .create_body_bytes = settings_limit(s, "create_body_bytes", kBytes),
      .text_edit_bytes = settings_limit(s, "text_edit_bytes", kBytes),
      .upload_bytes = settings_limit(s, "upload_bytes", kUploadBytes),
      // The bounds fit 32 bits, so the narrowing keeps the value.
      .list_depth_max = static_cast<std::uint32_t>(settings_limit(s, "list_depth_max", {1, 1024})),
      .list_entries_max = settings_limit(s, "list_entries_max", {1, 100000}),
      .search_results_max = settings_limit(s, "search_results_max", {1, 100000}),
      .outline_limit_max = settings_limit(s, "outline_limit_max", {1, 100000}),
      .grep_limit_max = settings_limit(s, "grep_limit_max", {1, 100000}),
      .grep_context_max = settings_limit(s, "grep_context_max", {0, 100000}),
      .section_count_max = settings_limit(s, "section_count_max", {1, 100000}),
      .snapshot_depth_max = settings_limit(s, "snapshot_depth_max", {1, 2048}),
      .snapshot_files_max = settings_limit(s, "snapshot_files_max", {1, 1000000}),
      .snapshot_entries_max = settings_limit(s, "snapshot_entries_max", {1, 4000000}),
  };
}

}  // namespace kavro::limit_settings
