#pragma once
// The call of a declared tool's database function: its arguments checked
// against the declared input schema, the one statement that runs the
// handler, and the fixed texts a failed call is reported with (the
// database's own message never reaches the caller).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "module/module_substrate_error.hpp"
#include "request/request_session.hpp"

namespace kavro::tool_kit {

// Accepted, or "use_tool: argument_contract_refused: <path> <keyword>[ <detail>]"
// for the first violation. A schema no validator can be built from (an
// unknown keyword, a reference outside it) refuses every call with the path
// "/" and the keyword "schema". A schema that is not an object checks nothing.
[[nodiscard]] std::expected<void, std::string> check_declared_arguments(const nlohmann::json& input_schema,
                                                                        const nlohmann::json& args);

// "RETURN fn::<handler>($args);", or "module admission failed for this
// request" for a handler that is not a lower-snake name.
[[nodiscard]] std::expected<std::string, std::string> handler_call_statement(std::string_view handler);

// True when the database answered the statement with its error: the
// statement did not apply, so the session's outcome is known.
[[nodiscard]] bool is_answered_statement_error(const module::ModuleSubstrateError& error);

// The database's own message in a failure text: past the "database: " and
// "SurrealDB query error: " prefixes, a JSON string decoded.
[[nodiscard]] std::string database_error_detail(std::string_view text);

// The database's message when it answered the statement with its error
// (nothing applied, so the session is marked certain again); nothing for
// every other failure.
[[nodiscard]] std::optional<std::string> answered_statement_text(const module::ModuleSubstrateError& error,
                                                                 request::RequestSession& session);

// The use_tool text of a failed handler statement.
[[nodiscard]] std::string translate_function_error(const module::ModuleSubstrateError& error);

}  // namespace kavro::tool_kit
