/*
 * Turns raw connection rows and feature bindings into the form that status listings show. Rows
 * first pass through listed_connection_from_row, which reduces their ids to plain keys;
 * with_resolved_line then matches bindings against that list by key and owner. The match is plain
 * text equality, so both sides must hold keys without a table prefix. The functions here keep no
 * state and do no database access.
 */
#include "ai/store/connection_listing.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "ai/provider/endpoints.hpp"
#include "db/record_id.hpp"
#include "text/utf8.hpp"

namespace kavro::ai::store {
namespace {

const json::Value* listed_string(const json::Value& row, std::string_view name) {
  const json::Value* member = row.find(name);
  return member != nullptr && member->is_string() ? member : nullptr;
}

// Tests for absence only: an empty stored text counts as present here.
bool missing_text(const std::optional<std::string>& text) { return !text.has_value(); }

// The colon must follow the name directly: "module:m1" matches "module", but "modules:m1" and a
// bare "module" do not. The size test comes first because it keeps the index in range.
bool starts_with_table(std::string_view id, std::string_view table) {
  return id.size() > table.size() && id.starts_with(table) && id[table.size()] == ':';
}

}  // namespace

std::string record_key(std::string_view id) {
  for (const auto table : {"ai_connection", "ai_feature_use", "module"}) {
    if (starts_with_table(id, table)) return strip_table_prefix(id, table);
  }
  return std::string(text::trim_unicode(id));
}

std::string strip_table_prefix(std::string_view id, std::string_view table) {
  // The database writes a key that is not a plain identifier (one that
  // starts with a digit, as a fresh connection key may) quoted.
  if (auto key = db::read_record_key(id, table)) return std::move(*key);
  // Reached when the id does not parse as a record of this table. For "module:m1" it removes 6 + 1
  // characters and leaves "m1"; text without the prefix is only trimmed.
  if (starts_with_table(id, table)) id.remove_prefix(table.size() + 1);
  return std::string(text::trim_unicode(id));
}

std::optional<ListedConnection> listed_connection_from_row(const json::Value& row, std::string_view owner_module) {
  if (!row.is_object()) return std::nullopt;
  const json::Value* id = row.find("id");
  // The id may also arrive as an object that carries the id text in its own "id" member.
  if (id != nullptr && id->is_object()) id = listed_string(*id, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;

  ListedConnection listed;
  listed.id = record_key(id->as_string());
  if (const json::Value* models = row.find("models"); models != nullptr && models->is_array()) {
    for (const auto& m : models->items()) {
      if (!m.is_object()) continue;
      const auto* model_id = listed_string(m, "id");
      const auto* operation = listed_string(m, "operation");
      // One unusable model entry is skipped without dropping the connection, whereas a missing
      // label or adapter below rejects the whole row.
      if (model_id && operation)
        listed.models.push_back(ai::provider::BuiltinModel{model_id->as_string(), operation->as_string()});
    }
  }
  const auto* label = listed_string(row, "label");
  const auto* adapter = listed_string(row, "adapter");
  if (label == nullptr || adapter == nullptr) return std::nullopt;
  listed.label = label->as_string();
  listed.adapter = adapter->as_string();
  if (const auto* endpoint = listed_string(row, "endpoint")) {
    listed.endpoint = ai::provider::configured_endpoint(listed.adapter, endpoint->as_string());
  }
  const json::Value* enabled = row.find("enabled");
  // Only an explicit false lists the connection as disabled; a missing or non-boolean value lists
  // it as enabled.
  listed.enabled = enabled == nullptr || !enabled->is_bool() || enabled->as_bool();
  listed.owner_module = std::string(owner_module);
  return listed;
}

std::string_view feature_label(std::string_view feature_key) {
  if (feature_key == "files.ocr") return "File OCR";
  if (feature_key == "files.describe") return "Image descriptions";
  if (feature_key == "files.transcribe") return "Audio transcripts";
  if (feature_key == "agents.reply") return "Agent replies";
  if (feature_key == "knowledge.summary") return "Summaries";
  return "File search";
}

// Takes the binding by value and returns it with only the resolved line changed.
FeatureUse with_resolved_line(FeatureUse use, std::span<const ListedConnection> connections) {
  if (missing_text(use.connection_owner) || missing_text(use.connection_id) || missing_text(use.model)) {
    use.resolved = std::string(kNotConfigured);
    return use;
  }
  const auto label = feature_label(use.feature_key);
  const auto found = std::find_if(connections.begin(), connections.end(), [&](const ListedConnection& c) {
    // Both parts must match, since the same key under another owner is a different connection. The
    // optionals were checked above, so reading them here is valid.
    return c.id == *use.connection_id && c.owner_module == *use.connection_owner;
  });
  // With connection "c1" labelled "Main" and owned by "m1", files.ocr on model "x" reads "File OCR
  // → Main → x"; if it is not in the list, "File OCR → m1 / c1 → x".
  use.resolved = found != connections.end()
                     ? fmt::format("{} \xE2\x86\x92 {} \xE2\x86\x92 {}", label, found->label, *use.model)
                     : fmt::format("{} \xE2\x86\x92 {} / {} \xE2\x86\x92 {}", label, *use.connection_owner,
                                   *use.connection_id, *use.model);
  return use;
}

FeatureUse unconfigured_feature_use(std::string_view feature_key) {
  FeatureUse use;
  use.feature_key = std::string(feature_key);
  use.resolved = std::string(kNotConfigured);
  return use;
}

std::string dots_to_underscores(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

bool has_line_feed(std::string_view text) { return text.find('\n') != std::string_view::npos; }

}  // namespace kavro::ai::store
