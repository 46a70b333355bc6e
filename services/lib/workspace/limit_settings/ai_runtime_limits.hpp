#pragma once
// The AI settings that are numbers: provider time-outs and the sizes and
// parallelism of enrichment. Every value is forced into its range, so a bad
// or missing setting never disables a limit.

#include <cstdint>

#include "json/value.hpp"

namespace kavro::limit_settings {

struct AiRuntimeLimits {
  std::uint64_t provider_http_timeout_secs = 3600;
  std::uint64_t agent_reply_http_timeout_secs = 3600;
  std::uint64_t enrich_embed_input_chars = 200000;
  std::uint64_t enrich_summary_input_chars = 1000000;
  std::uint32_t enrich_concurrency = 32;

  friend bool operator==(const AiRuntimeLimits&, const AiRuntimeLimits&) = default;
};

// Never fails: a non-object gives every default; each member as
// settings_limit reads it.
[[nodiscard]] AiRuntimeLimits ai_runtime_limits_from_json(const json::Value& settings);

}  // namespace kavro::limit_settings
