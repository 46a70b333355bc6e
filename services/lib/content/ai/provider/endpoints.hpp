#pragma once
// Where each adapter's service lives. The public base addresses are operator
// settings (defaults: the public origins), so a test or a private mirror can
// stand in; an address the operator set is trusted as set, while an
// endpoint a module supplies passes the outbound destination check.

#include <expected>
#include <string>
#include <string_view>

#include "ai/provider/ai_error.hpp"
#include "http/outbound_destination.hpp"

namespace kavro::ai::provider {

// The operator's base addresses, read from the environment on each call:
// KAVRO_AI_GEMINI_BASE (with its /v1beta path), KAVRO_AI_ANTHROPIC_BASE,
// KAVRO_AI_DEEPGRAM_BASE, KAVRO_AI_DOCUMENTAI_BASE and
// KAVRO_AI_SERVICE_ACCOUNT_TOKEN_URI; an unset or empty one is its default.
struct AiBaseAddresses {
  std::string gemini;
  std::string anthropic;
  std::string deepgram;
  std::string documentai;
  std::string service_account_token_uri;
};
[[nodiscard]] AiBaseAddresses ai_base_addresses();

// The local model server's address when a connection names none.
inline constexpr std::string_view kOllamaDefaultEndpoint = "http://127.0.0.1:11434";

// The adapter's own default address, before any operator setting: the
// public origin (Gemini's with /v1beta), or the local model server's.
[[nodiscard]] std::string_view builtin_endpoint(std::string_view adapter);

// The configured endpoint (already trimmed) when not empty, else the
// adapter's default as the operator sets it now.
[[nodiscard]] std::string default_endpoint(std::string_view adapter, std::string_view configured);

// A connection's endpoint as it is kept and shown: trimmed, and empty (the
// operator's address at the time of each use) when it names the adapter's
// built-in default, trailing "/" aside. Saves of an empty field once stored
// that address, and an operator's base address stands in for it.
[[nodiscard]] std::string configured_endpoint(std::string_view adapter, std::string_view endpoint);

// File conversions only talk to the public services: the endpoint, without
// trailing "/", must be the adapter's default.
[[nodiscard]] std::expected<void, AiError> check_fixed_endpoint(std::string_view adapter, std::string_view endpoint);

// The outbound rule for a provider exchange to `endpoint`: trusted when it
// is on the origin of one of the operator's base addresses; for `ollama`,
// loopback and private ranges when the operator allows them; else public
// addresses only.
[[nodiscard]] http::OutboundRule endpoint_outbound_rule(std::string_view adapter, std::string_view endpoint);

}  // namespace kavro::ai::provider
