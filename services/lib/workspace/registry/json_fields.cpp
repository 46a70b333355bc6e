/*
 * Reads single members out of decoded rows, copying the text and naming the member in the error;
 * the record id and incarnation readers build on json_object_string_field.
 */
#include "registry/json_fields.hpp"

#include <fmt/format.h>

#include "db/record_id.hpp"

namespace kavro::registry {

std::expected<std::string, error::LibError> json_object_string_field(const json::Value& value, std::string_view name) {
  const std::string* text = value.string_member(name);
  if (text == nullptr) return std::unexpected(error::LibError::db(fmt::format("{} is missing or not a string", name)));
  return *text;
}

std::expected<std::string, error::LibError> json_object_record_id_field(const json::Value& value,
                                                                        std::string_view name) {
  auto text = json_object_string_field(value, name);
  if (!text) return text;
  // The parse only validates. The text goes back as stored, quotes included, so callers comparing
  // ids must allow for different spellings.
  if (!db::read_record_id(*text)) {
    return std::unexpected(error::LibError::db(fmt::format("{} must be a record id", name)));
  }
  return text;
}

std::expected<std::optional<std::string>, error::LibError> home_module_incarnation_field(const json::Value& value) {
  constexpr std::string_view kName = "home_module_incarnation";
  if (!value.is_object()) return std::optional<std::string>();
  const json::Value* member = value.find(kName);
  // Null is treated like an absent member and must be caught here, before the string reader would
  // reject it.
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  // Any member left is present and not null, so a number, for example, ends in an error rather
  // than in nothing.
  auto text = json_object_string_field(value, kName);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Reads the member itself instead of calling json_object_string_field because the error wording
// differs.
std::expected<std::string, error::LibError> census_string_field(const json::Value& value, std::string_view name) {
  const std::string* text = value.string_member(name);
  if (text == nullptr)
    return std::unexpected(error::LibError::db(fmt::format("repo_node path census omitted {}", name)));
  return *text;
}

}  // namespace kavro::registry
