/*
 * Lends out a fixed number of permits and suspends a request while none is free.
 */
#include "hosted_git/upload_gate.hpp"

namespace kavro::hosted_git {

void UploadGate::Permit::release() {
  // Emptying the member first makes a second release, such as the destructor's, do nothing.
  if (auto gate = std::move(gate_)) gate->give_back();
}

boost::asio::awaitable<UploadGate::Permit> UploadGate::acquire() {
  while (true) {
    // Prepared before the count is read, so a permit returned between the check and the wait is
    // not missed.
    auto waiter = freed_.prepare();
    {
      std::lock_guard lock(mutex_);
      if (free_ > 0) {
        --free_;
        co_return Permit(shared_from_this());
      }
    }
    co_await waiter.wait();
  }
}

void UploadGate::give_back() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace kavro::hosted_git
