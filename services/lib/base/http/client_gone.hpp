#pragma once
// The signal a request carries as a request extension that fires when its
// client closes the connection while the answer is still being made, so a
// handler can stop work whose answer nobody will read.

#include "async/stop_signal.hpp"

namespace kavro::http {

struct ClientGone {
  async::StopSignal signal;
};

}  // namespace kavro::http
