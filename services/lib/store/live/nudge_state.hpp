#pragma once
// The coalescing window of one armed connection: the first matching
// notification sets a deadline, later ones inside the window leave it alone,
// and the notifier is signalled once when the deadline is reached.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "async/notifier.hpp"
#include "error/lib_error.hpp"

namespace kavro::live {

struct NudgeState {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<async::Notifier> notifier;
  std::chrono::milliseconds debounce{0};
};

// Parses `frame`; when the live id occurs in it as a string value, opens the
// window (if none is open) and logs a DEBUG nudge; otherwise logs the frame
// as unmatched. LibError Json when the frame is not JSON.
[[nodiscard]] std::expected<void, error::LibError> handle_live_frame(std::string_view frame, std::string_view service,
                                                                     std::string_view label, std::string_view live_id,
                                                                     NudgeState& nudge);

}  // namespace kavro::live
