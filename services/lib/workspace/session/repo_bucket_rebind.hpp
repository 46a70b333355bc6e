#pragma once
// The repair of one piece of legacy state: a module repository moved from
// "modules/<key>" to "system/modules/<key>" whose database bucket `repo`
// still points at the old directory. The bucket is rebound inside a
// transaction that re-checks everything the repair relies on.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "error/lib_error.hpp"
#include "module/module_substrate_error.hpp"
#include "session/service_session.hpp"

namespace kavro::session {

inline constexpr std::string_view kUnrecognizedRepoBucket = "unrecognized repo bucket definition; unchanged";
inline constexpr std::string_view kSymlinkAncestor = "moved module repo has a symlink ancestor; bucket unchanged";
inline constexpr std::string_view kAncestryChanged = "module ancestry changed before repo bucket repair";
inline constexpr std::string_view kNoBucketDefinition = "moved repo bucket has no readable definition";

// Pure: "DEFINE BUCKET repo[ READONLY] BACKEND <quoted> PERMISSIONS …" becomes
// "DEFINE BUCKET OVERWRITE repo[ READONLY] BACKEND $modern_backend PERMISSIONS …".
// LibError::Db kUnrecognizedRepoBucket for any other shape.
[[nodiscard]] std::expected<std::string, error::LibError> rebind_repo_bucket_ddl(std::string_view prior);

// The module's directory below `module_root`: "system/modules/<key>" (current)
// or "modules/<key>" (legacy) for every chain entry.
[[nodiscard]] std::filesystem::path module_repo_directory(const std::filesystem::path& module_root,
                                                          const registry::ModuleChain& chain, bool legacy);

// Rebinds the bucket when the current directory's lifetime file names the
// module and the bucket still names the legacy directory; otherwise changes
// nothing. TargetOperationFailed with the repair's texts, a refused
// transaction's or the I/O error's text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, module::ModuleSubstrateError>> repair_moved_repo_bucket(
    const AdmittedModule& admitted);

}  // namespace kavro::session
