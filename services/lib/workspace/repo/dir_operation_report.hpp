#pragma once
// DirectoryOperationReport: what a folder delete or move did, what it could
// not prove durable and why it stopped. A refusal before the first change is
// a plain RepoErrorCode instead; once something changed, the caller always
// gets the report, because nothing is rolled back.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repo/dir_error_code.hpp"
#include "repo/dir_inventory.hpp"

namespace kavro::repo {

enum class DirectoryOperationState {
  kCommitted,  // every step done and durable; no code
  kPartial,    // a refusal after at least one change; code is the refusal's
  kUnknown,    // a change whose sync failed; code "durability_unknown"
};

// "committed", "partial", "unknown".
[[nodiscard]] std::string_view directory_operation_state_name(DirectoryOperationState state);

struct DirectoryOperationReport {
  std::string path;  // the operand
  // In order: directories created (destination + "/"), files deleted, files
  // moved (source, then destination), directories removed (path + "/").
  std::vector<std::string> affected_paths;
  // The paths of the one step whose durability is unknown.
  std::vector<std::string> uncertain_paths;
  std::optional<std::string> destination;  // moves only
  std::uint64_t file_count = 0;            // files in the inventory
  std::uint64_t completed_files = 0;       // deleted or moved so far
  std::optional<std::string> code;
  DirectoryOperationState state = DirectoryOperationState::kCommitted;
  // Set by the first completed change; decides between a partial report and
  // a plain error. Not shown to callers.
  bool changed = false;
};

// Empty and committed: path and file_count from the inventory.
[[nodiscard]] DirectoryOperationReport new_operation_report(const DirectoryInventory& inventory,
                                                            std::optional<std::string> destination);

// After a change: the report, partial with the code's text. Before any: the
// code alone.
[[nodiscard]] std::expected<DirectoryOperationReport, RepoErrorCode> report_or_error(DirectoryOperationReport report,
                                                                                     const RepoErrorCode& code);

// The report in state unknown with code "durability_unknown" and the step's
// paths as its uncertain paths, whether or not anything changed before.
[[nodiscard]] DirectoryOperationReport mark_durability_unknown(DirectoryOperationReport report,
                                                               std::vector<std::string> paths);

}  // namespace kavro::repo
