#pragma once
// A bot reply's model call, streamed: one detached task posts the request,
// reads the server-sent-event reply as it arrives and hands text pieces,
// complete tool calls and one final item to the reader over an unbounded
// channel. The turn's stop signal ends it with `Stopped`; a reader that goes
// away ends it silently.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "ai/model_call/model_request.hpp"
#include "ai/provider/ai_error.hpp"
#include "async/notifier.hpp"
#include "async/unbounded_channel.hpp"
#include "json/value.hpp"

namespace kavro::ai::model_call {

enum class FinishReason : std::uint8_t { EndTurn = 0, Stopped = 1, ToolUse = 2 };

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ModelStreamEvent {
  struct Text {
    std::string text;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    json::Value input;
  };
  struct Finished {
    FinishReason reason = FinishReason::EndTurn;
    std::optional<Usage> usage;
  };
  std::variant<Text, ToolCall, Finished> value;
};

// An event, or the failure that ends the reply: its text for people, with
// its kind and cause (the provider out of reach, or refusing in its own
// words), which say who may read it.
using ModelStreamItem = std::expected<ModelStreamEvent, ai::provider::AiError>;
using ModelStreamSender = async::ChannelSender<ModelStreamItem>;
using ModelStreamReceiver = async::ChannelReceiver<ModelStreamItem>;

// The pending event buffer and one tool call's joined input are bounded.
inline constexpr std::size_t kStreamBufferMax = std::size_t{16} << 20;

// One provider event as parsed.
struct ProviderEvent {
  struct TextDelta {
    std::string text;
  };
  struct ToolUseStart {
    std::string id;
    std::string name;
    std::uint64_t index = 0;
  };
  struct InputJsonDelta {
    std::string partial_json;
    std::uint64_t index = 0;
  };
  struct BlockStop {
    std::uint64_t index = 0;
  };
  struct MessageStart {
    std::uint64_t input_tokens = 0;
  };
  struct MessageDelta {
    std::optional<std::string> stop_reason;
    std::optional<std::uint64_t> output_tokens;
  };
  std::variant<TextDelta, ToolUseStart, InputJsonDelta, BlockStop, MessageStart, MessageDelta> value;
};

struct PendingToolCall {
  std::string id;
  std::string name;
  std::string input_json;
};

// What the task keeps while it reads a successful reply.
struct ReplyState {
  std::string buffer;
  std::size_t searched = 0;  // of buffer, already searched for an event's end
  std::map<std::uint64_t, PendingToolCall> pending;
  std::string stop_reason;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};

// The values of the event's "data:" lines, trimmed, joined by line feeds.
[[nodiscard]] std::string sse_data_value(std::string_view event);

// No event, one event, or the failure that ends the reply. An "error"
// event's message has `credential` redacted.
[[nodiscard]] std::expected<std::optional<ProviderEvent>, ai::provider::AiError> parse_stream_event(
    std::string_view event, std::string_view credential);

// Applies the event and sends what it completes. False when the reader is
// gone; an AiError when a tool call's input outgrew its bound.
[[nodiscard]] std::expected<bool, ai::provider::AiError> apply_stream_event(ReplyState& state, ProviderEvent event,
                                                                            ModelStreamSender& tx);

// One received chunk: carriage returns dropped, complete events parsed and
// applied. False when the reader is gone.
[[nodiscard]] std::expected<bool, ai::provider::AiError> feed_reply_chunk(ReplyState& state, std::string_view chunk,
                                                                          std::string_view key, ModelStreamSender& tx);

// The end of the body: a trailing event, the tool calls no block stop
// closed, then Finished (a failed send is ignored).
[[nodiscard]] std::expected<void, ai::provider::AiError> finish_reply(ReplyState& state, std::string_view key,
                                                                      ModelStreamSender& tx);

// Sends the tool call with its input read; whether the send succeeded.
bool finish_tool_call(PendingToolCall call, ModelStreamSender& tx);

// Starts the detached task on `ex` and returns the reading end at once.
[[nodiscard]] ModelStreamReceiver spawn_model_stream(const boost::asio::any_io_executor& ex, ModelRequest request,
                                                     std::shared_ptr<async::Notifier> stop_signal);

}  // namespace kavro::ai::model_call
