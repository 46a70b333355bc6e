#include "audit/database_explanation.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "audit/error_text_checks.hpp"
#include "text/ascii.hpp"

namespace kavro::audit {
namespace {

using audit::contains_any;

constexpr std::string_view kStatementTimeoutWords = "exceeded the timeout";

std::string_view unreachable_reason(std::string_view lower) {
  if (contains_any(lower, {"connection refused", "tcp connect error"})) {
    return "The database TCP listener refused the MCP request after short safe retries.";
  }
  if (contains_any(lower, {"timed out", "timeout"})) return "The database request timed out before a usable response.";
  if (contains_any(lower, {"502 bad gateway", "503 service unavailable", "temporarily unavailable"})) {
    return "The database endpoint reported a temporary unavailable response.";
  }
  return "The database connection dropped before the tool could complete.";
}

// Where the database's own words begin: a statement's error or an answer's
// status and body. What follows is the database's or the query's text (a
// THROW, an echoed statement), never a transport failure the client saw.
std::size_t answered_from(std::string_view lower) {
  std::size_t at = lower.size();
  for (const std::string_view marker :
       {"surrealdb query error", "surrealdb rpc query error", "surrealdb http 4", "surrealdb http 500"}) {
    at = std::min(at, lower.find(marker));
  }
  return at;
}

}  // namespace

ToolResult explain_database_error(ToolResult result, McpRequestScope* scope) {
  if (result) return result;
  const std::string& text = result.error().text;
  if (audit::is_database_auth_failure(text)) {
    if (scope != nullptr) scope->database_auth_failed = true;
    return result;
  }
  const std::string whole = text::ascii_lower(text);
  const std::string_view lower = std::string_view(whole).substr(0, answered_from(whole));
  if (contains_any(lower, {"permission", "roledenied", "invalid token", "problem with authentication"})) return result;
  // The engine's answer to a statement that ran out of its own TIMEOUT: the
  // database was reached, and retrying the same statement fails the same way.
  if (contains_any(lower, {kStatementTimeoutWords})) return result;
  const bool names_endpoint = contains_any(
      lower, {"surrealdb", "/sql", "/rpc", "http://127.0.0.1", "ws://127.0.0.1", "http://localhost", "ws://localhost"});
  const bool names_transport =
      contains_any(lower, {"error sending request", "error trying to connect", "connection refused", "connection reset",
                           "connection closed", "connection aborted", "tcp connect error", "dns error", "timed out",
                           "timeout", "temporarily unavailable", "503 service unavailable", "502 bad gateway"});
  if (!names_endpoint || !names_transport) return result;
  return std::unexpected(
      ToolError(result.error().code, std::string(kUnreachablePrefix) + std::string(unreachable_reason(lower))));
}

}  // namespace kavro::audit
