#pragma once
// The asker's decision on a tool call a bot reply waits for: handed to the
// drive that waits for it in this process, or, when none does, the turn
// resumed in the database and a new drive started that runs the call first.
// Either way the request answers at once; the reply's end is read later.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task.hpp"
#include "http/header_map.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"
#include "sealing/user_session.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::bots_api {

inline constexpr std::string_view kNameTheTurn = "Name the turn to approve.";
inline constexpr std::string_view kNotWaiting = "reply is not waiting for approval";
inline constexpr std::string_view kReplyStopped = "reply was stopped";
inline constexpr std::string_view kInvalidNativeMarker = "query: invalid native approval marker";
inline constexpr std::string_view kPendingIncomplete = "pending tool approval requires tool, module, and tool_use_id";
inline constexpr std::size_t kMaxTurnBytes = 128;

struct ApproveBody {
  std::string turn;
  bool always = false;  // absent: approve this call only
};
[[nodiscard]] std::expected<ApproveBody, std::string> decode_approve_body(const json::Value& body);

// The trimmed turn id; nothing when it is empty or longer than 128 bytes.
[[nodiscard]] std::optional<std::string> approve_turn_id(std::string_view turn);

// The caller a web request's reply works as: its signed-in session and the
// module its kavro-module header names, with the door's service state.
[[nodiscard]] tool_kit::ServiceContext web_reply_context(const http_door::DoorState& state,
                                                         const sealing::UserSession& user,
                                                         const http::HeaderMap& headers);

// After the door: `session` is the approver's in the turn's module; it is
// ended here, or moved into the drive started on `executor`, whose handle
// goes to `started` when given.
struct AdmittedApproval {
  request::RequestSession session;
  tool_kit::ServiceContext caller;
  std::string turn;  // trimmed
  bool always = false;
  boost::asio::any_io_executor executor;
  std::optional<async::Task<void>>* started = nullptr;
};
[[nodiscard]] boost::asio::awaitable<http::Response> approve_admitted(AdmittedApproval approval);

// POST /api/bots/approve, from the gate's session and the read body.
[[nodiscard]] boost::asio::awaitable<http::Response> approve_reply(const http_door::DoorState& state,
                                                                   sealing::UserSession user, http::HeaderMap headers,
                                                                   ApproveBody body);

void add_approve_route(http::Router& router, const std::shared_ptr<const http_door::DoorState>& state);

}  // namespace kavro::bots_api
