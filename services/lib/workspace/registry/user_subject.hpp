#pragma once
// A signed-in subject as the database names it. An id that is not a plain
// identifier (one that begins with a digit, or holds a hyphen) comes back
// quoted, "user:⟨0abc⟩" or "user:`a-b`"; it is the same record as the token
// "0abc" or "a-b".

#include <optional>
#include <string>
#include <string_view>

namespace kavro::registry {

// The record token of `subject` when it is a user record id in any spelling
// of the database's (db::read_record_id) whose key is a token; nothing for
// anything else, white space around it included.
[[nodiscard]] std::optional<std::string> user_subject_token(std::string_view subject);

}  // namespace kavro::registry
