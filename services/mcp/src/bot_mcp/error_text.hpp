#pragma once
// The cleaning of every text that comes back from a remote MCP server, an
// OAuth server or the HTTP layer before people or models read it: the
// credential and stored secrets become the redaction mark, a response body
// after an HTTP status line is cut off, and URL query strings are dropped.
// Pure functions; none fails.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::bot_mcp {

// Four U+2022 BULLET characters.
inline constexpr std::string_view kRedactionMark = "\u2022\u2022\u2022\u2022";

// The text of a failure that no classification names.
[[nodiscard]] std::string_view refused_request_text();

// Credential (when not empty) redacted, the text after "HTTP <digit>…" cut
// at its first ':', every '?' dropped with the non-blank run after it.
[[nodiscard]] std::string sanitize_error_text(std::string_view text, std::string_view credential = {});

// The message, then ": " and each cause's message in order.
[[nodiscard]] std::string error_chain_text(std::string_view message, std::span<const std::string> causes);

// How an OAuth step failed, as the OAuth client reports it.
enum class OAuthFailure {
  kOther,
  kAuthorizationRequired,  // the server wants a new authorization
  kRefreshRejected,        // the refresh token was refused (invalid_grant)
};

// "mcp connection {name} needs a new sign-in" for the two failures only a
// sign-in mends, else the cleaned "oauth refresh failed: {message}".
[[nodiscard]] std::string refresh_error_text(std::string_view connection_name, OAuthFailure failure,
                                             std::string_view message);

// "mcp connection {name} needs a new sign-in".
[[nodiscard]] std::string needs_sign_in_text(std::string_view connection_name);

// Every non-overlapping occurrence, left to right; an empty secret changes nothing.
[[nodiscard]] std::string redact_secret_text(std::string_view text, std::string_view secret);
[[nodiscard]] std::string redact_secret_texts(std::string_view text, std::span<const std::string> secrets);
// A deep copy with every text value redacted; keys and their order stay.
[[nodiscard]] json::Value redact_json_secrets(const json::Value& value, std::span<const std::string> secrets);
// A JSON text with its values redacted as above, written compact in its own
// member order; a text that is not JSON is redacted as text.
[[nodiscard]] std::string redact_json_text(std::string_view text, std::span<const std::string> secrets);

}  // namespace kavro::bot_mcp
