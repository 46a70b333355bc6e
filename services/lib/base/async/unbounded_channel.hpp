#pragma once
// An unbounded single-producer, single-consumer channel between coroutines
// (on any threads). A send never waits; it fails once the receiver is gone,
// which the sender can also await. The receiver sees every item sent, then
// the end once the sender is gone.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"

namespace kavro::async {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::deque<T> items;
  bool sender_open = true;
  bool receiver_open = true;
  Notifier item_ready;
  Notifier receiver_left;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender&&) noexcept = delete;
  ~ChannelSender() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_open = false;
    }
    state_->item_ready.notify_one();
  }

  // False when the receiver is gone (the item is dropped).
  bool send(T item) {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_open) return false;
      state_->items.push_back(std::move(item));
    }
    state_->item_ready.notify_one();
    return true;
  }

  [[nodiscard]] bool receiver_gone() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

  // Completes once the receiver is gone. Cancellable.
  [[nodiscard]] boost::asio::awaitable<void> wait_receiver_gone() const {
    auto waiter = state_->receiver_left.prepare();
    if (receiver_gone()) co_return;
    co_await waiter.wait();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = delete;
  ~ChannelReceiver() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      state_->items.clear();
    }
    state_->receiver_left.notify_one();
  }

  // The next item when one is waiting, without waiting.
  [[nodiscard]] std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // True once the sender is gone and every item was read.
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_open && state_->items.empty();
  }

  // Completes once an item is waiting or the sender is gone, taking
  // nothing: a reader that races it against another wait and loses it
  // loses no item. Cancellable.
  [[nodiscard]] boost::asio::awaitable<void> ready() {
    while (true) {
      auto waiter = state_->item_ready.prepare();
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty() || !state_->sender_open) co_return;
      }
      co_await waiter.wait();
    }
  }

  // The next item, or nothing once the sender is gone and all was read.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() {
    while (true) {
      auto waiter = state_->item_ready.prepare();
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
          T item = std::move(state_->items.front());
          state_->items.pop_front();
          co_return std::optional<T>(std::move(item));
        }
        if (!state_->sender_open) co_return std::nullopt;
      }
      co_await waiter.wait();
    }
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
[[nodiscard]] std::pair<ChannelSender<T>, ChannelReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace kavro::async
