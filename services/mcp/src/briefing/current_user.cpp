/*
 * Reads the caller's row through the request session and sets it beside the claims of the access
 * token. describe_current_user joins both into one JSON text; query_current_user also serves
 * alone, as in the entry briefing.
 */
#include "briefing/current_user.hpp"

#include <utility>
#include <vector>

#include "json/writer.hpp"

namespace kavro::briefing {
namespace {

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

}  // namespace

boost::asio::awaitable<std::expected<json::Value, std::string>> query_current_user(
    const request::RequestSession& session) {
  auto answer = co_await request::request_query(session, std::string(kCurrentUserStatement));
  if (!answer) co_return std::unexpected(answer.error().text());
  // The row may arrive bare or in a list: {..} and [{..}] give the same result, and elements after
  // the first are ignored.
  if (answer->is_array()) {
    if (answer->items().empty()) co_return json::Value();
    co_return std::move(answer->items().front());
  }
  co_return std::move(*answer);
}

json::Value caller_auth_object(const CallerIdentity& identity) {
  std::vector<json::Member> members;
  members.push_back({"email", optional_text(identity.email), {}});
  // Keeps three states apart: true, false, and null for a token without the claim.
  members.push_back(
      {"is_admin_claim", identity.is_admin ? json::Value::boolean(*identity.is_admin) : json::Value(), {}});
  members.push_back({"subject", json::Value::string(identity.subject), {}});
  return json::Value::object(std::move(members));
}

boost::asio::awaitable<std::expected<std::string, std::string>> describe_current_user(
    const request::RequestSession& session, CallerIdentity identity) {
  // Here a missing claim counts as false, so such a token shows "is_admin": false beside
  // "is_admin_claim": null. The row under "user" has an is_admin of its own, which is not
  // consulted.
  const bool is_admin = identity.is_admin.value_or(false);
  auto user = co_await query_current_user(session);
  if (!user) co_return std::unexpected(std::move(user.error()));
  std::vector<json::Member> members;
  members.push_back({"auth", caller_auth_object(identity), {}});
  members.push_back({"is_admin", json::Value::boolean(is_admin), {}});
  members.push_back({"user", std::move(*user), {}});
  co_return json::write_sorted(json::Value::object(std::move(members)));
}

}  // namespace kavro::briefing
