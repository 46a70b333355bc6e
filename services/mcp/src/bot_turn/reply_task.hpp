#pragma once
// A reply that nobody awaits: the bots HTTP API's asks and approvals start
// the drive in a task of its own and answer at once. The reply waits in
// process for approvals; when it ends, its session is ended and its stop
// signal removed (each approval wait removes its own waiter). The outcome
// stays in the database.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "ai/model_call/model_request.hpp"
#include "async/task.hpp"
#include "bot_turn/drive.hpp"
#include "request/request_session.hpp"

namespace kavro::bot_turn {

inline constexpr std::string_view kBotsApiTarget = "kavro_mcp::bots_api";

struct ReplyTaskInputs {
  request::RequestSession session;  // the asker's; ended with the drive
  bot_rows::ClaimedTurn turn;
  ai::model_call::ModelRequest request;  // the reply context's
  std::string model;
  bot_rows::ReplyCaller caller;
  std::optional<PendingToolCall> pending;  // an approved call to run first
};

// Registers the turn's stop signal, then drives the reply on `ex`. The
// handle may be dropped (the task goes on); tests join it.
async::Task<void> start_reply_task(const boost::asio::any_io_executor& ex, ReplyTaskInputs inputs);

}  // namespace kavro::bot_turn
