/*
 * Serves a module's git status and git operations over HTTP and turns each outcome into a status
 * code and JSON. Both handlers take the user session from the request, then meet in
 * run_git_api_request, which checks for an administrator, passes the door's admission, runs the
 * operation and ends the session. A failure goes through the classifiers, which pick status and
 * code largely from words in the message, so rewording a message can change the reply. The router
 * adds the token routes and puts the bearer check around them all.
 */
#include "hosted_git/git_api.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "http/json_body.hpp"
#include "http_door/http_door.hpp"
#include "json/writer.hpp"
#include "module_tools/module_git.hpp"

namespace kavro::hosted_git {
namespace {

using Shared = std::shared_ptr<const GitApiState>;

// Plain case-sensitive substring search: callers that want case ignored must lower the text first,
// as classify_publication_error does.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (const auto part : parts) {
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

json::Value texts(const std::vector<std::string>& items) {
  std::vector<json::Value> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(json::Value::string(item));
  return json::Value::array(std::move(out));
}

// Shared is taken by value so that the coroutine frame owns a reference to the state;
// run_git_api_request only borrows it by reference across its awaits. A GET has no body to read,
// so it runs the same path with a default-constructed GitRequest.
boost::asio::awaitable<http::Response> get_module_git(Shared state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto serving = run_git_api_request(*state, std::move(*user), request.headers(), tool_kit::GitRequest{});
  auto answer = co_await std::move(serving);
  co_return answer;
}

// The session gate comes before the body is read, so a request without a session is answered
// without decoding its JSON.
boost::asio::awaitable<http::Response> post_module_git(Shared state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  // The decoder ignores the value it is handed and parses the body text again, because
  // deserialize_git_request is fed a nlohmann document. It holds the request by reference, which
  // therefore has to stay alive until the read has been awaited.
  http::JsonBodyDecoder<tool_kit::GitRequest> decode = [&request](const json::Value&) {
    return tool_kit::deserialize_git_request(nlohmann::json::parse(request.body()));
  };
  auto reading = http::read_json_body_as<tool_kit::GitRequest>(request, std::move(decode));
  auto body = co_await std::move(reading);
  if (!body) co_return std::move(body.error());
  auto serving = run_git_api_request(*state, std::move(*user), request.headers(), std::move(*body));
  auto answer = co_await std::move(serving);
  co_return answer;
}

}  // namespace

// Members appear in the order of the put calls, so moving a call changes the output text. Two
// rules cover absent texts: without an upstream branch the view has "upstream_branch":null, while
// without a repository it has no "repository" key at all.
std::string module_git_view_json(const module_git::ModuleGitStatus& status) {
  std::vector<json::Member> members;
  auto put = [&members](std::string name, json::Value value) {
    members.push_back(json::Member{std::move(name), std::move(value), {}});
  };
  auto put_present = [&put](std::string name, const std::optional<std::string>& text) {
    if (text) put(std::move(name), json::Value::string(*text));
  };
  if (status.publication) put("publication", *status.publication);
  put("upstream_branch", text_or_null(status.upstream_branch));
  put("upstream_connection", text_or_null(status.upstream_connection));
  put("repository_connection", text_or_null(status.repository_connection));
  std::vector<json::Value> credentials;
  for (const auto& c : status.credential_connections) {
    std::vector<json::Member> entry;
    entry.push_back(json::Member{"id", json::Value::string(c.id), {}});
    entry.push_back(json::Member{"name", json::Value::string(c.name), {}});
    entry.push_back(json::Member{"credential", json::Value::string(c.credential), {}});
    credentials.push_back(json::Value::object(std::move(entry)));
  }
  put("credential_connections", json::Value::array(std::move(credentials)));
  put("removed_connections", texts(status.removed_connections));
  std::vector<json::Member> connections;
  for (const auto& [name, value] : status.connections) {
    connections.push_back(json::Member{name, json::Value::string(value), {}});
  }
  put("connections", json::Value::object(std::move(connections)));
  put("configured", json::Value::boolean(status.configured));
  put_present("repository", status.repository);
  put_present("branch", status.branch);
  put_present("directory", status.directory);
  put_present("upstream", status.upstream);
  put_present("current_commit", status.current_commit);
  put("pending", texts(status.pending));
  put("conflicts", texts(status.conflicts));
  // Numbers are handed over as decimal text, so a count of 3 is passed as "3".
  put("ahead", json::Value::number(std::to_string(status.ahead)));
  put("behind", json::Value::number(std::to_string(status.behind)));
  put("merge_in_progress", json::Value::boolean(status.merge_in_progress));
  return json::write_compact(json::Value::object(std::move(members)));
}

// The first matching group wins, so the order of the tests matters: "missing relative path" is a
// 400 bad_path, not a 404, because "relative" is tested before "missing". A message that matches
// no group is a 400 rejected.
ApiFailureClass classify_publication_error(std::string_view message) {
  std::string lowered(message);
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (contains_any(lowered, {"too many", "exceeds", "too large"})) return {413, "too_large"};
  if (contains_any(lowered, {"relative", "traversal"})) return {400, "bad_path"};
  if (contains_any(lowered, {"no prepared", "missing"})) return {404, "not_found"};
  if (contains_any(lowered, {"cannot"})) return {500, "io_error"};
  return {400, "rejected"};
}

// The conflict flag and credential() are consulted before any text, so they decide whatever the
// message says. The remaining tests match the message in its original case.
ApiFailureClass classify_module_git_failure(const git_run::ModuleGitError& failure) {
  const std::string_view message = failure.message;
  if (failure.conflict) return {409, "conflict"};
  if (failure.credential()) return {401, "unauthenticated"};
  if (contains_any(message, {"administrator_required", "read-only for its permitted repositories"})) {
    return {403, "forbidden"};
  }
  // Tested before the publication prefix, so a message holding both "source publication:" and
  // "worker failed" is a 500 here and never reaches classify_publication_error.
  if (contains_any(message, {"git is unavailable", "authority_unavailable", "worker failed", "non-UTF-8"})) {
    return {500, "io_error"};
  }
  // Publication messages leave at this point with their own mapping: "source publication: file
  // exceeds the limit" gives 413 too_large, where the tests below would have given 400 rejected.
  if (contains_any(message, {"source publication:"})) return classify_publication_error(message);
  if (contains_any(message, {"relative directory", "relative files"})) return {400, "bad_path"};
  return {400, "rejected"};
}

// The state is borrowed, so the caller must keep it alive until the awaitable completes; session,
// headers and request are owned by this frame.
boost::asio::awaitable<http::Response> run_git_api_request(const GitApiState& state, sealing::UserSession user,
                                                           http::HeaderMap headers, tool_kit::GitRequest request) {
  if (!user.is_admin) co_return http_door::api_error_response(403, "forbidden", kGitAdminsOnly);
  // Admission only borrows the user and headers, and both live in this frame until it has been
  // awaited.
  auto admitting = http_door::authenticate_door_request(*state.tokens->door, user, headers);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);
  tool_kit::ServiceContext context;
  context.service = state.service;
  auto running = module_tools::run_module_git(std::move(request), session, context);
  // The operation works on the session and context held in this frame, so the session may be moved
  // into finish_request_session only after this await has completed.
  auto outcome = co_await std::move(running);
  // The operation's outcome stands whatever ending the session reports.
  (void)request::finish_request_session(std::move(session));
  if (!outcome) {
    const auto kind = classify_module_git_failure(outcome.error());
    co_return http_door::api_error_response(kind.status, kind.code, outcome.error().message);
  }
  co_return http::Response::json(200, module_git_view_json(*outcome));
}

http::Router git_api_router(Shared state) {
  http::Router router;
  // Each lambda passes its captured pointer by value, giving every request its own share of the
  // state beyond the lambda's return.
  router.get("/", [state](http::Request& request) { return get_module_git(state, request); });
  router.post(
      "/", [state](http::Request& request) { return post_module_git(state, request); }, http::RouteOptions{{}, true});
  hosted_git_tokens::add_git_token_routes(router, state->tokens);
  router.layer(http_door::require_bearer_caller(state->tokens->door->auth));
  return router;
}

}  // namespace kavro::hosted_git
