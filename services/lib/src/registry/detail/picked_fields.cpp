/*
 * Turns a parsed JSON value into a list of pointers, one for each field spec and in the order of
 * the specs, and reads single strings and booleans through such pointers. pick_fields checks the
 * shape, duplicates and missing fields; the readers after it check only the type of one value. The
 * pointers lead into the value passed in, so it must outlive them.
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
  std::vector<const json::Value*> out(fields.size(), nullptr);
  if (array_form && value.is_array()) {
    if (value.items().size() != fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements", value.items().size(),
                                         expecting, fields.size()));
    }
    // Matching is by position here: element 2 belongs to fields[2], so the order of the specs is
    // part of the array format.
    for (std::size_t i = 0; i < fields.size(); ++i) out[i] = &value.items()[i];
    return out;
  }
  if (!value.is_object()) return std::unexpected(invalid_type(value, expecting));
  for (const auto& m : value.members()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A member that no spec names is passed over without an error.
      if (fields[i].name != m.name) continue;
      // A filled slot marks the name as seen. An explicit null fills it too, so {"a":null,"a":1}
      // is a duplicate.
      if (out[i] != nullptr) return std::unexpected(fmt::format("duplicate field `{}`", m.name));
      out[i] = &m.value;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // An optional field that is absent stays nullptr. optional_string_field takes that;
    // string_field and bool_field read through the pointer at once and need a field that was
    // found.
    if (out[i] == nullptr && fields[i].required) {
      return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
    }
  }
  return out;
}

std::expected<std::string, std::string> string_field(const json::Value* value) {
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string"));
  return value->as_string();
}

std::expected<bool, std::string> bool_field(const json::Value* value) {
  if (!value->is_bool()) return std::unexpected(invalid_type(*value, "a boolean"));
  return value->as_bool();
}

std::expected<std::optional<std::string>, std::string> optional_string_field(const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string or null"));
  return std::optional<std::string>(value->as_string());
}

}  // namespace kavro::registry::detail
