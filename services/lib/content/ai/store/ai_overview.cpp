/*
 * Assembles the AI settings of a module for display and writes them as JSON. load_ai_overview
 * reads the connections first, because each feature's binding is then resolved against that list,
 * and the conversion settings last. A failed listing or conversion load fails the whole overview,
 * while a feature without a stored use is shown as unconfigured. fixed_ai_overview gives the same
 * structure without a database, and ai_overview_json renders either.
 */
#include "ai/store/ai_overview.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ai/provider/models.hpp"
#include "ai/store/conversion_settings_store.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "json/writer.hpp"

namespace kavro::ai::store {
namespace {

// Writes null for an absent text instead of leaving the key out, so each feature object has the
// same members.
void write_optional_text(json::CompactWriter& out, std::string_view key, const std::optional<std::string>& text) {
  out.key(key);
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// A binding to this module's own connection that the listing lacks.
bool names_missing_own_connection(const FeatureUse& use, const std::vector<ListedConnection>& connections,
                                  std::string_view module_id) {
  // A binding without an owner, connection or model, or with an empty connection id or model,
  // counts as incomplete and not as broken.
  if (!use.connection_owner || !use.connection_id || !use.model || use.connection_id->empty() || use.model->empty())
    return false;
  // Bindings to another module's connection are not judged here and get no broken note from this
  // check.
  if (*use.connection_owner != module_id) return false;
  // Both id and owner must match, so a listed connection with the same id but a different owner
  // does not satisfy the binding.
  return std::none_of(connections.begin(), connections.end(), [&](const ListedConnection& c) {
    return c.id == *use.connection_id && c.owner_module == *use.connection_owner;
  });
}

}  // namespace

AiSettingsOverview fixed_ai_overview() {
  AiSettingsOverview overview;
  overview.conversion = ai::provider::default_conversion_settings();
  // Marks the values as defaults that were not loaded; the connection list stays empty.
  overview.available = false;
  for (const auto key : kOverviewFeatures) overview.features.push_back(unconfigured_feature_use(key));
  return overview;
}

boost::asio::awaitable<std::expected<AiSettingsOverview, ai::provider::AiError>> load_ai_overview(
    const db::DbClient& client, const ai::provider::ModuleRef& module) {
  AiSettingsOverview overview;
  db::QueryBindings listing_query(client, "SELECT id, label, adapter, endpoint, enabled, models FROM ai_connection;");
  auto listing = co_await db::query_statement(std::move(listing_query));
  if (!listing)
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, listing.error().text()));
  // A row that listed_connection_from_row gives nothing for is left out without failing the
  // listing.
  auto take_row = [&](const json::Value& row) {
    if (auto listed = listed_connection_from_row(row, module.module_id))
      overview.connections.push_back(std::move(*listed));
  };
  // The result may be an array of rows or one bare row; null means no connections, and the loop
  // over features still runs.
  if (listing->is_array()) {
    for (const auto& row : listing->items()) take_row(row);
  } else if (!listing->is_null()) {
    take_row(*listing);
  }

  for (const auto key : kOverviewFeatures) {
    auto stored = co_await load_feature_use(client, key);
    FeatureUse use = stored ? std::move(*stored) : unconfigured_feature_use(key);
    // Must be worked out before the next line, which moves use away and replaces it with the
    // resolved form.
    const bool broken = names_missing_own_connection(use, overview.connections, module.module_id);
    use = with_resolved_line(std::move(use), overview.connections);
    // The note is added to the line with_resolved_line produced; if there is no line, there is
    // nothing to extend.
    if (broken && use.resolved) *use.resolved += kBrokenBindingNote;
    overview.features.push_back(std::move(use));
  }
  // This feature is appended after the regular ones, and only when a use of it is stored. Its
  // resolved text is replaced by the fixed retirement text, whatever the binding names.
  if (auto retired = co_await load_feature_use(client, kParticipationFeature)) {
    retired->resolved = std::string(kParticipationRetired);
    overview.features.push_back(std::move(*retired));
  }

  auto conversion = co_await load_conversion_settings(client);
  if (!conversion) co_return std::unexpected(std::move(conversion.error()));
  overview.conversion = std::move(*conversion);
  // Set only once the listing and the conversion settings have both loaded, which tells this
  // result from the one of fixed_ai_overview.
  overview.available = true;
  co_return overview;
}

std::string ai_overview_json(const AiSettingsOverview& overview) {
  std::string text;
  // The writer fills text through a reference, so text must be declared first and returned only
  // after the outermost object is closed.
  json::CompactWriter out(text);
  out.begin_object();
  out.key("conversion");
  out.begin_object();
  out.key("max_input_bytes");
  out.u64(overview.conversion.max_input_bytes);
  out.key("timeout_seconds");
  out.u64(overview.conversion.timeout_seconds);
  out.key("excluded_path_prefixes");
  out.begin_array();
  for (const auto& p : overview.conversion.excluded_path_prefixes) out.string(p);
  out.end_array();
  out.key("ocr_preset");
  out.string(overview.conversion.ocr_preset);
  out.key("automatic");
  out.boolean(overview.conversion.automatic);
  out.end_object();
  out.key("available");
  out.boolean(overview.available);
  out.key("connections");
  out.begin_array();
  for (const auto& c : overview.connections) {
    out.begin_object();
    out.key("id");
    out.string(c.id);
    out.key("label");
    out.string(c.label);
    out.key("adapter");
    out.string(c.adapter);
    out.key("endpoint");
    out.string(c.endpoint);
    out.key("enabled");
    out.boolean(c.enabled);
    out.key("models");
    out.begin_array();
    for (const auto& m : c.models) {
      out.begin_object();
      out.key("id");
      out.string(m.id);
      out.key("operation");
      out.string(m.operation);
      out.end_object();
    }
    out.end_array();
    out.key("owner_module");
    out.string(c.owner_module);
    out.end_object();
  }
  out.end_array();
  out.key("features");
  out.begin_array();
  for (const auto& f : overview.features) {
    out.begin_object();
    out.key("feature_key");
    out.string(f.feature_key);
    write_optional_text(out, "connection_id", f.connection_id);
    write_optional_text(out, "connection_owner", f.connection_owner);
    write_optional_text(out, "model", f.model);
    write_optional_text(out, "resolved", f.resolved);
    // The choice the settings offer where the feature takes listed models
    // only: the same list the feature's use checks.
    out.key("accepted_models");
    // For agents.reply this gives an object with "anthropic" and the ids of kReplyModels; a
    // feature without a closed list gets null, which differs from an empty list of models.
    if (const auto accepted = ai::provider::feature_models(f.feature_key)) {
      out.begin_object();
      out.key("adapter");
      out.string(accepted->adapter);
      out.key("models");
      out.begin_array();
      for (const auto id : accepted->models) out.string(id);
      out.end_array();
      out.end_object();
    } else {
      out.null();
    }
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return text;
}

}  // namespace kavro::ai::store
