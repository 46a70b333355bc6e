#pragma once
// How stored AI rows read in the status administrators see: the listed form
// of an ai_connection row, the labels of the AI features, the one-line
// "resolved" description of a binding, and the small text helpers the AI
// integration operations use for record keys and endpoints.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider/models.hpp"
#include "ai/store/ai_store.hpp"
#include "json/value.hpp"

namespace kavro::ai::store {

inline constexpr std::string_view kNotConfigured = "Not configured";

struct ListedConnection {
  std::string id;
  std::string label;
  std::string adapter;
  std::string endpoint;  // as configured: empty for the operator's address (configured_endpoint)
  std::vector<ai::provider::BuiltinModel> models;
  std::string owner_module;
  bool enabled = true;

  friend bool operator==(const ListedConnection&, const ListedConnection&) = default;
};

// strip_table_prefix of the text with the first of "ai_connection",
// "ai_feature_use" and "module" it begins with (and a colon); else the text
// trimmed.
[[nodiscard]] std::string record_key(std::string_view id);
// The text key of a record id of `table` in any spelling of the database's
// (db::read_record_id); else the text without a leading "<table>:", then
// trimmed.
[[nodiscard]] std::string strip_table_prefix(std::string_view id, std::string_view table);

// Nothing for a row that is not an object, has no usable id, or whose label
// or adapter is not a string. Models that are not {id, operation} strings
// are skipped; a missing endpoint is empty and a missing enabled is true.
[[nodiscard]] std::optional<ListedConnection> listed_connection_from_row(const json::Value& row,
                                                                         std::string_view owner_module);

// "File OCR", "Image descriptions", "Audio transcripts", "Agent replies",
// "Summaries", and "File search" for knowledge.embedding and any other key.
[[nodiscard]] std::string_view feature_label(std::string_view feature_key);

// "Not configured" without an owner, connection or model; "<label> → <connection
// label> → <model>" when the list holds the connection of that owner, else
// "<label> → <owner> / <connection> → <model>".
[[nodiscard]] FeatureUse with_resolved_line(FeatureUse use, std::span<const ListedConnection> connections);

[[nodiscard]] FeatureUse unconfigured_feature_use(std::string_view feature_key);

[[nodiscard]] std::string dots_to_underscores(std::string_view text);
[[nodiscard]] bool has_line_feed(std::string_view text);

}  // namespace kavro::ai::store
