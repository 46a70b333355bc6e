#pragma once
// The members of an enrichment candidate the watcher reads from the module
// database: each a required text.

#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kavro::enrichment {

// A copy of the text member `name` of the object `candidate`; otherwise
// "repo enrichment candidate lacks " and the name.
[[nodiscard]] std::expected<std::string, std::string> candidate_text_field(const json::Value& candidate,
                                                                           std::string_view name);

}  // namespace kavro::enrichment
