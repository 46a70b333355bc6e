#pragma once
// The query tool: caller-written SurrealQL run on one admitted module as the
// caller's own principal. The screen refuses scope changes and schema
// definitions, INFO requests become an introspection for the module's
// administrators, and common failures are explained.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "config/env_config.hpp"
#include "query/live_schema.hpp"
#include "request/request_session.hpp"
#include "tool_kit/record_parse.hpp"
#include "tool_kit/schema_query_args.hpp"

namespace kavro::query {

inline constexpr std::string_view kQueryTool = "query";
inline constexpr std::string_view kInfoRequestUnsupported =
    "That INFO request is not available in this session. Use INFO FOR DB for this module's definitions, or INFO FOR "
    "TABLE and one table name.";
inline constexpr std::string_view kInfoMixed = "INFO introspection does not run other statements in the same request.";
// How the refusal of an answer past its bound begins.
inline constexpr std::string_view kQueryAnswerTooLarge = "query_answer_too_large:";

// True only when the session's principal is an enabled administrator of the
// module it was admitted to; a failed check is false.
[[nodiscard]] boost::asio::awaitable<bool> session_is_module_admin(const request::RequestSession& session);

// The bytes a query's answer may carry (KAVRO_QUERY_ANSWER_LIMIT_BYTES, a
// positive whole number; 8 MiB by default): far more than a tool reply
// shows, far less than would strain the service.
inline constexpr std::size_t kDefaultQueryAnswerLimit = std::size_t{8} << 20;
[[nodiscard]] std::size_t query_answer_limit();
// "query_answer_too_large: …" naming the limit.
[[nodiscard]] std::string answer_too_large_text(std::size_t limit);

// The body: screen, classify, then run or introspect. An answer past its
// bound fails as kAnswerTooLarge with answer_too_large_text.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> query_body(std::string sql, request::RequestSession& session,
                                                                   const config::EnvConfig& config);

// The audited handler of a query call.
[[nodiscard]] audit::BoxedCall query_call(tool_kit::ServiceContext context, tool_kit::SqlArgs args);

// The record, or "<called name>: invalid arguments: <reader text>".
inline constexpr audit::ParseOperation<tool_kit::SqlArgs> parse_query_args =
    &tool_kit::parse_record<tool_kit::SqlArgs, &tool_kit::deserialize_sql_args>;

// query on the in-process road (an approved bot call): its arguments
// record, then query_call. The use_tool dispatcher never reaches it: no
// declared handler names query.
void insert_query_route(audit::InProcessTools& tools);

}  // namespace kavro::query
