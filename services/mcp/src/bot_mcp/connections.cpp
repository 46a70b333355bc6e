/*
 * Loads connection rows through one of two fixed queries and builds the argument object for saving
 * a connection. load_bot_connections picks the query by whether the bot name is empty; rows loaded
 * for a bot also carry the assignment's tools, the value assignment_allows_tool is written to
 * judge. On the saving side, save_function_args starts from the name and adds the optional keys
 * through put_arg, which overwrites a key instead of repeating it.
 */
#include "bot_mcp/connections.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "json/writer.hpp"

namespace kavro::bot_mcp {
namespace {

// Selects no tools column, so a lookup of tools on these rows finds nothing, which
// assignment_allows_tool takes as every tool allowed.
constexpr std::string_view kAllConnections =
    "SELECT name, url, enabled, auth, credential_key, use_rule, allow_private, oauth_client_id, oauth_scopes "
    "FROM bot_mcp WHERE enabled = true ORDER BY name;";

constexpr std::string_view kBotConnections =
    "RETURN SELECT connection.name AS name, connection.url AS url, connection.enabled AS enabled, "
    "connection.auth AS auth, connection.credential_key AS credential_key, connection.use_rule AS use_rule, "
    "<bool>(connection.allow_private ?? false) AS allow_private, connection.oauth_client_id AS oauth_client_id, "
    "connection.oauth_scopes AS oauth_scopes, tools FROM bot_mcp_assignment "
    "WHERE bot = (SELECT VALUE id FROM ONLY bot WHERE name_key = string::lowercase(string::trim($name))) "
    "ORDER BY connection.name;";

}  // namespace

boost::asio::awaitable<std::expected<std::vector<BotConnection>, std::string>> load_bot_connections(
    const db::DbClient& db, std::string bot_name) {
  // Only a zero-length name selects the whole module; a name of blanks goes to the bot query and
  // is trimmed there.
  if (bot_name.empty()) {
    auto rows = co_await db::query_statement(db::QueryBindings(db, std::string(kAllConnections)));
    if (!rows) co_return std::unexpected(rows.error().text());
    if (!rows->is_array()) co_return std::unexpected(std::string("mcp connections were not available"));
    co_return std::move(rows->items());
  }
  db::QueryBindings query(db, std::string(kBotConnections));
  query.bind("name", bot_name);
  auto rows = co_await db::query_statement(std::move(query));
  if (!rows) co_return std::unexpected(rows.error().text());
  if (!rows->is_array())
    co_return std::unexpected(fmt::format("bot mcp connections returned {}", json::write_compact(*rows)));
  std::vector<BotConnection> enabled;
  for (auto& row : rows->items()) {
    // A row stays only when enabled is the boolean true; absent, null or the text "true" drops it.
    // The flag points into the row, so it is read before the row is moved out.
    const auto* flag = row.find("enabled");
    if (flag != nullptr && flag->is_bool() && flag->as_bool()) enabled.push_back(std::move(row));
  }
  co_return enabled;
}

// Matching is exact and case-sensitive: with ["search"], "search" passes and "Search" does not. An
// empty list allows nothing, and items that are not text are skipped.
bool assignment_allows_tool(const json::Value* tools, std::string_view tool_name) {
  if (tools == nullptr || tools->is_null()) return true;
  if (!tools->is_array()) return false;
  for (const auto& t : tools->items()) {
    if (t.is_string() && t.as_string() == tool_name) return true;
  }
  return false;
}

// Replacing in place keeps the key's position among the members; a new key goes to the end.
void put_arg(json::Value& args, std::string_view key, json::Value value) {
  for (auto& m : args.members()) {
    if (m.name == key) {
      m.value = std::move(value);
      return;
    }
  }
  args.members().push_back(json::Member{std::string(key), std::move(value), {}});
}

// No texts give an empty array, not null; assignment_allows_tool reads those two in opposite ways.
json::Value text_list(const std::vector<std::string>& texts) {
  std::vector<json::Value> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.push_back(json::Value::string(t));
  return json::Value::array(std::move(items));
}

// Each test asks whether the optional is set, not what it holds, so enabled = false or an empty
// use_rule is still written.
void put_connection_core_fields(json::Value& args, const std::optional<std::string>& bot,
                                const std::optional<std::vector<std::string>>& tools, std::optional<bool> enabled,
                                const std::optional<std::string>& use_rule) {
  if (bot) put_arg(args, "bot", json::Value::string(*bot));
  if (tools) put_arg(args, "tools", text_list(*tools));
  if (enabled) put_arg(args, "enabled", json::Value::boolean(*enabled));
  if (use_rule) put_arg(args, "use_rule", json::Value::string(*use_rule));
}

void put_connection_oauth_fields(json::Value& args, std::optional<bool> allow_private,
                                 const std::optional<std::string>& client_id,
                                 const std::optional<std::vector<std::string>>& scopes) {
  if (allow_private) put_arg(args, "allow_private", json::Value::boolean(*allow_private));
  if (client_id) put_arg(args, "client_id", json::Value::string(*client_id));
  if (scopes) put_arg(args, "scopes", text_list(*scopes));
}

json::Value save_function_args(const tool_kit::BotMcpSaveArgs& call) {
  auto args = json::Value::object({{"name", json::Value::string(call.name), {}}});
  if (call.auth) put_arg(args, "auth", json::Value::string(*call.auth));
  if (call.url) put_arg(args, "url", json::Value::string(*call.url));
  if (call.setup_url) put_arg(args, "setup_url", json::Value::string(*call.setup_url));
  if (call.bearer) put_arg(args, "bearer", json::Value::string(*call.bearer));
  put_connection_core_fields(args, call.bot, call.tools, call.enabled, call.use_rule);
  put_connection_oauth_fields(args, call.allow_private, call.client_id, call.scopes);
  return args;
}

}  // namespace kavro::bot_mcp
