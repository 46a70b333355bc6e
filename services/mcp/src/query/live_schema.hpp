#pragma once
// What the query tool answers an administrator's INFO FOR DB or INFO FOR
// TABLE with: a filtered view of the module database's definitions, read on
// the service's own connection to that database. Users, parameters,
// configurations, models, sequences and access definitions never leave it;
// of an access only its comment does.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "config/env_config.hpp"
#include "request/request_session.hpp"

namespace kavro::query {

inline constexpr std::string_view kInfoUnavailable = "INFO introspection is not available to this session.";
inline constexpr std::string_view kInfoTableUnknown = "That table is not defined in this module.";

// The view wrapped in a one-element array as compact JSON, members in byte
// order; kInfoTableUnknown for a table the database does not define,
// kInfoUnavailable for every other refusal or failure. The caller must be an
// active administrator before and after the reads.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> query_live_schema(
    const config::EnvConfig& config, const request::RequestSession& session, std::string ns, std::string database,
    std::optional<std::string> table);

// An enabled administrator without a pending password reset; a failed check
// is false.
[[nodiscard]] boost::asio::awaitable<bool> caller_is_active_admin(const request::RequestSession& session);

// The database view of an INFO FOR DB answer; nothing without a "tables"
// object.
[[nodiscard]] std::optional<nlohmann::json> database_overview(std::string_view ns, std::string_view database,
                                                              const nlohmann::json& info);

// {"comment": text} (empty without a COMMENT clause), or a null comment with
// "comment_read" "unparsed" (no complete quoted text after COMMENT) or
// "unavailable" (nothing to read).
[[nodiscard]] nlohmann::json definition_comment(const nlohmann::json* value);

}  // namespace kavro::query
