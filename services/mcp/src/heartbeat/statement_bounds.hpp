#pragma once
// Bounds a heartbeat's SurrealQL before it runs, so no statement of a
// heartbeat runs past its timeout whatever its kind (a LET, an IF, a FOR, a
// function call, a SLEEP as much as a SELECT). Pure.

#include <string>
#include <string_view>

namespace kavro::heartbeat {

// The error the bounded text raises when the brackets of `sql` do not pair
// up: such a text could close the bounding wrapper early, so none of it runs.
inline constexpr std::string_view kUnbalancedStatements = "heartbeat statements have unbalanced brackets";

// The statements (split with the shared SurrealQL lexer, comments dropped)
// joined by ";\n". Each runs inside "(SELECT VALUE {\ns\n} FROM [0]\nTIMEOUT
// <t>)[0]", which yields the statement's own value and makes the database
// cut it off at <t> = normalize_duration_text(timeout); a clause the
// statement carries itself still applies within that bound. A LET keeps its
// binding at the top level and bounds its value the same way; a bare RETURN
// yields NONE; BEGIN, COMMIT, CANCEL, USE and OPTION are kept as they are.
// A text whose brackets do not pair up becomes one THROW of
// kUnbalancedStatements.
[[nodiscard]] std::string bound_heartbeat_statements(std::string_view sql, std::string_view timeout);

}  // namespace kavro::heartbeat
