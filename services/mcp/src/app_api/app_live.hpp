#pragma once
// GET /api/app/{module}/rpc: the web app's live connection to its module
// database. The upgrade is checked (a browser can only send its bearer as a
// "kavro-bearer.<token>" subprotocol entry beside "cbor"), the caller is
// admitted to the module, and the socket is handed to the bound live relay
// with the caller's session, which is ended when the relay ends in order and
// left open, with a warning, when its outcome is unknown. The relay ends
// when the caller's sign-in no longer stands, when its database token is
// due, and when its database stops answering, and the socket is closed
// saying which. A token of this service whose sign-in has ended is answered
// on a channel too, which says so and closes: a client that reconnects with
// it learns why, where a refused upgrade tells a websocket client nothing.
// When the sign-in's account gains or loses its administrator's right where
// it was made, the caller is admitted again, so the module's account holds
// only the rights that follow, and the channel ends saying so. A person the
// database holds away gets a channel that closes at once saying until when
// and why.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_api/app_state.hpp"
#include "db/account_hold.hpp"
#include "http/header_map.hpp"
#include "http/router.hpp"

namespace kavro::app_api {

inline constexpr std::string_view kAppLiveLogTarget = "kavro_mcp::app_api::app_live";
// The largest message a web app may send on its live connection (1 MiB).
inline constexpr std::size_t kAppLiveMessageMax = 1048576;
inline constexpr std::string_view kAppLiveUnresolved =
    "app LIVE ended with unresolved module use; admission remains OPEN";
// Every channel's end logs one line with its `reason`: the warning above,
// or this (at info when the web app left calls waiting, else at debug).
inline constexpr std::string_view kAppLiveEnded = "app LIVE ended";
// A channel pings its web app after this long without a byte from it, and
// ends when a second such span passes with nothing: a link that died
// unseen ends, and an idle one stays open through proxies that close
// silent connections. A client's own keep-alive (the database SDK's ping
// every 30 s) is answered beside any call it waits for.
inline constexpr std::chrono::seconds kAppLiveIdlePing{20};
// How often an open channel asks whether its sign-in still stands (a
// revocation or sign-out of this service asks at once); a channel whose
// sign-in ended is closed with this code (policy violation) and reason.
inline constexpr std::chrono::seconds kAppLiveStandingEvery{5};
inline constexpr std::uint16_t kAppLiveSignInEndedCode = 1008;
inline constexpr std::string_view kAppLiveSignInEndedReason = "the sign-in has ended";
// A channel opened with such a token answers the first request it is sent
// with this error code (not allowed) and the reason above, then closes as
// one whose sign-in ended; a client that sends nothing this long gets the
// close alone.
inline constexpr std::int64_t kAppLiveSignInEndedError = -32002;
// What a request the database refused because the channel's sign-in no
// longer holds there (the account disabled, removed or bound to reset its
// password) is answered with, in place of the database's words: the words
// the web app shows once it hears that the sign-in ended, as the channel
// closes right after as one whose sign-in ended.
inline constexpr std::string_view kAppLiveSignInRefusedWords =
    "Your sign-in has ended: the service no longer accepts it (an administrator may have disabled the account or "
    "reset its password). Sign in again.";
inline constexpr std::chrono::seconds kAppLiveEndedAnswerWait{10};
// A channel ends this long before its database token expires, while no
// request is in flight, and says so with this code of its own: the web app
// opens the next channel at once, with a token of its own, and sends again
// what it had sent meanwhile (which never reached the database). The
// margin leaves a request that was answered just before room to settle.
inline constexpr std::chrono::seconds kAppLiveRenewAhead{30};
inline constexpr std::uint16_t kAppLiveRenewedCode = 4000;
inline constexpr std::string_view kAppLiveRenewedReason = "the channel's database token is due; open it again";
// A channel whose sign-in's account gained or lost its administrator's right
// where it was made ends with this code, once the caller was admitted
// again: the web app opens the next one at once, in a session of the
// rights that now follow, and reads again who is signed in.
inline constexpr std::uint16_t kAppLiveChangedCode = 4001;
inline constexpr std::string_view kAppLiveChangedReason = "the sign-in's rights changed; open the channel again";
// A person the database holds away after a request of hers ended it is
// admitted nowhere until the time she is told. Her channel is opened and
// closed at once with this code and app_live_held_reason: the web app says
// she is held (her sign-in stands), never that the service is out, and opens
// the next channel later. A refused upgrade would tell a browser nothing.
inline constexpr std::uint16_t kAppLiveHeldCode = 4003;
inline constexpr std::string_view kAppLiveHeldReasonHead = "account held until ";
// "account held until 2026-12-30T12:00:00.000Z, because …": the reason's
// words cut at a character so the whole fits a close frame (123 bytes).
[[nodiscard]] std::string app_live_held_reason(const db::AccountHold& hold);
// A channel whose database stopped answering while a request waited on it
// ends with this code (try again later): the page shows the outage.
inline constexpr std::uint16_t kAppLiveUnansweredCode = 1013;
inline constexpr std::string_view kAppLiveUnansweredReason = "the database is not answering; try again shortly";

// The headers the admission reads, from the upgrade request's: the bearer of
// a subprotocol entry set as Authorization and kavro-module set to the path
// value; nothing for every 401 of the handler.
[[nodiscard]] std::optional<http::HeaderMap> app_live_headers(const http::HeaderMap& request, std::string_view module);

void add_app_live_route(http::Router& router, const AppState& app);

}  // namespace kavro::app_api
