#pragma once
// What decides a file conversion before it runs: the engine (the local PDF
// text tool, the local OCR or the module's bound provider), its model, the
// limits, and a fingerprint over every setting that shapes the text, so a
// converted text can be tied to the settings that made it. Each resolution
// reads the module database afresh.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/conversion/run_conversion.hpp"
#include "ai/provider/ai_error.hpp"
#include "ai/provider/connection_checks.hpp"
#include "ai/provider/conversion_settings.hpp"
#include "ai/provider/embedding_space.hpp"
#include "ai/store/ai_store.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"

namespace kavro::ai::conversion {

inline constexpr std::string_view kConversionDisabled = "conversion_disabled";
inline constexpr std::string_view kConversionExcluded = "conversion_excluded";
inline constexpr std::string_view kConversionExclusionsUnavailable = "conversion_exclusions_unavailable";
inline constexpr std::string_view kConversionOwnerMismatch = "conversion_owner_mismatch";
inline constexpr std::string_view kConfigurationUnavailable = "configuration_unavailable";
inline constexpr std::string_view kUnsupportedOperation = "unsupported_operation";

// The engine and limits of one conversion with their fingerprint.
struct ConversionPolicy {
  std::string policy_fingerprint;  // 64 lower-case hex digits
  ConversionPlan plan;             // adapter "local_pdf", "local_ocr" or the connection's
};

// The settings object: max_input_bytes, timeout_seconds,
// excluded_path_prefixes, ocr_preset, automatic.
[[nodiscard]] json::Value conversion_settings_value(const ai::provider::ConversionSettings& settings);

// SHA-256 of the document written compactly with members in byte order at
// every level; Provider kConfigurationUnavailable when it cannot be written.
[[nodiscard]] std::expected<std::string, ai::provider::AiError> policy_document_fingerprint(
    const json::Value& document);

// The provider document: version 2, the module, the binding as held, the
// connection, the settings and the module's exclusion prefixes (null unless
// `exclusions` is an object with `prefixes`).
[[nodiscard]] std::expected<std::string, ai::provider::AiError> conversion_settings_fingerprint(
    const ai::provider::ModuleRef& module, const ai::store::FeatureUse& feature,
    const ai::provider::ResolvedConnection& connection, const ai::provider::ConversionSettings& settings,
    const json::Value& exclusions);

// Trailing "/" of the prefix removed, the path equals it or continues it
// after a "/"; an empty prefix matches nothing. Bytes, case-sensitive.
[[nodiscard]] bool path_under_prefix(std::string_view path, std::string_view prefix);

// The local PDF text route, local OCR, or the bound provider by operation
// ("ocr" falls back to local OCR when no provider is configured). Codes:
// kInvalidConversionPath, kUnsupportedOperation, kConversionDisabled
// (Unavailable), kConversionExclusionsUnavailable (Unavailable),
// kConversionExcluded and kConversionOwnerMismatch (Forbidden),
// kConfigurationUnavailable, "unsupported_format", and the settings and
// connection errors as they come.
[[nodiscard]] boost::asio::awaitable<std::expected<ConversionPolicy, ai::provider::AiError>> resolve_conversion_policy(
    const db::DbClient& client, ai::provider::ModuleRef module, std::string operation, std::string path);

[[nodiscard]] boost::asio::awaitable<std::expected<ConversionPolicy, ai::provider::AiError>> resolve_local_ocr_policy(
    const db::DbClient& client, ai::provider::ModuleRef module, std::string path);

[[nodiscard]] boost::asio::awaitable<std::expected<ConversionPolicy, ai::provider::AiError>> resolve_provider_policy(
    const db::DbClient& client, ai::provider::ModuleRef module, std::string operation, std::string path);

}  // namespace kavro::ai::conversion
