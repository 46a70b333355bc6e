/*
 * Reports a module's details and renames modules. The report joins the module's row with the keys
 * and names along its chain. A rename validates the body and the name before asking for a session,
 * then updates the name in the registry, in the parent's database unless the parent is the root,
 * and in the module's own database. The registry update comes first because it alone depends on
 * the name the caller expects, so a stale request stops before the other two are touched.
 */
#include "app_api/module_info.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_api/app_guard.hpp"
#include "db/connection.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace kavro::app_api {
namespace {

namespace asio = boost::asio;
using SharedApp = std::shared_ptr<const AppState>;

// The rows come back in no promised order; breadcrumbs arranges them by the list of ids.
constexpr std::string_view kBreadcrumbStatement =
    "SELECT record::id(id) AS module, key, name FROM module WHERE record::id(id) IN $modules;";
// A compare-and-set: the update applies only while the name is still $expected. RETURN id makes
// the outcome countable, one row for a rename and an empty array for no match.
constexpr std::string_view kRegistryRename =
    "UPDATE type::record('module', $module) SET name = $name WHERE incarnation = <uuid>$incarnation AND enabled = "
    "true AND name = $expected RETURN id;";
// Carries no condition on the old name, since the registry update has already decided that the
// rename goes ahead.
constexpr std::string_view kChildListRename =
    "UPDATE type::record('module', $module) SET name = $name WHERE incarnation = <uuid>$incarnation RETURN id;";
// UPSERT creates the row if the module's database does not hold it yet, which is why every field
// is set and not just the name.
constexpr std::string_view kOwnRowUpsert =
    "UPSERT type::record('module', $module) SET name = $name, key = $key, parent = type::record('module', $parent), "
    "enabled = true, incarnation = <uuid>$incarnation, created_at = <datetime>$created RETURN id;";
// Without a known creation time the row keeps whatever it has.
constexpr std::string_view kOwnRowUpsertKeepingCreation =
    "UPSERT type::record('module', $module) SET name = $name, key = $key, parent = type::record('module', $parent), "
    "enabled = true, incarnation = <uuid>$incarnation RETURN id;";

const json::Value* member(const json::Value& row, std::string_view name) { return row.find(name); }

json::Value copy_or_null(const json::Value* value) { return value ? *value : json::Value(); }

// An answer that is not an array counts as no match, so callers need no type test of their own.
bool single_row(const json::Value& answer) { return answer.is_array() && answer.items().size() == 1; }

// One entry per module of `ids`, from the first matching row; 503 when a
// module has no row.
std::expected<json::Value, int> breadcrumbs(const std::vector<std::string>& ids, const json::Value& rows) {
  if (!rows.is_array()) return std::unexpected(503);
  std::vector<json::Value> entries;
  // Driven by the ids, so the entries run from the root down whatever order the rows have.
  for (const auto& id : ids) {
    const json::Value* found = nullptr;
    for (const auto& row : rows.items()) {
      const auto* module = member(row, "module");
      if (row.is_object() && module && module->is_string() && module->as_string() == id) {
        found = &row;
        break;
      }
    }
    // A gap would shift the trail without notice, so one missing module fails the whole list.
    if (found == nullptr) return std::unexpected(503);
    // A field the row lacks is written as null, so each entry has both members.
    entries.push_back(json::Value::object({json::Member{"key", copy_or_null(member(*found, "key")), {}},
                                           json::Member{"name", copy_or_null(member(*found, "name")), {}}}));
  }
  return json::Value::array(std::move(entries));
}

asio::awaitable<std::expected<json::Value, int>> module_info(const AppState& app,
                                                             const request::RequestSession& session) {
  auto reading = read_app_module_row(app, session);
  auto row = co_await std::move(reading);
  if (!row) co_return std::unexpected(row.error());

  // The session's chain does not include the root, so its fixed id is put in front. A chain a, b
  // gives root, a, b and thus three breadcrumbs.
  std::vector<std::string> ids{"root"};
  for (const auto& entry : session.chain) ids.push_back(entry.module.module.text());
  auto listing = db::query_statement(db::QueryBindings(app.db, std::string(kBreadcrumbStatement)).bind("modules", ids));
  auto rows = co_await std::move(listing);
  if (!rows) co_return std::unexpected(503);
  auto crumbs = breadcrumbs(ids, *rows);
  if (!crumbs) co_return std::unexpected(crumbs.error());

  std::vector<json::Member> members;
  for (auto& m : row->members()) {
    // The creation time is read for the rename's sake and is left out of the response.
    if (m.name != "created_at") members.push_back(std::move(m));
  }
  members.push_back(json::Member{"breadcrumbs", std::move(*crumbs), {}});
  co_return json::Value::object(std::move(members));
}

asio::awaitable<http::Response> get_module_info(SharedApp app, http::Request& request) {
  const std::string module(request.param("module").value_or(""));
  auto guarding = app_module_guard(*app, request.headers(), module);
  auto session = co_await std::move(guarding);
  if (!session) co_return std::move(session.error());

  auto building = module_info(*app, *session);
  auto info = co_await std::move(building);
  // Finished before the result is examined, so the session ends whether or not the details could
  // be built. A failed finish takes precedence over both outcomes.
  if (!request::finish_request_session(std::move(*session))) co_return http::Response::empty(503);
  if (!info) co_return http::Response::empty(info.error());
  co_return http::Response::json(200, json::write_compact(*info));
}

// `expected_name` is the name the caller believes to be current; the registry update compares it
// with the stored one.
struct RenameModule {
  std::string name;
  std::string expected_name;
};

// 415 for another content type, 400 for a body that is not JSON, 422 for
// one that is not exactly {name, expected_name} of two strings.
std::expected<RenameModule, http::Response> read_rename(const http::Request& request) {
  const auto type = request.header("content-type");
  // Parameters are dropped and case is ignored, so "Application/JSON; charset=utf-8" passes. A
  // missing header gives an empty essence and therefore 415.
  const auto essence = type ? text::trim_unicode(type->substr(0, type->find(';'))) : std::string_view();
  if (!http::iequals(essence, "application/json")) {
    return std::unexpected(http::Response::text(415, "Expected request with `Content-Type: application/json`"));
  }
  json::ReadOptions options;
  // Repeated members stay in the parsed value, so match_record gets to see them instead of the
  // reader settling on one.
  options.duplicates = json::DuplicateMembers::kKeep;
  auto body = json::read(request.body(), options);
  if (!body) return std::unexpected(http::Response::text(400, "Failed to parse the request body as JSON"));
  const json::RecordShape shape{"struct RenameModule", {{"name"}, {"expected_name"}}};
  auto fields = json::match_record(*body, shape);
  if (!fields) {
    return std::unexpected(http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + fields.error().text()));
  }
  // The fields are indexed in the order the shape lists them: 0 is name, 1 is expected_name.
  // Changing the shape means changing these indices.
  auto name = json::get_string(*(*fields)[0], "name");
  auto expected = json::get_string(*(*fields)[1], "expected_name");
  if (!name || !expected) {
    // When both members are wrong, the fault in `name` is the one reported.
    const auto& fault = !name ? name.error() : expected.error();
    return std::unexpected(
        http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + fault.text()));
  }
  return RenameModule{std::move(*name), std::move(*expected)};
}

// A statement's answer on `client`: its value, or 503 when it failed.
asio::awaitable<std::expected<json::Value, int>> run(db::QueryBindings query) {
  auto running = db::query_statement(std::move(query));
  auto answer = co_await std::move(running);
  if (!answer) co_return std::unexpected(503);
  co_return std::move(*answer);
}

// Steps after the guard: 0 when the rename completed, else the status.
asio::awaitable<int> rename_admitted(const AppState& app, const request::RequestSession& session,
                                     const RenameModule& rename) {
  // Comes before the other steps, so a caller who is refused causes no reads or writes here.
  auto checking = administrator_check(session);
  if (const int refused = co_await std::move(checking); refused != 0) co_return refused;

  // Read before anything is changed: this row supplies the parent, the key and the creation time
  // for the later steps.
  auto reading = read_app_module_row(app, session);
  auto row = co_await std::move(reading);
  if (!row) co_return row.error();

  auto registry = co_await run(db::QueryBindings(app.db, std::string(kRegistryRename))
                                   .bind("module", session.ns)
                                   .bind("incarnation", session.incarnation)
                                   .bind("name", rename.name)
                                   .bind("expected", rename.expected_name));
  if (!registry) co_return registry.error();
  // No match means the name is no longer the expected one, or the module has been disabled or has
  // another incarnation. Nothing has been written at this point.
  if (!single_row(*registry)) co_return 409;

  // A module without a parent needs only the registry update, so the rename is complete.
  const std::string* parent = row->string_member("parent");
  if (!parent) co_return 0;
  // The parent's id is about to select a database to open, so it is validated first.
  if (!is_module_argument(*parent)) co_return 503;

  // For a child of the root this step is skipped and the module's own row comes next.
  if (*parent != "root") {
    auto opening = db::module_system_connection(app.env, *parent, session.database);
    auto parent_db = co_await std::move(opening);
    if (!parent_db) co_return 503;
    auto listed = co_await run(db::QueryBindings(*parent_db, std::string(kChildListRename))
                                   .bind("module", session.ns)
                                   .bind("name", rename.name)
                                   .bind("incarnation", session.incarnation));
    if (!listed) co_return listed.error();
    // Answers 503 and not 409 as above, because the caller's expectation has already been
    // confirmed; a missing row in the parent's database is no conflict of theirs.
    if (!single_row(*listed)) co_return 503;
  }

  auto opening = db::module_system_connection(app.env, session.ns, session.database);
  auto own_db = co_await std::move(opening);
  if (!own_db) co_return 503;
  const auto* created = member(*row, "created_at");
  // A value that is not a string is treated as unknown. The flag selects the statement here and
  // the binding below, and the two must agree, since only one of the statements uses $created.
  const bool known_creation = created != nullptr && created->is_string();
  db::QueryBindings upsert(*own_db, std::string(known_creation ? kOwnRowUpsert : kOwnRowUpsertKeepingCreation));
  // The key falls back to the module's id when the row has none.
  upsert.bind("module", session.ns)
      .bind("name", rename.name)
      .bind("key", row->string_member_or("key", session.ns))
      .bind("parent", *parent)
      .bind("incarnation", session.incarnation);
  if (known_creation) upsert.bind("created", created->as_string());
  auto own = co_await run(std::move(upsert));
  if (!own) co_return own.error();
  co_return 0;
}

asio::awaitable<http::Response> rename_app_module(SharedApp app, http::Request& request) {
  auto rename = read_rename(request);
  if (!rename) co_return std::move(rename.error());
  // Checked ahead of the guard, so an unusable name is refused without a session being asked for.
  if (const int refused = check_module_name(rename->name); refused != 0) co_return http::Response::empty(refused);

  const std::string module(request.param("module").value_or(""));
  auto guarding = app_module_guard(*app, request.headers(), module);
  auto session = co_await std::move(guarding);
  if (!session) co_return std::move(session.error());

  // The coroutine borrows the session and the request's data, so it must finish before the session
  // is moved away below.
  auto renaming = rename_admitted(*app, *session, *rename);
  const int outcome = co_await std::move(renaming);
  co_return http::Response::empty(finish_with(std::move(*session), outcome == 0 ? 204 : outcome));
}

}  // namespace

int check_module_name(std::string_view name) {
  // Validity comes first because the steps after it work on code points. A name made only of
  // blanks is refused, but blanks around other text are neither removed nor refused.
  if (!text::is_valid_utf8(name) || text::trim_unicode(name).empty()) return 400;
  // The limit counts code points, not bytes: 256 times "é" takes 512 bytes and still passes.
  if (text::code_point_count(name) > 256) return 400;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const auto cp = text::next_code_point(name, pos);
    if (!cp) return 400;
    // Refuses the control ranges 0x00 to 0x1f and 0x7f to 0x9f, so a name such as "a\nb" fails
    // while 0x20 and 0xa0 are allowed inside a name.
    if (*cp <= 0x1f || (*cp >= 0x7f && *cp <= 0x9f)) return 400;
  }
  return 0;
}

void add_module_info_routes(http::Router& router, const AppState& app) {
  // Both handlers share one copy of the state, which lives as long as either of them does.
  auto shared = std::make_shared<const AppState>(app);
  router.get("/api/app/{module}/info", [shared](http::Request& r) { return get_module_info(shared, r); });
  router.patch("/api/app/{module}/info", [shared](http::Request& r) { return rename_app_module(shared, r); });
}

}  // namespace kavro::app_api
