#pragma once
// The failure of every AI operation: a text shown to people (a stable
// snake_case code for input checks) and how it is classed.

#include <cstdint>
#include <string>
#include <string_view>

namespace kavro::ai::provider {

enum class AiErrorKind : std::uint8_t {
  NotFound = 0,     // not configured or not present
  Unavailable = 1,  // the module's AI tables are missing
  Forbidden = 2,    // refused by policy
  Invalid = 3,      // input failed a check
  Provider = 4,     // an outside party failed
  Busy = 5,         // too many AI requests in flight
};

// The few failures a caller tells apart from the others of their kind; the
// message stays for people and may change without moving a decision.
enum class AiCause : std::uint8_t {
  kOther = 0,
  kConnectionMissing,   // a binding names a connection the module no longer has
  kConversionDisabled,  // no usable conversion binding
  kBadSignature,        // the bytes do not begin as their media type does
  kNoProviderMessage,   // a provider refusal that carried no message of its own
  kProviderMessage,     // a provider refusal in the provider's own words
  kUnreachable,         // no answer came from the provider's address
};

struct AiError {
  std::string message;
  AiErrorKind kind = AiErrorKind::Provider;
  AiCause cause = AiCause::kOther;

  friend bool operator==(const AiError&, const AiError&) = default;
};

[[nodiscard]] inline AiError new_ai_error(AiErrorKind kind, std::string_view message) {
  return AiError{std::string(message), kind};
}

[[nodiscard]] inline AiError new_ai_error(AiErrorKind kind, AiCause cause, std::string_view message) {
  return AiError{std::string(message), kind, cause};
}

}  // namespace kavro::ai::provider
