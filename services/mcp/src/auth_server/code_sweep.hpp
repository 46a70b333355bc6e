#pragma once
// The background pass that drops authorization codes nobody exchanged:
// every five minutes, the first pass at once, until its stop signal fires.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "async/stop_signal.hpp"
#include "oauth/code_table.hpp"

namespace kavro::auth_server {

inline constexpr std::chrono::seconds kCodeSweepPeriod{300};

// One pass: removes the codes expired at `now` and logs how many went when
// any did. Returns that number.
std::size_t sweep_expired_codes(oauth::AuthorizationCodeTable& codes, std::chrono::steady_clock::time_point now);

// The task body: a pass per period at a fixed rate until `stop` fires; a
// pass in progress finishes, none starts after the signal was seen.
[[nodiscard]] boost::asio::awaitable<void> oauth_code_sweep(std::shared_ptr<oauth::AuthorizationCodeTable> codes,
                                                            async::StopSignal stop);

}  // namespace kavro::auth_server
