/*
 * Builds the limits by reading each member from the setting of the same name through
 * settings_limit, with the allowed range beside it.
 */
#include "limit_settings/ai_runtime_limits.hpp"

#include "limit_settings/settings_value.hpp"

namespace kavro::limit_settings {

AiRuntimeLimits ai_runtime_limits_from_json(const json::Value& settings) {
  AiRuntimeLimits limits;
  limits.provider_http_timeout_secs = settings_limit(&settings, "provider_http_timeout_secs", {30, 3600});
  limits.agent_reply_http_timeout_secs = settings_limit(&settings, "agent_reply_http_timeout_secs", {30, 3600});
  limits.enrich_embed_input_chars = settings_limit(&settings, "enrich_embed_input_chars", {1000, 200000});
  limits.enrich_summary_input_chars = settings_limit(&settings, "enrich_summary_input_chars", {1000, 1000000});
  // The upper bound of 32 makes the narrowing lossless.
  limits.enrich_concurrency = static_cast<std::uint32_t>(settings_limit(&settings, "enrich_concurrency", {1, 32}));
  return limits;
}

}  // namespace kavro::limit_settings
