/*
 * Builds the JSON values and object texts that tool replies are made of; a number enters as its
 * decimal digits, so a 64-bit value such as 18446744073709551615 keeps them all instead of passing
 * through a double.
 */
#include "file_tools/tool_text.hpp"

#include "json/writer.hpp"

namespace kavro::file_tools {

json::Value number_value(std::uint64_t number) { return json::Value::number(std::to_string(number)); }

json::Value text_value(std::string text) { return json::Value::string(std::move(text)); }

json::Value string_array(const std::vector<std::string>& items) {
  std::vector<json::Value> values;
  values.reserve(items.size());
  for (const auto& item : items) values.push_back(json::Value::string(item));
  return json::Value::array(std::move(values));
}

std::string sorted_object_text(std::vector<json::Member> members) {
  return json::write_sorted(json::Value::object(std::move(members)));
}

}  // namespace kavro::file_tools
