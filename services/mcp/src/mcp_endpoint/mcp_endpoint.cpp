#include "mcp_endpoint/mcp_endpoint.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "audit/database_explanation.hpp"
#include "auth_server/handlers/unavailable.hpp"
#include "auth_server/scoped_authorization.hpp"
#include "log/logger.hpp"
#include "mcp/jsonrpc.hpp"
#include "oauth/module_binding.hpp"
#include "oauth/request_rules.hpp"
#include "oauth/session_authority.hpp"
#include "oauth/token_issue.hpp"
#include "session/root_admission_reads.hpp"

namespace kavro::mcp_endpoint {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHandlersTarget = "kavro_mcp::oauth_sse::handlers";

// The challenge, with the reason as RFC 6750's error and its description.
http::Response challenge(const oauth::AuthorizationState& state, std::string_view reason) {
  auto response = oauth::bearer_challenge_response(state.public_origin, "/mcp");
  const nlohmann::json body{{"error", reason == kNoTokenReason ? "invalid_request" : "invalid_token"},
                            {"error_description", reason}};
  auto answer = http::Response::json(401, body.dump());
  if (const auto value = response.headers.get("www-authenticate")) answer.headers.set("www-authenticate", *value);
  return answer;
}

std::string whole_microseconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

asio::awaitable<http::Response> mcp_route(std::shared_ptr<const oauth::AuthorizationState> state,
                                          std::shared_ptr<const mcp::McpHttpService> service, http::Request& request) {
  auto serving = mcp_endpoint(*state, service.get(), request);
  auto response = co_await std::move(serving);
  co_return response;
}

// The session a request names runs its tools as the token that opened it,
// so only that token's identity (issuer, module, subject) may use it; to
// anyone else it does not exist.
bool foreign_session(const mcp::McpHttpService& service, const http::HeaderMap& headers, const std::string& identity) {
  const auto id = headers.get("mcp-session-id");
  if (!id) return false;
  const auto open = service.sessions().find(std::string(*id));
  if (!open) return false;
  const auto* server = dynamic_cast<const McpSessionServer*>(&open->handler());
  return server != nullptr && server->identity() != identity;
}

// A tool call of a session signed in at the root starts with the root
// admission's reads; they go with the bearer check's row read. The method
// is only looked for here: a body that does not hold it reads nothing
// ahead, and what reads ahead is taken only by an admission.
std::optional<oauth::ReadsBeside> root_reads_beside(const oauth::AuthorizationState& state,
                                                    const sealing::UserSession& session, std::string_view body) {
  if (session.module || state.served_module) return std::nullopt;
  if (body.find("\"tools/call\"") == std::string_view::npos) return std::nullopt;
  auto user = session::root_admission_user(session.subject);
  if (!user) return std::nullopt;
  return oauth::ReadsBeside{session::root_admission_text(), std::move(*user), std::nullopt};
}

http::Response session_not_found() {
  return http::Response::json(
      404, mcp::error_message(nullptr, mcp::RpcError{mcp::kSessionNotFound, "Session not found", {}}).dump());
}

}  // namespace

std::expected<std::shared_ptr<const McpRequestContext>, http::Response> bind_request_module(
    const oauth::AuthorizationState& state, const sealing::UserSession& session, const http::HeaderMap& headers) {
  auto target = oauth::module_target_header(headers);
  if (!target) return std::unexpected(std::move(target.error()));
  // The connection is known by the module it addresses: the one the header
  // names, else the module this endpoint serves.
  std::string label = target->value_or(state.served_module.value_or("root"));
  return std::make_shared<const McpRequestContext>(
      McpRequestContext{session.subject, std::move(*target), std::move(label), state.issuer, state.public_origin});
}

asio::awaitable<http::Response> mcp_endpoint(const oauth::AuthorizationState& state, const mcp::McpHttpService* service,
                                             http::Request& request) {
  const auto ingress = std::chrono::steady_clock::now();
  if (service == nullptr) co_return http::Response::empty(404);

  const http::HeaderMap headers = request.headers();
  auto opened = oauth::open_bearer_access_token(state, headers);
  if (!opened) co_return challenge(state, headers.contains("authorization") ? kRefusedTokenReason : kNoTokenReason);
  if (opened->app_target) co_return challenge(state, kAppTokenReason);
  // The token is ours and in date; whether it still stands is asked below,
  // after the body, so a tool call's first reads can share that request. A
  // refused token is still answered with the challenge before any body error.
  auto reading = request.buffer_body(kMcpBodyLimit);
  auto read = co_await std::move(reading);
  const std::string subject = opened->subject;
  std::optional<oauth::ReadsBeside> beside = root_reads_beside(state, *opened, read ? request.body() : "");
  auto resolving = oauth::check_session_authority(state, std::move(*opened), beside ? &*beside : nullptr);
  auto session = co_await std::move(resolving);
  // A lookup that could not be completed says so: the token may well still
  // stand, and a challenge would send every connection of the grant to
  // refresh at once, so that all but one present a rotated token and end
  // the grant. The client retries instead.
  if (!session) {
    if (http::is_server_error(session.error())) co_return auth_server::handlers::temporarily_unavailable_response();
    co_return challenge(state, kRefusedTokenReason);
  }
  if (!read) {
    if (read.error().kind == http::BodyError::Kind::kTooLarge)
      co_return http::Response::text(413, "request body is too large");
    co_return http::Response::text(400, "request body could not be read");
  }
  std::shared_ptr<session::RootReadsAhead> ahead;
  if (beside && beside->outcomes) {
    ahead = std::make_shared<session::RootReadsAhead>(
        subject, state.root_client, session::judge_root_admission(std::move(*beside->outcomes), kRegistryRoot));
  }

  auto context = bind_request_module(state, *session, headers);
  if (!context) co_return std::move(context.error());
  const std::string served = state.served_module.value_or("root");
  if (foreign_session(*service, headers, session_identity((*context)->issuer, *session, served))) {
    co_return session_not_found();
  }

  auto admission =
      std::make_shared<const PreparedModuleAdmission>(PreparedModuleAdmission{std::move(*context), *session, served});
  // Raised by a tool of this request whose database session expired or was
  // refused; the client is then asked to sign in again.
  const auto scope = std::make_shared<audit::McpRequestScope>();
  // Every request runs its calls as its own token, whichever opened the session.
  request.extensions().insert(request_caller_of(*admission, std::move(ahead)));
  request.extensions().insert(AuthenticatedMcpRequest{std::move(*session)});
  request.extensions().insert(SharedAdmission(std::move(admission)));
  request.extensions().insert(tool_kit::SharedRequestScope(scope));

  const auto start = std::chrono::steady_clock::now();
  auto handling = service->handle(request);
  auto response = co_await std::move(handling);
  if (log::enabled(log::Level::kDebug, kHandlersTarget)) {
    const auto done = std::chrono::steady_clock::now();
    log::debug(kHandlersTarget, "MCP HTTP phases",
               {{"ingress_us", whole_microseconds(start - ingress)}, {"service_us", whole_microseconds(done - start)}});
  }
  if (scope->database_auth_failed.load()) co_return challenge(state, kRefusedTokenReason);
  co_return response;
}

void add_mcp_route(http::Router& router, std::shared_ptr<const oauth::AuthorizationState> state,
                   std::shared_ptr<const mcp::McpHttpService> service) {
  // The body is read by the endpoint, after the bearer check.
  router.any(
      "/mcp",
      [state, service](http::Request& request) {
        return mcp_route(auth_server::authorization_for(request, state), service, request);
      },
      http::RouteOptions{http::BodyLimit::of(kMcpBodyLimit), true});
}

}  // namespace kavro::mcp_endpoint
