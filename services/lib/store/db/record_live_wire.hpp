#pragma once
// Single frames and single exchanges of the record live channel: the CBOR
// frame codec, reading database frames, the timed send to the web app, the
// bound session's control requests, the version floor probe, and the errors
// the channel reports. Every failure is a LibError::Db with one of three
// fixed texts; causes are dropped on purpose, so a web app learns nothing
// about the server from them.

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "codec/cbor_value.hpp"
#include "error/lib_error.hpp"

namespace kavro::ws {
class WsClient;
}

namespace kavro::db {

class BrowserFrameSink;

using LiveClock = std::chrono::steady_clock;

inline constexpr std::string_view kUnsettledText = "bound LIVE connection ended without confirmed settlement";
inline constexpr std::string_view kFrameTooLargeText =
    "Live frame exceeds Settings \u2192 Advanced \u2192 Live frame size; raise that limit or send a smaller frame";
// The id of every control request of the bound session.
inline constexpr std::string_view kBoundControlId = "bound-control";
// How long the version probe waits for its answer.
inline constexpr std::chrono::seconds kProbeTimeout{30};
// How long a web app may take to accept one frame.
inline constexpr std::chrono::seconds kBrowserSendLimit{5};

[[nodiscard]] error::LibError unsettled_error();
[[nodiscard]] error::LibError frame_too_large_error();

// Exactly one item, nesting at most 256 levels; the unsettled error otherwise.
[[nodiscard]] std::expected<codec::CborValue, error::LibError> decode_cbor_frame(std::string_view bytes);
[[nodiscard]] std::expected<std::string, error::LibError> encode_cbor_frame(const codec::CborValue& value);

// The value of the first pair with the text key `key`; nothing for non-maps.
[[nodiscard]] const codec::CborValue* cbor_map_get(const codec::CborValue& map, std::string_view key);
[[nodiscard]] codec::CborValue cbor_map_from_pairs(
    std::initializer_list<std::pair<std::string_view, codec::CborValue>> pairs);

// The first "id" of a map unless it is null or NONE; live notifications have none.
[[nodiscard]] const codec::CborValue* usable_id(const codec::CborValue& frame);

// A random version-4 UUID as tag 37 around its 16 bytes.
[[nodiscard]] codec::CborValue new_bound_session();

// The next binary message of the database side; a text message, the end of
// the stream or a read error gives the unsettled error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, error::LibError>> read_database_frame(
    ws::WsClient& socket);
// As above, but nothing when `deadline` passes first; a message already
// received is taken before the deadline is looked at.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, error::LibError>>
read_database_frame_before(ws::WsClient& socket, LiveClock::time_point deadline);

// Sends and flushes `frame` before the earlier of now + 5 s and
// `token_deadline`; false when the sink failed or the send still had to
// wait at the deadline. The send is always tried first.
[[nodiscard]] boost::asio::awaitable<bool> send_browser_frame(BrowserFrameSink& sink, std::string frame,
                                                              LiveClock::time_point token_deadline);

// {"id":"bound-control","session":…,"method":…,"params":[…]}, answered within
// `operation_time` of the send. Unrelated frames meanwhile are dropped. The
// unsettled error for a failed send, a timeout, a read failure or an answer
// with "error".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> bound_control_request(
    ws::WsClient& socket, const codec::CborValue& session, std::string_view method,
    std::vector<codec::CborValue> params, std::chrono::seconds operation_time);

struct ProbeOutcome {
  std::vector<std::string> deferred;  // frames without an id, in arrival order
  std::vector<std::string> stashed;   // answers to other requests, in arrival order
};

// Asks the server its version ("live-floor-N", N from a process-wide
// counter starting at 1) and checks the floor; frames that arrive meanwhile
// are kept. It asks in the connection's own session, not the bound one: the
// database runs a session's requests in order, so a question there would
// wait behind a long call of the web app's. The version floor error for a
// failed send, a timeout, an undecodable frame, an error answer or a
// missing or old version; the unsettled error for a read failure.
[[nodiscard]] boost::asio::awaitable<std::expected<ProbeOutcome, error::LibError>> live_floor_probe(
    ws::WsClient& socket, std::vector<std::string> deferred);

// The first text under tags and nested "version" keys.
[[nodiscard]] std::optional<std::string> find_version_text(const codec::CborValue& value);

}  // namespace kavro::db
