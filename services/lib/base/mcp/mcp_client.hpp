#pragma once
// An MCP client session over streamable HTTP on the shared outbound HTTP
// client: initialize (protocol "2025-11-25", no capabilities), requests with
// JSON or event-stream answers, the session id and protocol version headers
// on every later request, a bearer header on every request, a time limit and
// a size bound per HTTP answer, and a pluggable host resolution through
// which the outbound destination check vets every address of every new
// connection. An answer is taken as soon as it is whole (a JSON body at the
// end of its value, an event stream at the event that answers), whether or
// not the server closes the stream. Nothing is pooled: each request opens
// (and resolves) a fresh connection.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "http/http_error.hpp"

namespace kavro::http {
class HttpClient;
}

namespace kavro::mcp {

inline constexpr std::string_view kClientProtocolVersion = "2025-11-25";

// What one answer may carry unless the caller says otherwise.
inline constexpr std::size_t kDefaultAnswerLimit = std::size_t{16} << 20;

struct McpClientOptions {
  std::string url;  // the MCP endpoint, used as given
  // Sent as "Bearer <credential>" on every request, also when empty.
  std::string bearer;
  // Per HTTP request, from connecting until the answer body has ended.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The connect step for host names (see HttpClientOptions::resolve);
  // unset uses the system resolver.
  std::function<boost::asio::awaitable<std::expected<std::vector<std::string>, http::HttpError>>(std::string,
                                                                                                 std::uint16_t)>
      resolve;
  // The HTTP client to send through, with its own destination rule and
  // resolver (timeout and resolve above then only shape each request);
  // unset builds one from the settings above.
  std::shared_ptr<http::HttpClient> http;
  // Bytes one answer body may carry; a longer one fails the request (the
  // reading stops there) with "the server's answer is larger than N bytes".
  std::size_t answer_limit = kDefaultAnswerLimit;
};

// The most tools/list pages list_tools asks for; a server still sending a
// next cursor after them fails the listing.
inline constexpr int kMaxToolListPages = 10;

// One failure: a message and the messages of its causes, outermost first.
struct McpClientError {
  std::string message;
  std::vector<std::string> causes;
  std::optional<unsigned> http_status;      // an unsuccessful answer's status
  bool authorization_required = false;      // 401 with a WWW-Authenticate header
  std::optional<int> rpc_code;              // a JSON-RPC error answer's code
  std::optional<http::HttpErrc> transport;  // the HTTP failure's kind when no answer came

  // message, then every cause, joined by ": ".
  [[nodiscard]] std::string chain_text() const;
};

class McpClient {
 public:
  // Opens a session: `initialize`, then `notifications/initialized`.
  // Fails on a connection or time-out failure, an unsuccessful status, a
  // JSON-RPC error, or an answer that is not MCP (unexpected content type,
  // malformed JSON-RPC, no initialize result, no session id).
  [[nodiscard]] static boost::asio::awaitable<std::expected<McpClient, McpClientError>> open(McpClientOptions options);

  McpClient(McpClient&&) noexcept;
  McpClient& operator=(McpClient&&) noexcept;
  // Dropping an open session ends it in the background (DELETE), without
  // waiting and without reporting the outcome.
  ~McpClient();

  // One request; the result member of the answer.
  [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, McpClientError>> request(std::string method,
                                                                                              nlohmann::json params);
  // Every tool of the server (following next cursors, at most
  // kMaxToolListPages pages; an empty cursor ends them): {"tools": [...]}.
  [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, McpClientError>> list_tools();
  [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, McpClientError>> call_tool(
      std::string name, nlohmann::json arguments);
  // Ends the session now (DELETE), waiting for the answer.
  [[nodiscard]] boost::asio::awaitable<void> close();

  [[nodiscard]] const std::string& session_id() const;
  [[nodiscard]] const std::string& protocol_version() const;
  // The initialize result (serverInfo, capabilities, instructions).
  [[nodiscard]] const nlohmann::json& server_info() const;

 private:
  struct State;
  explicit McpClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kavro::mcp
