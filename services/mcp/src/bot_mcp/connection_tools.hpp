#pragma once
// A caller's remote MCP tools: listed as tool definitions under
// model-visible names ("mcp__<connection>__<tool>") for a bot's reply or an
// agent's tools/list, and called through a fresh session, each call in an
// mcp_audit row opened before any check. Both read the module's
// connections afresh every time; an empty bot name is an agent's own use.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "bot_mcp/credential.hpp"
#include "bot_mcp/remote_session.hpp"
#include "db/db_client.hpp"
#include "request/request_session.hpp"

namespace kavro::bot_mcp {

// Where a caller's connections are read and judged: the module's system
// connection reads connections and secrets and writes audit rows; the
// caller's own session runs the use rule.
struct ConnectionAccess {
  const db::DbClient& db;
  const request::RequestSession& session;
};

// How the remote side is reached and tokens decided; defaults for the service.
struct ConnectionToolOptions {
  OutboundOptions outbound;
  CredentialOptions credential;
  // One connection's listing in all, from its token to its last page.
  std::chrono::milliseconds listing_deadline = outbound_listing_deadline();
};

// The caller's definitions ({name, description, input_schema}, the
// description cut to 512 characters, stored secrets redacted), connections
// in name order, each server's tools in its order. The connections are
// listed side by side, each within options.listing_deadline. Never fails: a
// connection that cannot be used or listed in time is left out, with a
// warning for a refused destination, an unusable token and a failed listing.
[[nodiscard]] boost::asio::awaitable<std::vector<nlohmann::json>> list_connection_tools(
    ConnectionAccess access, std::string caller_record, std::string bot_name, bool heartbeat,
    ConnectionToolOptions options = {});

// One call of a model-visible name: the result text with the credential
// redacted, or the error text ("mcp call was not audited", "mcp tool name
// is not valid: …", "mcp connection {name} is not enabled", "… is not
// available", the destination, https and credential refusals, the remote
// failure cleaned).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> call_connection_tool(
    ConnectionAccess access, std::string caller_record, std::string bot_name, std::string tool_name,
    nlohmann::json arguments, bool heartbeat, ConnectionToolOptions options = {});

// The tool definition's description: the first 512 characters (Unicode
// scalar values) of the remote one.
[[nodiscard]] std::string cut_tool_description(std::string_view description);

}  // namespace kavro::bot_mcp
