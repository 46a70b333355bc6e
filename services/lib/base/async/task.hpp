#pragma once
// Spawned tasks that can be joined and aborted. A join reports how the task
// ended: its value, or a TaskFailure saying it crashed (threw) or was
// cancelled (aborted, or stopped by its cancellation).

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kavro::async {

struct TaskFailure {
  enum class Kind { kCrashed, kCancelled };
  Kind kind = Kind::kCrashed;
  std::string text;  // "task was cancelled", or "task crashed: <what()>"
};

namespace detail {

// The untyped part of every task; see task.cpp.
class TaskCore {
 public:
  // Starts `body` on a strand of its own on `ex`.
  static std::shared_ptr<TaskCore> start(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

  void abort();
  [[nodiscard]] bool finished() const;
  // Waits until the task has ended; then failure() is final.
  [[nodiscard]] boost::asio::awaitable<void> wait_finished();
  [[nodiscard]] std::optional<TaskFailure> failure() const;

  struct State;
  explicit TaskCore(std::shared_ptr<State> s) : state_(std::move(s)) {}

 private:
  std::shared_ptr<State> state_;
};

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(body);
}

}  // namespace detail

template <class T>
class Task {
 public:
  Task() = default;

  // Waits for the end of the task. May be called more than once; a value
  // is moved out by the first join only.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, TaskFailure>> join() {
    co_await core_->wait_finished();
    if (auto f = core_->failure()) co_return std::unexpected(std::move(*f));
    co_return std::move(**result_);
  }

  // Requests cancellation; the task ends at its next cancellable wait.
  void abort() const { core_->abort(); }
  [[nodiscard]] bool finished() const { return core_->finished(); }
  [[nodiscard]] bool valid() const { return core_ != nullptr; }

 private:
  template <class U>
  friend Task<U> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<U> body);
  std::shared_ptr<detail::TaskCore> core_;
  std::shared_ptr<std::optional<T>> result_;
};

template <>
class Task<void> {
 public:
  Task() = default;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, TaskFailure>> join() {
    co_await core_->wait_finished();
    if (auto f = core_->failure()) co_return std::unexpected(std::move(*f));
    co_return std::expected<void, TaskFailure>{};
  }
  void abort() const { core_->abort(); }
  [[nodiscard]] bool finished() const { return core_->finished(); }
  [[nodiscard]] bool valid() const { return core_ != nullptr; }

 private:
  friend Task<void> spawn_void(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);
  std::shared_ptr<detail::TaskCore> core_;
};

Task<void> spawn_void(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);

// Starts `body` on its own strand of `ex`; the task runs whether or not the
// handle is kept (dropping the handle detaches it).
template <class T>
Task<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    return spawn_void(ex, std::move(body));
  } else {
    Task<T> task;
    task.result_ = std::make_shared<std::optional<T>>();
    task.core_ = detail::TaskCore::start(ex, detail::store_result(std::move(body), task.result_));
    return task;
  }
}

}  // namespace kavro::async
