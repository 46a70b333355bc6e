#include "audit/database_explanation.hpp"

#include <initializer_list>

#include "audit/error_text_checks.hpp"
#include "text/ascii.hpp"

namespace kavro::audit {
namespace {

using front::contains_any;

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

}  // namespace

ToolResult explain_database_error(ToolResult result, McpRequestScope* scope) {
  if (result) return result;
  const std::string& text = result.error();
  if (front::is_database_auth_failure(text)) {
    if (scope != nullptr) scope->database_auth_failed = true;
    return result;
  }
  const std::string lower = text::ascii_lower(text);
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
  return std::unexpected(std::string(kUnreachablePrefix) + std::string(unreachable_reason(lower)));
}

}  // namespace kavro::audit
