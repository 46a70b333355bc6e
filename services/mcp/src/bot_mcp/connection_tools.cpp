/*
 * Lists the tools of a bot's remote MCP connections for a model and calls one of them by its
 * combined name. A listing filters connections by allowlist, use rule and address, asks the
 * remaining servers side by side, and merges their tools in connection order. A call is wrapped in
 * an audit row: the row is opened first, the checks and the remote call run next, and the outcome
 * closes the row. Both paths try the current credential first and, for OAuth, force one refresh
 * when the server refuses it. Tool definitions and results pass through redaction before they are
 * returned.
 */
#include "bot_mcp/connection_tools.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "async/task.hpp"
#include "async/timer.hpp"
#include "audit/audit_rows.hpp"
#include "bot_mcp/connections.hpp"
#include "bot_mcp/destination.hpp"
#include "bot_mcp/error_text.hpp"
#include "bot_mcp/secrets.hpp"
#include "bot_mcp/use_rule.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

namespace kavro::bot_mcp {

namespace asio = boost::asio;
using njson = nlohmann::json;

namespace {

constexpr std::string_view kConnectionToolsTarget = "kavro_mcp::bot_mcp";
constexpr std::size_t kDescriptionCharacters = 512;
constexpr std::string_view kNotAudited = "mcp call was not audited";

// Two statements, so the id is in the last result; open_outbound_audit therefore searches the
// results from the end. The cast makes the id arrive as text.
constexpr std::string_view kOpenAudit =
    "LET $row = (CREATE ONLY mcp_audit SET tool = $tool, user = type::record('user', $user), outcome = 'open', "
    "inputs = $inputs, outputs = {}); RETURN <string>$row.id;";
// The WHERE clause lets a row be completed once: a row whose outcome is already ok or error is
// left as it is.
constexpr std::string_view kCompleteAudit =
    "UPDATE type::record('mcp_audit', $key) SET outcome = $outcome, outputs = { called: $called }, error = IF "
    "$has_error { { message: $message } } ELSE { NONE } WHERE outcome = 'open';";

// Crosses between the two JSON types by way of text. The replace handler turns invalid UTF-8 into
// replacement characters, where dump would otherwise throw; a text the reader refuses gives a
// default Value.
json::Value value_of(const njson& v) {
  auto read = json::read(v.dump(-1, ' ', false, njson::error_handler_t::replace));
  return read ? std::move(*read) : json::Value();
}

njson njson_of(const json::Value& v) { return json::to_nlohmann(v); }

// The result points into the vector and is valid only while that vector lives unchanged. The first
// of several connections with the same name wins.
const BotConnection* find_connection(const std::vector<BotConnection>& connections, std::string_view name) {
  for (const auto& c : connections) {
    const auto* n = c.string_member("name");
    if (n != nullptr && *n == name) return &c;
  }
  return nullptr;
}

// True only for a tools array that is present and empty; a connection without the member is not
// skipped on this ground.
bool empty_allowlist(const BotConnection& connection) {
  const auto* tools = connection.find("tools");
  return tools != nullptr && tools->is_array() && tools->items().empty();
}

// The row id: from the last result to the first, the first non-empty text
// other than "NONE" and "null", searching arrays front to back.
std::optional<std::string> audit_row_id(const json::Value& v) {
  if (v.is_string()) {
    const auto& s = v.as_string();
    if (!s.empty() && s != "NONE" && s != "null") return s;
    return std::nullopt;
  }
  if (v.is_array()) {
    for (const auto& item : v.items()) {
      if (auto id = audit_row_id(item)) return id;
    }
  }
  return std::nullopt;
}

// A failed query and an answer without a usable id both give nothing, and the caller then refuses
// the tool call.
asio::awaitable<std::optional<std::string>> open_outbound_audit(const db::DbClient& db, const std::string& tool,
                                                                const std::string& user, const json::Value& inputs) {
  db::QueryBindings query(db, std::string(kOpenAudit));
  query.bind("tool", tool);
  query.bind("user", user);
  query.bind("inputs", inputs);
  auto results = co_await db::query_statements(std::move(query));
  if (!results) co_return std::nullopt;
  for (auto it = results->rbegin(); it != results->rend(); ++it) {
    if (auto id = audit_row_id(*it)) co_return id;
  }
  co_return std::nullopt;
}

asio::awaitable<void> complete_outbound_audit(const db::DbClient& db, const std::string& id,
                                              const std::expected<std::string, std::string>& outcome) {
  db::QueryBindings query(db, std::string(kCompleteAudit));
  // The statement builds the record from the table name and the bare key, so the key is taken out
  // of the full id first.
  query.bind("key", audit::audit_row_key(id));
  query.bind("outcome", std::string(outcome ? "ok" : "error"));
  // called means that the call produced a result. It is also false when the remote server was
  // reached and the call failed there.
  query.bind("called", outcome.has_value());
  query.bind("has_error", !outcome.has_value());
  query.bind("message", outcome ? std::string() : sanitize_error_text(outcome.error()));
  // A failed completion leaves the row open; the caller still gets its answer.
  auto ignored = co_await db::query_statements(std::move(query));
  (void)ignored;
}

// A remote result's values with the credential redacted; its keys stay.
std::string redact_credential(const std::string& text, const std::string& credential) {
  // An empty credential leaves nothing to redact, so the text goes back as it came.
  if (credential.empty()) return text;
  const std::vector<std::string> secrets{credential};
  return redact_json_text(text, secrets);
}

// The checks and the remote call of call_connection_tool, once the row is open.
asio::awaitable<std::expected<std::string, std::string>> checked_call(ConnectionAccess access, const std::string& user,
                                                                      const std::string& bot_name,
                                                                      const OutboundToolName& parsed, njson arguments,
                                                                      bool heartbeat, ConnectionToolOptions options) {
  const auto& name = parsed.connection;
  // The connections are loaded again, although call_connection_tool has a copy: that one serves
  // the audit row, and a load failure is reported from here. connection points into this vector,
  // which lives until the coroutine ends.
  auto loaded = co_await load_bot_connections(access.db, bot_name);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const auto* connection = find_connection(*loaded, name);
  if (connection == nullptr) co_return std::unexpected(fmt::format("mcp connection {} is not enabled", name));
  // Allowlist, use rule and address are all checked before the credential is read, so a refused
  // call neither reads nor refreshes a token.
  if (!assignment_allows_tool(connection->find("tools"), parsed.tool)) {
    co_return std::unexpected(fmt::format("mcp tool {} is not allowed on {}", parsed.tool, name));
  }
  const UseRuleCall rule{user, bot_name, name, heartbeat};
  if (!co_await evaluate_connection_use_rule(rule, *connection, access.session)) {
    co_return std::unexpected(fmt::format("mcp connection {} is not available", name));
  }
  const auto* url = connection->string_member("url");
  if (url == nullptr) co_return std::unexpected(fmt::format("mcp connection {} has no url", name));
  const bool allow_private = connection_allows_private(*connection);
  // The result is the refusal, so having a value means that the address is not allowed.
  if (auto refused = check_connection_address(*url, allow_private, name))
    co_return std::unexpected(std::move(*refused));
  const bool oauth = connection_auth(*connection) == "oauth";

  // The third argument says whether to force a refresh; the first attempt takes the credential
  // without one.
  auto credential = co_await connection_credential(access.db, *connection, false, options.credential);
  if (!credential) co_return std::unexpected(std::move(credential.error()));
  // Two levels of failure: an error above means that reading or renewing went wrong, while an
  // empty result means that the connection has no credential.
  if (!*credential) co_return std::unexpected(fmt::format("mcp connection {} has no credential", name));
  std::string token = std::move(**credential);

  // The arguments are not moved here, because the retry below may need them again.
  auto called = co_await call_remote_tool(name, *url, token, allow_private, parsed.tool, arguments, options.outbound);
  // The server refused the token (401): one forced refresh, then once more.
  if (!called && oauth && called.error().credential_refused) {
    // Only a refused OAuth credential gets this second attempt; with another kind of credential
    // the first failure is final.
    auto renewed = co_await connection_credential(access.db, *connection, true, options.credential);
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    if (!*renewed) co_return std::unexpected(needs_sign_in_text(name));
    // The new token replaces the old one so that the redaction below covers the credential sent
    // last.
    token = std::move(**renewed);
    called = co_await call_remote_tool(name, *url, token, allow_private, parsed.tool, std::move(arguments),
                                       options.outbound);
  }
  if (called) co_return redact_credential(*called, token);
  co_return std::unexpected(name_destination_refusal(name, called.error().destination_refused,
                                                     sanitize_error_text(called.error().text, token)));
}

// One connection's remote tools, with the single forced refresh of an
// OAuth token the server refused; nothing when the listing failed.
asio::awaitable<std::optional<std::vector<RemoteToolEntry>>> connection_remote_tools(
    ConnectionAccess access, const BotConnection& connection, const std::string& name, const std::string& url,
    bool allow_private, const ConnectionToolOptions& options) {
  // The parameters are references, so the caller's coroutine has to keep the connection, texts and
  // options alive until the listing ends.
  auto credential = co_await connection_credential(access.db, connection, false, options.credential);
  if (!credential) {
    log::warn(kConnectionToolsTarget, "bot mcp token was not usable",
              {{"connection", name}, {"error", credential.error()}});
    co_return std::nullopt;
  }
  // A connection without a credential is left out without a log line, unlike one whose credential
  // could not be used.
  if (!*credential) co_return std::nullopt;
  auto listed = co_await list_remote_tools(name, url, **credential, allow_private, options.outbound);
  if (!listed && connection_auth(connection) == "oauth" && listed.error().credential_refused) {
    auto renewed = co_await connection_credential(access.db, connection, true, options.credential);
    if (!renewed || !*renewed) {
      log::warn(kConnectionToolsTarget, "bot mcp tool list failed", {{"connection", name}});
      co_return std::nullopt;
    }
    // The second result stands whatever it is: another refused token ends in the warning below,
    // not in another refresh.
    listed = co_await list_remote_tools(name, url, **renewed, allow_private, options.outbound);
  }
  if (!listed) {
    log::warn(kConnectionToolsTarget, "bot mcp tool list failed",
              {{"connection", name}, {"error", listed.error().text}});
    co_return std::nullopt;
  }
  co_return std::move(*listed);
}

// One connection's listing as a task of its own, within the listing deadline.
struct ListingJob {
  std::string name, url;
  bool allow_private = false;
  // Borrowed from the vector that list_connection_tools loads, which has to outlive the listing.
  const BotConnection* connection = nullptr;
};

asio::awaitable<std::optional<std::vector<RemoteToolEntry>>> bounded_listing(ConnectionAccess access, ListingJob job,
                                                                             ConnectionToolOptions options,
                                                                             std::chrono::milliseconds deadline) {
  // The listing shares ownership of the slot it writes to, so the slot exists for as long as
  // either side holds it.
  auto result = std::make_shared<std::optional<std::vector<RemoteToolEntry>>>();
  // The lambda captures nothing and takes everything as parameters by value. Parameters are kept
  // in the coroutine frame, whereas captures would live in the lambda object and could be gone
  // when the coroutine resumes.
  auto listing = [](ConnectionAccess a, ListingJob j, ConnectionToolOptions o,
                    std::shared_ptr<std::optional<std::vector<RemoteToolEntry>>> out) -> asio::awaitable<void> {
    *out = co_await connection_remote_tools(a, *j.connection, j.name, j.url, j.allow_private, o);
  };
  // Copied before job is moved into the listing, because the warning still needs the name.
  const std::string name = job.name;
  const bool in_time = co_await async::within(listing(access, std::move(job), std::move(options), result), deadline);
  if (!in_time) {
    log::warn(kConnectionToolsTarget, "bot mcp tool list failed",
              {{"connection", name}, {"error", fmt::format("no listing within {} ms", deadline.count())}});
    co_return std::nullopt;
  }
  // Finishing in time does not mean success: the slot is still empty when the listing itself
  // failed.
  co_return std::move(*result);
}

}  // namespace

std::string cut_tool_description(std::string_view description) {
  // The JSON reader admits only valid UTF-8, so no character is cut.
  return std::string(text::first_code_points(description, kDescriptionCharacters));
}

asio::awaitable<std::vector<njson>> list_connection_tools(ConnectionAccess access, std::string caller_record,
                                                          std::string bot_name, bool heartbeat,
                                                          ConnectionToolOptions options) {
  // Gives the credential code the same outbound options as the tool traffic, before options is
  // copied into the listings.
  options.credential.outbound = options.outbound;
  std::vector<njson> out;
  const auto user = user_id_from_record(caller_record);
  // An unusable caller record or a failed load gives an empty list, not an error, so the bot
  // simply sees no connection tools.
  if (!user) co_return out;
  auto loaded = co_await load_bot_connections(access.db, bot_name);
  if (!loaded) co_return out;
  // The use rules run in the caller's session, one after another; the
  // listings then run side by side, each within its deadline, so one slow
  // or endless server costs the caller that deadline at most, once.
  std::vector<ListingJob> jobs;
  for (const auto& connection : *loaded) {
    const auto* name = connection.string_member("name");
    const auto* url = connection.string_member("url");
    // These checks read only the loaded row, so they come before the use rule, which is evaluated
    // in the caller's session.
    if (name == nullptr || url == nullptr || empty_allowlist(connection)) continue;
    const UseRuleCall rule{*user, bot_name, *name, heartbeat};
    if (!co_await evaluate_connection_use_rule(rule, connection, access.session)) continue;
    const bool allow_private = connection_allows_private(connection);
    if (check_connection_address(*url, allow_private, *name)) {
      log::warn(kConnectionToolsTarget, "bot mcp destination is not allowed", {{"connection", *name}});
      continue;
    }
    // The pointer stays valid because the loaded vector is not changed after this and lives until
    // the function returns.
    jobs.push_back(ListingJob{*name, *url, allow_private, &connection});
  }
  const auto ex = co_await asio::this_coro::executor;
  std::vector<async::Task<std::optional<std::vector<RemoteToolEntry>>>> tasks;
  tasks.reserve(jobs.size());
  for (const auto& job : jobs)
    tasks.push_back(async::spawn(ex, bounded_listing(access, job, options, options.listing_deadline)));
  // Joined in the order of the jobs, so the tools come out in connection order whichever server
  // answers first.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    auto joined = co_await tasks[i].join();
    // The outer level is empty when the task itself failed, the inner one when the listing gave
    // nothing. Either way only this connection's tools are missing.
    if (!joined || !*joined) continue;
    auto& remote = **joined;
    const auto& connection = *jobs[i].connection;
    const auto* name = &jobs[i].name;
    // Read after the listing, which may have forced a token refresh. Without the secrets the
    // definitions could not be redacted, so the connection's tools are left out.
    auto secrets = co_await read_connection_secrets(access.db, connection);
    if (!secrets) continue;
    for (auto& entry : remote) {
      // The server may offer more than the assignment allows, so each tool is checked by its
      // remote name before the combined name is built.
      if (!assignment_allows_tool(connection.find("tools"), entry.name)) continue;
      // A tool whose combined name cannot be formed is skipped on its own; the connection's other
      // tools are still listed.
      auto model_name = outbound_tool_name(*name, entry.name);
      if (!model_name) {
        log::warn(kConnectionToolsTarget, "bot mcp tool name was skipped", {{"connection", *name}});
        continue;
      }
      njson definition = {{"name", std::move(*model_name)},
                          {"description", cut_tool_description(entry.description)},
                          {"input_schema", std::move(entry.input_schema)}};
      // Redaction works on json::Value, so the definition is converted there and back.
      out.push_back(njson_of(redact_json_secrets(value_of(definition), *secrets)));
    }
  }
  co_return out;
}

asio::awaitable<std::expected<std::string, std::string>> call_connection_tool(
    ConnectionAccess access, std::string caller_record, std::string bot_name, std::string tool_name, njson arguments,
    bool heartbeat, ConnectionToolOptions options) {
  options.credential.outbound = options.outbound;
  const auto user = user_id_from_record(caller_record);
  // The audit row needs a user, so a caller record without one ends the call before anything is
  // read.
  if (!user) co_return std::unexpected(std::string(kNotAudited));
  const auto parsed = parse_outbound_tool_name(tool_name);
  // Refused without an audit row, whose inputs need the connection and tool that the name
  // contains.
  if (!parsed) co_return std::unexpected("mcp tool name is not valid: " + tool_name);

  auto loaded = co_await load_bot_connections(access.db, bot_name);
  // A failed load or an unknown connection does not end the call here: the attempt is still
  // audited, and checked_call then returns the error.
  const BotConnection* found = loaded ? find_connection(*loaded, parsed->connection) : nullptr;
  const json::Value no_connection = json::Value::object({});
  auto secrets = co_await read_connection_secrets(access.db, found != nullptr ? *found : no_connection);
  // What is not known is recorded as a default Value: the bot for an agent's call and the use rule
  // for an unknown connection. The arguments are left out in the same way when the secrets could
  // not be read, because they could not be redacted.
  auto inputs = json::Value::object({
      {"bot", bot_name.empty() ? json::Value() : json::Value::string(bot_name), {}},
      {"caller_kind", json::Value::string(bot_name.empty() ? "agent" : "bot"), {}},
      {"connection", json::Value::string(parsed->connection), {}},
      {"tool", json::Value::string(parsed->tool), {}},
      {"use_rule", found != nullptr ? json::Value::string(connection_use_rule_name(*found)) : json::Value(), {}},
      {"heartbeat", json::Value::boolean(heartbeat), {}},
      {"arguments", secrets ? redact_json_secrets(value_of(arguments), *secrets) : json::Value(), {}},
  });
  // The row must exist before the checks and the remote call. If it cannot be opened, the tool is
  // not called, so no call runs without a trace.
  const auto row = co_await open_outbound_audit(access.db, tool_name, *user, inputs);
  if (!row) co_return std::unexpected(std::string(kNotAudited));

  auto outcome =
      co_await checked_call(access, *user, bot_name, *parsed, std::move(arguments), heartbeat, std::move(options));
  // Reached for results and errors alike. A tool that the allowlist refuses, for instance, takes
  // its row from open to error with called false, and the caller gets the same error text.
  co_await complete_outbound_audit(access.db, *row, outcome);
  co_return outcome;
}

}  // namespace kavro::bot_mcp
