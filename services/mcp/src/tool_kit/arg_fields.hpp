#pragma once
// Shorthands for the common rows of the arguments tables, so each table
// reads as its record's field list.

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

constexpr FieldSpec required_text(std::string_view name, std::string_view description = {}) {
  return {.name = name, .form = Form::kString, .presence = Presence::kRequired, .description = description};
}
// Absent or null: no value. `default_null` advertises "default": null.
constexpr FieldSpec optional_of(std::string_view name, Form form, std::string_view description = {},
                                bool default_null = false) {
  return {.name = name,
          .form = form,
          .presence = Presence::kOptional,
          .description = description,
          .default_null = default_null};
}
constexpr FieldSpec optional_text(std::string_view name, std::string_view description = {}, bool default_null = false) {
  return optional_of(name, Form::kString, description, default_null);
}
// Absent: the record's default, advertised as `value` (JSON text); null refused.
constexpr FieldSpec defaulted(std::string_view name, Form form, std::string_view value,
                              std::string_view description = {}) {
  return {
      .name = name, .form = form, .presence = Presence::kDefaulted, .description = description, .default_value = value};
}
constexpr FieldSpec required_enum(std::string_view name, const EnumSpec& e, std::string_view description = {}) {
  return {.name = name,
          .form = Form::kEnum,
          .presence = Presence::kRequired,
          .description = description,
          .enumeration = &e};
}

}  // namespace kavro::tool_kit
