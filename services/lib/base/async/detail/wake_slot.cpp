#include "async/detail/wake_slot.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavro::async::detail {

namespace asio = boost::asio;

// A concurrent channel because the waker may be on another thread than the
// waiting coroutine; capacity 1 so a wake-up before the receive is kept.
struct WakeSlot::Channel {
  explicit Channel(const asio::any_io_executor& ex) : ch(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

WakeSlot::WakeSlot() = default;
WakeSlot::~WakeSlot() = default;

bool WakeSlot::wake() {
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mutex_);
    if (woken_) return false;
    woken_ = true;
    channel = channel_;
  }
  if (channel) channel->ch.try_send(boost::system::error_code{});
  return true;
}

bool WakeSlot::woken() const {
  std::lock_guard lock(mutex_);
  return woken_;
}

asio::awaitable<void> WakeSlot::wait() {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard lock(mutex_);
    if (woken_) co_return;
    if (!channel_) channel_ = std::make_shared<Channel>(ex);
    channel = channel_;
  }
  co_await channel->ch.async_receive(asio::use_awaitable);
}

}  // namespace kavro::async::detail
