/*
 * Decides whether a frame concerns the armed query and at most opens the window;
 * live_connection_run, which owns the NudgeState, closes it and signals the notifier.
 */
#include "live/nudge_state.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "live/live_protocol.hpp"
#include "log/logger.hpp"

namespace kavro::live {

std::expected<void, error::LibError> handle_live_frame(std::string_view frame, std::string_view service,
                                                       std::string_view label, std::string_view live_id,
                                                       NudgeState& nudge) {
  json::ReadOptions options;
  options.duplicates = json::DuplicateMembers::kKeep;
  auto value = json::read(frame, options);
  if (!value) {
    const auto& e = value.error();
    return std::unexpected(error::JsonError{e.description, e.position.line, e.position.column});
  }
  if (json_contains_string(*value, live_id)) {
    // An open window keeps its deadline. Moving it with each match would let a steady stream of
    // notifications put off the wake-up for ever.
    if (!nudge.deadline) nudge.deadline = std::chrono::steady_clock::now() + nudge.debounce;
    log::debug(kLogTarget, "live waker nudge",
               {{"service", std::string(service)}, {"subscription", std::string(label)}});
    return {};
  }
  log::debug(kLogTarget, "live waker ignored unmatched frame",
             {{"service", std::string(service)}, {"frame", json::write_sorted(*value)}});
  return {};
}

}  // namespace kavro::live
