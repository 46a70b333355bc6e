/*
 * Reads and writes single CBOR frames on the database websocket and runs two exchanges over it,
 * the control request and the version probe. Both write a request, fix one deadline, then loop
 * over read_database_frame_before, decoding each frame and matching it by id. While one of them
 * runs it is the reader of the socket, so frames meant for others pass through its hands: the
 * control request drops them, the probe hands them back in ProbeOutcome. The probe counter is the
 * only state kept between calls.
 */
#include "db/record_live_wire.hpp"

#include <atomic>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/timer.hpp"
#include "codec/cbor.hpp"
#include "crypto/random_bytes.hpp"
#include "db/browser_frames.hpp"
#include "db/connection.hpp"
#include "db/transport.hpp"
#include "ws/ws_client.hpp"

namespace kavro::db {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using codec::CborValue;
using error::LibError;

namespace {

// Numbers the version probes of every channel of the process.
std::atomic<std::uint64_t> g_probe_counter{1};

// Folds a read error, the end of the stream and a text message into one error. The failure test
// comes first because `message->text` exists only when there is a message.
std::expected<std::string, LibError> frame_of(std::expected<ws::WsMessage, ws::WsEnd> message) {
  // Pings and pongs never get here: the client answers and skips them.
  if (!message || message->text) return std::unexpected(unsettled_error());
  return std::move(message->data);
}

std::expected<void, LibError> ok() { return {}; }

}  // namespace

LibError unsettled_error() { return LibError::db(std::string(kUnsettledText)); }
LibError frame_too_large_error() { return LibError::db(std::string(kFrameTooLargeText)); }

std::expected<CborValue, LibError> decode_cbor_frame(std::string_view bytes) {
  auto value = codec::cbor_decode_value(bytes, 256);
  if (!value) return std::unexpected(unsettled_error());
  return std::move(*value);
}

std::expected<std::string, LibError> encode_cbor_frame(const CborValue& value) {
  // Values come from decoded frames or from the channel's own maps, so
  // writing cannot fail; the signature keeps room for a writer that can.
  return codec::cbor_encode_value(value);
}

// The decoded value has to outlive the use of the returned pointer; the callers here keep it in a
// local for that long.
const CborValue* cbor_map_get(const CborValue& map, std::string_view key) {
  if (!map.is_map()) return nullptr;
  return map.find(key);
}

CborValue cbor_map_from_pairs(std::initializer_list<std::pair<std::string_view, CborValue>> pairs) {
  std::vector<codec::CborPair> out;
  out.reserve(pairs.size());
  // Elements of an initializer list are const, so each value is copied here, not moved. Pairs keep
  // the order they were given in.
  for (const auto& [key, value] : pairs) out.push_back(codec::CborPair{CborValue::text(std::string(key)), value});
  return CborValue::map(std::move(out));
}

const CborValue* usable_id(const CborValue& frame) {
  const auto* id = cbor_map_get(frame, "id");
  // The type of the id is not checked, so callers test is_text() before they call string().
  if (id == nullptr || id->is_null_or_none()) return nullptr;
  return id;
}

CborValue new_bound_session() {
  std::string bytes = crypto::random_bytes(16);
  // Keeps the low four bits and sets the high four to 0100: 0xAB becomes 0x4B.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to 10: 0xFF becomes 0xBF.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);  // RFC 4122 variant
  return CborValue::tag(codec::kCborTagUuid, CborValue::bytes(std::move(bytes)));
}

// Has no deadline of its own: it waits until a message comes or the socket ends.
asio::awaitable<std::expected<std::string, LibError>> read_database_frame(ws::WsClient& socket) {
  co_return frame_of(co_await socket.read());
}

asio::awaitable<std::expected<std::optional<std::string>, LibError>> read_database_frame_before(
    ws::WsClient& socket, LiveClock::time_point deadline) {
  using Out = std::expected<std::optional<std::string>, LibError>;
  if (auto ready = socket.try_read()) {
    auto frame = frame_of(std::move(*ready));
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return Out(std::move(*frame));
  }
  for (;;) {
    // The race is on readiness, not on a read, so a timer that wins cancels no read halfway.
    auto event = co_await (socket.wait_ready() || async::sleep_until(deadline));
    if (event.index() == 1) co_return Out(std::nullopt);
    auto ready = socket.try_read();
    // A wake with nothing to take goes back to waiting; the deadline is an absolute instant, so
    // this adds no time.
    if (!ready) continue;
    auto frame = frame_of(std::move(*ready));
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    co_return Out(std::move(*frame));
  }
}

asio::awaitable<bool> send_browser_frame(BrowserFrameSink& sink, std::string frame,
                                         LiveClock::time_point token_deadline) {
  // A token with 2 s left gives the send 2 s, one with an hour left gives it 5 s.
  const auto deadline = std::min(LiveClock::now() + kBrowserSendLimit, token_deadline);
  // The send is the first operand, so it starts first: a socket that takes
  // the frame at once completes before an expired deadline is noticed.
  auto event = co_await (sink.send(std::move(frame)) || async::sleep_until(deadline));
  // Index 0 means the send finished first, though it may still report failure. The index test must
  // come first, as std::get<0> throws when the timer won.
  co_return event.index() == 0 && std::get<0>(event);
}

// Every control request carries the same id, so two waiting at once on one socket could not tell
// their answers apart.
asio::awaitable<std::expected<void, LibError>> bound_control_request(ws::WsClient& socket, const CborValue& session,
                                                                     std::string_view method,
                                                                     std::vector<CborValue> params,
                                                                     std::chrono::seconds operation_time) {
  const CborValue request = cbor_map_from_pairs({{"id", CborValue::text(std::string(kBoundControlId))},
                                                 {"session", session},
                                                 {"method", CborValue::text(std::string(method))},
                                                 {"params", CborValue::array(std::move(params))}});
  auto bytes = encode_cbor_frame(request);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto sent = co_await socket.write(*bytes, false);
  if (!sent) co_return std::unexpected(unsettled_error());
  // Counted from the end of the write and set once, so skipped frames do not extend it.
  const auto deadline = LiveClock::now() + operation_time;
  for (;;) {
    auto frame = co_await read_database_frame_before(socket, deadline);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!frame->has_value()) co_return std::unexpected(unsettled_error());
    auto value = decode_cbor_frame(**frame);
    if (!value) co_return std::unexpected(std::move(value.error()));
    const auto* id = usable_id(*value);
    // A frame skipped here is gone, be it a notification or the answer to a forwarded request.
    if (id == nullptr || !id->is_text() || id->string() != kBoundControlId) continue;
    // The mere presence of "error" counts as refusal; the content of a result is not looked at.
    if (cbor_map_get(*value, "error") != nullptr) co_return std::unexpected(unsettled_error());
    co_return ok();
  }
}

// On an error no outcome is returned, so the frames handed in as `deferred` are lost with those
// gathered meanwhile.
asio::awaitable<std::expected<ProbeOutcome, LibError>> live_floor_probe(ws::WsClient& socket,
                                                                        std::vector<std::string> deferred) {
  // fetch_add returns the old value, so the first probe is "live-floor-1". A late answer to an
  // earlier probe does not match and is stashed.
  const std::string probe_id = fmt::format("live-floor-{}", g_probe_counter.fetch_add(1));
  const CborValue request = cbor_map_from_pairs(
      {{"id", CborValue::text(probe_id)}, {"method", CborValue::text("version")}, {"params", CborValue::array({})}});
  auto bytes = encode_cbor_frame(request);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto sent = co_await socket.write(*bytes, false);
  if (!sent) co_return std::unexpected(version_floor_error());
  const auto deadline = LiveClock::now() + kProbeTimeout;
  ProbeOutcome outcome;
  // Frames held from before stay ahead of new ones: given A, with B arriving, the result is A, B.
  outcome.deferred = std::move(deferred);
  for (;;) {
    auto frame = co_await read_database_frame_before(socket, deadline);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!frame->has_value()) co_return std::unexpected(version_floor_error());
    auto value = decode_cbor_frame(**frame);
    if (!value) co_return std::unexpected(version_floor_error());
    const auto* id = cbor_map_get(*value, "id");
    // An id that is not text, null included, counts as none.
    if (id == nullptr || !id->is_text()) {
      outcome.deferred.push_back(std::move(**frame));
      continue;
    }
    if (id->string() != probe_id) {
      // The bytes are kept as they arrived, not the decoded value.
      outcome.stashed.push_back(std::move(**frame));
      continue;
    }
    if (cbor_map_get(*value, "error") != nullptr) co_return std::unexpected(version_floor_error());
    const auto* result = cbor_map_get(*value, "result");
    if (result == nullptr) co_return std::unexpected(version_floor_error());
    auto version = find_version_text(*result);
    if (!version || !check_version_floor(*version)) co_return std::unexpected(version_floor_error());
    co_return outcome;
  }
}

std::optional<std::string> find_version_text(const CborValue& value) {
  const CborValue* v = &value;
  while (v->kind() == CborValue::Kind::kTag) v = &v->tagged();
  if (v->is_text()) return v->string();
  if (!v->is_map()) return std::nullopt;
  for (const auto& pair : v->pairs()) {
    if (!pair.key.is_text() || pair.key.string() != "version") continue;
    // A "version" pair that holds no text does not end the search; a later one may. For
    // {"version": {"version": "x"}} the call recurses twice and gives "x".
    if (auto found = find_version_text(pair.value)) return found;
  }
  return std::nullopt;
}

}  // namespace kavro::db
