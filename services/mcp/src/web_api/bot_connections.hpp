#pragma once
// The /api/web endpoints through which a module's web app manages its bots'
// outbound MCP connections (list, save, remove), and the rules they share:
// the strict write record and its checks, the $args of the save function,
// the redaction of returned rows, the refusal that carries only known texts,
// and the OAuth callback address on the module's web app. The connection
// rules themselves are the module's database functions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/response.hpp"
#include "http/router.hpp"
#include "http_door/http_door.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"
#include "web_api/json_route.hpp"

namespace kavro::web_api {

inline constexpr std::string_view kNameTheConnection = "Name the connection.";
// A connection's address that is no web address, in the words of the page's
// field ("Server address").
inline constexpr std::string_view kServerAddressRefused =
    "The server address must start with http:// or https://, hold no spaces, and be at most 2048 characters long.";
inline constexpr std::string_view kOriginNotConfigured = "The Web App origin is not configured.";

struct BotAssignment {
  std::string bot;
  // Absent, null and a list reach the save function as three states.
  std::optional<std::optional<std::vector<std::string>>> tools;
};

struct ConnectionWrite {
  std::string name;
  std::string url;
  std::optional<std::string> setup_url;
  std::optional<std::string> auth;
  std::optional<bool> enabled;
  std::optional<bool> allow_private;
  std::optional<std::string> use_rule;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::vector<std::string>> scopes;
  std::vector<BotAssignment> bots;
};

struct FinishBody {
  std::string name;
  std::string callback_url;
};

struct RemoveBody {
  std::string name;
  std::optional<std::string> bot;
};

[[nodiscard]] std::expected<ConnectionWrite, std::string> decode_connection_write(const json::Value& body);
[[nodiscard]] std::expected<RemoveBody, std::string> decode_remove_body(const json::Value& body);
[[nodiscard]] std::expected<FinishBody, std::string> decode_finish_body(const json::Value& body);
// The list's body: an object without members.
[[nodiscard]] std::expected<bool, std::string> decode_empty_body(const json::Value& body);

// 1 to 32 bytes: a lower-case ASCII letter, then lower-case letters and digits.
[[nodiscard]] bool is_connection_name(std::string_view text);
// 1 to 64 bytes of lower-case ASCII letters, digits, '_' and '-'.
[[nodiscard]] bool is_path_token(std::string_view text);

// Nothing when the write passes; else the first failing rule's text.
[[nodiscard]] std::optional<std::string> validate_connection_write(const ConnectionWrite& write);

// The $args of one fn::bot_mcp_save call; never the client secret.
[[nodiscard]] json::Value connection_save_args(const ConnectionWrite& write, const BotAssignment* assignment);

// Secrets out of an object's own members; `client_secret_stored` for a
// boolean `client_secret`. Other values stay.
void redact_connection_row(json::Value& row);

// The known text a failure carries, else "The request was refused."; a text
// that may carry a credential is never chosen from.
[[nodiscard]] std::string connection_error_text(std::string_view failure);
// 400 "bad_path" with connection_error_text, and the suffix when uncertain.
[[nodiscard]] http::Response classify_connection_error(std::string_view failure, bool uncertain);
// 200 {"effect", "result"} plus any extra members, in byte order of names.
[[nodiscard]] http::Response connection_reply(json::Value result, bool uncertain, std::vector<json::Member> extra = {});

// The module keys of the target's chain, root excluded; empty for the root.
[[nodiscard]] std::vector<std::string> module_address_names(const request::RequestSession& session);
// origin + "/modules/<key>"… + "/bots/connections/callback/" + name, or the refusal text.
[[nodiscard]] std::expected<std::string, std::string> connection_callback_url(
    std::string_view origin, const std::vector<std::string>& module_keys, std::string_view name);

// Mounts POST /bots/mcp/list, /bots/mcp/save, /bots/mcp/remove and the
// OAuth sign-in's /bots/mcp/oauth/begin and /bots/mcp/oauth/finish.
void add_bot_connection_routes(http::Router& router, const SharedDoor& state);

}  // namespace kavro::web_api
