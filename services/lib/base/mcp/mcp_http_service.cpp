/*
 * Serves MCP over streamable HTTP. A request passes the Host and Origin checks, then goes by HTTP
 * method: POST carries JSON-RPC messages, GET opens the session's event stream, DELETE ends the
 * session. POST first settles three things, the session, the handler and the protocol version,
 * then runs its requests one after another through a single dispatcher and answers as plain JSON
 * or as an event stream. Sessions are the shared state: a cancel arriving in one POST reaches a
 * call running in another, and messages pushed to a session leave through its GET stream.
 */
#include "mcp/mcp_http_service.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "async/timer.hpp"
#include "http/client_gone.hpp"
#include "http/header_map.hpp"
#include "log/logger.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/protocol_version.hpp"

namespace kavro::mcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "kavro::mcp";
constexpr std::string_view kSessionHeader = "mcp-session-id";
constexpr std::string_view kVersionHeader = "mcp-protocol-version";

// For refusals not tied to one request, hence the null id. The HTTP status and the JSON-RPC code
// are chosen separately: several statuses share kTransportRefused.
http::Response rpc_refusal(int status, int code, std::string message) {
  return http::Response::json(status, error_message(nullptr, RpcError{code, std::move(message)}).dump());
}

bool accepts(const http::Request& req, std::string_view type) {
  for (auto v : req.headers().get_all("accept")) {
    if (v.find(type) != std::string_view::npos) return true;
  }
  return false;
}

// The blank line ends the event. One data line is enough because dump() without indentation writes
// no raw line breaks; those inside strings are escaped.
std::string sse_event(const std::string& message) { return "event: message\ndata: " + message + "\n\n"; }

// The answers the protocol server gives on its own.
std::optional<json> default_answer(const std::string& method) {
  // Empty results, so a client that probes for these features gets a normal answer and not
  // kMethodNotFound. The handler is not asked.
  if (method == "completion/complete") return json{{"completion", {{"values", json::array()}, {"hasMore", false}}}};
  if (method == "prompts/list") return json{{"prompts", json::array()}};
  if (method == "resources/list") return json{{"resources", json::array()}};
  if (method == "resources/templates/list") return json{{"resourceTemplates", json::array()}};
  return std::nullopt;
}

// Keeps the brackets of an IPv6 literal: "[::1]:8080" gives "[::1]", "localhost:8080" gives
// "localhost", and "::1" stays whole. An opening bracket without a closing one leaves the text
// unchanged.
std::string strip_port(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  // A bare IPv6 address has several colons and no port.
  if (std::count(host.begin(), host.end(), ':') == 1) return std::string(host.substr(0, host.find(':')));
  return std::string(host);
}

}  // namespace

// Entries are compared ignoring case but as written, with no port removed, so they must be listed
// without a port. An empty list allows no host.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed) {
  const auto bare = strip_port(host);
  std::string unbracketed = bare;
  // Both spellings are tried: "[::1]:8080" gives "[::1]" and "::1", so an entry in either form
  // matches.
  if (unbracketed.size() > 2 && unbracketed.front() == '[') unbracketed = unbracketed.substr(1, unbracketed.size() - 2);
  for (const auto& a : allowed) {
    if (http::iequals(a, bare) || http::iequals(a, unbracketed)) return true;
    // The reverse case: a Host of "::1" against an entry written "[::1]".
    if (a.size() > 2 && a.front() == '[' && http::iequals(std::string_view(a).substr(1, a.size() - 2), unbracketed)) {
      return true;
    }
  }
  return false;
}

// Held by shared_ptr, because a streamed POST answer goes on using it after the call that produced
// it has returned.
struct McpHttpService::Impl {
  explicit Impl(McpServiceConfig c)
      : config(std::move(c)), sessions(config.session_idle_limit, config.session_limits) {}
  // Must stay declared before sessions: members are built in declaration order, and the
  // initializer of sessions reads config.
  McpServiceConfig config;
  // Mutable because the const request methods create, find and remove sessions.
  mutable SessionManager sessions;

  // Runs one request through the handler or the defaults.
  asio::awaitable<json> dispatch(ServerHandler& handler, const std::shared_ptr<Session>& session, const RpcMessage& m,
                                 const std::string& version, CallContext ctx) const {
    // Holds m by reference, as the coroutine does its other reference parameters, so callers keep
    // them alive until the awaited dispatch ends.
    const auto fail = [&](RpcError e) { return error_message(m.id, e); };
    const json& params = m.params;
    ctx.protocol_version = version;
    ctx.request_id = m.id;
    if (params.is_object()) {
      if (auto it = params.find("_meta"); it != params.end()) ctx.meta = *it;
    }
    // The version passed in is already the negotiated one. It is written over whatever
    // protocolVersion the handler's server_info holds.
    if (m.method == "initialize") {
      if (version == kMetaRequiredVersion) {
        if (auto e = check_request_meta(params)) co_return fail(*e);
      }
      json result = handler.server_info(ctx);
      result["protocolVersion"] = version;
      co_return result_message(m.id, std::move(result));
    }
    // Refuses a version named in _meta even when the header or session has a supported one. It
    // stands after initialize, whose version is settled by negotiation alone.
    if (auto mv = meta_version(params); mv && !is_supported_version(*mv)) {
      co_return fail({kInvalidParams, "Unsupported protocol version: " + *mv});
    }
    // Discovery needs valid _meta under every version, other methods only under
    // kMetaRequiredVersion.
    if (m.method == "server/discover" || version == kMetaRequiredVersion) {
      if (auto e = check_request_meta(params)) co_return fail(*e);
    }
    if (m.method == "server/discover") {
      json result = handler.server_info(ctx);
      json versions = json::array();
      for (auto v : kSupportedVersions) versions.push_back(v);
      result["supportedVersions"] = std::move(versions);
      co_return result_message(m.id, std::move(result));
    }
    if (m.method == "ping") {
      if (version == kMetaRequiredVersion) co_return fail({kMethodNotFound, m.method});
      co_return result_message(m.id, json::object());
    }
    if (m.method == "tools/list" || m.method == "tools/call") {
      // The id's JSON text is the key, so the number 1 and the string "1" stay distinct.
      // take_notification builds its key the same way; changing one alone would stop cancels from
      // finding their call.
      const std::string key = m.id.dump();
      // Registering with the session lets a later notifications/cancelled find this call. Without
      // a session there is nothing to register with, so the token comes from config.stop.
      ctx.cancelled = session ? session->begin_request(key) : config.stop.child();
      // A client that closes its connection mid-call without a cancel is
      // gone as surely as one that cancels: the call stops the same way.
      if (const auto* gone = ctx.extensions ? ctx.extensions->get<http::ClientGone>() : nullptr) {
        // The callback keeps its own copy of the token, so it does not depend on ctx.
        gone->signal.on_fire([call = ctx.cancelled] { call.fire(); });
      }
      // Unregisters the call on every way out, including the early refusals below and exceptions.
      // It is declared after key, so it is destroyed while key still exists.
      struct End {
        const std::shared_ptr<Session>& s;
        const std::string& k;
        ~End() {
          if (s) s->end_request(k);
        }
      } end{session, key};
      std::expected<json, RpcError> r;
      if (m.method == "tools/list") {
        // A named value: g++ 12 destroys temporaries of a conditional inside
        // a co_await operand twice.
        const json list_params = params.is_null() ? json::object() : params;
        r = co_await handler.list_tools(ctx, list_params);
      } else {
        auto name = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || name == params.end() || !name->is_string()) {
          co_return fail({kInvalidParams, "tools/call needs a tool name"});
        }
        // Absent and null arguments both reach the handler as nullopt, while {} arrives as an
        // empty object.
        std::optional<json> arguments;
        if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
          if (!a->is_object()) co_return fail({kInvalidParams, "tool arguments must be an object"});
          arguments = *a;
        }
        r = co_await handler.call_tool(ctx, name->get<std::string>(), arguments);
      }
      if (!r) co_return fail(r.error());
      co_return result_message(m.id, std::move(*r));
    }
    if (auto d = default_answer(m.method)) co_return result_message(m.id, std::move(*d));
    co_return fail({kMethodNotFound, m.method});
  }

  // Without a session a notification is dropped, and so is a method not named here. Neither is an
  // error, since a notification gets no answer.
  void take_notification(const std::shared_ptr<Session>& session, const RpcMessage& m) const {
    if (!session) return;
    if (m.method == "notifications/initialized") {
      session->mark_initialized();
    } else if (m.method == "notifications/cancelled" && m.params.is_object()) {
      if (auto id = m.params.find("requestId"); id != m.params.end()) session->cancel_request(id->dump());
    }
  }

  // self owns this same object; the streaming body captures it, because a raw this would not keep
  // the Impl alive once post has returned.
  asio::awaitable<http::Response> post(http::Request& req, const std::shared_ptr<Impl>& self) const {
    if (!accepts(req, "application/json") || !accepts(req, "text/event-stream")) {
      co_return rpc_refusal(406, kTransportRefused,
                            "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    auto ctype = req.header("content-type");
    if (!ctype || ctype->find("application/json") == std::string_view::npos) {
      co_return rpc_refusal(415, kTransportRefused, "Unsupported Media Type: Content-Type must be application/json");
    }
    auto parsed = parse_body(req.body());
    if (!parsed) co_return http::Response::json(400, error_message(nullptr, parsed.error()).dump());
    auto& messages = parsed->messages;

    const auto header_version = req.header(kVersionHeader);
    // Looks through the whole batch, so an initialize hidden among other messages is refused. An
    // array holding only initialize passes.
    const bool has_initialize = std::any_of(messages.begin(), messages.end(), [](const RpcMessage& m) {
      return m.kind == RpcMessage::Kind::kRequest && m.method == "initialize";
    });

    std::shared_ptr<Session> session;
    std::shared_ptr<ServerHandler> handler;
    std::string version;
    if (has_initialize) {
      if (messages.size() != 1)
        co_return rpc_refusal(400, kInvalidRequest, "Invalid Request: initialize must be sent alone");
      const auto& params = messages.front().params;
      auto requested = params.is_object() ? params.find("protocolVersion") : params.end();
      if (!params.is_object() || requested == params.end() || !requested->is_string()) {
        // Status 200 with an error inside: the exchange itself worked, and the message's id is
        // known, so the client can match the error to its request.
        co_return http::Response::json(
            200, error_message(messages.front().id, {kInvalidParams, "initialize needs a protocolVersion"}).dump());
      }
      version = negotiate_version(requested->get<std::string>());
      auto made = config.factory ? config.factory(req) : std::make_shared<ServerHandler>();
      if (!made) co_return rpc_refusal(500, kInternalError, made.error());
      handler = *made;
      // Created before the request is dispatched, so the session id can go out in the header of
      // the initialize answer.
      session = sessions.create(handler, version, config.stop);
    } else {
      // Checked before the session lookup: an unsupported version gives 400 even when the session
      // is unknown too.
      if (header_version && !is_supported_version(*header_version)) {
        co_return rpc_refusal(400, kTransportRefused,
                              "Bad Request: Unsupported protocol version: " + std::string(*header_version));
      }
      if (auto sid = req.header(kSessionHeader)) {
        session = sessions.find(std::string(*sid));
        if (!session) co_return rpc_refusal(404, kSessionNotFound, "Session not found");
        session->touch();
        // An aliasing pointer: it points at the handler but shares ownership of the session, so
        // holding the handler keeps the session alive.
        handler = std::shared_ptr<ServerHandler>(session, &session->handler());
        version = session->protocol_version();
      } else {
        // Without a session only what needs none: discovery, and requests
        // of the version that carries everything in each request's _meta.
        const bool stateless = std::all_of(messages.begin(), messages.end(), [&](const RpcMessage& m) {
          // Notifications and responses need no session, so a body made only of them passes here
          // and ends in the 202 below. Every request must qualify; one that does not refuses the
          // whole batch.
          if (m.kind != RpcMessage::Kind::kRequest) return true;
          auto mv = meta_version(m.params);
          return m.method == "server/discover" || (mv && *mv == kMetaRequiredVersion) ||
                 (header_version && *header_version == kMetaRequiredVersion);
        });
        if (!stateless) co_return rpc_refusal(400, kTransportRefused, "Bad Request: Mcp-Session-Id header is required");
        auto made = config.factory ? config.factory(req) : std::make_shared<ServerHandler>();
        if (!made) co_return rpc_refusal(500, kInternalError, made.error());
        handler = *made;
        version = std::string(kDefaultVersion);
      }
      // The header overrides the session's version or the default. An initialize never gets here,
      // so its header version is not used.
      if (header_version) version = std::string(*header_version);
    }

    // Notifications take effect before any request runs, whatever their place in the batch.
    // Responses sent by the client are dropped.
    std::vector<RpcMessage> requests;
    for (auto& m : messages) {
      if (m.kind == RpcMessage::Kind::kRequest) {
        requests.push_back(std::move(m));
      } else if (m.kind == RpcMessage::Kind::kNotification) {
        take_notification(session, m);
      }
    }
    if (requests.empty()) co_return http::Response::empty(202);

    const bool batch = parsed->batch;
    // A request's own _meta version wins over the header and the session.
    auto version_of = [version](const RpcMessage& m) {
      // Initialize keeps the negotiated version even if its _meta names another. The lambda holds
      // version by value because the stream uses it after post has ended.
      if (m.method == "initialize") return version;
      auto mv = meta_version(m.params);
      return mv ? *mv : version;
    };

    // A shared copy, since the streaming body may run when req is no longer there.
    const auto extensions = std::make_shared<const http::RequestExtensions>(req.extensions());
    if (config.json_response) {
      json answers = json::array();
      for (const auto& m : requests) {
        CallContext ctx;
        ctx.session_id = session ? session->id() : "";
        ctx.extensions = extensions;
        // A single JSON body has no room for notifications, so they go to the session's outbox and
        // out through the GET stream; without a session they are lost.
        ctx.notify = [session](std::string method, json params) -> asio::awaitable<void> {
          if (session) session->push(notification_message(method, std::move(params)).dump());
          co_return;
        };
        const std::string request_version = version_of(m);
        answers.push_back(co_await dispatch(*handler, session, m, request_version, std::move(ctx)));
      }
      // The body's form decides, not the number of answers: a batch with one request is still
      // answered with an array.
      auto res = http::Response::json(200, batch ? answers.dump() : answers.front().dump());
      if (session) res.headers.set(kSessionHeader, session->id());
      co_return res;
    }

    // The first answer is ready before the response is returned, so the
    // service may still answer otherwise because of it (a database session
    // refused during the call becomes an authorization challenge); that
    // request's notifications wait for its answer. The rest stream live.
    auto ahead = std::make_shared<std::vector<std::string>>();
    {
      CallContext ctx;
      ctx.session_id = session ? session->id() : "";
      ctx.extensions = extensions;
      ctx.notify = [ahead](std::string method, json params) -> asio::awaitable<void> {
        // Collected while the call runs, so notifications stand ahead of the answer, which is
        // appended last.
        ahead->push_back(sse_event(notification_message(method, std::move(params)).dump()));
        co_return;
      };
      const auto& first = requests.front();
      const std::string first_version = version_of(first);
      auto answer = co_await dispatch(*handler, session, first, first_version, std::move(ctx));
      ahead->push_back(sse_event(answer.dump()));
    }
    // Only now, because first refers into this vector. What is left moves into the stream.
    requests.erase(requests.begin());
    auto res = http::Response::streaming(
        200, "text/event-stream",
        [self, handler, session, ahead, extensions, requests = std::move(requests),
         version_of](http::BodyWriter& w) -> asio::awaitable<void> {
          for (const auto& event : *ahead) {
            // A failed write ends the body, so the remaining requests are never dispatched.
            if (!co_await w.write(event)) co_return;
          }
          for (const auto& m : requests) {
            CallContext ctx;
            ctx.session_id = session ? session->id() : "";
            ctx.extensions = extensions;
            // Holds the writer by reference, so a handler must not call notify after this body
            // ends. A failed write is not acted on here; the write of the answer checks its own
            // result.
            ctx.notify = [&w](std::string method, json params) -> asio::awaitable<void> {
              // Named: g++ 12 mishandles class temporaries in co_await operands.
              const std::string event = sse_event(notification_message(method, std::move(params)).dump());
              co_await w.write(event);
            };
            const std::string version = version_of(m);
            auto answer = co_await self->dispatch(*handler, session, m, version, std::move(ctx));
            const std::string event = sse_event(answer.dump());
            if (!co_await w.write(event)) co_return;
          }
        });
    res.headers.set("cache-control", "no-cache");
    if (session) res.headers.set(kSessionHeader, session->id());
    co_return res;
  }

  asio::awaitable<http::Response> get(http::Request& req) const {
    if (!accepts(req, "text/event-stream")) {
      co_return rpc_refusal(406, kTransportRefused, "Not Acceptable: Client must accept text/event-stream");
    }
    auto sid = req.header(kSessionHeader);
    if (!sid) co_return rpc_refusal(400, kTransportRefused, "Bad Request: Mcp-Session-Id header is required");
    auto session = sessions.find(std::string(*sid));
    if (!session) co_return rpc_refusal(404, kSessionNotFound, "Session not found");
    // Claimed before the response is built, while a 409 can still be sent; the streaming body
    // gives the claim back.
    if (!session->claim_stream()) {
      co_return rpc_refusal(409, kTransportRefused, "Conflict: Only one SSE stream is allowed per session");
    }
    const auto keep_alive = config.keep_alive;
    auto res = http::Response::streaming(
        200, "text/event-stream", [session, keep_alive](http::BodyWriter& w) -> asio::awaitable<void> {
          // Frees the claim however the loop ends, by a failed write, a stop or an exception, so
          // the client can open a new stream.
          struct Release {
            Session& s;
            ~Release() { s.release_stream(); }
          } release{*session};
          for (;;) {
            // Prepared before the outbox is emptied: a message pushed while the writes below are
            // awaited then still wakes the wait, where a waiter made afterwards could miss it.
            auto waiter = session->outbox_changed().prepare();
            for (auto& m : session->take_all()) {
              const std::string event = sse_event(m);
              if (!co_await w.write(event)) co_return;
            }
            // Tested after the writes, so messages already queued go out before the stream ends.
            if (session->stop().fired()) co_return;
            // The first to finish wins and the others are cancelled. The index follows the operand
            // order: 0 new messages, 1 stop, 2 keep-alive timer; 0 simply loops to empty the
            // outbox again.
            auto woke = co_await (waiter.wait() || session->stop().wait() || async::sleep_for(keep_alive));
            if (woke.index() == 1) co_return;
            if (woke.index() == 2) {
              // An open stream counts as use of the session even when nothing is sent. The line
              // written is an SSE comment, which clients ignore, and a failed write ends the
              // stream.
              session->touch();
              if (!co_await w.write(": keep-alive\n\n")) co_return;
            }
          }
        });
    res.headers.set("cache-control", "no-cache");
    res.headers.set(kSessionHeader, session->id());
    co_return res;
  }

  http::Response del(http::Request& req) const {
    auto sid = req.header(kSessionHeader);
    if (!sid) return rpc_refusal(400, kTransportRefused, "Bad Request: Mcp-Session-Id header is required");
    // Repeating a DELETE gives 404, as the session is no longer found.
    if (!sessions.remove(std::string(*sid))) return rpc_refusal(404, kSessionNotFound, "Session not found");
    return http::Response::empty(200);
  }
};

McpHttpService::McpHttpService(McpServiceConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

SessionManager& McpHttpService::sessions() const { return impl_->sessions; }

asio::awaitable<http::Response> McpHttpService::handle(http::Request& req) const {
  auto host = req.header("host");
  // A missing Host header is refused like a forbidden one, before the method or body is looked at.
  if (!host || !host_allowed(*host, impl_->config.allowed_hosts)) {
    log::warn(kLogTarget, "MCP_HOST_REFUSED", {{"host", std::string(host.value_or(""))}});
    co_return rpc_refusal(403, kTransportRefused, "Forbidden: Host header is not allowed");
  }
  if (auto origin = req.header("origin")) {
    const auto& allowed = impl_->config.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), *origin) == allowed.end()) {
      log::warn(kLogTarget, "MCP_ORIGIN_REFUSED", {{"origin", std::string(*origin)}});
      co_return rpc_refusal(403, kTransportRefused, "Forbidden: Origin header is not allowed");
    }
  }
  if (req.method() == "POST") co_return co_await impl_->post(req, impl_);
  if (req.method() == "GET") co_return co_await impl_->get(req);
  if (req.method() == "DELETE") co_return impl_->del(req);
  auto res = rpc_refusal(405, kTransportRefused, "Method Not Allowed");
  // HTTP requires a 405 to list the allowed methods; keep this in step with the branches above.
  res.headers.set("allow", "GET,POST,DELETE");
  co_return res;
}

}  // namespace kavro::mcp
