/*
 * Finds the module that holds the signed-in user's account and answers with its identity and mount
 * path. The handler first passes the request through app_module_guard, then resolve_home goes from
 * the session to the account row, from the row's root_subject to a home module, and from there to
 * the registry. Session and account problems, and failed database reads, end as a bare status. A
 * home that was read but does not check out gives a 200 with the "unavailable" object.
 */
#include "app_api/credential_home.hpp"

#include <memory>
#include <utility>
#include <variant>

#include "app_api/app_guard.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "json/writer.hpp"
#include "oauth/session_authority.hpp"
#include "oauth/user_sessions.hpp"
#include "registry/module_chain.hpp"
#include "registry/registry_snapshot.hpp"
#include "text/utf8.hpp"

namespace kavro::app_api {
namespace {

using Shared = std::shared_ptr<const AppState>;

// Matching on the incarnation as well as the id means a module recreated under the same id does
// not answer for the old one, and a disabled module gives no row. The cast to string lets the
// result be compared with the registry's text form.
constexpr std::string_view kHomeRowStatement =
    "SELECT name, key, <string>incarnation AS incarnation FROM ONLY type::record('module', $module) WHERE incarnation "
    "= <uuid>$incarnation AND enabled = true;";
// Counted in code points, not bytes.
constexpr std::size_t kMaxHomeName = 256;

json::Value object_of(std::vector<std::pair<std::string, json::Value>> members) {
  std::vector<json::Member> out;
  for (auto& [name, value] : members) out.push_back(json::Member{std::move(name), std::move(value), {}});
  return json::Value::object(std::move(out));
}

// Spaces and non-ASCII letters are fine; malformed UTF-8 and control characters, DEL and 0x80 to
// 0x9F included, are not.
bool plain_name(std::string_view name) {
  if (name.empty() || text::code_point_count(name) > kMaxHomeName) return false;
  std::size_t at = 0;
  while (at < name.size()) {
    const auto cp = text::next_code_point(name, at);
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

// The credential home chosen from the linked subject: its id, and the
// incarnation a link to another module names.
struct ChosenHome {
  std::string module;
  // Empty for the root and for the user's own module, where the registry's current incarnation is
  // taken without comparison.
  std::optional<std::string> incarnation;
};

// Takes what lies between the first '@' and the last '/'. For "mod@ID/7" the '@' is at 3 and the
// slash at 6, so the two characters from 4 on, "ID", go to canonical_uuid. A subject lacking
// either mark, or with the '@' after the slash, gives nothing.
std::optional<std::string> linked_incarnation(std::string_view subject) {
  subject = text::trim_unicode(subject);
  const auto slash = subject.rfind('/');
  const auto at = subject.find('@');
  if (slash == std::string_view::npos || at == std::string_view::npos || at > slash) return std::nullopt;
  return registry::canonical_uuid(subject.substr(at + 1, slash - at - 1));
}

// The answer object, or a bare status.
boost::asio::awaitable<std::expected<json::Value, int>> resolve_home(const AppState& app,
                                                                     const http::HeaderMap& headers) {
  auto resolving = oauth::user_session_from_request(*app.auth, headers);
  auto user = co_await std::move(resolving);
  if (!user) co_return std::unexpected(user.error());
  // The account is looked up in the root's database unless the session names a module, whose own
  // database then replaces this one.
  db::DbClient account_db = app.auth->root_client;
  std::optional<std::string> home_module;
  if (user->module) {
    if (!is_module_argument(*user->module)) co_return std::unexpected(401);
    auto serving = oauth::resolve_served_module(*app.auth, *user->module);
    auto served = co_await std::move(serving);
    if (!served) co_return std::unexpected(served.error());
    account_db = served->database;
    const auto trimmed = text::trim_unicode(served->module);
    // A blank name or "root" leaves home_module empty, so both fall back to the root further down.
    if (!trimmed.empty() && trimmed != "root") home_module = std::string(trimmed);
  }
  auto reading = oauth::load_user_authority_row(account_db, user->subject);
  auto row = co_await std::move(reading);
  // A failed read is 503, since a retry may succeed; a user without an account row is 401.
  if (!row) co_return std::unexpected(503);
  if (!*row) co_return std::unexpected(401);
  const auto& subject = (*row)->root_subject;
  const auto parsed =
      oauth::parse_home_subject(subject ? std::optional<std::string_view>(*subject) : std::nullopt,
                                home_module ? std::optional<std::string_view>(*home_module) : std::nullopt);
  ChosenHome home;
  if (std::holds_alternative<oauth::InvalidHome>(parsed)) co_return std::unexpected(401);
  if (const auto* linked = std::get_if<oauth::LinkedHome>(&parsed); linked != nullptr && linked->module) {
    home.module = *linked->module;
    home.incarnation = linked_incarnation(*subject);
    // A link to another module has to say which incarnation it means; without one it could not be
    // told from a later module of the same id.
    if (!home.incarnation) co_return std::unexpected(401);
  } else if (linked != nullptr) {
    // A link that names no module points at the root.
    home.module = "root";
  } else {
    home.module = home_module.value_or("root");
  }
  if (!is_module_argument(home.module)) co_return std::unexpected(401);

  // The registry is read through app.db as the root module, whichever database held the account
  // row.
  auto snapshotting = registry::read_registry_rows(registry::ModuleId("root"), app.db);
  auto snapshot = co_await std::move(snapshotting);
  if (!snapshot) co_return std::unexpected(503);
  auto found = registry::lookup_registry_module(*snapshot, registry::ModuleId(home.module));
  if (!found) co_return credential_home_unavailable();
  const std::string incarnation = found->incarnation.text();
  // The link was made to an earlier incarnation of this module id, so the account it means is not
  // in the present one.
  if (home.incarnation && *home.incarnation != incarnation) co_return credential_home_unavailable();
  auto chain = registry::resolve_module_chain(*snapshot, *found);
  if (!chain) co_return credential_home_unavailable();

  // The snapshot supplied the incarnation and the chain; name, key and the enabled flag come from
  // this second read. A module replaced between the two reads no longer matches the bound
  // incarnation and ends as unavailable.
  db::QueryBindings query(app.db, std::string(kHomeRowStatement));
  query.bind("module", home.module);
  query.bind("incarnation", incarnation);
  auto asking = db::query_statement(std::move(query));
  auto module_row = co_await std::move(asking);
  if (!module_row) co_return std::unexpected(503);
  if (!module_row->is_object()) co_return credential_home_unavailable();
  const auto* name = module_row->find("name");
  const auto* key = module_row->find("key");
  const auto* row_incarnation = module_row->find("incarnation");
  if (name == nullptr || !name->is_string() || key == nullptr || !key->is_string() || row_incarnation == nullptr ||
      !row_incarnation->is_string()) {
    co_return credential_home_unavailable();
  }
  const std::string shown_name(text::trim_unicode(name->as_string()));
  // The row must agree with the snapshot, and its key must be a valid module argument, before any
  // of it reaches the answer.
  if (!plain_name(shown_name) || row_incarnation->as_string() != incarnation || !is_module_argument(key->as_string()) ||
      !registry::canonical_uuid(incarnation)) {
    co_return credential_home_unavailable();
  }
  // Web apps are mounted under the keys of the chain, as their builds are.
  std::vector<std::string> ids;
  std::vector<std::string> keys;
  for (const auto& entry : *chain) {
    ids.push_back(entry.module.module.text());
    keys.push_back(entry.key);
  }
  const auto mount = home_mount_path(keys);
  if (!mount) co_return credential_home_unavailable();
  // The chain does not include the root. An empty one is therefore right only for the root itself,
  // mounted at "/"; otherwise its last entry must be the home module, or the path would lead to
  // another module.
  if (ids.empty() ? (home.module != "root" || *mount != "/") : ids.back() != home.module) {
    co_return credential_home_unavailable();
  }
  co_return object_of({{"status", json::Value::string("resolved")},
                       {"module", json::Value::string(home.module)},
                       {"incarnation", json::Value::string(incarnation)},
                       {"name", json::Value::string(shown_name)},
                       {"key", json::Value::string(key->as_string())},
                       {"mount", json::Value::string(*mount)}});
}

boost::asio::awaitable<http::Response> get_credential_home(Shared app, http::Request& request) {
  const std::string module(request.param("module").value_or(""));
  auto guarding = app_module_guard(*app, request.headers(), module);
  auto guarded = co_await std::move(guarding);
  if (!guarded) co_return std::move(guarded.error());
  auto resolving = resolve_home(*app, request.headers());
  auto answer = co_await std::move(resolving);
  // Runs before the answer is looked at, so the guard is finished on a failed resolution too. The
  // resolution's own status then takes precedence over a failure to finish.
  const int ended = finish_with(std::move(*guarded), 0);
  if (!answer) co_return http::Response::empty(answer.error());
  if (ended != 0) co_return http::Response::empty(503);
  co_return http::Response::json(200, json::write_compact(*answer));
}

}  // namespace

// The keys "a" and "b" give "/modules/a/modules/b/", and an empty list gives "/". One refused key
// voids the whole path, so no shortened path is returned.
std::optional<std::string> home_mount_path(const std::vector<std::string>& chain_keys) {
  std::string path = "/";
  for (const auto& key : chain_keys) {
    if (!is_module_argument(key)) return std::nullopt;
    path += "modules/" + key + "/";
  }
  return path;
}

json::Value credential_home_unavailable() { return object_of({{"status", json::Value::string("unavailable")}}); }

void add_credential_home_route(http::Router& router, const AppState& app) {
  // The handler keeps this copy alive through the shared pointer, so requests do not depend on the
  // caller's object still existing.
  auto shared = std::make_shared<const AppState>(app);
  router.get("/api/app/{module}/credential-home",
             [shared](http::Request& r) { return get_credential_home(shared, r); });
}

}  // namespace kavro::app_api
