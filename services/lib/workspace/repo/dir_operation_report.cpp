/*
 * Starts, ends and names the report of a folder operation. A new report already reads as
 * committed, so an operation that ends well needs no closing call here; the two other endings set
 * both state and code.
 */
#include "repo/dir_operation_report.hpp"

namespace kavro::repo {

std::string_view directory_operation_state_name(DirectoryOperationState state) {
  switch (state) {
    case DirectoryOperationState::kCommitted:
      return "committed";
    case DirectoryOperationState::kPartial:
      return "partial";
    case DirectoryOperationState::kUnknown:
      return "unknown";
  }
  // Reached only by a value outside the three enumerators, since the switch returns for each of
  // them.
  return "unknown";
}

DirectoryOperationReport new_operation_report(const DirectoryInventory& inventory,
                                              std::optional<std::string> destination) {
  DirectoryOperationReport report;
  report.path = inventory.path;
  report.destination = std::move(destination);
  report.file_count = inventory.files.size();
  return report;
}

std::expected<DirectoryOperationReport, RepoErrorCode> report_or_error(DirectoryOperationReport report,
                                                                       const RepoErrorCode& code) {
  // With no change made, the report is dropped whole and only the code goes back.
  if (!report.changed) return std::unexpected(code);
  report.state = DirectoryOperationState::kPartial;
  report.code = std::string(code.code());
  return report;
}

DirectoryOperationReport mark_durability_unknown(DirectoryOperationReport report, std::vector<std::string> paths) {
  report.state = DirectoryOperationState::kUnknown;
  report.code = std::string(kDurabilityUnknownCode);
  // Appended, so paths noted earlier stay; state and code are overwritten.
  for (auto& path : paths) report.uncertain_paths.push_back(std::move(path));
  return report;
}

}  // namespace kavro::repo
