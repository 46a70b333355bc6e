/*
 * Runs one streamed model reply as a coroutine and hands it over as events through a channel whose
 * receiver spawn_model_stream returns. stream_model_reply sends the request; read_reply then feeds
 * body chunks to feed_reply_chunk, which cuts out events that parse_stream_event decodes and
 * apply_stream_event acts on. Text goes to the reader at once, while tool input gathers in
 * ReplyState until its block stops. finish_reply flushes what is left and sends Finished. Errors
 * are passed up as values, and model_stream_task sends them as the last item. Waits for the
 * provider also watch the stop signal and the reader's departure.
 */
#include "ai/model_call/model_stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "ai/provider/endpoints.hpp"
#include "ai/provider/models.hpp"
#include "ai/provider/provider_exchange.hpp"
#include "json/pointer.hpp"
#include "json/reader.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace kavro::ai::model_call {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kUnreachable = "The provider could not be reached.";
constexpr std::string_view kRedirected = "The provider redirected the request.";
constexpr std::string_view kUnreadableBody = "The provider returned an unreadable body.";
constexpr std::string_view kEndedEarly = "The provider reply ended early.";
constexpr std::string_view kNotEventStream = "The provider answered without an event stream.";

// Content-Type text/event-stream, parameters and case aside.
bool is_event_stream(const std::vector<std::pair<std::string, std::string>>& headers) {
  // The first content-type header decides and later ones are not read. "Text/Event-Stream;
  // charset=utf-8" passes; with no ";" the whole value is compared.
  for (const auto& [name, value] : headers) {
    if (text::ascii_lower(name) != "content-type") continue;
    const auto type = text::trim_unicode(std::string_view(value).substr(0, value.find(';')));
    return text::ascii_lower(type) == "text/event-stream";
  }
  return false;
}
// Limits how much unreadable tool input finish_tool_call passes on, counted in code points.
constexpr std::size_t kRawInputChars = 4000;

ai::provider::AiError provider_error(std::string_view text) {
  return ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, text);
}

// No answer came from the provider's address.
ai::provider::AiError unreachable() {
  return ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, ai::provider::AiCause::kUnreachable,
                                    kUnreachable);
}

// The event must be an object, which parse_stream_event has established by finding its type. A
// missing or unusable index counts as 0, so the start, input and stop of a lone block without
// indexes still belong together.
std::uint64_t index_of(const json::Value& event) {
  const json::Value* index = event.find("index");
  return index != nullptr ? index->as_u64().value_or(0) : 0;
}

std::optional<std::uint64_t> count_at(const json::Value& root, std::string_view pointer) {
  const json::Value* v = json::at_pointer(root, pointer);
  return v != nullptr ? v->as_u64() : std::nullopt;
}

// The callers take false to mean that the reader has left, and end without an error.
bool send_event(ModelStreamSender& tx, ModelStreamEvent event) { return tx.send(ModelStreamItem(std::move(event))); }

// What ended one of the three-way waits.
enum class Wake : std::uint8_t { kStopped, kReaderGone, kReady };

template <class T>
struct Waited {
  // `value` is filled only together with kReady, so wait_ends_task has to be asked before `value`
  // is read.
  Wake wake = Wake::kReady;
  std::optional<T> value;
};

// The stop signal first, then the reader's departure, then the work; the
// same order decides when more than one is ready. The stop waiter is kept
// for the whole task, so a stop that lands while another branch wins is
// still seen.
template <class T>
asio::awaitable<Waited<T>> three_way(async::Notifier::Waiter& stop, const ModelStreamSender& tx,
                                     asio::awaitable<T> work) {
  // An Asio awaitable does not start until it is awaited. Returning here therefore drops `work`
  // unstarted, and a stop that is already set keeps the request from being sent.
  if (stop.woken()) co_return Waited<T>{Wake::kStopped, std::nullopt};
  if (tx.receiver_gone()) co_return Waited<T>{Wake::kReaderGone, std::nullopt};
  // The first branch to finish wins and the others are cancelled. The variant holds the stop, the
  // departure and the work at positions 0, 1 and 2.
  auto outcome = co_await (stop.wait() || tx.wait_receiver_gone() || std::move(work));
  // Both signals are tested again because the winner alone does not tell whether they fired too.
  // If a chunk and a stop arrive together, the result is kStopped and the chunk is dropped.
  if (stop.woken()) co_return Waited<T>{Wake::kStopped, std::nullopt};
  if (tx.receiver_gone()) co_return Waited<T>{Wake::kReaderGone, std::nullopt};
  // With neither signal set, the work is what ended the wait, so position 2 holds its result.
  co_return Waited<T>{Wake::kReady, std::move(std::get<2>(outcome))};
}

// True when the wait ended the task: by the stop signal (the reader then
// gets Finished with Stopped) or by the reader's departure.
bool wait_ends_task(Wake wake, ModelStreamSender& tx) {
  if (wake == Wake::kStopped)
    send_event(tx, ModelStreamEvent{ModelStreamEvent::Finished{FinishReason::Stopped, std::nullopt}});
  return wake != Wake::kReady;
}

using Chunk = std::expected<std::string, http::HttpError>;
using OpenedReply = std::expected<http::StreamedResponse, http::HttpError>;

asio::awaitable<Chunk> next_chunk(http::StreamedResponse& response) { co_return co_await response.next_chunk(); }

// The client is taken by value, so this coroutine keeps it alive while opening. The request is
// only referenced and must outlive the wait; it lives in the frame of stream_model_reply.
asio::awaitable<OpenedReply> open_stream(std::shared_ptr<http::HttpClient> client, const http::ClientRequest& request) {
  co_return co_await client->open(request);
}

// Handles the complete events of the buffer; false when the task should end
// quietly (the reader left).
std::expected<bool, ai::provider::AiError> handle_events(ReplyState& state, std::vector<std::string> events,
                                                         std::string_view key, ModelStreamSender& tx) {
  for (auto& text : events) {
    auto parsed = parse_stream_event(text, key);
    if (!parsed) return std::unexpected(parsed.error());
    // Events that carry nothing of use here, such as unknown types, are skipped and do not end the
    // reply.
    if (!*parsed) continue;
    auto go_on = apply_stream_event(state, std::move(**parsed), tx);
    // Both an error and a false leave the loop at once, so the remaining events of this batch are
    // dropped.
    if (!go_on || !*go_on) return go_on;
  }
  return true;
}

// Reads the reply to its end; sends Finished unless the reader left.
asio::awaitable<std::expected<void, ai::provider::AiError>> read_reply(http::StreamedResponse& response,
                                                                       async::Notifier::Waiter& stop,
                                                                       std::string_view key, ModelStreamSender& tx) {
  // Lives for exactly one reply and carries partial events, open tool calls and token counts from
  // one chunk to the next.
  ReplyState state;
  while (true) {
    auto waited = co_await three_way(stop, tx, next_chunk(response));
    if (wait_ends_task(waited.wake, tx)) co_return std::expected<void, ai::provider::AiError>{};
    auto& chunk = *waited.value;
    // A connection that breaks midway is an error even though the reader may already hold part of
    // the text.
    if (!chunk) co_return std::unexpected(provider_error(kEndedEarly));
    // An empty chunk marks the end of the body, and only then does finish_reply run.
    if (chunk->empty()) break;
    auto go_on = feed_reply_chunk(state, *chunk, key, tx);
    if (!go_on) co_return std::unexpected(go_on.error());
    if (!*go_on) co_return std::expected<void, ai::provider::AiError>{};
  }
  auto finished = finish_reply(state, key, tx);
  if (!finished) co_return std::unexpected(finished.error());
  co_return std::expected<void, ai::provider::AiError>{};
}

asio::awaitable<std::expected<void, ai::provider::AiError>> stream_model_reply(ModelRequest request,
                                                                               async::Notifier::Waiter& stop,
                                                                               ModelStreamSender& tx) {
  // The copy stays in this coroutine's frame for the whole exchange, because the functions below
  // take the key as a view.
  const std::string key = request.api_key;
  auto client = ai::provider::shared_ai_http_client();
  if (!client) co_return std::unexpected(client.error());
  auto built = model_http_request(request);
  // A URL that does not parse, or a key that cannot be sent as a header value, fails before a
  // connection is tried. The message is the one for an unreachable provider, but the kUnreachable
  // cause is given only when opening fails.
  if (!built || ai::provider::unsendable_header_value(key)) co_return std::unexpected(provider_error(kUnreachable));
  // model_http_request leaves this rule unset, so it has to be filled in before the request is
  // opened.
  built->destination = ai::provider::endpoint_outbound_rule(ai::provider::kAdapterAnthropic, request.endpoint);
  // The key travels only over TLS, except to this machine.
  if (!ai::provider::credential_may_travel(built->origin)) co_return std::unexpected(provider_error(kUnreachable));

  auto opened = co_await three_way(stop, tx, open_stream(*client, *built));
  if (wait_ends_task(opened.wake, tx)) co_return std::expected<void, ai::provider::AiError>{};
  if (!*opened.value) co_return std::unexpected(unreachable());
  auto& response = **opened.value;
  const unsigned status = response.status();
  // Redirects are reported and not followed, and their body is not read.
  if (status >= 300 && status <= 399) co_return std::unexpected(provider_error(kRedirected));
  // A proxy or gateway may answer 200 with a page or a JSON body: no event
  // stream, so no reply, whatever its status says.
  if (status >= 200 && status <= 299 && is_event_stream(response.headers())) {
    co_return co_await read_reply(response, stop, key, tx);
  }

  // Two kinds of answer get here: a status outside 2xx and 3xx, and a 2xx without an event stream.
  // Both bodies are gathered whole because the refusal message is taken from them.
  std::string body;
  while (true) {
    auto waited = co_await three_way(stop, tx, next_chunk(response));
    if (wait_ends_task(waited.wake, tx)) co_return std::expected<void, ai::provider::AiError>{};
    auto& chunk = *waited.value;
    if (!chunk) co_return std::unexpected(provider_error(kUnreadableBody));
    if (chunk->empty()) break;
    body += *chunk;
    // Tested after appending, so the text held can exceed the limit by at most one chunk before
    // the reading is given up.
    if (body.size() > kStreamBufferMax) co_return std::unexpected(provider_error(kUnreadableBody));
  }
  if (status >= 200 && status <= 299) {
    // A 2xx body may still contain a provider's error message, and then that message is reported.
    // Only when there is none does the failure say that the event stream was missing.
    auto refused = ai::provider::provider_rejection_error(text::to_utf8_lossy(std::move(body)), key);
    co_return std::unexpected(
        refused.cause == ai::provider::AiCause::kNoProviderMessage ? provider_error(kNotEventStream) : refused);
  }
  co_return std::unexpected(ai::provider::provider_rejection_error(text::to_utf8_lossy(std::move(body)), key));
}

// The parameters are taken by value, so the coroutine frame owns them after spawn_model_stream has
// returned.
asio::awaitable<void> model_stream_task(ModelRequest request, std::shared_ptr<async::Notifier> stop_signal,
                                        ModelStreamSender tx) {
  // One waiter serves the request and all body reads. It is prepared before the first wait and
  // passed on by reference, so it has to stay in this frame until the reply is done.
  auto stop = stop_signal->prepare();
  auto done = co_await stream_model_reply(std::move(request), stop, tx);
  // An error comes instead of Finished, never after it: the paths that send Finished return
  // success.
  if (!done) (void)tx.send(ModelStreamItem(std::unexpected(std::move(done.error()))));
  // Leaving drops the stop signal's reference and the sender, which ends
  // the channel.
}

}  // namespace

std::expected<bool, ai::provider::AiError> feed_reply_chunk(ReplyState& state, std::string_view chunk,
                                                            std::string_view key, ModelStreamSender& tx) {
  std::size_t pos = 0;
  while (pos < chunk.size()) {
    // Carriage returns are dropped, so "data: x\r\n\r\n" is stored as "data: x\n\n", even if a
    // chunk ends between "\r" and "\n". With none left, cr is the chunk's size, the rest is
    // appended and pos moves past the end.
    const std::size_t cr = std::min(chunk.find('\r', pos), chunk.size());
    state.buffer.append(chunk.substr(pos, cr - pos));
    pos = cr + 1;
  }
  // A second drain finds the failure that stopped the first one, if any.
  for (;;) {
    auto events = ai::provider::drain_sse_events(state.buffer, state.searched);
    if (!events) return std::unexpected(events.error());
    // A drain that yields no event means the buffer holds only an unfinished one, which waits for
    // the next chunk.
    if (events->empty()) break;
    auto go_on = handle_events(state, std::move(*events), key, tx);
    if (!go_on || !*go_on) return go_on;
  }
  // What stays is an incomplete event; past the bound it never completes
  // into anything readable.
  if (state.buffer.size() > kStreamBufferMax) return std::unexpected(provider_error(ai::provider::kUnreadableEvent));
  return true;
}

std::expected<void, ai::provider::AiError> finish_reply(ReplyState& state, std::string_view key,
                                                        ModelStreamSender& tx) {
  // The body may end without the blank line that closes an event. Leftover text is then treated as
  // one last event, while leftover white space is ignored.
  if (state.buffer.find_first_not_of(" \t\n\f\r") != std::string::npos) {
    auto last = ai::provider::provider_event_text(state.buffer);
    if (!last) return std::unexpected(last.error());
    std::vector<std::string> one;
    one.push_back(std::move(*last));
    auto go_on = handle_events(state, std::move(one), key, tx);
    if (!go_on) return std::unexpected(go_on.error());
    // False means that the reader has left, so neither the open calls nor Finished are sent.
    if (!*go_on) return {};
  }
  // Calls still here never got their block stop, and they are sent before Finished so that the
  // reader does not lose them. They are moved out of the map, so the state cannot serve another
  // reply.
  for (auto& [index, call] : state.pending) {
    if (!finish_tool_call(std::move(call), tx)) return {};
  }
  // One count is enough to report usage, with the other taken as 0: 12 input tokens and no output
  // count give {12, 0}. Without either, usage stays empty, which differs from a reported zero.
  std::optional<Usage> usage;
  if (state.input_tokens || state.output_tokens) {
    usage = Usage{state.input_tokens.value_or(0), state.output_tokens.value_or(0)};
  }
  // Only "tool_use" is told apart; other stop reasons, and a reply that gave none, become EndTurn.
  const auto reason = state.stop_reason == "tool_use" ? FinishReason::ToolUse : FinishReason::EndTurn;
  send_event(tx, ModelStreamEvent{ModelStreamEvent::Finished{reason, usage}});
  return {};
}

std::string sse_data_value(std::string_view event) {
  std::string joined;
  bool first = true;
  std::size_t pos = 0;
  // The comparison includes the size, so a final line without a line feed is read as well. An
  // empty event takes one pass and yields nothing.
  while (pos <= event.size()) {
    const std::size_t end = std::min(event.find('\n', pos), event.size());
    std::string_view line = event.substr(pos, end - pos);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      // The flag is used instead of testing `joined`, because a first data line may be empty and
      // must still be followed by a line feed. The lines "data: a" and "data: b" give "a\nb".
      if (!first) joined += '\n';
      joined += text::trim_unicode(line.substr(5));
      first = false;
    }
    pos = end + 1;
  }
  return joined;
}

// There are three outcomes: an error ends the reply, an empty optional means the event is skipped,
// and a value goes to apply_stream_event. Strings are copied into the result, because the pointers
// found below lead into `doc`, which ends with this call.
std::expected<std::optional<ProviderEvent>, ai::provider::AiError> parse_stream_event(std::string_view event,
                                                                                      std::string_view credential) {
  using Out = std::optional<ProviderEvent>;
  const std::string data = sse_data_value(event);
  // Events without data are skipped before parsing, as empty text would otherwise fail as
  // unreadable JSON.
  if (data.empty()) return Out{};
  auto doc = json::read(data);
  if (!doc) return std::unexpected(provider_error(ai::provider::kUnreadableEvent));
  const std::string* type = doc->is_object() ? json::string_at_pointer(*doc, "/type") : nullptr;
  if (type == nullptr) return Out{};
  // A provider can fail after a 2xx status, and such an event ends the reply with its error.
  if (*type == "error") return std::unexpected(ai::provider::provider_rejection_error(data, credential));
  if (*type == "message_start") {
    auto n = count_at(*doc, "/message/usage/input_tokens");
    if (!n) return Out{};
    return Out{ProviderEvent{ProviderEvent::MessageStart{*n}}};
  }
  if (*type == "message_delta") {
    const std::string* reason = json::string_at_pointer(*doc, "/delta/stop_reason");
    auto n = count_at(*doc, "/usage/output_tokens");
    // Either field alone is worth passing on; only an event with neither is skipped.
    if (reason == nullptr && !n) return Out{};
    return Out{ProviderEvent{
        ProviderEvent::MessageDelta{reason != nullptr ? std::optional<std::string>(*reason) : std::nullopt, n}}};
  }
  if (*type == "content_block_start") {
    const std::string* block_type = json::string_at_pointer(*doc, "/content_block/type");
    const std::string* id = json::string_at_pointer(*doc, "/content_block/id");
    const std::string* name = json::string_at_pointer(*doc, "/content_block/name");
    // A tool call needs a non-empty id and name. Without them the block is never opened, and its
    // later input and stop find nothing pending. Text blocks also end here, since their text is
    // read from the deltas.
    if (block_type == nullptr || *block_type != "tool_use" || id == nullptr || id->empty() || name == nullptr ||
        name->empty()) {
      return Out{};
    }
    return Out{ProviderEvent{ProviderEvent::ToolUseStart{*id, *name, index_of(*doc)}}};
  }
  if (*type == "content_block_delta") {
    const std::string* delta_type = json::string_at_pointer(*doc, "/delta/type");
    if (delta_type == nullptr) return Out{};
    if (*delta_type == "text_delta") {
      const std::string* text = json::string_at_pointer(*doc, "/delta/text");
      if (text == nullptr) return Out{};
      return Out{ProviderEvent{ProviderEvent::TextDelta{*text}}};
    }
    if (*delta_type == "input_json_delta") {
      const std::string* piece = json::string_at_pointer(*doc, "/delta/partial_json");
      if (piece == nullptr) return Out{};
      return Out{ProviderEvent{ProviderEvent::InputJsonDelta{*piece, index_of(*doc)}}};
    }
    return Out{};
  }
  // Sent for blocks of all types; apply_stream_event ignores the stop when no tool call is open at
  // that index.
  if (*type == "content_block_stop") return Out{ProviderEvent{ProviderEvent::BlockStop{index_of(*doc)}}};
  return Out{};
}

std::expected<bool, ai::provider::AiError> apply_stream_event(ReplyState& state, ProviderEvent event,
                                                              ModelStreamSender& tx) {
  return std::visit(
      [&](auto&& e) -> std::expected<bool, ai::provider::AiError> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ProviderEvent::TextDelta>) {
          return send_event(tx, ModelStreamEvent{ModelStreamEvent::Text{std::move(e.text)}});
        } else if constexpr (std::is_same_v<E, ProviderEvent::ToolUseStart>) {
          // A new start at an index still in use replaces the open call, which is then not sent.
          state.pending[e.index] = PendingToolCall{std::move(e.id), std::move(e.name), {}};
          return true;
        } else if constexpr (std::is_same_v<E, ProviderEvent::InputJsonDelta>) {
          auto it = state.pending.find(e.index);
          if (it == state.pending.end()) return true;
          // The limit on the event buffer does not cover this, because input spread over many
          // small events leaves that buffer each time. Testing before the append keeps a single
          // call's input within the limit.
          if (it->second.input_json.size() + e.partial_json.size() > kStreamBufferMax) {
            return std::unexpected(provider_error(ai::provider::kUnreadableEvent));
          }
          it->second.input_json += e.partial_json;
          return true;
        } else if constexpr (std::is_same_v<E, ProviderEvent::BlockStop>) {
          // Taking the entry out of the map before sending keeps finish_reply from sending the
          // same call again.
          auto node = state.pending.extract(e.index);
          if (node.empty()) return true;
          return finish_tool_call(std::move(node.mapped()), tx);
        } else if constexpr (std::is_same_v<E, ProviderEvent::MessageStart>) {
          state.input_tokens = e.input_tokens;
          return true;
        } else {
          // Absent fields leave earlier values alone, so a later event with only a token count
          // keeps the stop reason. Counts replace each other and are not added: 5 and then 40
          // gives 40.
          if (e.stop_reason) state.stop_reason = std::move(*e.stop_reason);
          if (e.output_tokens) state.output_tokens = e.output_tokens;
          return true;
        }
      },
      std::move(event.value));
}

bool finish_tool_call(PendingToolCall call, ModelStreamSender& tx) {
  json::Value input;
  // A tool without parameters may stream no input at all. It gets an empty object, since empty
  // text does not parse as JSON.
  if (text::trim_unicode(call.input_json).empty()) {
    input = json::Value::object({});
  } else if (auto read = json::read(call.input_json)) {
    input = std::move(*read);
  } else {
    // Input that does not parse still reaches the reader as a call: the cut-off text {"a":1
    // becomes an object whose "raw" member holds that text. Input that parses is passed on as it
    // is, even if it is not an object.
    input = json::Value::object({json::Member{
        "raw", json::Value::string(std::string(text::first_code_points(call.input_json, kRawInputChars)))}});
  }
  return send_event(
      tx, ModelStreamEvent{ModelStreamEvent::ToolCall{std::move(call.id), std::move(call.name), std::move(input)}});
}

// Returns at once, while the request runs on `ex`. The caller follows it only through the
// receiver, and letting go of the receiver ends the task.
ModelStreamReceiver spawn_model_stream(const boost::asio::any_io_executor& ex, ModelRequest request,
                                       std::shared_ptr<async::Notifier> stop_signal) {
  auto [tx, rx] = async::unbounded_channel<ModelStreamItem>();
  // A strand of its own: the connection's reads and timers never run on
  // two threads at once, whatever runtime the caller gives.
  asio::co_spawn(asio::make_strand(ex), model_stream_task(std::move(request), std::move(stop_signal), std::move(tx)),
                 asio::detached);
  // `rx` is a structured binding, which a return statement does not move by itself.
  return std::move(rx);
}

}  // namespace kavro::ai::model_call
