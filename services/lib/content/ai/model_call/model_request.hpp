#pragma once
// One model call of a bot reply to a messages-kind provider: the request
// record, its tool list, the posted body with its prompt-cache markers, the
// output-token limit, the messages URL and the request as sent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.hpp"
#include "json/value.hpp"

namespace kavro::ai::model_call {

struct ModelRequest {
  std::string endpoint;
  std::string model;
  std::string api_key;
  std::string system;
  std::vector<json::Value> messages;
  std::optional<json::Value> tools;
  // The message at this position (from 1) carries the cache marker; 0: none.
  std::uint64_t cache_breakpoint = 0;
  // The whole exchange, from sending to the end of the streamed body.
  std::uint64_t timeout_secs = 3600;
};

// The longest tool name the messages API accepts.
inline constexpr std::size_t kModelToolNameMax = 64;

// Whether the messages API accepts `name` as a tool name: 1 to 64 ASCII
// letters, digits, "_" and "-". A request naming any other is refused whole.
[[nodiscard]] bool is_model_tool_name(std::string_view name);

// Module tools are offered only while there are at most this many.
inline constexpr std::size_t kModuleToolsMax = 80;

// The request with its messages replaced; everything else kept.
[[nodiscard]] ModelRequest replace_request_list(ModelRequest request, std::vector<json::Value> messages);

[[nodiscard]] json::Value ephemeral_cache_control();
[[nodiscard]] json::Value cached_text_block(std::string_view text);

// A copy with "oneOf", "allOf" and "anyOf" removed from the top level of
// the input schema.
[[nodiscard]] json::Value model_tool_entry(const json::Value& tool);

// Every built-in tool, then the named module tools whose names no built-in
// tool uses, when there are 1 to 80 of them.
[[nodiscard]] json::Value model_tool_list(std::span<const json::Value> builtin, std::span<const json::Value> module);

// The body object; written with json::write_sorted it is the posted text.
[[nodiscard]] json::Value messages_request_body(std::string_view model, std::uint32_t max_tokens,
                                                std::string_view system, std::span<const json::Value> messages,
                                                const std::optional<json::Value>& tools,
                                                std::uint64_t cache_breakpoint);

// 64000 for the small model family, else 128000.
[[nodiscard]] std::uint32_t model_output_token_limit(std::string_view model);

[[nodiscard]] std::string anthropic_messages_url(std::string_view endpoint);

// The POST as sent: headers in order, the sorted compact body, the time
// limit. The destination rule is left to the caller. Fails only when the
// URL does not parse.
[[nodiscard]] std::expected<http::ClientRequest, http::HttpError> model_http_request(const ModelRequest& request);

}  // namespace kavro::ai::model_call
