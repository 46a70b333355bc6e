#pragma once
// The record live channel: a relay between a web app's websocket and a
// websocket of its own to the database, on which one bound session is
// attached, set to the client's namespace and database and authenticated
// with the caller's token. Web app requests are admitted, rewritten into the
// bound session and forwarded as they come, beside those still waiting for
// their answers: the database runs them in their order and answers a ping
// at once beside a long call, so a client's keep-alive never waits behind
// it. Live notifications are passed on only after the server has proved
// again that it meets the version floor. A web app that leaves while calls
// wait leaves them to run to their end. The channel writes no log lines; it
// says why it ended to its caller.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"
#include "db/browser_frames.hpp"
#include "db/db_client.hpp"
#include "db/record_live_wire.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::db {

// The refusal a web app gets for a request it may not make.
inline constexpr std::int64_t kRefusalCode = -32600;
inline constexpr std::string_view kRefusalText = "This operation is not available on a bound web app connection";

struct LiveLimits {
  // Built-in ceilings, which are also the defaults; settings can only lower them.
  static constexpr std::uint64_t kFrameMin = 100 * 1024;
  static constexpr std::uint64_t kFrameMax = 32 * 1024 * 1024;
  static constexpr std::uint64_t kOperationMinSecs = 30;
  static constexpr std::uint64_t kOperationMaxSecs = 3600;

  std::uint64_t frame_max_bytes = kFrameMax;
  std::uint64_t operation_secs = kOperationMaxSecs;
};

// From the value of fn::ui_settings_get(): "live_frame_max_bytes" and
// "live_operation_secs" clamped into range; missing or unusable values (and
// a value that is not an object) give the defaults.
[[nodiscard]] LiveLimits live_limits_from_settings(const json::Value& settings);

// The monotonic instant at which the token's "exp" passes. The unsettled
// error when the claims do not decode or "exp" is not a future non-negative
// integer.
[[nodiscard]] std::expected<LiveClock::time_point, error::LibError> live_token_deadline(std::string_view token);

// "http://" spoken as "ws://", trailing slashes removed, "/rpc" appended.
[[nodiscard]] std::string live_rpc_address(std::string_view endpoint);

// A close message the channel sends the web app; code 0 sends none.
struct LiveClose {
  std::uint16_t code = 0;
  std::string reason;
};

// What a check of a channel's credential found: it stands, it has ended,
// or it stands but the session the channel runs in no longer holds what it
// was opened with (the caller was admitted again under changed rights).
enum class LiveStandingCheck : std::uint8_t { kStands, kEnded, kChanged };

// Whether the credential a channel was opened with still stands. The
// database token it authenticated with outlives a sign-out, so the channel
// asks the one who issued it: every `every` while it runs, and at once when
// `nudge` wakes (something of this process ended a credential). A check
// that cannot tell (the database out of reach) answers kStands: the
// channel's own database socket says whether it still works, and a check
// that meets a database which answers not even its health check ends the
// channel as unanswered.
struct LiveStanding {
  std::function<boost::asio::awaitable<LiveStandingCheck>()> stands;
  std::chrono::milliseconds every{std::chrono::seconds(5)};
  std::shared_ptr<async::Notifier> nudge;
  // The close message the web app gets once it does not stand (1008,
  // policy violation, unless set).
  std::uint16_t close_code = 1008;
  std::string close_reason;
  // A channel whose token is due stops taking requests this long before
  // the expiry (at most half the token's remaining life) and ends once
  // nothing is in flight, saying so with `renewed`: the web app opens the
  // next one with a token of its own before any call could fail on the
  // expired one. Zero: it ends at the expiry.
  std::chrono::milliseconds renew_ahead{0};
  LiveClose renewed;
  // The close message of a channel whose check answered kChanged, sent
  // before anything more is forwarded: the web app opens the next one, in
  // a session of the rights now held, sends there what it had sent
  // meanwhile (which never reached the database) and reads again what it
  // shows.
  LiveClose changed;
  // The close message of a channel whose database stopped answering while
  // a request or a check of the credential waited on it (answer_watch.hpp).
  LiveClose unanswered;
  // What the web app is told in place of the database's words when the
  // database refuses a request, or ends a live query, because the channel's
  // credential no longer holds there (db/credential_refusal.hpp: the account
  // disabled, removed or bound to choose a new password, or its sign-in
  // ended). The channel then ends as one whose credential no longer stands,
  // whatever a check would answer: its database session takes nothing more.
  // Empty: the database's words pass as they are.
  std::string refused_words;
};

// How a channel that ended in order ended: the web app or the token's end
// closed it, its credential no longer stands (or the database refused it),
// its token was due, or its credential's rights changed.
enum class LiveEnd : std::uint8_t { kClosed, kCredentialEnded, kTokenDue, kChanged };

// The words a channel's cause ends with when its web app left one call
// waiting for its answer.
inline constexpr std::string_view kLeftOneWaiting = "the call it left waiting ran to its end, its answer going nowhere";

// Why a channel ended, for its caller's log: the cause in words, and how
// many calls its web app left waiting (they ran to their end, their
// answers going nowhere).
struct LiveEnding {
  std::string why;
  std::size_t left_waiting = 0;
};

// Runs one channel until the web app ends, the token expires (or is due,
// with `standing.renew_ahead` set), the credential no longer stands or its
// rights changed (with `standing.stands` set) or something fails; a request
// whose database stops answering fails with the answer watch's error
// (is_database_unanswered). An end the channel decides stops it taking
// requests (pings still pass) and comes once every request in flight was
// answered; a web app that ends leaves them to run to their end. `client`
// must be bearer-only (the unsettled error otherwise, before any traffic).
// How it ended when it ended in order and every forwarded request was
// settled; else the first error (unsettled, version floor or frame too
// large). `ending`, when given, is set to why it ended. The caller owns the web app socket; the channel closes it with
// standing's close messages.
[[nodiscard]] boost::asio::awaitable<std::expected<LiveEnd, error::LibError>> run_bound_live(
    const DbClient& client, BrowserFrameSource& source, BrowserFrameSink& sink, LiveStanding standing = {},
    LiveEnding* ending = nullptr);

}  // namespace kavro::db
