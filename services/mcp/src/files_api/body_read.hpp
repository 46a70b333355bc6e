#pragma once
// GET /api/files/body?path=…: the whole text of one repository file, read
// through the caller's read grant within the text edit limit, with its size
// and SHA-256; a read that fails for a passing database reason is tried
// again for up to 30 seconds.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "files_api/files_frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "repo/repo_commit_error.hpp"
#include "session/admission_retry.hpp"

namespace kavro::files_api {

// How long passing failures are tried again, and the pause between tries.
inline constexpr std::chrono::seconds kBodyReadRetryBudget{30};
inline constexpr std::chrono::milliseconds kBodyReadRetryPause{200};

// A failure text the database gives for a state that passes: an index
// entry written concurrently, a busy resource, a retryable transaction
// conflict (exact, case-sensitive markers).
[[nodiscard]] bool is_transient_read_failure(std::string_view text);

// One try's outcome: the reply, a failure that ends the request, or a
// failure text that may pass.
struct BodyAttempt {
  std::optional<Outcome> final;
  std::string transient;
};

// Runs `attempt` until it gives a final outcome; transient ones are tried
// again after a pause of at most 200 ms until 30 s have passed on `clock`
// since the start, then 500 io_error "file read is busy".
[[nodiscard]] boost::asio::awaitable<Outcome> retry_body_read(
    session::AdmissionClock& clock, const std::function<boost::asio::awaitable<BodyAttempt>()>& attempt);

// The handler: 200 {ok, path, body, size, sha256} with no-store.
[[nodiscard]] boost::asio::awaitable<http::Response> read_file_body(const http_door::DoorState& state,
                                                                    session::AdmissionClock& clock,
                                                                    http::Request& request);

}  // namespace kavro::files_api
