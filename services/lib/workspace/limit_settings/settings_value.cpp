#include "limit_settings/settings_value.hpp"

#include <algorithm>

namespace kavro::limit_settings {
namespace {

// An integer literal: no fraction and no exponent. Stored settings written
// as 12.0 are not integers, whatever their value.
bool is_integer_literal(const json::Value& v) {
  return v.is_number() && v.number_text().find_first_of(".eE") == std::string::npos;
}

}  // namespace

std::optional<json::Value> single_row_value(const json::Value& value) {
  if (value.is_object()) return value;
  if (value.is_array() && value.items().size() == 1 && value.items().front().is_object()) {
    return value.items().front();
  }
  return std::nullopt;
}

std::uint64_t settings_limit(const json::Value* member, LimitBounds bounds) {
  std::uint64_t n = bounds.highest;
  if (member != nullptr && is_integer_literal(*member)) {
    if (member->number_text().starts_with('-')) {
      n = 0;
    } else if (auto exact = member->as_u64()) {
      n = *exact;
    } else {
      n = bounds.highest;  // beyond 64 bits: above every ceiling
    }
  }
  return std::clamp(n, bounds.lowest, bounds.highest);
}

std::uint64_t settings_limit(const json::Value* object, std::string_view key, LimitBounds bounds) {
  if (object == nullptr || !object->is_object()) return bounds.highest;
  return settings_limit(object->find(key), bounds);
}

}  // namespace kavro::limit_settings
