#pragma once
// The MCP client side of a bot's outbound connection: one fresh session per
// operation (a tool listing or a tool call) over the checked outbound HTTP
// client, the listing of a server's tools, one remote tool call and its
// result text. Nothing is pooled or cached; every failure is one cleaned
// text that never holds the credential.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>  // complete type: a member holds a json value

#include "bot_mcp/outbound_http.hpp"
#include "mcp/mcp_client.hpp"

namespace kavro::bot_mcp {

// How outbound sessions reach their servers: the per-request time limit,
// the host lookup (the system resolver when unset) and the bounds of what a
// server may make the service hold (outbound_http.hpp). Tests shorten the
// one and inject the other.
struct OutboundOptions {
  std::chrono::milliseconds timeout = kOutboundRequestTimeout;
  NameLookup lookup;
  std::size_t answer_limit = outbound_answer_limit();
  std::size_t listing_limit = outbound_listing_limit();
};

// A remote failure: its text, cleaned with the credential, and whether the
// server refused the credential (it answered status 401), which is what
// decides a forced token refresh.
struct RemoteFailure {
  std::string text;
  bool credential_refused = false;
  bool destination_refused = false;  // the outbound rule let no address through
};

// The destination check of the URL, the outbound client, the MCP
// handshake with "Bearer <credential>" on every request. Fails with
// "mcp connection {name} destination is not allowed" for a refused
// destination (by text or at connect time), else the failure's chain text,
// cleaned with the credential.
[[nodiscard]] boost::asio::awaitable<std::expected<mcp::McpClient, RemoteFailure>> open_connection_session(
    std::string connection_name, std::string url, std::string credential, bool allow_private,
    OutboundOptions options = {});

// At most this many tools are taken from one connection.
inline constexpr std::size_t kMaxToolsPerConnection = 32;

struct RemoteToolEntry {
  std::string name;
  std::string description;      // empty when the server gives none
  nlohmann::json input_schema;  // always an object schema: {"type":"object",…}
};

// The input schema a remote tool is relayed with: its own when that is an
// object whose "type" is "object", {"type":"object"} added to an object
// without a "type" and for a tool that gives none; nothing (the tool is not
// relayed) for any other value, which MCP clients refuse in a listing.
[[nodiscard]] std::optional<nlohmann::json> relayed_input_schema(const nlohmann::json& tool);

// The server's tools in its order across pages, at most 32 (no page is
// asked for once 32 are held); paging stops at an empty or absent cursor
// and fails after mcp::kMaxToolListPages pages, and once the kept
// definitions pass options.listing_limit bytes ("mcp connection {name} tool
// list is larger than N bytes").
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<RemoteToolEntry>, RemoteFailure>> list_remote_tools(
    std::string connection_name, std::string url, std::string credential, bool allow_private,
    OutboundOptions options = {});

// One tools/call: `arguments` go along only when they are an object. The
// result text (a remote isError result included) or the failure's own
// message, cleaned with the credential.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, RemoteFailure>> call_remote_tool(
    std::string connection_name, std::string url, std::string credential, bool allow_private, std::string tool_name,
    nlohmann::json arguments, OutboundOptions options = {});

// A tools/call result rebuilt as compact JSON: resultType, content,
// structuredContent, isError, _meta in this order, each when present
// (content always), content blocks holding only their kind's members.
[[nodiscard]] std::string remote_result_text(const nlohmann::json& result);

// "mcp__" + connection + "__" + tool, or nothing when the tool name is
// empty or holds anything but ASCII letters, digits, '_' and '-', or the
// whole name passes 64 bytes.
[[nodiscard]] std::optional<std::string> outbound_tool_name(std::string_view connection, std::string_view tool);

// The connection and the remote tool of a model-visible name: the rest after
// "mcp__" split at its first "__", both parts non-empty.
struct OutboundToolName {
  std::string connection;
  std::string tool;
};
[[nodiscard]] std::optional<OutboundToolName> parse_outbound_tool_name(std::string_view name);

}  // namespace kavro::bot_mcp
