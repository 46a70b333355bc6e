#pragma once
// The one strict JSON reader of the project: exactly one value, standard
// JSON only, strings valid UTF-8, repeated members refused (unless a reader
// asks to judge them itself), nothing but white space after the value, and
// every fault reported with its line and column.

#include <expected>
#include <string_view>

#include "json/read_error.hpp"
#include "json/value.hpp"

namespace kavro::json {

// kSyntax for anything that is not one JSON value; kTrailing when more than
// white space follows it; kDuplicateMember for a repeated member name;
// kTooDeep past options.max_depth.
[[nodiscard]] std::expected<Value, ReadError> read(std::string_view text, const ReadOptions& options = {});

}  // namespace kavro::json
