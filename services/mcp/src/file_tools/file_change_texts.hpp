#pragma once
// The replies and failure texts of the tools that change repository files.
// A change that reached the disk without proof of durability is reported as
// a compact JSON object naming the paths and the "unknown" status, so a
// client can look before it retries; every other failure is one text line.

#include <cstdint>
#include <string>
#include <string_view>

#include "repo/adjacent_temp_file.hpp"
#include "repo/repo_commit_error.hpp"
#include "repo/text_edit.hpp"

namespace kavro::file_tools {

// {"canonical_status":"committed","path":…,"sha256":…,"size":…,"sync_status":"pending"}
[[nodiscard]] std::string committed_file_json(const repo::CommittedFile& file);

// kCommitUnknown: {"canonical_status":"unknown","detail":…,"error":"commit_unknown","path":…,"sha256":…};
// anything else "create_file: " and the error's text.
[[nodiscard]] std::string create_file_error_text(const repo::RepoCommitError& error);

// kCommitUnknown: {"canonical_status":"unknown","error":"commit_unknown","path":…,"sha256":…};
// anything else the error's text alone.
[[nodiscard]] std::string edit_file_error_text(const repo::RepoCommitError& error);

// A failed edit: edit_file_error_text for a layer error, else the edit's
// own line ("file not found", the two edit conflicts, the mode steps).
[[nodiscard]] std::string edit_file_failure_text(const repo::TextEditError& error);

// {"canonical_status":"committed","from_path":…,"link_effects":"pending_sync","size":…,
//  "sync_status":"pending","to_path":…}
[[nodiscard]] std::string move_receipt_text(std::string_view from_path, std::string_view to_path, std::uint64_t size);

// kMoveUnknown: {"canonical_status":"unknown","detail":…,"error":"move_unknown","from_path":…,"to_path":…};
// anything else "move_file: " and the error's text.
[[nodiscard]] std::string move_error_text(const repo::RepoCommitError& error);

// kDeleteUnknown: {"canonical_status":"unknown","detail":…,"error":"delete_unknown","path":…};
// anything else "delete_file: " and the error's text.
[[nodiscard]] std::string delete_file_failure_text(const repo::RepoCommitError& error);

}  // namespace kavro::file_tools
