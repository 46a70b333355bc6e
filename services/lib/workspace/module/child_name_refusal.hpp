#pragma once
// What a person is told when the name typed for a new child module makes no
// module: what is wrong with it and what to do, in words. Pure.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::module {

// Nothing when module_key_from_name accepts the name and its key is not the
// root's; otherwise the words that say why the name is refused.
[[nodiscard]] std::optional<std::string> child_name_refusal(std::string_view name);

}  // namespace kavro::module
