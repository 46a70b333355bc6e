#pragma once
// The id part of a record id as the database writes it: plain, or quoted
// with backticks or with U+27E8 … U+27E9 when it is not a plain identifier.

#include <string_view>

namespace kavro::registry::detail {

// The id without one pair of enclosing quotes; anything else unchanged.
[[nodiscard]] std::string_view strip_record_id_quotes(std::string_view id);

}  // namespace kavro::registry::detail
