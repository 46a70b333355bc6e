#pragma once
// A module's file conversion settings read from its AI settings section: the
// stored members over the defaults, then the checks every stored value must
// pass before anything acts on it.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "ai/provider/conversion_settings.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"

namespace kavro::ai::store {

// The settings of one stored object: a missing or out-of-range count takes
// its default, a non-object takes every default; Invalid
// kInvalidConversionSettings for prefixes that are not a list of texts.
[[nodiscard]] std::expected<ai::provider::ConversionSettings, ai::provider::AiError> conversion_settings_from_value(
    const json::Value& settings);

// fn::ai_settings_get() read, decoded and checked. NotFound
// "conversion_settings_unavailable" when the statement fails or answers
// neither an object nor a one-element list; the decoding and checking
// errors otherwise.
[[nodiscard]] boost::asio::awaitable<std::expected<ai::provider::ConversionSettings, ai::provider::AiError>>
load_conversion_settings(const db::DbClient& client);

}  // namespace kavro::ai::store
