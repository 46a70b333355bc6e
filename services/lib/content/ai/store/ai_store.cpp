/*
 * Reads a module's stored AI bindings, connections and secrets, turns them into what a provider
 * call needs, and answers whether a session may administer them. A binding from load_feature_use
 * is the input of load_connection_credential, which goes through load_ai_connection, the usability
 * check and the secret lookup and stops at the first failure. Nothing is kept between calls; each
 * loader queries through the client or session it is given. Feature lookup and the table check
 * turn a failed statement into "none" or false, while the other loaders answer with an error.
 */
#include "ai/store/ai_store.hpp"

#include <utility>

#include "ai/provider/endpoints.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "limit_settings/query_settings_value.hpp"
#include "text/utf8.hpp"

namespace kavro::ai::store {

namespace {

// The first text is for a lookup statement that failed, the second for one that worked but found
// no usable secret; callers also get different error kinds for the two.
constexpr std::string_view kCredentialUnavailable = "The connection credential is unavailable.";
constexpr std::string_view kNoCredential = "This connection has no credential.";
constexpr std::string_view kAdminUnverified = "Could not verify this module's administrator.";

// A member of another JSON type reads the same as a missing one. An empty string counts as
// present, so callers that need content test with missing_or_empty.
std::optional<std::string> stored_text(const json::Value& row, std::string_view name) {
  const json::Value* member = row.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

std::string stored_text_or_empty(const json::Value& row, std::string_view name) {
  return stored_text(row, name).value_or(std::string());
}

bool missing_or_empty(const std::optional<std::string>& text) { return !text || text->empty(); }

}  // namespace

boost::asio::awaitable<std::optional<FeatureUse>> load_feature_use(const db::DbClient& client,
                                                                   std::string_view feature_key) {
  db::QueryBindings query(client, "SELECT * FROM ai_feature_use WHERE feature_key = $key LIMIT 1;");
  query.bind("key", feature_key);
  auto answer = co_await db::query_statement(std::move(query));
  // A binding that cannot be read counts as none: the feature then reports
  // itself not configured.
  json::Value rows = answer ? std::move(*answer) : json::Value::array({});
  // The answer may be a list of rows or one bare value. An empty list and null both mean that no
  // binding exists.
  const json::Value* first = nullptr;
  if (rows.is_array()) {
    if (!rows.items().empty()) first = &rows.items().front();
  } else if (!rows.is_null()) {
    first = &rows;
  }
  if (first == nullptr) co_return std::nullopt;
  FeatureUse use;
  use.feature_key = std::string(feature_key);
  // A row that is not an object still yields a binding with only its key set, which
  // load_connection_credential then treats as not configured.
  if (first->is_object()) {
    use.connection_id = stored_text(*first, "connection_id");
    use.connection_owner = stored_text(*first, "connection_owner");
    use.model = stored_text(*first, "model");
    if (const json::Value* space = first->find("space")) use.space = ai::provider::embedding_space_from_json(*space);
    use.connection_owner_incarnation = stored_text(*first, "connection_owner_incarnation");
  }
  co_return use;
}

boost::asio::awaitable<bool> ai_connection_table_exists(const db::DbClient& client) {
  // The one table's definition, not the whole schema's: that grows with
  // every table and function a module adds. A missing table shows no fields.
  auto asking =
      db::query_statement(db::QueryBindings(client, "RETURN object::len((INFO FOR TABLE ai_connection).fields) > 0;"));
  auto answer = co_await std::move(asking);
  // False covers a failed statement and a non-boolean answer too, so a caller cannot tell a
  // missing table from a failed check.
  co_return answer && answer->is_bool() && answer->as_bool();
}

boost::asio::awaitable<std::expected<AiConnection, ai::provider::AiError>> load_ai_connection(
    const db::DbClient& client, std::string_view connection_id) {
  // ONLY makes the answer a single record instead of a list, so null is the no-record case below.
  // The key is passed as a parameter and never becomes part of the query text.
  db::QueryBindings query(client,
                          "SELECT label, adapter, endpoint, enabled FROM ONLY type::record('ai_connection', $id);");
  query.bind("id", connection_id);
  auto answer = co_await db::query_statement(std::move(query));
  if (!answer || answer->is_null()) {
    co_return std::unexpected(ai::provider::new_ai_error(
        ai::provider::AiErrorKind::NotFound, ai::provider::AiCause::kConnectionMissing, kConnectionMissing));
  }
  const json::Value* enabled = answer->find("enabled");
  // The adapter is kept in a local because the endpoint is worked out from it; it may be moved
  // into the result only after that.
  std::string adapter = stored_text_or_empty(*answer, "adapter");
  std::string endpoint = ai::provider::configured_endpoint(adapter, stored_text_or_empty(*answer, "endpoint"));
  co_return AiConnection{std::move(adapter), std::move(endpoint),
                         enabled != nullptr && enabled->is_bool() && enabled->as_bool()};
}

// The checks run from cheap to sensitive: binding complete, owner matches, connection exists,
// connection usable, and only then is the secret read. Keep that order, so that a refused caller
// never causes a credential to be loaded.
boost::asio::awaitable<std::expected<std::optional<ai::provider::ResolvedConnection>, ai::provider::AiError>>
load_connection_credential(const db::DbClient& client, const ai::provider::ModuleRef& caller, const FeatureUse& feature,
                           bool want_space) {
  using Answer = std::expected<std::optional<ai::provider::ResolvedConnection>, ai::provider::AiError>;
  if (missing_or_empty(feature.connection_owner) || missing_or_empty(feature.connection_id) ||
      missing_or_empty(feature.model)) {
    // An incomplete binding is a success without a value, not an error, so callers must test the
    // optional as well as the expected.
    co_return Answer(std::nullopt);
  }
  // Refused before any query, since the lookup below searches only through this client and would
  // report a foreign connection as missing instead of forbidden.
  if (*feature.connection_owner != caller.module_id) {
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Forbidden, kCrossModule));
  }
  auto connection = co_await load_ai_connection(client, *feature.connection_id);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  // A binding stored without an incarnation serves every incarnation of its
  // owner; one stored with an incarnation only that one.
  const std::string& owner_incarnation = feature.connection_owner_incarnation.value_or(caller.incarnation);
  // For a caller of incarnation "b", a binding stored without one is checked as "b" and matches,
  // while one stored with "a" is refused.
  auto usable =
      ai::provider::check_connection_usable(caller, *feature.connection_owner, owner_incarnation, connection->enabled);
  if (!usable) co_return std::unexpected(std::move(usable.error()));

  // Indexing with [0] gives a non-object when no row matches, which ends in kNoCredential below
  // and not in a failed statement.
  db::QueryBindings query(client, "RETURN (SELECT `value`, updated_at FROM module_env WHERE name = $name)[0];");
  query.bind("name", ai::provider::ai_secret_name(*feature.connection_id));
  auto entry = co_await db::query_statement(std::move(query));
  if (!entry)
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Forbidden, kCredentialUnavailable));
  const json::Value* value = entry->is_object() ? entry->find("value") : nullptr;
  // Surrounding whitespace is dropped, so a secret of blanks alone counts as no credential. This
  // is a view, copied into the result while the entry is still alive.
  const std::string_view credential =
      value != nullptr && value->is_string() ? text::trim_unicode(value->as_string()) : std::string_view{};
  if (credential.empty())
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::NotFound, kNoCredential));

  ai::provider::ResolvedConnection resolved;
  resolved.adapter = connection->adapter;
  resolved.endpoint = ai::provider::default_endpoint(connection->adapter, connection->endpoint);
  resolved.model = *feature.model;
  resolved.credential = std::string(credential);
  // The entry is surely an object here, because a non-empty credential was found in it. An empty
  // timestamp is left unset.
  if (auto updated = stored_text(*entry, "updated_at"); updated && !updated->empty()) {
    resolved.credential_updated_at = std::move(*updated);
  }
  // Computed from the resolved endpoint, not the configured one, which may be empty.
  if (want_space)
    resolved.space = ai::provider::embedding_space_for(connection->adapter, resolved.endpoint, *feature.model);
  co_return Answer(std::move(resolved));
}

// The database judges the session's own $auth record. A missing enabled or is_admin fails the
// test, while a missing must_reset_password passes it, as only the value true blocks.
boost::asio::awaitable<std::expected<void, ai::provider::AiError>> ensure_ai_admin(
    const request::RequestSession& session) {
  // Awaited in the one expression: the bindings default to a temporary
  // that the statement borrows.
  auto answer = co_await request::request_query(
      session, "RETURN $auth.enabled = true AND $auth.is_admin = true AND $auth.must_reset_password != true;");
  if (!answer)
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Forbidden, kAdminUnverified));
  if (!answer->is_bool() || !answer->as_bool()) {
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Forbidden, kAdminOnly));
  }
  co_return std::expected<void, ai::provider::AiError>{};
}

boost::asio::awaitable<std::expected<limit_settings::AiRuntimeLimits, std::string>> load_ai_runtime_limits(
    const db::DbClient& client) {
  auto settings = co_await limit_settings::query_settings_value(client, kAiSection.query, kAiSection.label);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  co_return limit_settings::ai_runtime_limits_from_json(*settings);
}

}  // namespace kavro::ai::store
