#pragma once
// The JSON Schema (draft 2020-12) of an arguments record, generated from its
// table, and the input schema a tool record carries: the same schema
// without its root title and description, built once per record and shared.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

inline constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

// The generated schema: "$schema", "title" (the record's name), the root
// description when the record has one, one property per field, "required"
// in declaration order, "additionalProperties" false, and the record's
// enumerations under "$defs", referenced from their fields.
[[nodiscard]] nlohmann::json schema_for_args(const RecordSpec& spec);

// The record's input schema, generated on first use and shared after.
// A schema whose root is not an object schema is a fault of the build: the
// process stops with "Invalid input schema for `<Name>`: …".
[[nodiscard]] std::shared_ptr<const nlohmann::json> input_schema_for_args(const RecordSpec& spec);

}  // namespace kavro::tool_kit
