#include "bot_turn/reply_task.hpp"

#include <utility>

#include "log/logger.hpp"

namespace kavro::bot_turn {
namespace {

// Outside the coroutine: g++ 12 cannot build an initializer list of fields in one.
void warn_unclean(bool approved, const std::string& error) {
  log::warn(kBotsApiTarget, approved ? "approved bot reply did not finish cleanly" : "bot reply did not finish cleanly",
            {{"error", error}});
}

boost::asio::awaitable<void> reply_task(ReplyTaskInputs in, bot_rows::StopHandle stop) {
  const std::string turn = in.turn.turn;
  const bool approved = in.pending.has_value();
  DriveInputs drive;
  drive.session = &in.session;
  drive.turn = std::move(in.turn);
  drive.request = std::move(in.request);
  drive.model = std::move(in.model);
  drive.caller = std::move(in.caller);
  drive.stop_signal = stop;
  drive.park_on_approval = false;
  drive.pending = std::move(in.pending);
  auto driven = co_await drive_reply(std::move(drive));
  if (!driven) warn_unclean(approved, driven.error().text);
  (void)request::finish_request_session(std::move(in.session));
  // Only this drive's signal: a newer drive of the turn keeps its own, and
  // each approval wait took its own waiter out as it ended.
  bot_rows::unregister_stop_signal(turn, stop);
}

}  // namespace

async::Task<void> start_reply_task(const boost::asio::any_io_executor& ex, ReplyTaskInputs inputs) {
  auto stop = bot_rows::register_stop_signal(inputs.turn.turn);
  return async::spawn_void(ex, reply_task(std::move(inputs), std::move(stop)));
}

}  // namespace kavro::bot_turn
