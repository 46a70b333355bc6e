#pragma once
// The failure of a tool call: a kind for the callers that act on it, and the
// text the client and the audit row read. Most tools fail with a text alone.

#include <expected>
#include <iosfwd>
#include <string>
#include <utility>

namespace kavro::audit {

enum class ToolErrc {
  kFailed,            // any other failure; only its text says more
  kAdmissionRefused,  // the caller was not admitted to the module: a cascade passes over such a child
  kAnswerTooLarge,    // the query tool stopped reading an answer at its bound: the session's end is unknown
};

struct ToolError {
  // A text alone is an ordinary failure, as tool bodies give theirs.
  // NOLINTBEGIN(google-explicit-constructor)
  ToolError(std::string text) : text(std::move(text)) {}
  ToolError(const char* text) : text(text) {}
  // NOLINTEND(google-explicit-constructor)
  ToolError(ToolErrc code, std::string text) : code(code), text(std::move(text)) {}

  ToolErrc code = ToolErrc::kFailed;
  std::string text;
};

// Writes the text (a test's message shows what failed).
std::ostream& operator<<(std::ostream& out, const ToolError& error);

using ToolResult = std::expected<std::string, ToolError>;

}  // namespace kavro::audit
