#include "mcp/mcp_client.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "http/http_client.hpp"
#include "http/response.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol_version.hpp"
#include "mcp/sse.hpp"

namespace kavro::mcp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
// Body text kept in an error: enough to read a server's complaint, not a
// whole HTML page.
constexpr std::size_t kBodyInError = 512;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view header_of(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) return v;
  }
  return {};
}

// Where the first JSON object or array of a body ends, fed piece by piece;
// each byte is looked at once.
class JsonValueEnd {
 public:
  // The offset in `piece` just past the value's end, once it has ended.
  std::optional<std::size_t> feed(std::string_view piece) {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      const char c = piece[i];
      if (in_string_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && depth_ > 0 && --depth_ == 0) {
        return i + 1;
      }
    }
    return std::nullopt;
  }

 private:
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// The events of a stream as they complete, fed piece by piece; a blank line
// is looked for only in bytes not yet searched.
class EventCollector {
 public:
  // The data of every event completed by `piece`.
  std::vector<std::string> feed(std::string_view piece) {
    // A blank line is two line ends in a row: "\n\n", "\r\r" or "\r\n\r\n";
    // the last bytes searched before are searched again, for one cut inside it.
    const std::size_t searched_to = pending_.size() < 3 ? 0 : pending_.size() - 3;
    pending_.append(piece);
    std::size_t end = std::string::npos;
    for (std::size_t i = searched_to; i + 1 < pending_.size(); ++i) {
      const char a = pending_[i];
      const char b = pending_[i + 1];
      if ((a == '\n' && b == '\n') || (a == '\r' && b == '\r')) {
        end = i + 2;
      } else if (a == '\n' && b == '\r' && i + 2 < pending_.size() && pending_[i + 2] == '\n') {
        end = i + 3;
      }
    }
    if (end == std::string::npos) return {};
    auto events = sse_data(std::string_view(pending_).substr(0, end));
    pending_.erase(0, end);
    return events;
  }

 private:
  std::string pending_;
};

// Whether one of `payloads` is the answer to request `id`.
bool answers(const std::vector<std::string>& payloads, const json& id) {
  for (const auto& p : payloads) {
    auto parsed = parse_body(p);
    if (!parsed) continue;
    for (const auto& m : parsed->messages) {
      if (m.kind == RpcMessage::Kind::kResponse && m.id == id) return true;
    }
  }
  return false;
}

// A request whose time ran out says so, in the time the caller gave it: a
// server that keeps the stream open with comments alone never answered.
McpClientError send_failure(const http::HttpError& error, std::chrono::milliseconds timeout) {
  if (error.kind != http::HttpErrc::kTimeout) {
    McpClientError failed{"error sending request", {error.message}};
    failed.transport = error.kind;
    return failed;
  }
  const auto ms = timeout.count();
  McpClientError failed{ms % 1000 == 0 ? fmt::format("no answer within {} s", ms / 1000)
                                       : fmt::format("no answer within {} ms", ms)};
  failed.transport = error.kind;
  return failed;
}

McpClientError too_large(std::size_t limit) {
  return McpClientError{fmt::format("the server's answer is larger than {} bytes", limit)};
}
}  // namespace

std::string McpClientError::chain_text() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

struct McpClient::State {
  McpClientOptions options;
  std::shared_ptr<http::HttpClient> http;
  http::HttpOrigin origin;
  std::string target;
  std::string session_id;
  std::string version;
  json info;
  std::int64_t next_id = 0;
  asio::any_io_executor ex;
  bool closed = false;

  http::ClientRequest make(std::string method, std::string body) const {
    http::ClientRequest req;
    req.method = std::move(method);
    req.origin = origin;
    req.target = target;
    req.headers.emplace_back("authorization", "Bearer " + options.bearer);
    if (!body.empty()) req.headers.emplace_back("content-type", "application/json");
    req.headers.emplace_back("accept", "application/json, text/event-stream");
    if (!session_id.empty()) req.headers.emplace_back("mcp-session-id", session_id);
    if (!version.empty()) req.headers.emplace_back("mcp-protocol-version", version);
    req.body = std::move(body);
    req.timeout = options.timeout;
    return req;
  }

  // The answer to `message`, its body read up to the answer's end and no
  // further than the answer limit.
  asio::awaitable<std::expected<http::ClientResponse, McpClientError>> exchange(const json& message) const {
    const auto req = make("POST", message.dump());
    auto opening = http->open(req);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(send_failure(opened.error(), options.timeout));
    http::ClientResponse res;
    res.status = opened->status();
    res.headers = opened->headers();
    const auto ctype = header_of(res.headers, "content-type");
    const bool ok = res.status >= 200 && res.status < 300;
    const bool events = ok && starts_with_ci(ctype, "text/event-stream");
    const bool json_body = ok && starts_with_ci(ctype, "application/json");
    const auto id = message.find("id");
    JsonValueEnd value_end;
    EventCollector collector;
    while (true) {
      auto reading = opened->next_chunk();
      auto chunk = co_await std::move(reading);
      if (!chunk) co_return std::unexpected(send_failure(chunk.error(), options.timeout));
      if (chunk->empty()) break;
      if (res.body.size() + chunk->size() > options.answer_limit)
        co_return std::unexpected(too_large(options.answer_limit));
      res.body += *chunk;
      if (json_body) {
        if (auto end = value_end.feed(*chunk)) {
          res.body.resize(res.body.size() - chunk->size() + *end);
          break;
        }
      } else if (events && id != message.end() && answers(collector.feed(*chunk), *id)) {
        break;
      }
    }
    // Dropping the stream before its end closes the connection.
    co_return res;
  }

  // Sends `message`; an unsuccessful status is an error.
  asio::awaitable<std::expected<http::ClientResponse, McpClientError>> post(const json& message) const {
    auto res = co_await exchange(message);
    if (!res) co_return std::unexpected(std::move(res.error()));
    const unsigned status = res->status;
    if (status >= 200 && status < 300) co_return std::move(*res);
    if (status == 401 && !res->header("www-authenticate").empty()) {
      McpClientError e{"the server requires authorization"};
      e.http_status = status;
      e.authorization_required = true;
      co_return std::unexpected(std::move(e));
    }
    // A JSON-RPC error carried by an unsuccessful answer is reported as such.
    if (starts_with_ci(res->header("content-type"), "application/json")) {
      auto parsed = parse_body(res->body);
      if (parsed && parsed->messages.size() == 1 && parsed->messages.front().error) {
        const auto& err = *parsed->messages.front().error;
        McpClientError e{fmt::format("MCP error {}: {}", err.code, err.message)};
        e.http_status = status;
        e.rpc_code = err.code;
        co_return std::unexpected(std::move(e));
      }
    }
    McpClientError e{fmt::format("HTTP {} {}", status, http::reason_phrase(static_cast<int>(status)))};
    if (status >= 300 && status < 400) e.message = "unexpected response: " + e.message;
    if (!res->body.empty()) e.causes.push_back(res->body.substr(0, kBodyInError));
    e.http_status = status;
    co_return std::unexpected(std::move(e));
  }

  // The answer to request `id` in a JSON or event-stream body.
  static std::expected<json, McpClientError> answer_of(const http::ClientResponse& res, const json& id) {
    const auto ctype = res.header("content-type");
    std::vector<std::string> payloads;
    if (starts_with_ci(ctype, "application/json")) {
      payloads.push_back(res.body);
    } else if (starts_with_ci(ctype, "text/event-stream")) {
      payloads = sse_data(res.body);
    } else {
      return std::unexpected(McpClientError{"unexpected content type", {std::string(ctype.empty() ? "none" : ctype)}});
    }
    for (const auto& p : payloads) {
      auto parsed = parse_body(p);
      if (!parsed) return std::unexpected(McpClientError{"malformed JSON-RPC message", {parsed.error().message}});
      for (const auto& m : parsed->messages) {
        if (m.kind != RpcMessage::Kind::kResponse || m.id != id) continue;
        auto result = response_result(m);
        if (!result) {
          McpClientError e{fmt::format("MCP error {}: {}", result.error().code, result.error().message)};
          e.rpc_code = result.error().code;
          return std::unexpected(std::move(e));
        }
        return std::move(*result);
      }
    }
    return std::unexpected(McpClientError{"the server sent no answer to the request"});
  }

  asio::awaitable<void> end_session() {
    if (closed || session_id.empty()) co_return;
    closed = true;
    const auto req = make("DELETE", "");
    auto ignored = co_await http->send(req);
    (void)ignored;
  }
};

McpClient::McpClient(std::shared_ptr<State> state) : state_(std::move(state)) {}
McpClient::McpClient(McpClient&&) noexcept = default;
McpClient& McpClient::operator=(McpClient&&) noexcept = default;

McpClient::~McpClient() {
  if (!state_ || state_->closed || state_->session_id.empty()) return;
  // The state goes in as a coroutine parameter, not a lambda capture: the
  // lambda object is gone by the time the coroutine runs.
  auto end = [](std::shared_ptr<State> state) -> asio::awaitable<void> { co_await state->end_session(); };
  asio::co_spawn(state_->ex, end(state_), asio::detached);
}

asio::awaitable<std::expected<McpClient, McpClientError>> McpClient::open(McpClientOptions options) {
  auto state = std::make_shared<State>();
  state->ex = co_await asio::this_coro::executor;
  auto parsed = http::parse_http_url(options.url);
  if (!parsed) co_return std::unexpected(McpClientError{"invalid MCP endpoint", {parsed.error().message}});
  state->origin = parsed->first;
  state->target = parsed->second;
  if (options.http) {
    state->http = options.http;
  } else {
    http::HttpClientOptions http_options;
    // Nothing idles: every request resolves and checks its destination anew.
    http_options.max_idle_per_host = 0;
    http_options.default_timeout = options.timeout;
    http_options.connect_timeout = options.timeout;
    http_options.resolve = options.resolve;
    state->http = std::make_shared<http::HttpClient>(http_options);
  }
  state->options = std::move(options);

  const json id = state->next_id++;
  json params = {{"protocolVersion", kClientProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "kavro-mcp-client"}, {"version", "0.1.0"}}}};
  // Operands of co_await are named values throughout: g++ 12 mishandles
  // class-type temporaries there (destroys them twice).
  const json init = request_message(id, "initialize", std::move(params));
  auto res = co_await state->post(init);
  if (!res) co_return std::unexpected(res.error());
  auto result = State::answer_of(*res, id);
  if (!result) co_return std::unexpected(result.error());
  if (!result->is_object() || !result->contains("protocolVersion") || !(*result)["protocolVersion"].is_string()) {
    co_return std::unexpected(McpClientError{"the server sent no initialize result"});
  }
  const auto version = (*result)["protocolVersion"].get<std::string>();
  if (!is_supported_version(version)) {
    co_return std::unexpected(McpClientError{"the server chose an unsupported protocol version", {version}});
  }
  const auto sid = res->header("mcp-session-id");
  if (sid.empty()) co_return std::unexpected(McpClientError{"the server sent no session id"});
  state->session_id = std::string(sid);
  state->version = version;
  state->info = std::move(*result);

  const json initialized = notification_message("notifications/initialized", nullptr);
  auto sent = co_await state->post(initialized);
  if (!sent) {
    co_await state->end_session();
    co_return std::unexpected(sent.error());
  }
  co_return McpClient(std::move(state));
}

asio::awaitable<std::expected<json, McpClientError>> McpClient::request(std::string method, json params) {
  const json id = state_->next_id++;
  const json message = request_message(id, method, std::move(params));
  auto res = co_await state_->post(message);
  if (!res) co_return std::unexpected(res.error());
  co_return State::answer_of(*res, id);
}

asio::awaitable<std::expected<json, McpClientError>> McpClient::list_tools() {
  json tools = json::array();
  std::optional<std::string> cursor;
  // A bound on pages, so a server that keeps sending cursors cannot hold
  // the caller forever.
  for (int page = 0;; ++page) {
    if (page == kMaxToolListPages) {
      co_return std::unexpected(
          McpClientError{fmt::format("the server sent more than {} tools/list pages", kMaxToolListPages)});
    }
    json params = json::object();
    if (cursor) params["cursor"] = *cursor;
    std::string method = "tools/list";
    auto r = co_await request(std::move(method), std::move(params));
    if (!r) co_return std::unexpected(r.error());
    if (!r->is_object() || !r->contains("tools") || !(*r)["tools"].is_array()) {
      co_return std::unexpected(McpClientError{"malformed tools/list result"});
    }
    for (auto& t : (*r)["tools"]) tools.push_back(std::move(t));
    auto next = r->find("nextCursor");
    if (next == r->end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    cursor = next->get<std::string>();
  }
  json out = {{"tools", std::move(tools)}};
  co_return out;
}

asio::awaitable<std::expected<json, McpClientError>> McpClient::call_tool(std::string name, json arguments) {
  json params = {{"name", std::move(name)}, {"arguments", std::move(arguments)}};
  std::string method = "tools/call";
  co_return co_await request(std::move(method), std::move(params));
}

asio::awaitable<void> McpClient::close() { co_await state_->end_session(); }

const std::string& McpClient::session_id() const { return state_->session_id; }
const std::string& McpClient::protocol_version() const { return state_->version; }
const json& McpClient::server_info() const { return state_->info; }

}  // namespace kavro::mcp
