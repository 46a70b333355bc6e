#pragma once
// A signed-in subject as the database names it. An id that is not a plain
// identifier (one that begins with a digit, or holds a hyphen) comes back
// quoted, "user:⟨0abc⟩"; it is the same record as the token "0abc".

#include <optional>
#include <string>
#include <string_view>

namespace kavro::registry {

// The record token of `subject` when it is exactly "user:" and a token, bare
// or in one pair of the database's quotes (U+27E8 … U+27E9, or backticks);
// nothing for anything else, white space around it included.
[[nodiscard]] std::optional<std::string> user_subject_token(std::string_view subject);

}  // namespace kavro::registry
