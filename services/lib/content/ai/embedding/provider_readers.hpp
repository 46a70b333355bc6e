#pragma once
// Provider replies read into the text the watcher publishes, or into a
// provider failure saying why there is none. Completeness is judged by the
// provider's own stop or finish reason, never by the text alone.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider/ai_error.hpp"
#include "json/value.hpp"

namespace kavro::ai::embedding {

inline constexpr std::size_t kSummaryCharLimit = 2000;
inline constexpr std::string_view kSummaryIncomplete = "The provider did not return a complete summary.";
inline constexpr std::string_view kSummaryDeclined = "The provider declined the summary.";
inline constexpr std::string_view kSummaryStopped = "The provider stopped before the summary was complete.";
inline constexpr std::string_view kSummaryTooLong = "The summary exceeded the publication limit.";

// Trimmed, 1 to 2000 characters.
[[nodiscard]] std::expected<std::string, ai::provider::AiError> check_summary_text(std::string_view text);

[[nodiscard]] std::expected<std::string, ai::provider::AiError> gemini_summary_from_response(const json::Value& reply);
[[nodiscard]] std::expected<std::string, ai::provider::AiError> anthropic_summary_from_response(
    const json::Value& reply);
[[nodiscard]] std::expected<std::string, ai::provider::AiError> ollama_summary_from_response(const json::Value& reply);

// An image description: the texts of the answer's parts joined by line
// feeds, untrimmed; failures are the codes "provider_blocked",
// "provider_incomplete" and "provider_malformed".
[[nodiscard]] std::expected<std::string, ai::provider::AiError> gemini_describe_from_response(const json::Value& reply);

// The texts of the parts that are objects, not thoughts, with a text member.
[[nodiscard]] std::vector<std::string> collect_part_texts(std::span<const json::Value> parts);

// The refusal of a rejected reply: its /error/message with the credential
// shown as "[redacted]", at most 240 characters, else "The provider
// rejected the reply.".
[[nodiscard]] ai::provider::AiError provider_error_message(std::string_view reply, std::string_view credential);

}  // namespace kavro::ai::embedding
