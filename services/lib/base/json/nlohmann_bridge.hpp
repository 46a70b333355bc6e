#pragma once
// The one bridge between the project's strict JSON tree and nlohmann's, for
// the code that holds one and must hand the other to a caller.

#include <expected>

#include <nlohmann/json_fwd.hpp>

#include "json/read_error.hpp"
#include "json/value.hpp"

namespace kavro::json {

// The value as the strict reader reads nlohmann's compact text of it, so its
// positions are those of that text (error texts quote them) and its depth is
// bounded as every read is. kSyntax when a string is not UTF-8 (nlohmann
// holds any bytes) or the value is too deep.
[[nodiscard]] std::expected<Value, ReadError> from_nlohmann(const nlohmann::json& value);

// The same tree in nlohmann's form: members by name (a repeated name keeps
// its last value, as nlohmann's reader does), numbers as nlohmann reads their
// text. Never fails: a number text nlohmann cannot read (only code builds
// one) becomes null.
[[nodiscard]] nlohmann::json to_nlohmann(const Value& value);

}  // namespace kavro::json
