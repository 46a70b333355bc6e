#pragma once
// Bounds a heartbeat's SurrealQL before it runs: every data statement gets a
// TIMEOUT clause on a line of its own and a RETURN becomes a bounded SELECT
// VALUE, so no statement of a heartbeat runs past its timeout. Pure.

#include <string>
#include <string_view>

namespace kavro::heartbeat {

// The statements (split with the shared SurrealQL lexer, comments dropped)
// joined by ";\n", each SELECT, CREATE, UPDATE, DELETE, INSERT, UPSERT,
// RELATE or REBUILD ended by "\nTIMEOUT <t>" and each RETURN e rewritten to
// "SELECT VALUE (e) FROM ONLY [0]\nTIMEOUT <t>", where <t> is
// normalize_duration_text(timeout). Other statements are kept as they are.
[[nodiscard]] std::string bound_heartbeat_statements(std::string_view sql, std::string_view timeout);

}  // namespace kavro::heartbeat
