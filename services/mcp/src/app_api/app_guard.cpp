/*
 * Ties a request to the module its path names and hands back the admitted session, along with the
 * checks a handler then runs on it. Admission goes from header checks that need no I/O, to the
 * sign-in, to the known-user step, and the first failure ends it. The row read and the
 * administrator check borrow the session, while finish_with consumes it and so has to come last.
 */
#include "app_api/app_guard.hpp"

#include <utility>

#include "db/connection.hpp"
#include "module/module_address.hpp"
#include "oauth/header_value.hpp"
#include "oauth/known_user.hpp"
#include "oauth/module_binding.hpp"
#include "oauth/user_sessions.hpp"

namespace kavro::app_api {
namespace {

constexpr std::string_view kModuleHeader = "kavro-module";

// A missing, disabled or re-created module matches nothing, which the reader sees as a value that
// is no object. The parent is tested for NONE first because record::id needs a record.
constexpr std::string_view kModuleRowStatement =
    "SELECT name, key, (IF parent = NONE { NONE } ELSE { record::id(parent) }) AS parent, "
    "<string>incarnation AS incarnation, updated_at, created_at FROM ONLY type::record('module', $module) "
    "WHERE incarnation = <uuid>$incarnation AND enabled = true;";

// Tabs and bytes from 0x80 up pass, and so does empty text.
bool header_value(std::string_view text) {
  for (const unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

bool is_module_argument(std::string_view text) { return module::parse_module_address(text).has_value(); }

http::Response app_admission_refusal(const http::Response& refused) {
  if (refused.status == 404 || oauth::account_hold_in(refused)) return refused;
  return http::Response::empty(refused.status);
}

boost::asio::awaitable<std::expected<request::RequestSession, http::Response>> app_module_guard(
    const AppState& app, http::HeaderMap headers, std::string_view module) {
  auto admitting = admit_app_module_request(app, std::move(headers), module);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(std::move(admitted.error()));
  co_return std::move(admitted->session);
}

boost::asio::awaitable<std::expected<AdmittedAppCaller, http::Response>> admit_app_module_request(
    const AppState& app, http::HeaderMap headers, std::string_view module) {
  const auto bare = [](int status) { return std::unexpected(http::Response::empty(status)); };
  if (!is_module_argument(module)) co_return bare(400);
  // All values are fetched so that a repeated header is refused even when both copies name the
  // right module.
  const auto named = headers.get_all(kModuleHeader);
  if (named.size() > 1) co_return bare(403);
  if (named.size() == 1 && (!oauth::is_visible_header_value(named.front()) || named.front() != module))
    co_return bare(403);
  // The module argument check judges trimmed text, so a control character at the edge could still
  // be here.
  if (!header_value(module)) co_return bare(400);
  // With the header absent or equal to the path, the steps below now read the path's module.
  headers.set(kModuleHeader, module);

  auto resolving = oauth::user_session_from_request(*app.auth, headers);
  auto user = co_await std::move(resolving);
  if (!user) co_return bare(user.error());

  const oauth::KnownUserInputs inputs{app.db, app.env, app.database, app.root_module};
  auto admitting = oauth::ensure_known_user(inputs, headers, *user, true);
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::unexpected(app_admission_refusal(admitted.error()));
  co_return AdmittedAppCaller{std::move(*admitted), std::move(*user)};
}

boost::asio::awaitable<std::expected<json::Value, int>> read_app_module_row(const AppState& app,
                                                                            const request::RequestSession& session) {
  auto reading = db::query_statement(db::QueryBindings(app.db, std::string(kModuleRowStatement))
                                         .bind("module", session.ns)
                                         .bind("incarnation", session.incarnation));
  auto row = co_await std::move(reading);
  if (!row) co_return std::unexpected(503);
  if (!row->is_object()) co_return std::unexpected(404);
  co_return std::move(*row);
}

boost::asio::awaitable<int> administrator_check(const request::RequestSession& session) {
  // Named: the statement borrows its bindings until it has run.
  const request::Bindings none;
  // An account with no must_reset_password value passes, as NONE != true holds; the other two must
  // be exactly true.
  auto asking = request::request_query(
      session, "RETURN $auth.enabled = true AND $auth.is_admin = true AND $auth.must_reset_password != true;", none);
  auto admin = co_await std::move(asking);
  if (!admin) co_return 503;
  // An answer that is not a boolean counts as a refusal.
  co_return admin->is_bool() && admin->as_bool() ? 0 : 403;
}

// A failed ending outranks the handler's result: 200 and 403 alike become 503.
int finish_with(request::RequestSession session, int status) {
  if (!request::finish_request_session(std::move(session))) return 503;
  return status;
}

}  // namespace kavro::app_api
