#pragma once
// The one door into a module's data for a service session: no statement may
// change the session's namespace or database, binding names are plain
// identifiers outside the reserved prefix, and once a statement's outcome is
// unknown the session refuses everything after it.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/value.hpp"
#include "limit_settings/files_limits.hpp"
#include "module/module_substrate_error.hpp"
#include "session/service_session.hpp"

namespace kavro::session {

inline constexpr std::string_view kPoisonedWork = "module work is poisoned after an ambiguous target failure";
inline constexpr std::string_view kFilesSettingsMissing = "could not read Settings → Files";

using ServiceBindings = std::vector<std::pair<std::string, json::Value>>;

// The statement's decoded result. TargetOperationFailed (kPoisonedWork) on an
// ambiguous session and ScopeChangeRejected for a USE word, both without
// sending; TargetTransactionConflict with the conflict's own text;
// TargetOperationFailed with the client error's display text otherwise (a
// refused binding among them, which sends nothing). Every failure after the
// scope check, and an abandoned call, leaves the session ambiguous.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, module::ModuleSubstrateError>>
session_query_with_bindings(ServiceSession& session, std::string sql, const ServiceBindings& bindings);

// No bindings; a conflict becomes TargetOperationFailed "database
// transaction conflict: {}".
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, module::ModuleSubstrateError>> session_query(
    ServiceSession& session, std::string sql);

// Settings → Files through the session; TargetOperationFailed
// (kFilesSettingsMissing) when the getter gives nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<limit_settings::FilesLimits, module::ModuleSubstrateError>>
read_files_settings(ServiceSession& session);

}  // namespace kavro::session
