#pragma once
// The audited handler every built-in tool runs in: admit the caller to the
// target module, open the call's mcp_audit row, run the body in the admitted
// session, record the outcome with a summary of the outputs, complete the
// row, end the session, and explain a failure that shows an unreachable
// database. Each phase's failure has its fixed text.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>  // complete type: a member holds a json value

#include "audit/database_explanation.hpp"
#include "request/request_session.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::session {
struct AdmissionError;
}  // namespace kavro::session

namespace kavro::audit {

inline constexpr std::string_view kSessionUncertainSentence =
    "module operation outcome is uncertain after an unconfirmed database operation; inspect effects before "
    "retrying a write";

// A tool body, started once the row is open and awaited in place. Build it
// so the call's data travels as the parameters of a coroutine, not as
// captures of a coroutine lambda:
//   [args = std::move(args)](request::RequestSession& s) mutable { return count_file_body(std::move(args), s); }
using ToolBody = std::function<boost::asio::awaitable<ToolResult>(request::RequestSession& session)>;

// An admission's failure as a tool's: the one opaque refusal is a kind of its
// own (kAdmissionRefused, which a cascade passes over); the others (a bad
// module argument, an account left behind, a check the database did not
// answer, a refusal that names its cause) are plain ones.
[[nodiscard]] ToolError tool_error_of(session::AdmissionError error);

// A body that fails with a text alone, as a ToolBody's result (kFailed).
[[nodiscard]] boost::asio::awaitable<ToolResult> tool_result_of(
    boost::asio::awaitable<std::expected<std::string, std::string>> work);

// One call of a tool. Name it before awaiting run_audited_call: g++ 12
// miscompiles a braced temporary inside a co_await expression.
struct AuditedCall {
  std::string_view tool;    // the tool's name constant: the row's tool and the summary's rule
  nlohmann::json inputs;    // from the argument record, before admission; passed through audit_inputs
  std::string module_text;  // the module argument, or the caller's default module
};

// The inputs as given, or {"serialization_error": text} when they hold a
// text that is not UTF-8 and so cannot be written as JSON.
[[nodiscard]] nlohmann::json audit_inputs(nlohmann::json inputs);

// What completes a row.
struct AuditOutcome {
  nlohmann::json outputs;            // {} for a failure, else the tool's summary
  std::optional<std::string> error;  // the failure text
};
[[nodiscard]] AuditOutcome audit_outputs(std::string_view tool, const nlohmann::json& inputs, const ToolResult& result);

// Ends the session. The result unchanged, or a failure when the session's
// last operation was left unconfirmed: the body's text, a blank line and
// kSessionUncertainSentence (the sentence alone after an empty text), of the
// kind kAnswerTooLarge when the body's failure was, else kFailed. That is
// logged as a warning, once a minute for each principal in each database:
// any member can leave a session so (a cancelled call, a refused write, a
// too-wide SELECT).
[[nodiscard]] ToolResult finish_tool_session(ToolResult result, request::RequestSession session);

// The handler. Admission's texts (a refusal as kAdmissionRefused) and "access
// attribution unavailable" / "access attribution outcome is uncertain" are
// returned as they are; the
// body's failure and the session-end failure go through
// explain_database_error with the context's request scope. Only "find_tools"
// logs its phase timings.
[[nodiscard]] boost::asio::awaitable<ToolResult> run_audited_call(const tool_kit::ServiceContext& context,
                                                                  AuditedCall call, ToolBody body);

// The catalogue search of find_tools for the module its catalogue step chose:
// the handler above under the tool name "find_tools", with the inputs and
// module text the catalogue prepared and a search that yields a structured
// result. The row's outputs stay {}; the phase timings are logged.
using CatalogueSearch =
    std::function<boost::asio::awaitable<std::expected<nlohmann::json, ToolError>>(request::RequestSession& session)>;
[[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, ToolError>> find_tools_audited_search(
    const tool_kit::ServiceContext& context, std::string module_text, nlohmann::json inputs, CatalogueSearch search);

}  // namespace kavro::audit
