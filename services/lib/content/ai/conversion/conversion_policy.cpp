/*
 * Decides which engine converts a file and under which limits, and ties that choice to a
 * fingerprint of the settings behind it. resolve_conversion_policy checks the path and picks a
 * local or a provider route. Both routes ask the database whether the path is excluded, load the
 * settings, test the settings' own prefixes, hash a document of the inputs and fill the plan,
 * ending with a test of the file's format. The first failing step ends a route with its error, and
 * only the disabled cause of an "ocr" request leads on to another route. No state is kept between
 * calls.
 */
#include "ai/conversion/conversion_policy.hpp"

#include <utility>
#include <vector>

#include "ai/provider/endpoints.hpp"
#include "ai/store/conversion_settings_store.hpp"
#include "crypto/sha256.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "json/writer.hpp"
#include "local_tools/local_ocr_tools.hpp"

namespace kavro::ai::conversion {
namespace {

json::Member member(std::string name, json::Value value) { return json::Member{std::move(name), std::move(value), {}}; }

// The number is handed over as decimal text, so no step here goes through a double:
// 9007199254740993 keeps all its digits.
json::Value u64_value(std::uint64_t n) { return json::Value::number(std::to_string(n)); }

// An absent text becomes null while a present but empty one stays a string, so the two states give
// different fingerprints.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value{};
}

// The module's own folders kept out of conversion, asked of the database
// with the path; the answer is kept whole for the fingerprint.
boost::asio::awaitable<std::expected<json::Value, ai::provider::AiError>> check_conversion_exclusion(
    const db::DbClient& client, std::string path) {
  // One statement returns both the verdict and the prefixes, so they come from the same read. The
  // path travels as a bound parameter and is not spliced into the query text.
  db::QueryBindings query(client,
                          "RETURN { excluded: fn::enrichment_path_excluded($path), prefixes: "
                          "$enrichment_excluded_dirs };");
  query.bind("path", path);
  auto answer = co_await db::query_statement(std::move(query));
  // A failed query and an answer of the wrong shape end in the same error, so a path whose
  // exclusion could not be settled is refused and not converted.
  auto unavailable = [] {
    return std::unexpected(
        ai::provider::new_ai_error(ai::provider::AiErrorKind::Unavailable, kConversionExclusionsUnavailable));
  };
  if (!answer) co_return unavailable();
  json::Value value = std::move(*answer);
  // An answer wrapped in an array of one is unwrapped. The element is copied into a temporary
  // first, because it lives inside the value that the assignment replaces.
  if (value.is_array() && value.items().size() == 1) value = json::Value(value.items().front());
  if (!value.is_object()) co_return unavailable();
  const json::Value* excluded = value.find("excluded");
  // A missing or non-boolean verdict counts as unavailable; reading it as "not excluded" would let
  // the path through.
  if (excluded == nullptr || !excluded->is_bool()) co_return unavailable();
  if (excluded->as_bool())
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Forbidden, kConversionExcluded));
  co_return value;
}

// Gives null when the answer holds no prefixes, so the fingerprint document has the member in
// either case.
json::Value exclusion_prefixes(const json::Value& answer) {
  if (!answer.is_object()) return {};
  const json::Value* prefixes = answer.find("prefixes");
  return prefixes ? *prefixes : json::Value{};
}

// Applies the prefixes held in the conversion settings, a second list beside the module's own
// folders. A hit gives the same error as the database's verdict, so a caller cannot tell from the
// code which list refused the path.
std::expected<void, ai::provider::AiError> check_settings_prefixes(const ai::provider::ConversionSettings& settings,
                                                                   std::string_view path) {
  for (const auto& prefix : settings.excluded_path_prefixes) {
    if (path_under_prefix(path, prefix))
      return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Forbidden, kConversionExcluded));
  }
  return {};
}

// Selects the fingerprint document as well as the adapter, model and operation of the plan, so a
// new engine needs a branch in local_policy_document and in resolve_local_policy.
enum class LocalEngine { kPdfText, kOcr };

// Builds what the local fingerprint is taken over. The order of the push_back calls does not
// matter, since the document is written with its members sorted; a changed name or value does, as
// it gives every policy of that engine a new fingerprint.
json::Value local_policy_document(LocalEngine engine, const ai::provider::ModuleRef& module,
                                  const ai::provider::ConversionSettings& settings, const json::Value& exclusions) {
  std::vector<json::Member> members;
  if (engine == LocalEngine::kPdfText) {
    members.push_back(member("version", json::Value::string("local-pdf-text/v1")));
  } else {
    members.push_back(member("version", json::Value::string("local-ocr/v1")));
  }
  members.push_back(member("module", json::Value::string(module.module_id)));
  members.push_back(member("incarnation", json::Value::string(module.incarnation)));
  if (engine == LocalEngine::kPdfText) {
    members.push_back(member("operation", json::Value::string("pdf_text")));
  } else {
    members.push_back(member("operation", json::Value::string("ocr")));
    members.push_back(member("engine", json::Value::string("tesseract")));
    members.push_back(
        member("traineddata_sha256", json::Value::string(std::string(local_tools::kEngTraineddataSha256))));
    // These engine parameters are literals recorded for the fingerprint and are not put on the
    // plan here, so a change of the engine's own values shows in the fingerprint only when it is
    // made here too.
    members.push_back(member("oem", u64_value(1)));
    members.push_back(member("psm", u64_value(6)));
    members.push_back(member("threads", u64_value(4)));
    members.push_back(member("max_pages", u64_value(20)));
    members.push_back(member("dpi", u64_value(150)));
  }
  members.push_back(member("settings", conversion_settings_value(settings)));
  members.push_back(member("module_exclusions", exclusion_prefixes(exclusions)));
  return json::Value::object(std::move(members));
}

// The shared route of both local engines. The client is held by reference across the awaits, so
// the caller keeps it alive until the coroutine ends; module and path are taken by value and live
// in its frame.
boost::asio::awaitable<std::expected<ConversionPolicy, ai::provider::AiError>> resolve_local_policy(
    const db::DbClient& client, LocalEngine engine, ai::provider::ModuleRef module, std::string path) {
  auto exclusions = co_await check_conversion_exclusion(client, path);
  if (!exclusions) co_return std::unexpected(std::move(exclusions.error()));
  auto settings = co_await ai::store::load_conversion_settings(client);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  if (auto under = check_settings_prefixes(*settings, path); !under)
    co_return std::unexpected(std::move(under.error()));
  auto fingerprint = policy_document_fingerprint(local_policy_document(engine, module, *settings, *exclusions));
  if (!fingerprint) co_return std::unexpected(std::move(fingerprint.error()));
  ConversionPolicy policy;
  policy.policy_fingerprint = std::move(*fingerprint);
  policy.plan.adapter = engine == LocalEngine::kPdfText ? "local_pdf" : "local_ocr";
  // The PDF route has a fixed model name, while OCR takes the preset from the settings. The plan's
  // credential is left unset for both.
  policy.plan.model = engine == LocalEngine::kPdfText ? std::string("pdftotext") : settings->ocr_preset;
  policy.plan.operation = engine == LocalEngine::kPdfText ? "pdf_text" : "ocr";
  policy.plan.path = std::move(path);
  policy.plan.max_input_bytes = settings->max_input_bytes;
  policy.plan.timeout_seconds = settings->timeout_seconds;
  // Called for its error alone: the media type is dropped, and a format the plan cannot take is
  // refused before any conversion starts. It reads the plan, so it has to follow the assignments
  // above.
  if (auto format = conversion_media_type(policy.plan, std::nullopt); !format)
    co_return std::unexpected(std::move(format.error()));
  co_return policy;
}

}  // namespace

// Both the local and the provider document embed this object, so a change of any member,
// "automatic" and the OCR preset included, renews the fingerprints of all routes. A new setting
// affects them only once it is added here. The prefixes keep their given order.
json::Value conversion_settings_value(const ai::provider::ConversionSettings& settings) {
  std::vector<json::Value> prefixes;
  prefixes.reserve(settings.excluded_path_prefixes.size());
  for (const auto& p : settings.excluded_path_prefixes) prefixes.push_back(json::Value::string(p));
  std::vector<json::Member> members;
  members.push_back(member("max_input_bytes", u64_value(settings.max_input_bytes)));
  members.push_back(member("timeout_seconds", u64_value(settings.timeout_seconds)));
  members.push_back(member("excluded_path_prefixes", json::Value::array(std::move(prefixes))));
  members.push_back(member("ocr_preset", json::Value::string(settings.ocr_preset)));
  members.push_back(member("automatic", json::Value::boolean(settings.automatic)));
  return json::Value::object(std::move(members));
}

// Exceptions from writing or hashing are turned into an error value here, so the coroutines that
// call this handle them like any other failed step.
std::expected<std::string, ai::provider::AiError> policy_document_fingerprint(const json::Value& document) {
  try {
    return crypto::sha256_hex(json::write_sorted(document));
  } catch (const std::exception&) {
    return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, kConfigurationUnavailable));
  }
}

// Hashes the provider route's inputs. The operation has no member of its own and shows through the
// feature key. The version is a number here and a string in the local documents, which keeps the
// two kinds apart.
std::expected<std::string, ai::provider::AiError> conversion_settings_fingerprint(
    const ai::provider::ModuleRef& module, const ai::store::FeatureUse& feature,
    const ai::provider::ResolvedConnection& connection, const ai::provider::ConversionSettings& settings,
    const json::Value& exclusions) {
  std::vector<json::Member> binding;
  binding.push_back(member("feature_key", json::Value::string(feature.feature_key)));
  binding.push_back(member("connection_id", optional_text(feature.connection_id)));
  binding.push_back(member("connection_owner", optional_text(feature.connection_owner)));
  binding.push_back(member("model", optional_text(feature.model)));
  binding.push_back(member("resolved", optional_text(feature.resolved)));
  std::vector<json::Member> members;
  members.push_back(member("version", u64_value(2)));
  members.push_back(member("module", json::Value::string(module.module_id)));
  members.push_back(member("incarnation", json::Value::string(module.incarnation)));
  members.push_back(member("feature", json::Value::object(std::move(binding))));
  members.push_back(member("adapter", json::Value::string(connection.adapter)));
  members.push_back(member("endpoint", json::Value::string(connection.endpoint)));
  members.push_back(member("model", json::Value::string(connection.model)));
  // The time of the credential's last update stands in for the credential: a replaced key changes
  // the fingerprint, and the secret itself never enters the document.
  members.push_back(member("credential_revision", optional_text(connection.credential_updated_at)));
  members.push_back(member("settings", conversion_settings_value(settings)));
  members.push_back(member("module_exclusions", exclusion_prefixes(exclusions)));
  return policy_document_fingerprint(json::Value::object(std::move(members)));
}

// With prefix "docs/", cut to "docs", the path "docs/a.pdf" matches because byte 4 is "/", and
// "docs" matches as equal, while "docs2/a.pdf" has "2" there and does not. A prefix of "/" is cut
// to nothing and so matches no path.
bool path_under_prefix(std::string_view path, std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty() || !path.starts_with(prefix)) return false;
  // starts_with has shown that the path is at least as long as the prefix, and the size test comes
  // first, so the index is in range.
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Gives other files the OCR route without exposing LocalEngine. The path's form is not checked
// here; resolve_conversion_policy does that before it calls.
boost::asio::awaitable<std::expected<ConversionPolicy, ai::provider::AiError>> resolve_local_ocr_policy(
    const db::DbClient& client, ai::provider::ModuleRef module, std::string path) {
  co_return co_await resolve_local_policy(client, LocalEngine::kOcr, std::move(module), std::move(path));
}

boost::asio::awaitable<std::expected<ConversionPolicy, ai::provider::AiError>> resolve_provider_policy(
    const db::DbClient& client, ai::provider::ModuleRef module, std::string operation, std::string path) {
  // The view only ever points at string literals, so it stays valid across the awaits below.
  std::string_view feature_key;
  if (operation == "ocr") {
    feature_key = "files.ocr";
  } else if (operation == "describe") {
    feature_key = "files.describe";
  } else if (operation == "transcribe") {
    feature_key = "files.transcribe";
  } else {
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, kUnsupportedOperation));
  }
  // The cause, not the kind, marks this error as "no provider configured".
  // resolve_conversion_policy looks for it to fall back to local OCR; the exclusion check also
  // answers Unavailable, but must not trigger that.
  auto disabled = [] {
    return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Unavailable,
                                                      ai::provider::AiCause::kConversionDisabled, kConversionDisabled));
  };
  if (!co_await ai::store::ai_connection_table_exists(client)) co_return disabled();
  auto exclusions = co_await check_conversion_exclusion(client, path);
  if (!exclusions) co_return std::unexpected(std::move(exclusions.error()));
  auto feature = co_await ai::store::load_feature_use(client, feature_key);
  if (!feature) co_return disabled();
  // A binding without an owner incarnation, or with another one than the module's, is refused as
  // Forbidden. It lacks the disabled cause, so "ocr" does not slip over to the local engine.
  if (!feature->connection_owner_incarnation || *feature->connection_owner_incarnation != module.incarnation)
    co_return std::unexpected(
        ai::provider::new_ai_error(ai::provider::AiErrorKind::Forbidden, kConversionOwnerMismatch));
  auto connection = co_await ai::store::load_connection_credential(client, module, *feature, false);
  if (!connection) {
    // A connection that is not found counts as not configured, as does an empty result below;
    // other load errors are passed on unchanged.
    if (connection.error().kind == ai::provider::AiErrorKind::NotFound) co_return disabled();
    co_return std::unexpected(std::move(connection.error()));
  }
  if (!*connection) co_return disabled();
  // Refers into the local connection, which lives until the coroutine returns, so the plan below
  // copies its fields.
  const ai::provider::ResolvedConnection& bound = **connection;
  if (auto ok = ai::provider::check_model_for_operation(bound.adapter, bound.model, operation); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (auto ok = ai::provider::check_fixed_endpoint(bound.adapter, bound.endpoint); !ok)
    co_return std::unexpected(std::move(ok.error()));
  if (auto ok = ai::provider::check_credential(bound.adapter, bound.credential); !ok)
    co_return std::unexpected(std::move(ok.error()));
  auto settings = co_await ai::store::load_conversion_settings(client);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  if (auto under = check_settings_prefixes(*settings, path); !under)
    co_return std::unexpected(std::move(under.error()));
  auto fingerprint = conversion_settings_fingerprint(module, *feature, bound, *settings, *exclusions);
  if (!fingerprint) co_return std::unexpected(std::move(fingerprint.error()));
  ConversionPolicy policy;
  policy.policy_fingerprint = std::move(*fingerprint);
  policy.plan.adapter = bound.adapter;
  policy.plan.model = bound.model;
  policy.plan.operation = std::move(operation);
  policy.plan.path = std::move(path);
  // The secret travels in the plan, so whoever logs or stores a plan has to leave this field out.
  policy.plan.credential = bound.credential;
  policy.plan.max_input_bytes = settings->max_input_bytes;
  policy.plan.timeout_seconds = settings->timeout_seconds;
  if (auto format = conversion_media_type(policy.plan, std::nullopt); !format)
    co_return std::unexpected(std::move(format.error()));
  co_return policy;
}

boost::asio::awaitable<std::expected<ConversionPolicy, ai::provider::AiError>> resolve_conversion_policy(
    const db::DbClient& client, ai::provider::ModuleRef module, std::string operation, std::string path) {
  // Runs before the choice of route, so every operation, an unknown one included, has its path
  // checked first.
  if (auto checked = ai::provider::check_conversion_path(path); !checked)
    co_return std::unexpected(std::move(checked.error()));
  if (operation == "pdf_text")
    co_return co_await resolve_local_policy(client, LocalEngine::kPdfText, std::move(module), std::move(path));
  if (operation == "local_ocr") co_return co_await resolve_local_ocr_policy(client, std::move(module), std::move(path));
  if (operation == "ocr") {
    // Module and path are passed as copies, because the fallback below still needs them.
    auto provider = co_await resolve_provider_policy(client, module, "ocr", path);
    // Only the disabled cause falls back, giving the same policy as "local_ocr" would. An excluded
    // path or a rejected credential remains an error.
    if (!provider && provider.error().cause == ai::provider::AiCause::kConversionDisabled)
      co_return co_await resolve_local_ocr_policy(client, std::move(module), std::move(path));
    co_return provider;
  }
  // Takes "describe" and "transcribe", which have no local fallback, and any unknown name, which
  // is answered with kUnsupportedOperation.
  co_return co_await resolve_provider_policy(client, std::move(module), std::move(operation), std::move(path));
}

}  // namespace kavro::ai::conversion
