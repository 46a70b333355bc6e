#pragma once
// A reply in the provider's published streaming event format: a text block
// in two pieces, a ping, a tool call whose input arrives in two pieces that
// cut a member name in half, and the closing events with usage.

#include <string>
#include <variant>

#include "ai/model_call/model_stream.hpp"
#include "json/writer.hpp"

namespace kavro::ai::test {

inline const std::string kToolTranscript =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"claude-x","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1}}})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
    "\n\n"
    "event: ping\n"
    R"(data: {"type": "ping"})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"
    "\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\" "
    "w\xc3\xb6rld\"}}"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":0})"
    "\n\n"
    "event: content_block_start\n"
    R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"read_file","input":{}}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})"
    "\n\n"
    "event: content_block_delta\n"
    R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"th\": \"a.md\"}"}})"
    "\n\n"
    "event: content_block_stop\n"
    R"(data: {"type":"content_block_stop","index":1})"
    "\n\n"
    "event: message_delta\n"
    R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":42}})"
    "\n\n"
    "event: message_stop\n"
    R"(data: {"type":"message_stop"})"
    "\n\n";

// The same with every line ended by carriage return and line feed.
inline std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// An item as a short text, so a whole reply compares in one line.
inline std::string describe_item(const ai::model_call::ModelStreamItem& item) {
  if (!item) return "fail:" + item.error().message;
  if (const auto* t = std::get_if<ai::model_call::ModelStreamEvent::Text>(&item->value)) return "text:" + t->text;
  if (const auto* c = std::get_if<ai::model_call::ModelStreamEvent::ToolCall>(&item->value)) {
    return "tool:" + c->id + ":" + c->name + ":" + json::write_compact(c->input);
  }
  const auto& f = std::get<ai::model_call::ModelStreamEvent::Finished>(item->value);
  std::string out = f.reason == ai::model_call::FinishReason::ToolUse   ? "finished:tool_use"
                    : f.reason == ai::model_call::FinishReason::Stopped ? "finished:stopped"
                                                                        : "finished:end_turn";
  if (f.usage) out += ":" + std::to_string(f.usage->input_tokens) + "/" + std::to_string(f.usage->output_tokens);
  return out;
}

}  // namespace kavro::ai::test
