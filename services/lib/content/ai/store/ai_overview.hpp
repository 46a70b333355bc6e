#pragma once
// A module's whole AI set-up as administrators see it: its connections, the
// binding of each AI feature with its display line, and the file conversion
// settings; read from the module's AI tables, or the fixed overview of a
// module whose schema has none. Both doors of the AI settings answer it as
// the same JSON.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "ai/provider/connection_checks.hpp"
#include "ai/provider/conversion_settings.hpp"
#include "ai/store/ai_store.hpp"
#include "ai/store/connection_listing.hpp"
#include "db/db_client.hpp"

namespace kavro::ai::store {

inline constexpr std::string_view kParticipationFeature = "channels.participation";
inline constexpr std::string_view kParticipationRetired =
    "Channel participation is retired. The saved selection stays and is not used.";
inline constexpr std::string_view kConversionSettingsUnavailable = "conversion_settings_unavailable";
// Ends the line of a binding to a connection of this module that is gone:
// the binding is kept, and every use of it fails until it is chosen again.
inline constexpr std::string_view kBrokenBindingNote = " \xE2\x80\x94 broken: that connection is not in this module";

// The six features every overview lists, in this order.
inline constexpr std::string_view kOverviewFeatures[] = {
    "knowledge.embedding", "knowledge.summary", "agents.reply", "files.ocr", "files.describe", "files.transcribe"};

struct AiSettingsOverview {
  ai::provider::ConversionSettings conversion;
  bool available = false;
  std::vector<ListedConnection> connections;
  std::vector<FeatureUse> features;
};

// The overview of a module without AI tables: default conversion settings,
// not available, no connections, the six features "Not configured".
[[nodiscard]] AiSettingsOverview fixed_ai_overview();

// Reads connections, then the six bindings and a stored participation
// binding, then the settings. Provider with the database error's text when
// the listing fails; NotFound kConversionSettingsUnavailable when the
// settings cannot be read; Invalid kInvalidConversionSettings (or the path
// error) when the stored settings fail their checks. Nothing partial.
[[nodiscard]] boost::asio::awaitable<std::expected<AiSettingsOverview, ai::provider::AiError>> load_ai_overview(
    const db::DbClient& client, const ai::provider::ModuleRef& module);

// Compact JSON: conversion, available, connections, features, each record's
// members in declared order, absent texts as null; each feature ends with
// accepted_models, {"adapter":…,"models":[…]} where the feature takes listed
// models only (provider::feature_models), else null.
[[nodiscard]] std::string ai_overview_json(const AiSettingsOverview& overview);

}  // namespace kavro::ai::store
