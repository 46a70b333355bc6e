#pragma once
// What the repository file layer needs to know about the module a request
// works in, and where that module's directory is on disk. A request session
// hands out one of these; the layer reads nothing else from it.

#include <filesystem>
#include <string>
#include <vector>

namespace kavro::module {

struct RepoChainEntry {
  std::string module_id;
  std::string incarnation;
  std::string directory_key;  // the module's directory name under its parent
};

struct RepoTarget {
  std::string tenant;                 // the configured customer
  std::string auth_id;                // the attested record principal ("user:…", "module_service:…")
  std::vector<RepoChainEntry> chain;  // root excluded, down to the target; empty for the root module
  std::filesystem::path module_root;  // as configured, absolute or relative
};

// "<parent>/modules/<key>" when "modules" and "<key>" are both directories
// (looked at without following a link), otherwise
// "<parent>/system/modules/<key>", unchecked.
// Never fails: any error looking counts as "not a directory".
[[nodiscard]] std::filesystem::path child_module_directory(const std::filesystem::path& parent, const std::string& key);

// The module root, then child_module_directory for each chain entry. Nothing
// is opened or required to exist; opening it safely is open_repo_path's job.
[[nodiscard]] std::filesystem::path repo_target_disk_path(const RepoTarget& target);

}  // namespace kavro::module
