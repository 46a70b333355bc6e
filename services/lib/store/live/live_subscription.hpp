#pragma once
// What one live waker watches and whom it wakes: a LIVE SELECT statement, the
// window that merges close notifications into one wake-up, a label for logs
// and errors, and the notifier the consumer waits on.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "async/notifier.hpp"

namespace kavro::live {

struct LiveSubscription {
  // Sent unchanged as the only parameter of the "query" call.
  std::string statement;
  // Notifications within this window of the first one give one wake-up.
  std::chrono::milliseconds debounce{250};
  // Static text: the `subscription` log field and the registration error.
  std::string_view label;
  // Shared with the consumer and possibly with other wakers.
  std::shared_ptr<async::Notifier> notifier;
  // Signal the notifier once each time the query is armed again after a
  // connection that had armed it ended (a database restart): what changed
  // while no query was registered is never notified.
  bool nudge_on_rearm = false;
};

}  // namespace kavro::live
