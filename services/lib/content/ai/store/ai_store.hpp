#pragma once
// The read side of a module's AI configuration: feature bindings
// (ai_feature_use), connections (ai_connection) and their credentials
// (module_env, group 'ai'), the presence of the AI tables, the administrator
// check and the AI settings section. The writes belong to the AI
// integration operations.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "ai/provider/connection_checks.hpp"
#include "ai/provider/embedding_space.hpp"
#include "db/db_client.hpp"
#include "limit_settings/ai_runtime_limits.hpp"
#include "limit_settings/settings_value.hpp"
#include "request/request_session.hpp"

namespace kavro::ai::store {

inline constexpr std::string_view kFeatureKnowledgeEmbedding = "knowledge.embedding";
inline constexpr std::string_view kCrossModule =
    "This module can only use its own AI providers. Cross-module sharing is not available.";
// A binding or request names a connection the module no longer has.
inline constexpr std::string_view kConnectionMissing = "That connection is not in this module.";
inline constexpr std::string_view kAdminOnly = "Only this module's administrators can manage AI providers.";
inline constexpr limit_settings::SettingsSection kAiSection{"RETURN fn::ai_settings_get();", "Settings → AI"};

// One feature's binding as stored. The optional texts hold a stored value
// only when it is a JSON string; `resolved` is filled by status listings,
// never by load_feature_use.
struct FeatureUse {
  std::string feature_key;  // as asked for; the stored column is not read back
  std::optional<std::string> connection_id;
  std::optional<std::string> connection_owner;
  std::optional<std::string> model;
  std::optional<std::string> resolved;
  std::optional<ai::provider::EmbeddingSpace> space;
  std::optional<std::string> connection_owner_incarnation;
};

// A connection as loaded for use: missing or non-string texts are empty, and
// only the boolean true enables it.
struct AiConnection {
  std::string adapter;
  std::string endpoint;  // as configured: empty for the operator's address (configured_endpoint)
  bool enabled = false;
};

// The binding of `feature_key`, or nothing: a failed statement reads as no
// row, and a stored space that does not decode loads as absent.
[[nodiscard]] boost::asio::awaitable<std::optional<FeatureUse>> load_feature_use(const db::DbClient& client,
                                                                                 std::string_view feature_key);

// Whether the module's schema defines ai_connection; a failed check is false.
[[nodiscard]] boost::asio::awaitable<bool> ai_connection_table_exists(const db::DbClient& client);

// NotFound "That connection is not in this module." when the statement fails
// or there is no such record.
[[nodiscard]] boost::asio::awaitable<std::expected<AiConnection, ai::provider::AiError>> load_ai_connection(
    const db::DbClient& client, std::string_view connection_id);

// Everything a provider call needs; nothing when the binding names no owner,
// connection or model. Forbidden for another module's connection, a
// disabled one or another incarnation's binding, and when the credential
// cannot be read; NotFound when there is no connection or no credential.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::optional<ai::provider::ResolvedConnection>, ai::provider::AiError>>
load_connection_credential(const db::DbClient& client, const ai::provider::ModuleRef& caller, const FeatureUse& feature,
                           bool want_space);

// Succeeds only for an enabled administrator of the session's module with
// no pending password reset; Forbidden otherwise, or when the check fails.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ai::provider::AiError>> ensure_ai_admin(
    const request::RequestSession& session);

// Settings → AI read with the client's rights: "could not read Settings → AI:
// {error}" when the statement fails, "could not read Settings → AI" when
// there is no settings object.
[[nodiscard]] boost::asio::awaitable<std::expected<limit_settings::AiRuntimeLimits, std::string>>
load_ai_runtime_limits(const db::DbClient& client);

}  // namespace kavro::ai::store
