// The JSON Schema validator that checks every tool call's arguments against
// the schema a module author declared. The input is a schema, a NUL byte and
// an instance. Building either fails with the offending keyword's place or
// gives a validator that always answers; a violation points at a place the
// instance has, and asking twice gives the same answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "json/schema_validator.hpp"

namespace {

using kavro::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kavro::fuzz::FuzzInput input(data, size);
  const auto schema_text = input.until('\0');
  const auto schema = nlohmann::json::parse(schema_text, nullptr, false);
  if (schema.is_discarded()) return 0;
  auto instance = nlohmann::json::parse(input.rest(), nullptr, false);
  if (instance.is_discarded()) instance = nlohmann::json(std::string(input.rest()));
  const auto validator = kavro::json::SchemaValidator::build(schema);
  if (!validator) {
    require(!validator.error().empty(), "a refused schema says why");
    return 0;
  }
  const auto violation = validator->first_violation(instance);
  const auto again = validator->first_violation(instance);
  require(violation.has_value() == again.has_value(), "the answer does not change");
  if (!violation) return 0;
  require(violation->instance_path == again->instance_path && violation->keyword == again->keyword,
          "the violation does not change");
  require(!violation->keyword.empty(), "a violation names its keyword");
  const auto& path = violation->instance_path;
  require(path.empty() || path.front() == '/', "the place is a JSON Pointer");
  try {
    require(instance.contains(nlohmann::json::json_pointer(path)), "the place is one the instance has");
  } catch (const nlohmann::json::exception&) {
    require(false, "the place is a well-formed JSON Pointer");
  }
  return 0;
}
