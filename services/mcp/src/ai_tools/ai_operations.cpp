/*
 * Carries out the AI settings actions on a module's database: reading the set-up, saving or
 * removing a connection, giving a feature its model, and saving the conversion settings.
 * run_ai_integration picks one coroutine by the request's action, and each of them passes
 * ensure_ai_admin before it sends a query of its own. Input is judged before anything is written,
 * and a refusal travels back as an AiError. After a write the overview is loaded again, so the
 * caller sees the state the database now holds.
 */
#include "ai_tools/ai_operations.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/provider/connection_checks.hpp"
#include "ai/provider/embedding_space.hpp"
#include "ai/provider/endpoints.hpp"
#include "ai/provider/models.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "text/trailing_slashes.hpp"
#include "text/utf8.hpp"
#include "url/url.hpp"

namespace kavro::ai_tools {
namespace {

using ai::provider::AiError;
using ai::provider::AiErrorKind;
using ai::provider::new_ai_error;
using AiOverviewResult = std::expected<ai::store::AiSettingsOverview, AiError>;

// Both limits count bytes, not characters: 128 bytes hold 128 ASCII letters but only 64 letters
// that take two bytes in UTF-8.
constexpr std::size_t kAiLabelMaxBytes = 128;
constexpr std::size_t kAiEndpointMaxBytes = 2048;

// The key is compared with the requested feature exactly as sent, without trimming. The operation
// is stored with the choice and decides which checks the connection and model must pass.
struct AiFeatureRow {
  std::string_view key;
  std::string_view operation;
};
// A feature must have a row here to be given a model. Keep the count equal to the rows: a larger
// one would leave a blank row, which an empty feature key would then match.
constexpr std::array<AiFeatureRow, 6> kAiFeatureTable = {{
    {"knowledge.embedding", ai::provider::kOpEmbed},
    {"knowledge.summary", ai::provider::kOpGenerate},
    {"agents.reply", ai::provider::kOpGenerate},
    {"files.ocr", ai::provider::kOpOcr},
    {"files.describe", ai::provider::kOpDescribe},
    {"files.transcribe", ai::provider::kOpTranscribe},
}};

std::unexpected<AiError> ai_refusal(AiErrorKind kind, std::string_view text) {
  return std::unexpected(new_ai_error(kind, text));
}

ai::provider::ModuleRef ai_module_of(const request::RequestSession& session) {
  return ai::provider::ModuleRef{session.ns, session.incarnation};
}

// The match is exact, case included, so the caller trims the name first.
bool ai_known_adapter(std::string_view adapter) {
  return adapter == ai::provider::kAdapterGemini || adapter == ai::provider::kAdapterOllama ||
         adapter == ai::provider::kAdapterDeepgram || adapter == ai::provider::kAdapterAnthropic ||
         adapter == ai::provider::kAdapterDocumentAi;
}

// The queries build the record from table name and id separately, so a table prefix sent along
// with the id is taken off here. An absent id is read as the empty string.
std::string ai_connection_key(const std::optional<std::string>& id) {
  return ai::store::strip_table_prefix(id.value_or(std::string()), "ai_connection");
}

// Shared last step of the actions that write. An error from here means the overview could not be
// loaded; the write before it has already been made.
boost::asio::awaitable<AiOverviewResult> ai_overview_after(const request::RequestSession& session,
                                                           const db::DbClient& db) {
  auto loaded = co_await ai::store::load_ai_overview(db, ai_module_of(session));
  co_return loaded;
}

boost::asio::awaitable<AiOverviewResult> run_ai_status(const request::RequestSession& session, const db::DbClient& db) {
  auto admin = co_await ai::store::ensure_ai_admin(session);
  if (!admin) co_return std::unexpected(std::move(admin.error()));
  // A module without the connection table gets the fixed overview, so asking for the status does
  // not depend on anything having been set up before.
  const bool tables = co_await ai::store::ai_connection_table_exists(db);
  if (!tables) co_return ai::store::fixed_ai_overview();
  auto loaded = co_await ai_overview_after(session, db);
  co_return loaded;
}

boost::asio::awaitable<AiOverviewResult> run_save_connection(tool_kit::AiRequest request,
                                                             const request::RequestSession& session,
                                                             const db::DbClient& db) {
  const std::string adapter_given = request.adapter.value_or(std::string(ai::provider::kAdapterGemini));
  // The defaults apply to an update as well as to a new connection: a save that leaves out enabled
  // sets an existing connection to enabled, whatever it held before.
  const bool enabled = request.enabled.value_or(true);
  const std::string label_given = request.label.value_or(std::string());
  const std::string endpoint_given = request.endpoint.value_or(std::string());

  auto admin = co_await ai::store::ensure_ai_admin(session);
  if (!admin) co_return std::unexpected(std::move(admin.error()));

  // The trimmed copy is the one checked, compared and stored, so spaces around the name never make
  // a different adapter.
  const std::string adapter(text::trim_unicode(adapter_given));
  if (!ai_known_adapter(adapter)) co_return ai_refusal(AiErrorKind::Invalid, kChooseAdapter);
  // Trimming comes before the length test: a label of spaces only counts as empty, and one of
  // exactly 128 bytes with spaces around it still passes.
  const std::string label(text::trim_unicode(label_given));
  if (label.empty() || label.size() > kAiLabelMaxBytes)
    co_return ai_refusal(AiErrorKind::Invalid, kEnterConnectionName);
  // An empty endpoint is kept empty: each use takes the operator's address
  // of the moment. The checks judge the address it stands for now.
  const std::string configured = ai::provider::configured_endpoint(adapter, endpoint_given);
  // Two values are in play from here on. The resolved endpoint serves the checks only, while
  // configured is what gets compared with the stored record and written to it.
  const std::string endpoint = ai::provider::default_endpoint(adapter, configured);
  if (!acceptable_endpoint(adapter, endpoint)) co_return ai_refusal(AiErrorKind::Invalid, kEnterValidEndpoint);

  std::vector<ai::provider::BuiltinModel> models;
  // An absent list takes the adapter's built-in models. A list that is given but empty stays empty
  // and is put to check_models as it is.
  if (request.models) {
    for (auto& m : *request.models)
      models.push_back(ai::provider::BuiltinModel{std::move(m.id), std::move(m.operation)});
  } else {
    models = ai::provider::builtin_models(adapter);
  }
  if (auto checked = ai::provider::check_models(adapter, models); !checked)
    co_return std::unexpected(std::move(checked.error()));
  // acceptable_endpoint lets any https address through for these two adapters, so they have to
  // pass the fixed-endpoint check as well.
  if (adapter == ai::provider::kAdapterDeepgram || adapter == ai::provider::kAdapterDocumentAi) {
    if (auto fixed = ai::provider::check_fixed_endpoint(adapter, endpoint); !fixed) {
      co_return std::unexpected(std::move(fixed.error()));
    }
  }
  // A secret of nothing but whitespace counts as not given. A form sent back with its secret field
  // blank therefore leaves the stored credential alone instead of overwriting it.
  const bool credential_given = request.secret && !text::trim_unicode(*request.secret).empty();
  if (credential_given) {
    if (auto checked = ai::provider::check_credential(adapter, *request.secret); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
  }

  const std::string key = ai_connection_key(ai::provider::new_connection_id(
      request.connection_id ? std::optional<std::string_view>(*request.connection_id) : std::nullopt));
  // The credential's name is derived from the connection key alone, so run_remove_connection can
  // work out the same name from the id without reading the record.
  const std::string secret_name = ai::provider::ai_secret_name(key);
  db::QueryBindings exists_query(db, "RETURN record::exists(type::record('ai_connection', $id));");
  exists_query.bind("id", key);
  auto exists = co_await db::query_statement(std::move(exists_query));
  // The answer decides whether a credential is required and whether the record is created or
  // updated. Anything but a boolean ends the save, since taking it for "absent" would lead to a
  // CREATE on a record that may be there.
  if (!exists || !exists->is_bool()) co_return ai_refusal(AiErrorKind::Provider, kConnectionSaveFailed);
  const bool existing = exists->as_bool();
  if (!credential_given) {
    // A new connection has no stored credential to fall back on, so one must come with the
    // request.
    if (!existing) co_return ai_refusal(AiErrorKind::Invalid, kAddCredential);
    // A stored credential never follows its connection to another service:
    // a new adapter or address needs the credential given again.
    auto stored = co_await ai::store::load_ai_connection(db, key);
    if (!stored) co_return ai_refusal(AiErrorKind::Provider, kConnectionSaveFailed);
    // The configured values are compared, not the resolved ones, so a connection stored with an
    // empty endpoint can still be renamed without its credential after the operator's address has
    // changed. Changing the label, the models or enabled passes here too; another adapter does
    // not.
    if (stored->adapter != adapter || stored->endpoint != configured) {
      co_return ai_refusal(AiErrorKind::Invalid, kAddCredential);
    }
  }

  // The credential is stored before the connection record. If this step fails, the save ends with
  // the record untouched, and no new connection is created that names a credential which was never
  // stored.
  if (credential_given) {
    db::QueryBindings store(db,
                            "UPSERT module_env SET name = $name, value = $secret, group = 'ai' WHERE name = $name;");
    // The name picks the row, so a new secret replaces the value under that name instead of adding
    // a second row. The secret is stored trimmed, without a line end picked up in pasting.
    store.bind("name", secret_name).bind("secret", text::trim_unicode(*request.secret));
    auto stored = co_await db::query_statement(std::move(store));
    if (!stored) co_return ai_refusal(AiErrorKind::Provider, kConnectionSaveFailed);
  }

  const json::Value model_list = ai::provider::model_list_json(models);
  // Only CREATE sets credential_key. It depends on nothing but the key, so an update has no reason
  // to change it, and $cred is bound below for the CREATE text only.
  db::QueryBindings write(db, existing ? "UPDATE ONLY type::record('ai_connection', $id) SET label = $label, adapter "
                                         "= $adapter, endpoint = $endpoint, enabled = $enabled, models = $models;"
                                       : "CREATE type::record('ai_connection', $id) SET label = $label, adapter = "
                                         "$adapter, endpoint = $endpoint, credential_key = $cred, enabled = $enabled, "
                                         "models = $models;");
  write.bind("id", key).bind("label", label).bind("adapter", adapter).bind("endpoint", configured);
  write.bind("enabled", enabled).bind("models", model_list);
  if (!existing) write.bind("cred", secret_name);
  auto written = co_await db::query_statement(std::move(write));
  if (!written) co_return ai_refusal(AiErrorKind::Provider, kConnectionSaveFailed);
  auto loaded = co_await ai_overview_after(session, db);
  co_return loaded;
}

boost::asio::awaitable<AiOverviewResult> run_remove_connection(const tool_kit::AiRequest& request,
                                                               const request::RequestSession& session,
                                                               const db::DbClient& db) {
  auto admin = co_await ai::store::ensure_ai_admin(session);
  if (!admin) co_return std::unexpected(std::move(admin.error()));
  const std::string key = ai_connection_key(request.connection_id);
  // The record and its credential are deleted in one call of two statements, hence
  // query_statements here where the single-statement queries use query_statement.
  db::QueryBindings removal(db, "DELETE type::record('ai_connection', $id); DELETE module_env WHERE name = $cred;");
  removal.bind("id", key).bind("cred", ai::provider::ai_secret_name(key));
  auto removed = co_await db::query_statements(std::move(removal));
  if (!removed) co_return ai_refusal(AiErrorKind::Provider, removed.error().text());
  auto loaded = co_await ai_overview_after(session, db);
  co_return loaded;
}

boost::asio::awaitable<AiOverviewResult> run_select_feature(tool_kit::AiRequest request,
                                                            const request::RequestSession& session,
                                                            const db::DbClient& db) {
  // A request that names no feature means knowledge embedding.
  const std::string feature = request.feature_key.value_or(std::string(ai::store::kFeatureKnowledgeEmbedding));
  auto admin = co_await ai::store::ensure_ai_admin(session);
  if (!admin) co_return std::unexpected(std::move(admin.error()));
  // Tested ahead of the table so that this feature is answered with its own text and not with the
  // general one for unknown keys.
  if (feature == ai::store::kParticipationFeature)
    co_return ai_refusal(AiErrorKind::Invalid, ai::store::kParticipationRetired);
  const AiFeatureRow* row = nullptr;
  for (const auto& r : kAiFeatureTable) {
    // The row lives in a constexpr table, so the pointer stays valid across the awaits below. The
    // keys differ from one another, so at most one row matches.
    if (r.key == feature) row = &r;
  }
  if (row == nullptr) co_return ai_refusal(AiErrorKind::Invalid, kUnsupportedFeature);

  // No connection means the feature is to be turned off: with feature_key "files.ocr" and a
  // connection_id of two spaces, the rows for files.ocr are deleted and the overview is returned.
  // Model and owner are not looked at on this path.
  if (!request.connection_id || text::trim_unicode(*request.connection_id).empty()) {
    db::QueryBindings clear(db, "DELETE ai_feature_use WHERE feature_key = $feature;");
    clear.bind("feature", feature);
    auto cleared = co_await db::query_statement(std::move(clear));
    if (!cleared) co_return ai_refusal(AiErrorKind::Provider, kFeatureClearFailed);
    auto loaded = co_await ai_overview_after(session, db);
    co_return loaded;
  }

  const std::string key = ai_connection_key(request.connection_id);
  // The trimmed owner is a view into this string, so the string needs a name of its own; a view
  // into the temporary from value_or would dangle.
  const std::string owner_sent = request.connection_owner.value_or(std::string());
  const std::string_view owner_given = text::trim_unicode(owner_sent);
  // A blank or absent owner stands for the session's own module. Past the next check the owner
  // always equals session.ns, which fits the lookup below: it reads the connection from this
  // module's database.
  const std::string owner = owner_given.empty() ? session.ns : std::string(owner_given);
  if (owner != session.ns) co_return ai_refusal(AiErrorKind::Forbidden, ai::store::kCrossModule);
  auto connection = co_await ai::store::load_ai_connection(db, key);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  const std::string model = request.model.value_or(std::string());
  // The stored endpoint may be empty, so it is resolved before the checks and the embedding space
  // use it.
  const std::string endpoint = ai::provider::default_endpoint(connection->adapter, connection->endpoint);

  const std::string_view operation = row->operation;
  // The file operations need the model checked against the operation and the address against the
  // adapter. For example, files.transcribe takes this branch, while knowledge.summary, a generate
  // feature, goes to the other one, where the Deepgram and Document AI adapters are refused.
  if (operation == ai::provider::kOpOcr || operation == ai::provider::kOpDescribe ||
      operation == ai::provider::kOpTranscribe) {
    if (auto checked = ai::provider::check_model_for_operation(connection->adapter, model, operation); !checked) {
      co_return std::unexpected(std::move(checked.error()));
    }
    if (auto fixed = ai::provider::check_fixed_endpoint(connection->adapter, endpoint); !fixed) {
      co_return std::unexpected(std::move(fixed.error()));
    }
  } else if (connection->adapter == ai::provider::kAdapterDeepgram ||
             connection->adapter == ai::provider::kAdapterDocumentAi) {
    co_return ai_refusal(AiErrorKind::Invalid, "unsupported_operation");
  }
  // A feature that runs on listed models only is refused any other here,
  // where the choice is made, rather than at its first use.
  if (const auto accepted = ai::provider::feature_models(feature)) {
    const bool listed = std::find(accepted->models.begin(), accepted->models.end(), model) != accepted->models.end();
    // Adapter and model must both fit: a listed model name on a connection of another adapter is
    // refused as well.
    if (connection->adapter != accepted->adapter || !listed) {
      co_return ai_refusal(AiErrorKind::Invalid,
                           ai::provider::feature_models_refusal(ai::store::feature_label(feature), *accepted));
    }
  }

  // Only knowledge embedding records a space. The other features write NONE outright, because a
  // SET that left the field out would keep whatever the row already held. $space is bound only
  // when the text uses it.
  const bool embedding = feature == ai::store::kFeatureKnowledgeEmbedding;
  db::QueryBindings write(
      db, embedding ? "UPSERT type::record('ai_feature_use', $id) SET feature_key = $feature, operation = $operation, "
                      "connection_owner = $owner, connection_owner_incarnation = $incarnation, connection_id = "
                      "$connection, model = $model, space = $space;"
                    : "UPSERT type::record('ai_feature_use', $id) SET feature_key = $feature, operation = $operation, "
                      "connection_owner = $owner, connection_owner_incarnation = $incarnation, connection_id = "
                      "$connection, model = $model, space = NONE;");
  // The record id comes from the feature key alone, so a feature keeps a single row under that id
  // and a later choice overwrites the earlier one.
  write.bind("id", ai::store::dots_to_underscores(feature)).bind("feature", feature).bind("operation", operation);
  write.bind("owner", owner).bind("incarnation", session.incarnation).bind("connection", key).bind("model", model);
  if (embedding) {
    // The space is built from the resolved address, so it describes the service in force at this
    // moment even when the connection itself stores an empty endpoint.
    write.bind("space", ai::provider::embedding_space_json(
                            ai::provider::embedding_space_for(connection->adapter, endpoint, model)));
  }
  auto written = co_await db::query_statement(std::move(write));
  if (!written) co_return ai_refusal(AiErrorKind::Provider, written.error().text());
  auto loaded = co_await ai_overview_after(session, db);
  co_return loaded;
}

// Builds the argument of fn::ai_settings_set. The names gain a conversion_ prefix that the
// request's own fields lack, and numbers are handed over as decimal text, so a timeout of 60 goes
// in as "60" and is still a JSON number.
json::Value ai_settings_object(const ai::provider::ConversionSettings& settings) {
  std::vector<json::Value> prefixes;
  for (const auto& p : settings.excluded_path_prefixes) prefixes.push_back(json::Value::string(p));
  std::vector<json::Member> members;
  members.push_back({"conversion_max_input_bytes", json::Value::number(std::to_string(settings.max_input_bytes)), {}});
  members.push_back({"conversion_timeout_seconds", json::Value::number(std::to_string(settings.timeout_seconds)), {}});
  members.push_back({"conversion_excluded_path_prefixes", json::Value::array(std::move(prefixes)), {}});
  members.push_back({"conversion_ocr_preset", json::Value::string(settings.ocr_preset), {}});
  members.push_back({"conversion_automatic", json::Value::boolean(settings.automatic), {}});
  return json::Value::object(std::move(members));
}

boost::asio::awaitable<AiOverviewResult> run_save_conversion_settings(tool_kit::AiRequest request,
                                                                      const request::RequestSession& session,
                                                                      const db::DbClient& db) {
  // Must come before the settings are dereferenced below, as the other actions leave this member
  // optional.
  if (!request.conversion) co_return ai_refusal(AiErrorKind::Invalid, "missing_conversion_settings");
  auto admin = co_await ai::store::ensure_ai_admin(session);
  if (!admin) co_return std::unexpected(std::move(admin.error()));
  if (auto checked = ai::provider::check_conversion_settings(*request.conversion); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  const request::Bindings bindings{{"settings", ai_settings_object(*request.conversion)}};
  // This write goes through the request session, unlike the other actions, which write over db.
  // Here db serves only to load the overview afterwards.
  auto saving = request::request_query(session, "RETURN fn::ai_settings_set($settings);", bindings);
  auto saved = co_await std::move(saving);
  if (!saved) co_return ai_refusal(AiErrorKind::Provider, "conversion_settings_save_failed");
  auto loaded = co_await ai_overview_after(session, db);
  co_return loaded;
}

}  // namespace

// The size limit is inclusive, so 2048 bytes pass and 2049 do not. Ollama then takes any address,
// plain http included; every other adapter needs either its own default address or an https one.
bool acceptable_endpoint(std::string_view adapter, std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > kAiEndpointMaxBytes || ai::store::has_line_feed(endpoint)) return false;
  if (adapter == ai::provider::kAdapterOllama) return true;
  // Trailing slashes are ignored on both sides, so the default address matches with or without
  // one. This test comes before the scheme test because a default that is not https must still be
  // accepted.
  if (text::without_trailing_slashes(endpoint) ==
      text::without_trailing_slashes(ai::provider::default_endpoint(adapter, ""))) {
    return true;
  }
  // The scheme is read from the parsed address, and text that does not parse is refused.
  const auto parsed = url::parse(endpoint);
  return parsed && parsed->scheme == "https";
}

boost::asio::awaitable<AiOverviewResult> run_ai_integration(tool_kit::AiRequest request,
                                                            const request::RequestSession& session,
                                                            const db::DbClient& db) {
  // The request lives in this coroutine's frame and each answer is awaited here, so the removal
  // can take it by reference while the actions that take it by value have it moved in.
  switch (request.action) {
    case tool_kit::AiAction::kStatus: {
      auto answer = co_await run_ai_status(session, db);
      co_return answer;
    }
    case tool_kit::AiAction::kSaveConnection: {
      auto answer = co_await run_save_connection(std::move(request), session, db);
      co_return answer;
    }
    case tool_kit::AiAction::kRemoveConnection: {
      auto answer = co_await run_remove_connection(request, session, db);
      co_return answer;
    }
    case tool_kit::AiAction::kSelectFeature: {
      auto answer = co_await run_select_feature(std::move(request), session, db);
      co_return answer;
    }
    case tool_kit::AiAction::kSaveConversionSettings: {
      auto answer = co_await run_save_conversion_settings(std::move(request), session, db);
      co_return answer;
    }
  }
  // Every case returns, so this is reached only if action holds a value that is none of the
  // enumerators above.
  co_return ai_refusal(AiErrorKind::Invalid, kUnsupportedFeature);
}

}  // namespace kavro::ai_tools
