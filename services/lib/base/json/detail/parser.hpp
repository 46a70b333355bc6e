#pragma once
// The strict JSON parser core behind json::read. Returns a flag and fills
// one of two out-parameters instead of std::expected, so the fuzz target can
// build this file with a compiler whose library lacks <expected>.

#include <string_view>

#include "json/read_error.hpp"
#include "json/value.hpp"

namespace kavro::json::detail {

// True and `out` set when `text` is exactly one JSON value followed only by
// white space; false and `error` set otherwise.
[[nodiscard]] bool parse_document(std::string_view text, const ReadOptions& options, Value& out, ReadError& error);

}  // namespace kavro::json::detail
