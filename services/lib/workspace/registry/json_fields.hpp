#pragma once
// Member readers that the decoders of user projections and the repo_node
// path census share: a text member copied as stored, a record id member, and
// the optional home module incarnation. Failures are LibError::Db.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::registry {

// The member's text, untrimmed; "{name} is missing or not a string".
[[nodiscard]] std::expected<std::string, error::LibError> json_object_string_field(const json::Value& value,
                                                                                   std::string_view name);
// As above, then "{name} must be a record id" when the text is no record id
// in any spelling of the database's (db::read_record_id).
[[nodiscard]] std::expected<std::string, error::LibError> json_object_record_id_field(const json::Value& value,
                                                                                      std::string_view name);
// Nothing for a non-object, an absent member or null; else the member's text
// ("home_module_incarnation is missing or not a string" for another type).
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> home_module_incarnation_field(
    const json::Value& value);
// As json_object_string_field, failing with "repo_node path census omitted {name}".
[[nodiscard]] std::expected<std::string, error::LibError> census_string_field(const json::Value& value,
                                                                              std::string_view name);

}  // namespace kavro::registry
