// The MCP transport's readers of what a client POSTs and a remote server
// streams back: the JSON-RPC body reader and the server-sent-event reader.
// A message that reads, written again the way the service writes messages,
// reads as the same message; a refusal is one of the two JSON-RPC codes.
// The data of every event read, written back as events, reads the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_input.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/sse.hpp"

namespace {

using kavro::fuzz::require;
using kavro::mcp::RpcMessage;

nlohmann::json written(const RpcMessage& m) {
  switch (m.kind) {
    case RpcMessage::Kind::kRequest:
      return kavro::mcp::request_message(m.id, m.method, m.params);
    case RpcMessage::Kind::kNotification:
      return kavro::mcp::notification_message(m.method, m.params);
    case RpcMessage::Kind::kResponse:
      break;
  }
  if (m.error) return kavro::mcp::error_message(m.id, *m.error);
  return kavro::mcp::result_message(m.id, m.result);
}

void body_round_trip(std::string_view body) {
  const auto parsed = kavro::mcp::parse_body(body);
  if (!parsed) {
    const int code = parsed.error().code;
    require(code == kavro::mcp::kParseError || code == kavro::mcp::kInvalidRequest, "a refusal is a JSON-RPC one");
    return;
  }
  require(!parsed->messages.empty(), "a body holds a message");
  require(parsed->batch || parsed->messages.size() == 1, "only a batch holds several");
  for (const auto& message : parsed->messages) {
    const std::string text = written(message).dump();
    const auto again = kavro::mcp::parse_body(text);
    require(again.has_value() && again->messages.size() == 1, "a written message reads back");
    const auto& back = again->messages.front();
    require(back.kind == message.kind && back.method == message.method, "the kind and method survive");
    require(back.id == message.id, "the id survives");
    if (message.kind == RpcMessage::Kind::kResponse) {
      const auto result = kavro::mcp::response_result(back);
      require(result.has_value() == !message.error.has_value(), "a response is a result or an error");
      if (message.error) {
        require(result.error().code == message.error->code && result.error().message == message.error->message,
                "an error survives");
      }
    }
  }
}

void events_round_trip(std::string_view stream) {
  const auto data = kavro::mcp::sse_data(stream);
  std::string rewritten;
  for (const auto& d : data) {
    std::string_view rest = d;
    while (true) {
      const auto nl = rest.find('\n');
      rewritten += "data: ";
      rewritten += rest.substr(0, nl);
      rewritten += '\n';
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    rewritten += '\n';
  }
  require(kavro::mcp::sse_data(rewritten) == data, "events written back read the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  body_round_trip(text);
  events_round_trip(text);
  return 0;
}
