#pragma once
// The world of the drive tests: the root module's tools and bots, askers
// who are members of it, replies bound to a scripted messages endpoint on
// 127.0.0.1, and the provider's events that endpoint sends.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "admission_world.hpp"
#include "bot_rows/bearer.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_turn/drive.hpp"
#include "fake_messages_server.hpp"
#include "request/request_session.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::bot_turn::drive_world {

using njson = nlohmann::json;
using Server = ai::test::FakeMessagesServer;

// ---- the provider's events ----
[[nodiscard]] std::string sse(std::string_view type, const njson& data);
[[nodiscard]] std::string started(int input_tokens = 3);
[[nodiscard]] std::string said(std::string_view text);
[[nodiscard]] std::string ended(std::string_view reason = "end_turn", int output_tokens = 2);
[[nodiscard]] std::string tool_use(int index, std::string_view id, std::string_view name, const njson& input);

// ---- the world ----
// A member of the root module with a bot to ask, and the root's agent
// replies bound to the test's scripted endpoint.
struct DriveAsker {
  tool_kit::ServiceContext context;
  request::RequestSession session;
  std::string bot;
  std::string user;
};

[[nodiscard]] DriveAsker drive_asker(const std::string& id);
[[nodiscard]] const tool_kit::ServiceContext& drive_admin();
// The root's tools the bots' models ask for (dt_auto, dt_ask, dt_ask_bot,
// dt_stopper), declared once per test program.
void declare_drive_tools();

// The reply bound to `server`: the operator's base address is the server,
// and a connection saved now with no endpoint of its own.
void bind_to_base(const std::string& base);
void bind_to(const Server& server);

njson drive_row(std::string_view sql);
[[nodiscard]] std::string body_of_reply(const std::string& reply);
[[nodiscard]] std::string turn_status(const std::string& turn);
// Waits (polling the row) until the turn shows `status`.
[[nodiscard]] bool shows_status(const std::string& turn, std::string_view status);

[[nodiscard]] bot_rows::ReplyCaller caller_with(const DriveAsker& a,
                                                bot_rows::TurnClock clock = bot_rows::system_turn_clock());
// A turn asked as a person would (fn::bot_ask with source "ui"), ready to be
// driven by the test itself.
[[nodiscard]] bot_rows::ClaimedTurn ui_ask(const DriveAsker& a, std::string_view body);
// Drives the turn to its end, parking for approval or waiting in process.
[[nodiscard]] SettleResult drive_turn_with(const DriveAsker& a, bot_rows::ClaimedTurn turn, bool park,
                                           std::optional<PendingToolCall> pending,
                                           bot_rows::ReplyCaller caller = nullptr);

// Lets every held piece go before the asking thread is joined, so a failed
// assertion never leaves the test waiting on the server.
struct ReleaseAll {
  Server& server;
  ~ReleaseAll() {
    for (int i = 0; i < 8; ++i) server.release();
  }
};

}  // namespace kavro::bot_turn::drive_world
