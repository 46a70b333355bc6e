/*
 * Resolves which address an adapter's calls go to and which outbound rule applies to them.
 * Built-in addresses are constants; ai_base_addresses lays the environment over them, and
 * default_endpoint and endpoint_outbound_rule read that result afresh, so nothing is cached
 * between calls. configured_endpoint works on what a connection stores and compares with the
 * built-in constants alone, so its result does not depend on the environment.
 */
#include "ai/provider/endpoints.hpp"

#include <cstdlib>

#include "ai/provider/models.hpp"
#include "http/http_client.hpp"
#include "text/trailing_slashes.hpp"
#include "text/unicode.hpp"

namespace kavro::ai::provider {

namespace {

std::string base_address_setting(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::string(fallback);
  return v;
}

bool same_origin(std::string_view a, std::string_view b) {
  // The path plays no part in the comparison, and an address that does not parse matches nothing,
  // not even itself.
  auto pa = http::parse_http_url(a);
  auto pb = http::parse_http_url(b);
  return pa && pb && pa->first.pool_key == pb->first.pool_key;
}

}  // namespace

std::string_view builtin_endpoint(std::string_view adapter) {
  if (adapter == kAdapterOllama) return kOllamaDefaultEndpoint;
  if (adapter == kAdapterDeepgram) return "https://api.deepgram.com";
  if (adapter == kAdapterAnthropic) return "https://api.anthropic.com";
  if (adapter == kAdapterDocumentAi) return "https://documentai.googleapis.com";
  return "https://generativelanguage.googleapis.com/v1beta";
}

AiBaseAddresses ai_base_addresses() {
  // The values are matched to the fields by position. They are all strings, so a swapped pair
  // would still compile; keep the order of AiBaseAddresses.
  return AiBaseAddresses{
      base_address_setting("KAVRO_AI_GEMINI_BASE", builtin_endpoint(kAdapterGemini)),
      base_address_setting("KAVRO_AI_ANTHROPIC_BASE", builtin_endpoint(kAdapterAnthropic)),
      base_address_setting("KAVRO_AI_DEEPGRAM_BASE", builtin_endpoint(kAdapterDeepgram)),
      base_address_setting("KAVRO_AI_DOCUMENTAI_BASE", builtin_endpoint(kAdapterDocumentAi)),
      base_address_setting("KAVRO_AI_SERVICE_ACCOUNT_TOKEN_URI", "https://oauth2.googleapis.com/token"),
  };
}

std::string default_endpoint(std::string_view adapter, std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  // Ollama has no operator setting, so it is answered before the environment is read.
  if (adapter == kAdapterOllama) return std::string(kOllamaDefaultEndpoint);
  auto bases = ai_base_addresses();
  if (adapter == kAdapterDeepgram) return bases.deepgram;
  if (adapter == kAdapterAnthropic) return bases.anthropic;
  if (adapter == kAdapterDocumentAi) return bases.documentai;
  return bases.gemini;
}

std::string configured_endpoint(std::string_view adapter, std::string_view endpoint) {
  const auto trimmed = text::trim_unicode(endpoint);
  if (text::without_trailing_slashes(trimmed) == builtin_endpoint(adapter)) return {};
  return std::string(trimmed);
}

std::expected<void, AiError> check_fixed_endpoint(std::string_view adapter, std::string_view endpoint) {
  if (adapter != kAdapterGemini && adapter != kAdapterDeepgram && adapter != kAdapterDocumentAi) {
    return std::unexpected(new_ai_error(AiErrorKind::Invalid, "unsupported_operation"));
  }
  // The empty second argument makes default_endpoint skip the configured value and give the
  // operator's address, or the built-in one if none is set.
  if (text::without_trailing_slashes(endpoint) != default_endpoint(adapter, "")) {
    return std::unexpected(new_ai_error(AiErrorKind::Invalid, "conversion_endpoint_must_be_fixed"));
  }
  return {};
}

http::OutboundRule endpoint_outbound_rule(std::string_view adapter, std::string_view endpoint) {
  const auto bases = ai_base_addresses();
  // The base addresses come before the adapter test, so an Ollama endpoint on one of these origins
  // gets kTrusted and not the local server rule.
  for (const auto* base :
       {&bases.gemini, &bases.anthropic, &bases.deepgram, &bases.documentai, &bases.service_account_token_uri}) {
    if (same_origin(endpoint, *base)) return http::OutboundRule::kTrusted;
  }
  if (adapter == kAdapterOllama) return http::local_server_rule();
  return http::OutboundRule::kPublic;
}

}  // namespace kavro::ai::provider
