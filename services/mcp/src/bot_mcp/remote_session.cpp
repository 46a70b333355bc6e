/*
 * Opens one short-lived MCP client session per operation and turns what the server sends into
 * cleaned values. list_remote_tools and call_remote_tool both go through open_connection_session,
 * which checks the destination, builds the HTTP client and does the handshake, in that order, and
 * ends with a RemoteFailure at the first step that fails. Listings then pass relayed_input_schema
 * and a running byte count, call results pass remote_result_text. The two name functions at the
 * end join a connection and a tool into one flat name and split it again, without any network use.
 */
#include "bot_mcp/remote_session.hpp"

#include <utility>

#include <fmt/format.h>

#include "bot_mcp/destination.hpp"
#include "bot_mcp/error_text.hpp"
#include "http/http_client.hpp"

namespace kavro::bot_mcp {

namespace asio = boost::asio;
using njson = nlohmann::json;

namespace {

bool destination_refused(const mcp::McpClientError& error) {
  return error.transport == http::HttpErrc::kDestinationRefused;
}

// Used for failures while opening. The text is cleaned before name_destination_refusal gets it,
// together with the flag that the error itself reports.
RemoteFailure session_failure(const mcp::McpClientError& error, std::string_view connection_name,
                              std::string_view credential) {
  const bool refused = destination_refused(error);
  return RemoteFailure{
      name_destination_refusal(connection_name, refused, sanitize_error_text(error.chain_text(), credential)),
      error.http_status == 401u, refused};
}

// Used once a session is open. The caller picks the text: list_remote_tools passes the whole error
// chain, call_remote_tool only the error's own message. Both flags come from the error and not
// from the text, so the shorter text loses neither.
RemoteFailure request_failure(const mcp::McpClientError& error, std::string text, std::string_view credential) {
  return RemoteFailure{sanitize_error_text(text, credential), error.http_status == 401u, destination_refused(error)};
}

// What one kept definition costs a listing.
std::size_t entry_bytes(const RemoteToolEntry& entry) {
  // The schema counts at its compact serialized size. Name "add", description "Adds" and schema
  // {"type":"object"} cost 3 + 4 + 17 = 24 bytes. The replace handler substitutes invalid UTF-8
  // from the server, where the default strict handler would throw.
  return entry.name.size() + entry.description.size() +
         entry.input_schema.dump(-1, ' ', false, njson::error_handler_t::replace).size();
}

// The members a content block of each kind defines; others are dropped.
const std::vector<std::string_view>* block_members(std::string_view type) {
  // The lists are static because callers receive pointers to them; they are built once and outlive
  // each call.
  static const std::vector<std::string_view> text{"type", "text", "annotations", "_meta"};
  static const std::vector<std::string_view> media{"type", "data", "mimeType", "annotations", "_meta"};
  static const std::vector<std::string_view> resource{"type", "resource", "annotations", "_meta"};
  static const std::vector<std::string_view> link{"type",     "uri",  "name",  "title",       "description",
                                                  "mimeType", "size", "icons", "annotations", "_meta"};
  if (type == "text") return &text;
  if (type == "image" || type == "audio") return &media;
  if (type == "resource") return &resource;
  if (type == "resource_link") return &link;
  return nullptr;
}

// Trims only the kinds block_members knows. {"type":"text","text":"hi","x":1} loses "x", while a
// non-object, a block without a text "type" or one of an unknown kind is returned whole. A listed
// member that the block lacks is left out, not written as null.
njson content_block(const njson& block) {
  if (!block.is_object()) return block;
  const auto type = block.find("type");
  const auto* members =
      type != block.end() && type->is_string() ? block_members(type->get_ref<const std::string&>()) : nullptr;
  if (members == nullptr) return block;
  njson out = njson::object();
  for (auto name : *members) {
    const auto it = block.find(name);
    if (it != block.end()) out[std::string(name)] = *it;
  }
  return out;
}

// Writes into a string that already holds the opening brace, so a size above 1 means an earlier
// member needs a comma after it. Building the text by hand keeps the members in call order; an
// njson object would sort them by name.
void append_member(std::string& out, std::string_view name, const njson& value) {
  if (out.size() > 1) out.push_back(',');
  out += njson(name).dump();
  out.push_back(':');
  out += value.dump(-1, ' ', false, njson::error_handler_t::replace);
}

}  // namespace

asio::awaitable<std::expected<mcp::McpClient, RemoteFailure>> open_connection_session(
    std::string connection_name, std::string url, std::string credential, bool allow_private, OutboundOptions options) {
  // Comes first so that a URL refused by its text never leads to a client or a connection.
  if (auto refused = check_mcp_destination(url, allow_private, connection_name)) {
    co_return std::unexpected(RemoteFailure{.text = std::move(*refused), .destination_refused = true});
  }
  auto http = build_outbound_http_client(allow_private, std::move(options.lookup));
  if (!http) co_return std::unexpected(RemoteFailure{sanitize_error_text(http.error(), credential)});
  mcp::McpClientOptions client;
  client.url = std::move(url);
  // Copied, not moved: session_failure still needs the credential to clean the text when the
  // handshake fails.
  client.bearer = credential;
  client.timeout = options.timeout;
  client.http = std::move(*http);
  client.answer_limit = options.answer_limit;
  auto opened = co_await mcp::McpClient::open(std::move(client));
  if (!opened) co_return std::unexpected(session_failure(opened.error(), connection_name, credential));
  co_return std::move(*opened);
}

std::optional<njson> relayed_input_schema(const njson& tool) {
  const auto schema = tool.find("inputSchema");
  if (schema == tool.end()) return njson{{"type", "object"}};
  if (!schema->is_object()) return std::nullopt;
  const auto type = schema->find("type");
  // Only an absent "type" is filled in: {"properties":{}} becomes
  // {"properties":{},"type":"object"}. A "type" that is present but is null or a list such as
  // ["object"] is refused below.
  if (type == schema->end()) {
    njson typed = *schema;
    typed["type"] = "object";
    return typed;
  }
  if (!type->is_string() || *type != "object") return std::nullopt;
  return *schema;
}

asio::awaitable<std::expected<std::vector<RemoteToolEntry>, RemoteFailure>> list_remote_tools(
    std::string connection_name, std::string url, std::string credential, bool allow_private, OutboundOptions options) {
  // Read before `options` is moved into the session call below.
  const std::size_t listing_limit = options.listing_limit;
  // The name and the credential are copied because later failure texts need them; the URL is not
  // used again.
  auto session =
      co_await open_connection_session(connection_name, std::move(url), credential, allow_private, std::move(options));
  if (!session) co_return std::unexpected(std::move(session.error()));
  std::vector<RemoteToolEntry> out;
  // Runs across all pages, so splitting a large listing into many pages does not get it past the
  // limit.
  std::size_t held = 0;
  std::optional<std::string> cursor;
  // The page test stands before the request, so exactly kMaxToolListPages requests can be sent,
  // and the failure comes only when the last of them still gave a cursor. Tools gathered until
  // then are dropped with the failure.
  for (int page = 0;; ++page) {
    // A server that never stops sending cursors fails the listing rather
    // than hold the caller.
    if (page == mcp::kMaxToolListPages) {
      co_return std::unexpected(RemoteFailure{fmt::format("mcp connection {} sent more than {} tools/list pages",
                                                          connection_name, mcp::kMaxToolListPages)});
    }
    njson params = njson::object();
    if (cursor) params["cursor"] = *cursor;
    std::string method = "tools/list";
    auto listed = co_await session->request(std::move(method), std::move(params));
    if (!listed) co_return std::unexpected(request_failure(listed.error(), listed.error().chain_text(), credential));
    // On a json value that is no object, find gives end() and does not throw, so it may run ahead
    // of the is_object test.
    const auto tools = listed->find("tools");
    if (!listed->is_object() || tools == listed->end() || !tools->is_array()) {
      co_return std::unexpected(RemoteFailure{"malformed tools/list result"});
    }
    for (const auto& tool : *tools) {
      // Leaves only this page's loop; the same test after the loop is what stops paging.
      if (out.size() == kMaxToolsPerConnection) break;
      // An entry that is no object, has no text name or has a refused schema is skipped without
      // failing the listing, and counts neither toward the tool limit nor toward the bytes.
      if (!tool.is_object()) continue;
      const auto name = tool.find("name");
      if (name == tool.end() || !name->is_string()) continue;
      auto schema = relayed_input_schema(tool);
      if (!schema) continue;
      RemoteToolEntry entry{name->get<std::string>(), "", std::move(*schema)};
      if (const auto d = tool.find("description"); d != tool.end() && d->is_string()) entry.description = *d;
      held += entry_bytes(entry);
      // The limit itself is still allowed: with a limit of 100 and 90 held, a tool of 10 bytes is
      // kept and one of 11 fails the whole listing, not just that tool.
      if (held > listing_limit) {
        co_return std::unexpected(RemoteFailure{
            fmt::format("mcp connection {} tool list is larger than {} bytes", connection_name, listing_limit)});
      }
      out.push_back(std::move(entry));
    }
    if (out.size() == kMaxToolsPerConnection) break;
    const auto next = listed->find("nextCursor");
    if (next == listed->end() || !next->is_string() || next->get_ref<const std::string&>().empty()) break;
    cursor = next->get<std::string>();
  }
  co_return out;
}

asio::awaitable<std::expected<std::string, RemoteFailure>> call_remote_tool(std::string connection_name,
                                                                            std::string url, std::string credential,
                                                                            bool allow_private, std::string tool_name,
                                                                            njson arguments, OutboundOptions options) {
  auto session =
      co_await open_connection_session(connection_name, std::move(url), credential, allow_private, std::move(options));
  if (!session) co_return std::unexpected(std::move(session.error()));
  njson params = {{"name", std::move(tool_name)}};
  if (arguments.is_object()) params["arguments"] = std::move(arguments);
  std::string method = "tools/call";
  auto called = co_await session->request(std::move(method), std::move(params));
  if (!called) co_return std::unexpected(request_failure(called.error(), called.error().message, credential));
  // Needed because remote_result_text would turn a non-object into {"content":[]}, which reads
  // like a valid empty result.
  if (!called->is_object()) co_return std::unexpected(RemoteFailure{"malformed tools/call result"});
  co_return remote_result_text(*called);
}

// {"isError":false,"content":[{"type":"text","text":"hi"}]} becomes
// {"content":[{"text":"hi","type":"text"}],"isError":false}: the outer order is the order of the
// calls below, while members inside a block are sorted by name. A member of the wrong kind is
// treated as absent.
std::string remote_result_text(const njson& result) {
  std::string out = "{";
  if (const auto it = result.find("resultType"); it != result.end() && it->is_string())
    append_member(out, "resultType", *it);
  // Stays an empty array when the server sent no content or something other than an array.
  njson content = njson::array();
  if (const auto it = result.find("content"); it != result.end() && it->is_array()) {
    for (const auto& block : *it) content.push_back(content_block(block));
  }
  append_member(out, "content", content);
  // The one member taken whatever its kind, null included.
  if (const auto it = result.find("structuredContent"); it != result.end())
    append_member(out, "structuredContent", *it);
  if (const auto it = result.find("isError"); it != result.end() && it->is_boolean())
    append_member(out, "isError", *it);
  if (const auto it = result.find("_meta"); it != result.end() && it->is_object()) append_member(out, "_meta", *it);
  out.push_back('}');
  return out;
}

// Only the tool part is checked for its characters; the connection goes in as given. Prefix and
// separator take 7 of the 64 bytes, so a connection "docs" leaves room for a tool name of 53.
std::optional<std::string> outbound_tool_name(std::string_view connection, std::string_view tool) {
  if (tool.empty()) return std::nullopt;
  for (const char c : tool) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  std::string name = "mcp__" + std::string(connection) + "__" + std::string(tool);
  if (name.size() > 64) return std::nullopt;
  return name;
}

std::optional<OutboundToolName> parse_outbound_tool_name(std::string_view name) {
  constexpr std::string_view kPrefix = "mcp__";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  const auto rest = name.substr(kPrefix.size());
  // The first "__" splits, so a tool name may hold more of them: "mcp__docs__get__all" gives
  // "docs" and "get__all". A pair joined by outbound_tool_name therefore comes back unchanged only
  // if the connection neither holds "__" nor ends in '_'.
  const auto split = rest.find("__");
  if (split == std::string_view::npos || split == 0 || split + 2 == rest.size()) return std::nullopt;
  return OutboundToolName{std::string(rest.substr(0, split)), std::string(rest.substr(split + 2))};
}

}  // namespace kavro::bot_mcp
