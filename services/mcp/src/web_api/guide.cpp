/*
 * Builds one JSON text that describes the HTTP API and answers with it. build_guide assembles the
 * text from literals and the route table, web_api_guide keeps the result for the life of the
 * process, and web_api_guide_response puts a copy into a 200 answer. Nothing here consults the
 * router, so a route that is added, renamed or removed must be mirrored by hand in the table and
 * in the prose.
 */
#include "web_api/guide.hpp"

#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "web_api/json_route.hpp"

namespace kavro::web_api {
namespace {

// The routes the service mounts under /api/web and /api/bots, in the order
// clients meet them; "ANY" is the module API relay, which judges the method
// itself.
constexpr std::string_view kGuideRoutes[] = {
    "GET /api/web",
    "POST /api/web/bots/list",
    "POST /api/web/bots/read",
    "POST /api/web/bots/outcome",
    "POST /api/web/bots/create",
    "POST /api/web/bots/edit",
    "POST /api/web/bots/archive",
    "POST /api/web/bots/restore",
    "POST /api/web/bots/mcp/list",
    "POST /api/web/bots/mcp/save",
    "POST /api/web/bots/mcp/remove",
    "POST /api/web/bots/mcp/oauth/begin",
    "POST /api/web/bots/mcp/oauth/finish",
    "POST /api/web/conversations/open",
    "POST /api/web/conversations/name",
    "POST /api/web/conversations/list",
    "POST /api/web/conversations/history",
    "POST /api/web/conversations/seen",
    "POST /api/web/accounts/create",
    "POST /api/bots/ask",
    "POST /api/bots/send",
    "POST /api/bots/stop",
    "POST /api/bots/approve",
    "ANY /api/web/module-api/<path>",
};

json::Value guide_text(std::string_view text) { return json::Value::string(std::string(text)); }

// Keeps the order of the list. The views are copied into owned strings before the call returns, so
// temporary lists are fine as arguments.
json::Value text_array(std::initializer_list<std::string_view> texts) {
  std::vector<json::Value> items;
  for (const auto t : texts) items.push_back(guide_text(t));
  return json::Value::array(std::move(items));
}

// These endpoints are written from the server root, not under /api/web like most of the route
// table. Grants are split over two lists, so a client can tell the ones it may use from those that
// are not implemented.
json::Value authentication_section() {
  std::vector<json::Member> m;
  put_member(m, "authorize", guide_text("GET /authorize"));
  put_member(m, "bearer", guide_text("Authorization: Bearer <access_token>"));
  put_member(m, "grants", text_array({"authorization_code", "refresh_token"}));
  put_member(m, "metadata", guide_text("GET /.well-known/oauth-authorization-server"));
  put_member(m, "module_header", guide_text("kavro-module"));
  put_member(m, "not_implemented", text_array({"password", "client_credentials"}));
  put_member(m, "register", guide_text("POST /register"));
  put_member(m, "revoke", guide_text("POST /revoke"));
  put_member(m, "token", guide_text("POST /token"));
  return json::Value::object(std::move(m));
}

std::string build_guide() {
  std::vector<json::Value> routes;
  for (const auto r : kGuideRoutes) routes.push_back(guide_text(r));
  std::vector<json::Member> m;
  put_member(
      m, "accounts",
      guide_text("POST /api/web/accounts/create creates one person on the caller's module. Only an administrator's "
                 "session can create that row. The response includes a temporary password once; the person must "
                 "replace it before signing in. This API does not take a chosen password or open a second login."));
  put_member(m, "authentication", authentication_section());
  put_member(
      m, "bot_connections",
      guide_text("POST /api/web/bots/mcp/list, save, remove, oauth/begin and oauth/finish manage outbound MCP "
                 "connections for an administrator. The server chooses the OAuth callback on this module. Responses "
                 "do not include tokens or client secrets."));
  // The 100 repeats the clamp inside the list and history statements and has to change with them.
  // List is ordered by ascending id, so the last id leads onward; history is newest first, so the
  // last seq leads to older messages.
  put_member(
      m, "conversation_pages",
      guide_text("List returns at most 100 conversations per request; pass the last id as after for the next page. "
                 "History returns at most 100 messages per request; pass the last seq as before for older messages. "
                 "Neither page size limits stored history."));
  put_member(m, "mcp", guide_text("MCP is for AI-agent calls. Ordinary applications use these HTTP routes."));
  put_member(
      m, "message_send",
      guide_text("POST /api/bots/send returns routing. When routing is started or folded, turn is the JSON id for "
                 "POST /api/web/bots/outcome. A repeated key retries that same delivery."));
  // The turn id is in a header because a 204 answer has no body, whereas the send route returns it
  // as the JSON member `turn`.
  put_member(
      m, "reply_start",
      guide_text("POST /api/bots/ask returns 204 when a reply starts or folds. The kavro-turn header is the turn id, "
                 "and cross-origin responses expose that header. 204 is not the finished answer. "
                 "POST /api/web/bots/outcome reads it."));
  put_member(m, "routes", json::Value::array(std::move(routes)));
  put_member(m, "surface", guide_text("web-api"));
  // Sorting happens here, so the order of the put_member calls above does not affect the text.
  return json::write_sorted(json::Value::object(std::move(m)));
}

}  // namespace

// The static is initialised on the first call, and C++ makes concurrent first calls wait for it.
// The returned view stays valid until the program exits.
std::string_view web_api_guide() {
  static const std::string guide = build_guide();
  return guide;
}

// The response needs a string of its own, so the text is copied per request and the shared one
// stays intact.
http::Response web_api_guide_response() { return http::Response::json(200, std::string(web_api_guide())); }

}  // namespace kavro::web_api
