#pragma once
// Small pieces of heartbeat runs and passes: this process's worker identity,
// the texts and error outcomes a refused or failed run records, and readers
// of values in database answers. Pure except for the worker identity, which
// reads the clock and process id once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "heartbeat/heartbeat_outcome.hpp"
#include "json/value.hpp"

namespace kavro::heartbeat {

// Run rows never carry an unbounded result or error.
inline constexpr std::size_t kRecordedTextChars = 8000;

// "heartbeat:<pid>:<unix nanoseconds at first use>", the same for the
// life of the process.
[[nodiscard]] const std::string& heartbeat_worker_id();

enum class HeartbeatRunRefusal { kRunAsNotEnabled, kRunAsGrantFailed };

[[nodiscard]] std::string_view to_text(HeartbeatRunRefusal refusal);

// The first kRecordedTextChars characters of `text`.
[[nodiscard]] std::string recorded_text(std::string_view text);

// Status "error", the text cut to kRecordedTextChars as `error`.
[[nodiscard]] HeartbeatOutcome truncated_error_outcome(std::string_view text);

// "heartbeat bot step needs a module before fn::bot_ask".
[[nodiscard]] HeartbeatOutcome bot_step_without_module_outcome();

// Status "timeout" for a time-out (the HTTP client's own, or a text that says
// "timeout" or "timed out" in any ASCII case), else "error"; the error's
// display text as `error`.
[[nodiscard]] HeartbeatOutcome lib_error_outcome(const error::LibError& error);

// The member `key` of an object, trimmed, when it is a string that is not
// blank.
[[nodiscard]] std::optional<std::string> json_trimmed_text(const json::Value& value, std::string_view key);
// A string as a list of one; the string items of an array; else nothing.
[[nodiscard]] std::vector<std::string> json_text_list(const json::Value& value);
// An integer, or the first element of a non-empty array read the same way.
[[nodiscard]] std::optional<std::int64_t> json_first_integer(const json::Value& value);

}  // namespace kavro::heartbeat
