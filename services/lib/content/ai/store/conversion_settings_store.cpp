/*
 * Reads the conversion settings out of the module's AI settings section. load_conversion_settings
 * runs the query, picks the one settings object out of the answer, has
 * conversion_settings_from_value lay it over the defaults, and lastly applies the shared checks.
 * An error at any step ends the load, so callers get either complete, checked settings or none.
 */
#include "ai/store/conversion_settings_store.hpp"

#include <utility>

#include "ai/store/ai_overview.hpp"
#include "ai/store/ai_store.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"

namespace kavro::ai::store {
namespace {

// A stored count: a non-negative JSON integer, else the default.
std::uint64_t stored_settings_count(const json::Value& settings, std::string_view name, std::uint64_t fallback) {
  const json::Value* member = settings.find(name);
  if (member == nullptr || !member->is_number()) return fallback;
  // A number that does not fit an unsigned 64-bit integer, such as -1, also gives the fallback.
  return member->as_u64().value_or(fallback);
}

}  // namespace

std::expected<ai::provider::ConversionSettings, ai::provider::AiError> conversion_settings_from_value(
    const json::Value& settings) {
  ai::provider::ConversionSettings read = ai::provider::default_conversion_settings();
  if (!settings.is_object()) return read;
  read.max_input_bytes =
      stored_settings_count(settings, "conversion_max_input_bytes", ai::provider::kConversionMaxInputBytes);
  read.timeout_seconds =
      stored_settings_count(settings, "conversion_timeout_seconds", ai::provider::kConversionMaxTimeoutSeconds);
  if (const json::Value* prefixes = settings.find("conversion_excluded_path_prefixes")) {
    // Unlike the counts, a malformed prefix list is an error and not a default: falling back would
    // silently drop exclusions. A missing list is accepted and adds nothing.
    if (!prefixes->is_array())
      return std::unexpected(
          ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, ai::provider::kInvalidConversionSettings));
    for (const auto& p : prefixes->items()) {
      if (!p.is_string())
        return std::unexpected(
            ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, ai::provider::kInvalidConversionSettings));
      // Stored prefixes are appended in their stored order, with duplicates kept.
      read.excluded_path_prefixes.push_back(p.as_string());
    }
  }
  // Only one preset exists: whatever is stored reads as it.
  read.ocr_preset = kavro::conversion::default_ocr_preset();
  if (const json::Value* automatic = settings.find("conversion_automatic"); automatic && automatic->is_bool()) {
    read.automatic = automatic->as_bool();
  }
  return read;
}

boost::asio::awaitable<std::expected<ai::provider::ConversionSettings, ai::provider::AiError>> load_conversion_settings(
    const db::DbClient& client) {
  db::QueryBindings settings_query(client, std::string(kAiSection.query));
  auto settings = co_await db::query_statement(std::move(settings_query));
  if (!settings)
    co_return std::unexpected(
        ai::provider::new_ai_error(ai::provider::AiErrorKind::NotFound, kConversionSettingsUnavailable));
  const json::Value* object = nullptr;
  if (settings->is_object()) {
    object = &*settings;
  } else if (settings->is_array() && settings->items().size() == 1) {
    object = &settings->items().front();  // not an object: every member takes its default
  } else {
    co_return std::unexpected(
        ai::provider::new_ai_error(ai::provider::AiErrorKind::NotFound, kConversionSettingsUnavailable));
  }
  auto conversion = conversion_settings_from_value(*object);
  if (!conversion) co_return std::unexpected(std::move(conversion.error()));
  // Decoding looks at JSON types only, so the values themselves are judged here, before anything
  // is returned.
  auto checked = ai::provider::check_conversion_settings(*conversion);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return std::move(*conversion);
}

}  // namespace kavro::ai::store
