/*
 * Relays a request under /module-api to the module through one database function and wraps the
 * reply in a JSON envelope. relay_module_api first checks session, path, method, query and body,
 * so a malformed request never opens a module session. It then admits the user, judges the
 * audience and makes the call. Once admitted, the session is finished before any answer is given,
 * and the result of finishing decides whether the effect is reported as confirmed or uncertain.
 */
#include "web_api/module_api_relay.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "bot_rows/rows.hpp"
#include "codec/base64.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "module/repo_target.hpp"
#include "oauth/known_user.hpp"
#include "pack/api_audiences.hpp"
#include "repo/dir_walk.hpp"
#include "request/request_session.hpp"
#include "text/utf8.hpp"
#include "tool_kit/pack_audience.hpp"
#include "url/form_urlencoded.hpp"
#include "web_api/bot_routes.hpp"
#include "web_api/call_runner.hpp"

namespace kavro::web_api {
namespace {

// Measured after outer slashes are trimmed and before the leading one is added, so the resulting
// path can have 201 bytes.
constexpr std::size_t kMaxModuleApiPathBytes = 200;
// Applies to the raw, still encoded query, while the name and value limits apply after decoding:
// `%C3%A9` is 6 bytes here and 2 there.
constexpr std::size_t kMaxQueryBytes = 2000;
constexpr std::size_t kMaxQueryNames = 20;
constexpr std::size_t kMaxQueryNameBytes = 80;
constexpr std::size_t kMaxQueryValueBytes = 200;
constexpr int kLowestStatus = 100;
constexpr int kHighestStatus = 599;
constexpr int kFirstFailureStatus = 500;
// Only this exact text opens a pack API to members; anything else is for
// administrators.
constexpr std::string_view kMemberAudience = "member";

// The percent sign is not in the set, so an escape still present in the captured path is refused,
// not decoded a second time.
bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

// A U+FFFD the client really sent is refused as well, since it looks the same as one put in for
// broken bytes.
bool is_usable_query_text(std::string_view text) {
  return !repo::has_control_character(text) && text.find(text::kReplacement) == std::string_view::npos;
}

std::string relay_reply_body(const json::Value& body, bool confirmed, int status) {
  std::vector<json::Member> members;
  members.push_back({"body", body, {}});
  members.push_back({"effect", json::Value::string(std::string(confirmed ? kConfirmed : kUncertain)), {}});
  members.push_back({"status", json::Value::number(std::to_string(status)), {}});
  return json::write_compact(json::Value::object(std::move(members)));
}

// The body travels as base64 so that its exact bytes fit in a JSON string: `{}` becomes "e30=" and
// an empty body becomes "".
json::Value relay_args(std::string path, std::string method, std::string_view body, json::Value query) {
  std::vector<json::Member> m;
  m.push_back({"body", json::Value::string(codec::base64_encode(body)), {}});
  m.push_back({"method", json::Value::string(std::move(method)), {}});
  m.push_back({"path", json::Value::string(std::move(path)), {}});
  m.push_back({"query", std::move(query), {}});
  return json::Value::object(std::move(m));
}

json::Value failed_api_body() {
  std::vector<json::Member> m;
  m.push_back({"error", json::Value::string(std::string(kModuleApiFailed)), {}});
  return json::Value::object(std::move(m));
}

// The suffix is added when finishing the session failed, because the caller then cannot tell
// whether the effect took hold.
http::Response unavailable(bool confirmed) {
  std::string message(kModuleApiUnavailable);
  if (!confirmed) message += kUncertainSuffix;
  return bad_path_refusal(message).response();
}

http::Response administrator_only() {
  return http_door::WebRefusal{std::string(kAdministratorApi), "forbidden", 403}.response();
}

// The error text goes to the log only; the caller gets the general unavailable message.
void log_invocation_failure(const std::string& error) {
  log::error(kWebApiTarget, "module API invocation failed", {{"error", error}});
}

// kForbidden means the caller was judged and turned down; kUnavailable means the judgement itself
// could not be made.
enum class Audience : std::uint8_t { kOpen, kForbidden, kUnavailable };

// The pack audience rule: a path outside every pack, or a pack API for
// members, is open; any other pack API needs an administrator.
boost::asio::awaitable<Audience> judge_audience(const request::RequestSession& session, std::string_view path) {
  const auto root = module::repo_target_disk_path(session.repo_target());
  auto route = pack::resolve_pack_api_route(root, path);
  if (!route) co_return Audience::kUnavailable;
  // The order matters: an empty inner optional means no pack owns the path, and only after that
  // test may the audience text be read.
  if (!*route || **route == kMemberAudience) co_return Audience::kOpen;
  auto checking = tool_kit::caller_is_admin_or_system(session);
  auto admin = co_await std::move(checking);
  // A failed lookup is not taken as "not an administrator", so it leads to the unavailable answer
  // instead of a 403.
  if (!admin) co_return Audience::kUnavailable;
  co_return *admin ? Audience::kOpen : Audience::kForbidden;
}

boost::asio::awaitable<http::Response> relay_module_api(SharedDoor state, http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto path = module_api_path(request.param("path").value_or(""));
  if (!path) co_return path.error().response();
  auto method = module_api_method(request.method());
  if (!method) co_return method.error().response();
  auto query = module_api_query(request.query());
  if (!query) co_return query.error().response();
  auto buffering = request.buffer_body(kMaxModuleApiBodyBytes);
  auto buffered = co_await std::move(buffering);
  if (!buffered) co_return bad_path_refusal(kModuleApiBodyTooLarge).response();
  const std::string& body = request.body();
  // Parsing only proves that the body is JSON; the original bytes are forwarded, repeated members
  // included. An empty body skips the test because empty text is not valid JSON.
  if (!body.empty() && !json::read(body, json::ReadOptions{json::DuplicateMembers::kKeep})) {
    co_return bad_path_refusal(kModuleApiBodyNotJson).response();
  }

  auto admitting = oauth::ensure_known_user(state->admission, request.headers(), *user, true);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  request::RequestSession session = std::move(*admitted);

  // The judgement holds a reference to the session and a view of the path, so neither may be moved
  // before it has completed. The path is moved only in the call further down.
  auto judging = judge_audience(session, *path);
  const Audience audience = co_await std::move(judging);
  if (audience != Audience::kOpen) {
    // A refused request has an open session too, so it is finished here. The move consumes the
    // session, which must not be used afterwards.
    const bool confirmed = request::finish_request_session(std::move(session)).has_value();
    if (audience == Audience::kForbidden) {
      co_return administrator_only();
    }
    co_return unavailable(confirmed);
  }

  const bot_rows::ReplyCaller no_reply_caller;
  auto running = bot_rows::call_bot_row_function(
      session, kModuleApiRelaySql, relay_args(std::move(*path), std::move(*method), body, std::move(*query)),
      no_reply_caller);
  auto answer = co_await std::move(running);
  // Finished before the answer is inspected, so a failed call, a malformed reply and a good reply
  // all close the session and know whether it was confirmed.
  const bool confirmed = request::finish_request_session(std::move(session)).has_value();
  if (!answer) {
    log_invocation_failure(answer.error());
    co_return unavailable(confirmed);
  }
  auto reply = module_api_answer(*answer);
  if (!reply) co_return unavailable(confirmed);
  // A module status of 500 or more also arrives here: it is relayed as the HTTP status with the
  // fixed failure body, not as unavailable.
  co_return http::Response::json(reply->status, relay_reply_body(reply->body, confirmed, reply->status));
}

}  // namespace

// Outer slashes are dropped and exactly one leading slash is put back: "//orders/7/" becomes
// "/orders/7". A capture of slashes alone ends up empty and is refused.
std::expected<std::string, http_door::WebRefusal> module_api_path(std::string_view capture) {
  while (!capture.empty() && capture.front() == '/') capture.remove_prefix(1);
  while (!capture.empty() && capture.back() == '/') capture.remove_suffix(1);
  const auto refused = [] { return std::unexpected(bad_path_refusal(kNameModuleApiPath)); };
  if (capture.empty() || capture.size() > kMaxModuleApiPathBytes) return refused();
  for (const char c : capture) {
    if (!is_path_char(c)) return refused();
  }
  std::string_view rest = capture;
  for (;;) {
    // Without a further slash, find gives npos and substr returns the whole rest, so the last
    // segment is judged before the loop ends. "a//b" and "a/../b" are refused, while "a/..b"
    // passes because whole segments are compared.
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return refused();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return "/" + std::string(capture);
}

// The comparison is exact, so "get" and HEAD are both refused even though the route is mounted for
// any method.
std::expected<std::string, http_door::WebRefusal> module_api_method(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kMethods = {{
      {"GET", "get"},
      {"POST", "post"},
      {"PUT", "put"},
      {"PATCH", "patch"},
      {"DELETE", "delete"},
  }};
  for (const auto& [known, lower] : kMethods) {
    if (method == known) return std::string(lower);
  }
  return std::unexpected(bad_path_refusal(kUseKnownMethod));
}

std::expected<json::Value, http_door::WebRefusal> module_api_query(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return std::unexpected(bad_path_refusal(kQueryTooLarge));
  std::vector<json::Member> members;
  for (auto& [name, value] : url::parse_form_urlencoded(query)) {
    // Decoded bytes that are not UTF-8 read as U+FFFD, which is refused.
    name = text::to_utf8_lossy(std::move(name));
    value = text::to_utf8_lossy(std::move(value));
    // The count is tested before repeats are merged: once 20 distinct names are held, any further
    // pair is refused, even one that repeats a name.
    if (members.size() >= kMaxQueryNames || name.empty() || name.size() > kMaxQueryNameBytes ||
        value.size() > kMaxQueryValueBytes || !is_usable_query_text(name) || !is_usable_query_text(value)) {
      return std::unexpected(bad_path_refusal(kQueryNotUsable));
    }
    bool replaced = false;
    // The last value wins but keeps the first position: `a=1&b=2&a=3` gives a "3", then b "2".
    for (auto& m : members) {
      if (m.name == name) {
        m.value = json::Value::string(value);
        replaced = true;
      }
    }
    if (!replaced) members.push_back({std::move(name), json::Value::string(std::move(value)), {}});
  }
  return json::Value::object(std::move(members));
}

// A string that itself holds JSON is unpacked: "{\"ok\":true}" becomes an object and "7" the
// number 7, while "hello" is not JSON and stays a string.
json::Value module_api_body_value(const json::Value* body) {
  if (body == nullptr || body->is_null()) return json::Value();
  if (!body->is_string()) return *body;
  auto parsed = json::read(body->as_string(), json::ReadOptions{json::DuplicateMembers::kKeep});
  if (parsed) return std::move(*parsed);
  return *body;
}

std::optional<ModuleApiAnswer> module_api_answer(const json::Value& value) {
  const json::Value* object = &value;
  // A reply given as an array is read through its first item. An empty array stays as it is and
  // fails the object test below.
  if (value.is_array() && !value.items().empty()) object = &value.items().front();
  if (!object->is_object()) return std::nullopt;
  const auto* status = object->find("status");
  if (status == nullptr || !status->is_number()) return std::nullopt;
  const auto number = status->as_i64();
  // The range is checked on the 64-bit value, before the cast to int: 99 and 600 give no answer,
  // 100 and 599 pass.
  if (!number || *number < kLowestStatus || *number > kHighestStatus) return std::nullopt;
  ModuleApiAnswer out;
  out.status = static_cast<int>(*number);
  // A 499 keeps the module's own body, while from 500 up it is replaced, so failure details do not
  // reach the caller.
  out.body = out.status >= kFirstFailureStatus ? failed_api_body() : module_api_body_value(object->find("body"));
  return out;
}

// The handler captures the shared pointer by value, which keeps the door state alive as long as
// the route. relay_module_api takes its own copy for the time the coroutine is suspended.
void add_module_api_relay(http::Router& router, const SharedDoor& state) {
  // The body is read here, after the path, method and query are judged, and
  // under the relay's own limit.
  router.any(
      "/module-api/{*path}", [state](http::Request& request) { return relay_module_api(state, request); },
      http::RouteOptions{{}, true});
}

}  // namespace kavro::web_api
