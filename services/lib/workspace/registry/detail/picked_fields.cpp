/*
 * Turns loosely shaped database rows into typed values in two steps: pick_fields finds the
 * members, then the field readers check the type of each one and copy it out.
 */
#include "registry/detail/picked_fields.hpp"

#include <fmt/format.h>

namespace kavro::registry::detail {
namespace {

std::string invalid_type(const json::Value& v, std::string_view expecting) {
  return fmt::format("invalid type: {}, expected {}", json::kind_name(v.kind()), expecting);
}

}  // namespace

std::expected<std::vector<const json::Value*>, std::string> pick_fields(const json::Value& value,
                                                                        std::string_view expecting,
                                                                        const std::vector<json::FieldSpec>& fields,
                                                                        bool array_form) {
  // Unknown members are ignored so that a row may carry columns the decoder does not ask for.
  json::RecordShape shape{expecting, fields, array_form, /*ignore_unknown=*/true};
  auto picked = json::match_record(value, shape);
  if (!picked) return std::unexpected(std::move(picked.error().message));
  return std::move(*picked);
}

// The pointer is dereferenced untested, so pass a member that was picked as required; an absent
// optional one is null and belongs in optional_string_field. The same holds for bool_field.
std::expected<std::string, std::string> string_field(const json::Value* value) {
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string"));
  return value->as_string();
}

std::expected<bool, std::string> bool_field(const json::Value* value) {
  if (!value->is_bool()) return std::unexpected(invalid_type(*value, "a boolean"));
  return value->as_bool();
}

std::expected<std::optional<std::string>, std::string> optional_string_field(const json::Value* value) {
  // The pointer test must come first, as is_null reads through it.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string or null"));
  return std::optional<std::string>(value->as_string());
}

}  // namespace kavro::registry::detail
