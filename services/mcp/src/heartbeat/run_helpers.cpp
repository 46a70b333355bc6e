/*
 * Gives runs and passes a process-wide worker id, builds the outcomes recorded for errors, and
 * reads loosely shaped database answers. The error outcomes all go through
 * truncated_error_outcome, so they share one length limit, and the readers answer with an empty
 * result instead of an error when a value has another shape.
 */
#include "heartbeat/run_helpers.hpp"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::heartbeat {
namespace {

// The time is there because process ids get reused: a later process with the same pid still ends
// up with a different id.
std::string make_worker_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("heartbeat:{}:{}", ::getpid(), nanos < 0 ? 0 : nanos);
}

// Matches anywhere in the text, so an error that merely quotes the word TIMEOUT from a statement
// also counts as a time-out.
bool is_timeout_text(std::string_view text) {
  const auto lower = text::ascii_lower(text);
  return lower.find("timeout") != std::string::npos || lower.find("timed out") != std::string::npos;
}

}  // namespace

const std::string& heartbeat_worker_id() {
  static const std::string id = make_worker_id();
  return id;
}

std::string_view to_text(HeartbeatRunRefusal refusal) {
  switch (refusal) {
    case HeartbeatRunRefusal::kRunAsNotEnabled:
      return "heartbeat run_as account is not enabled";
    case HeartbeatRunRefusal::kRunAsGrantFailed:
      return "heartbeat run_as grant failed";
  }
  return "heartbeat run_as grant failed";
}

// Counts code points, not bytes, so a multi-byte character is not cut in half; 8000 of them can
// take up to 32000 bytes of UTF-8.
std::string recorded_text(std::string_view text) {
  return std::string(text::first_code_points(text, kRecordedTextChars));
}

HeartbeatOutcome truncated_error_outcome(std::string_view text) {
  return HeartbeatOutcome{.result = std::nullopt, .error = recorded_text(text), .status = "error", .condition = {}};
}

HeartbeatOutcome bot_step_without_module_outcome() {
  return truncated_error_outcome("heartbeat bot step needs a module before fn::bot_ask");
}

HeartbeatOutcome lib_error_outcome(const error::LibError& error) {
  const auto text = error.text();
  const auto* http = error.http();
  // Looks at the full text before it is cut, so "timed out" beyond the recorded part still sets
  // the status.
  const bool timed_out = (http != nullptr && http->kind == http::HttpErrc::kTimeout) || is_timeout_text(text);
  auto outcome = truncated_error_outcome(text);
  if (timed_out) outcome.status = "timeout";
  return outcome;
}

std::optional<std::string> json_trimmed_text(const json::Value& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* member = value.find(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const auto trimmed = text::trim_unicode(member->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::vector<std::string> json_text_list(const json::Value& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    out.push_back(value.as_string());
  } else if (value.is_array()) {
    for (const auto& item : value.items()) {
      if (item.is_string()) out.push_back(item.as_string());
    }
  }
  return out;
}

// Only the first element is followed at each level: [[5, 6], 7] gives 5, while [[], 7] gives none
// although a number comes later.
std::optional<std::int64_t> json_first_integer(const json::Value& value) {
  const json::Value* at = &value;
  while (at->is_array()) {
    if (at->items().empty()) return std::nullopt;
    at = &at->items().front();
  }
  if (!at->is_number()) return std::nullopt;
  return at->as_i64();
}

}  // namespace kavro::heartbeat
