#pragma once
// The test that keeps a session's SurrealQL inside the namespace and database
// its connection was admitted to: any USE word in the code counts. Below the
// sessions, so the record live channel's admission asks it too.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::db {

// "USE" when a code word of `sql` (any letter case; strings, regexes,
// comments and quoted identifiers excluded) is USE under any reading the
// database may take of a '/'; nothing otherwise.
[[nodiscard]] std::optional<std::string> find_scope_change_statement(std::string_view sql);

}  // namespace kavro::db
