/*
 * Turns provider replies into summary or image description text, or into a Provider failure whose
 * message says why there is none. The summary readers settle the provider's stop reason first and
 * only then hand text to check_summary_text, the one place that trims and measures it. The
 * description reader follows the same order but answers with short codes and neither trims nor
 * limits its text. Missing or wrongly typed members count as absent, and nothing is kept between
 * calls.
 */
#include "ai/embedding/provider_readers.hpp"

#include <algorithm>
#include <array>

#include "json/pointer.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"

namespace kavro::ai::embedding {
namespace {

// Shared by both Gemini readers, so a reason added here changes two results: the summary becomes
// declined and the description becomes "provider_blocked". "LANGUAGE" is not in the list, so only
// the summary reader treats it as declined.
constexpr std::array<std::string_view, 8> kBlockedReasons = {
    "SPII",         "SAFETY",           "BLOCKLIST",          "RECITATION",
    "IMAGE_SAFETY", "IMAGE_RECITATION", "PROHIBITED_CONTENT", "IMAGE_PROHIBITED_CONTENT"};
constexpr std::size_t kErrorMessageChars = 240;

std::unexpected<ai::provider::AiError> reader_failure(std::string_view message) {
  return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, message));
}

bool is_blocked_reason(std::string_view reason) {
  return std::ranges::find(kBlockedReasons, reason) != kBlockedReasons.end();
}

// The view points into the value, which must outlive it. A missing or non-string value becomes
// empty text, which check_summary_text then reports as incomplete.
std::string_view reply_text_or_empty(const json::Value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

// The search resumes behind the inserted text, so a replacement that contains `what` is not
// matched again. `what` must not be empty: an empty string matches at each position and the loop
// would not end.
void redact_all(std::string& text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

std::expected<std::string, ai::provider::AiError> check_summary_text(std::string_view text) {
  const auto trimmed = text::trim_unicode(text);
  if (trimmed.empty()) return reader_failure(kSummaryIncomplete);
  // Counted in code points after trimming, not in bytes: 2000 two-byte letters take 4000 bytes and
  // pass, while 2001 ASCII letters fail.
  if (text::code_point_count(trimmed) > kSummaryCharLimit) return reader_failure(kSummaryTooLong);
  return std::string(trimmed);
}

std::expected<std::string, ai::provider::AiError> gemini_summary_from_response(const json::Value& reply) {
  const auto* reason = json::string_at_pointer(reply, "/candidates/0/finishReason");
  if (reason == nullptr) return reader_failure(kSummaryIncomplete);
  // Only the first part of the first candidate supplies the summary. If its text is missing, the
  // result is the incomplete failure although the reason was "STOP".
  if (*reason == "STOP")
    return check_summary_text(reply_text_or_empty(json::at_pointer(reply, "/candidates/0/content/parts/0/text")));
  if (*reason == "LANGUAGE" || is_blocked_reason(*reason)) return reader_failure(kSummaryDeclined);
  if (*reason == "MAX_TOKENS") return reader_failure(kSummaryStopped);
  return reader_failure(kSummaryIncomplete);
}

std::expected<std::string, ai::provider::AiError> anthropic_summary_from_response(const json::Value& reply) {
  const auto* reason = reply.is_object() ? json::string_at_pointer(reply, "/stop_reason") : nullptr;
  if (reason == nullptr) return reader_failure(kSummaryIncomplete);
  if (*reason == "end_turn") {
    // Text blocks are joined with nothing between them, so "Hel" and "lo" give "Hello". Blocks of
    // other types are passed over, and the length limit applies to the joined text.
    std::string text;
    const auto* content = json::at_pointer(reply, "/content");
    if (content != nullptr && content->is_array()) {
      for (const auto& block : content->items()) {
        if (!block.is_object()) continue;
        const auto* type = block.find("type");
        const auto* part = block.find("text");
        if (type != nullptr && type->is_string() && type->as_string() == "text" && part != nullptr &&
            part->is_string()) {
          text += part->as_string();
        }
      }
    }
    return check_summary_text(text);
  }
  if (*reason == "refusal") return reader_failure(kSummaryDeclined);
  if (*reason == "max_tokens" || *reason == "model_context_window_exceeded") return reader_failure(kSummaryStopped);
  return reader_failure(kSummaryIncomplete);
}

std::expected<std::string, ai::provider::AiError> ollama_summary_from_response(const json::Value& reply) {
  if (!reply.is_object()) return reader_failure(kSummaryIncomplete);
  const auto* done_value = reply.find("done");
  const bool done = done_value != nullptr && done_value->is_bool() && done_value->as_bool();
  const auto* reason = reply.find("done_reason");
  const bool has_reason = reason != nullptr && reason->is_string();
  // Tested before `done`, so a reply cut off at its length is reported as stopped even when `done`
  // is true or missing.
  if (has_reason && reason->as_string() == "length") return reader_failure(kSummaryStopped);
  // A missing or non-string done_reason is accepted when `done` is true. A string other than
  // "stop" makes the reply incomplete.
  const bool complete = done && (!has_reason || reason->as_string() == "stop");
  if (!complete) return reader_failure(kSummaryIncomplete);
  return check_summary_text(reply_text_or_empty(reply.find("response")));
}

std::vector<std::string> collect_part_texts(std::span<const json::Value> parts) {
  std::vector<std::string> texts;
  for (const auto& part : parts) {
    if (!part.is_object()) continue;
    const auto* thought = part.find("thought");
    // Only the boolean true marks a thought; a part whose "thought" has another type is kept if it
    // has text.
    if (thought != nullptr && thought->is_bool() && thought->as_bool()) continue;
    const auto* text = part.find("text");
    if (text != nullptr && text->is_string()) texts.push_back(text->as_string());
  }
  return texts;
}

std::expected<std::string, ai::provider::AiError> gemini_describe_from_response(const json::Value& reply) {
  // Looked at before the finish reason, because a reply with a block reason and no candidate would
  // otherwise be reported as "provider_malformed".
  if (json::at_pointer(reply, "/promptFeedback/blockReason") != nullptr) return reader_failure("provider_blocked");
  const auto* reason = json::string_at_pointer(reply, "/candidates/0/finishReason");
  if (reason == nullptr) return reader_failure("provider_malformed");
  if (*reason == "STOP") {
    const auto* parts = json::at_pointer(reply, "/candidates/0/content/parts");
    if (parts == nullptr || !parts->is_array()) return reader_failure("provider_malformed");
    const auto texts = collect_part_texts(parts->items());
    // Only the absence of text parts is malformed. One part with an empty text succeeds with an
    // empty description.
    if (texts.empty()) return reader_failure("provider_malformed");
    std::string joined = texts.front();
    for (std::size_t i = 1; i < texts.size(); ++i) joined.append("\n").append(texts[i]);
    return joined;
  }
  if (is_blocked_reason(*reason)) return reader_failure("provider_blocked");
  if (*reason == "MAX_TOKENS") return reader_failure("provider_incomplete");
  return reader_failure("provider_malformed");
}

ai::provider::AiError provider_error_message(std::string_view reply, std::string_view credential) {
  std::string text(reply);
  // Redaction runs on the raw reply before the message is cut to its limit. After a cut, a
  // credential split at the limit would no longer match and its first half would stay visible. The
  // empty check keeps redact_all from looping without end.
  if (!credential.empty()) redact_all(text, credential, "[redacted]");
  std::string message = "The provider rejected the reply.";
  if (auto parsed = json::read(text)) {
    const auto* said = json::string_at_pointer(*parsed, "/error/message");
    if (said != nullptr && !text::trim_unicode(*said).empty()) message = *said;
  }
  const std::string valid = text::to_utf8_lossy(std::move(message));
  return ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider,
                                    text::first_code_points(valid, kErrorMessageChars));
}

}  // namespace kavro::ai::embedding
