#pragma once
// Lists written as one text: names in a message, the parts of a statement,
// header values.

#include <string>
#include <string_view>
#include <vector>

namespace kavro::text {

// The items in order, `separator` before each one once the text is not
// empty (so leading empty items add nothing).
[[nodiscard]] std::string join(const std::vector<std::string>& items, std::string_view separator);

}  // namespace kavro::text
