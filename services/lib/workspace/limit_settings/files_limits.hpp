#pragma once
// The limits of the file tools, uploads and repository captures, read from
// Settings → Files.

#include <cstdint>

#include "json/value.hpp"

namespace kavro::limit_settings {

struct FilesLimits {
  std::uint64_t searchable_body_bytes = 33554432;  // 1024 ..= 32 MiB
  std::uint64_t document_read_bytes = 33554432;    // 1024 ..= 32 MiB
  std::uint64_t create_body_bytes = 33554432;      // 1024 ..= 32 MiB
  std::uint64_t text_edit_bytes = 33554432;        // 1024 ..= 32 MiB
  std::uint64_t upload_bytes = 5368709120;         // 1 MiB ..= 5 GiB
  std::uint32_t list_depth_max = 1024;             // 1 ..= 1024
  std::uint64_t list_entries_max = 100000;         // 1 ..= 100000
  std::uint64_t search_results_max = 100000;       // 1 ..= 100000
  std::uint64_t outline_limit_max = 100000;        // 1 ..= 100000
  std::uint64_t grep_limit_max = 100000;           // 1 ..= 100000
  std::uint64_t grep_context_max = 100000;         // 0 ..= 100000, the one limit that may be 0
  std::uint64_t section_count_max = 100000;        // 1 ..= 100000
  std::uint64_t snapshot_depth_max = 2048;         // 1 ..= 2048
  std::uint64_t snapshot_files_max = 1000000;      // 1 ..= 1000000
  std::uint64_t snapshot_entries_max = 4000000;    // 1 ..= 4000000

  friend bool operator==(const FilesLimits&, const FilesLimits&) = default;
};

// The limits of a settings object; nothing, or a value that is not an
// object, gives the defaults. Never fails.
[[nodiscard]] FilesLimits files_limit_settings(const json::Value* settings);

}  // namespace kavro::limit_settings
