/*
 * Runs a coroutine on a strand of its own and records how it ended. The completion handler stores
 * a failure, if the body threw, and then fires `done`, which finished() and wait_finished() read.
 * abort() may be called from another thread, so it only marks the state and posts the cancellation
 * to the strand.
 */
#include "async/task.hpp"

#include <atomic>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "async/stop_signal.hpp"

namespace kavro::async {

namespace asio = boost::asio;

namespace detail {

struct TaskCore::State {
  explicit State(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  // Only touched on the strand: emit() is not thread-safe.
  asio::cancellation_signal cancel;
  std::atomic<bool> aborted{false};
  StopSignal done;
  mutable std::mutex mutex;
  std::optional<TaskFailure> failure;
};

namespace {

// After an abort, whatever the body throws counts as cancelled, even a plain runtime_error.
// Without one, only operation_aborted does; a connection_reset is a crash.
TaskFailure classify(std::exception_ptr e, bool aborted) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (aborted || err.code() == asio::error::operation_aborted) {
      return {TaskFailure::Kind::kCancelled, "task was cancelled"};
    }
    return {TaskFailure::Kind::kCrashed, std::string("task crashed: ") + err.what()};
  } catch (const std::exception& err) {
    if (aborted) return {TaskFailure::Kind::kCancelled, "task was cancelled"};
    return {TaskFailure::Kind::kCrashed, std::string("task crashed: ") + err.what()};
  } catch (...) {
    if (aborted) return {TaskFailure::Kind::kCancelled, "task was cancelled"};
    return {TaskFailure::Kind::kCrashed, "task crashed: unknown exception"};
  }
}

}  // namespace

std::shared_ptr<TaskCore> TaskCore::start(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  auto state = std::make_shared<State>(ex);
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr e) {
                   // A body that returns normally leaves `failure` empty even after abort(), so
                   // its join still yields the value. The handler owns the state, which keeps the
                   // cancellation signal alive when every handle is dropped.
                   if (e) {
                     std::lock_guard lock(state->mutex);
                     state->failure = classify(e, state->aborted.load());
                   }
                   state->done.fire();
                 }));
  return std::make_shared<TaskCore>(state);
}

void TaskCore::abort() {
  if (state_->done.fired()) return;
  // Set before the cancellation is posted, so the exception it provokes is already classified as
  // cancelled.
  state_->aborted = true;
  asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::all); });
}

bool TaskCore::finished() const { return state_->done.fired(); }

asio::awaitable<void> TaskCore::wait_finished() { co_await state_->done.wait(); }

std::optional<TaskFailure> TaskCore::failure() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so each join may move from its own and a later join still finds the failure.
  return state_->failure;
}

}  // namespace detail

Task<void> spawn_void(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  Task<void> task;
  task.core_ = detail::TaskCore::start(ex, std::move(body));
  return task;
}

}  // namespace kavro::async
