/*
 * Builds one module tree with its accounts, starts the service over it once per process, and lets
 * tests mint tokens and send requests against it. The first call of module_app_world() runs build,
 * which prepares databases, rows and folders and starts the service last; later calls return the
 * same world. bearer_in signs in inside the test process, with the registry, origin and client
 * credentials the service was started with, while app_call goes over HTTP to its port. As the
 * world is shared, what one test writes stays there for the next.
 */
#include "module_app_world.hpp"

#include <fstream>
#include <stdexcept>

#include "auth_world.hpp"
#include "db_client_fixture.hpp"
#include "kernel/kernel_schema.hpp"
#include "kernel_fixture.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_sessions.hpp"
#include "password_hash.hpp"
#include "run_awaitable.hpp"
#include "sealing/registered_client.hpp"
#include "service/app_router.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

constexpr const char* kStage = "apps";

// Runs on a database that already has the kernel, so a definition already present fails with
// "already exists" and is passed over. Any other failure throws with the database's text. The
// schema text is picked by its position in the array, so reordering that array changes what runs
// here.
void registry_user_form(const TestDatabase& where) {
  for (const auto& statement : root_sql(where, std::string(kernel::KERNEL_REGISTRY_TEXTS[2]))) {
    if (statement.value("status", "") == "OK") continue;
    const auto text = statement.value("result", "");
    if (text.find("already exists") == std::string::npos) throw std::runtime_error("registry user form: " + text);
  }
}

// The value must arrive as a JSON string: get throws on null or another type, which is why callers
// cast with <string> in the SQL.
std::string text_of(const TestDatabase& where, std::string_view sql) { return value_of(where, sql).get<std::string>(); }

// The registry row of `id` copied into `where`, as placement copies a
// module's own row and its parent's child list.
void copy_row(const ModuleAppWorld& w, const TestDatabase& where, std::string_view id) {
  // The id is spliced in raw, so it must be a plain identifier; one with a hyphen would need
  // backticks. The row needs a parent too, since every field is read as a string below. The uuid
  // and the datetime travel as text.
  const auto row = value_of(w.registry,
                            "RETURN SELECT name, key, record::id(parent) AS parent, <string>incarnation "
                            "AS incarnation, <string>created_at AS created FROM ONLY module:" +
                                std::string(id) + ";");
  // Casting the text back keeps the registry's own incarnation and creation time in the copy. The
  // enabled flag is not carried over.
  expect_ok(root_sql(where, "CREATE type::record('module', " + sql_text(id) +
                                ") SET name = " + sql_text(row["name"].get<std::string>()) +
                                ", key = " + sql_text(row["key"].get<std::string>()) +
                                ", parent = type::record('module', " + sql_text(row["parent"].get<std::string>()) +
                                "), incarnation = <uuid>" + sql_text(row["incarnation"].get<std::string>()) +
                                ", created_at = <datetime>" + sql_text(row["created"].get<std::string>()) + ";"));
}

void build(ModuleAppWorld& w) {
  // Static, so the folder outlives this function. It is constructed before the world's own
  // initialisation ends, so at exit the world and its service are destroyed first.
  static TempDir base;
  w.root_dir = base.path() / "root";
  w.registry = TestDatabase{"root", kStage};
  w.alpha = TestDatabase{"alpha", kStage};
  w.beta = TestDatabase{"beta", kStage};
  w.gamma = TestDatabase{"gamma", kStage};
  // The deepest folder has those of root, alpha and beta as its ancestors, so this one call
  // creates all four.
  std::filesystem::create_directories(w.folder("gamma"));
  const std::pair<const TestDatabase*, const char*> modules[] = {
      {&w.registry, "root"}, {&w.alpha, "alpha"}, {&w.beta, "beta"}, {&w.gamma, "gamma"}};
  for (const auto& [where, id] : modules) {
    define_strict_database(*where);
    load_kernel(*where, w.folder(id));
  }
  // Two children under one key: the registry's index forbids it, but the
  // endpoint must not choose between them if a registry ever holds them.
  expect_ok(root_sql(w.registry, R"(
    REMOVE INDEX module_key_unique ON module;
    CREATE module:root SET name = 'Root', key = 'root';
    CREATE module:alpha SET name = 'Alpha', key = 'a', parent = module:root;
    CREATE module:beta SET name = 'Beta', key = 'b', parent = module:alpha;
    CREATE module:gamma SET name = 'Gamma', key = 'c', parent = module:beta;
    CREATE module:off SET name = 'Off', key = 'off', parent = module:root, enabled = false;
    CREATE module:below SET name = 'Below off', key = 'below', parent = module:off;
    CREATE module:`twin-one` SET name = 'Twin one', key = 'twin', parent = module:root;
    CREATE module:`twin-two` SET name = 'Twin two', key = 'twin', parent = module:root;
  )"));
  // Reads the registry rows created just above, so it must follow them. Alpha ends up with alpha
  // and beta, beta with beta and gamma, and gamma with itself alone.
  copy_row(w, w.alpha, "alpha");
  copy_row(w, w.alpha, "beta");
  copy_row(w, w.beta, "beta");
  copy_row(w, w.beta, "gamma");
  copy_row(w, w.gamma, "gamma");

  for (const auto* id : {"ada", "max"}) {
    add_person(w.registry, id, std::string(id) + "@example.org", std::string(id) + " password");
  }
  // The registry's form of the account table carries the home module.
  registry_user_form(w.registry);
  for (const auto* id : {"ada", "max"}) {
    expect_ok(root_sql(w.registry, "UPDATE user:" + std::string(id) + " SET name = '" + id +
                                       "', home_module = module:root, root_subject = 'user:" + id +
                                       "', module_incarnation = module:root.incarnation;"));
  }
  // Ada alone is raised to administrator; tests of refusals use max as the signed-in account
  // without that right.
  expect_ok(root_sql(w.registry, "UPDATE user:ada SET is_admin = true;"));
  // The local id max_here differs from the registry's max on purpose: root_subject 'user:max' is
  // what links the two. The incarnation is the module's, the same value copy_row gave its row.
  for (const auto& [where, id] : {std::pair{&w.alpha, "alpha"}, std::pair{&w.beta, "beta"}}) {
    const auto incarnation = text_of(w.registry, "RETURN <string>module:" + std::string(id) + ".incarnation;");
    expect_ok(root_sql(*where,
                       "CREATE user:max_here SET name = 'Max', email = 'max@example.org', password_hash = 'x', "
                       "is_admin = false, home_key = 'local-max', root_subject = 'user:max', "
                       "module_incarnation = <uuid>" +
                           sql_text(incarnation) + ";"));
  }
  // This account and the next exist in alpha's database and get no registry row.
  add_person(w.alpha, "mia", "mia@example.org", "mia password");
  // An id of the kind a third of random ids are: one that begins with a
  // digit, which the database writes quoted.
  add_person(w.alpha, kDigitFirstId, std::string(kDigitFirstId) + "@example.org",
             std::string(kDigitFirstId) + " password");

  // Picked before the environment is made, because the origin contains the port and bearer_in
  // later uses that same origin as issuer.
  w.port = free_port();
  w.origin = "http://127.0.0.1:" + std::to_string(w.port);
  auto env = service_env(w.root_dir, w.port, w.registry);
  env["KAVRO_PUBLIC_ORIGIN"] = w.origin;
  env["MCP_OAUTH_CLIENT_ID"] = kAuthClient;
  env["MCP_OAUTH_CLIENT_SECRET"] = kAuthSecret;
  // A live channel's good end is logged at debug; the tests wait for it.
  env["KAVRO_LOG"] = "info,kavro_mcp::app_api::app_live=debug";
  w.service = std::make_unique<ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, w.root_dir.string());
  // Waiting for the start line keeps the first request from racing the start. On failure the
  // service's output goes into the exception.
  if (!w.service->wait_for("KAVRO MCP OAuth SSE server started")) {
    throw std::runtime_error("kavro_mcp did not start: " + w.service->output());
  }
}

}  // namespace

// Paths are built from module keys, not ids: gamma gives modules/a/modules/b/modules/c under the
// root. Any id not named here, "root" and "off" included, gives the root folder.
std::filesystem::path ModuleAppWorld::folder(std::string_view module) const {
  if (module == "alpha") return root_dir / "modules" / "a";
  if (module == "beta") return root_dir / "modules" / "a" / "modules" / "b";
  if (module == "gamma") return root_dir / "modules" / "a" / "modules" / "b" / "modules" / "c";
  return root_dir;
}

std::string ModuleAppWorld::bearer(std::string_view id) const { return bearer_in(id, ""); }

std::string ModuleAppWorld::bearer_in(std::string_view id, std::string_view module,
                                      std::string_view caller_module) const {
  auth_server::OAuthConfig config;
  config.issuer = origin;
  config.public_origin = origin;
  config.client_id = kAuthClient;
  config.client_secret = kAuthSecret;
  const auto state = service::make_authorization_state(config, test_env_config(registry, root_dir.string()),
                                                       connect_test_client(registry, root_dir.string()));
  // An empty module stays nullopt, so the sign-in sees no requested module rather than one with an
  // empty name.
  std::optional<std::string_view> requested;
  if (!module.empty()) requested = module;
  auto session =
      run(oauth::sign_in_user(state, std::string(id) + "@example.org", std::string(id) + " password", requested));
  if (!session)
    throw std::runtime_error("sign-in of " + std::string(id) + " failed: " + std::to_string(session.error().status));
  // With no caller module the token is issued to the same client id the service has in its
  // environment.
  if (caller_module.empty()) return oauth::issue_token_pair(state, *session, kAuthClient).access_token;
  // Only a client registered under an engine client name says which module
  // a token acts for.
  sealing::RegisteredClient client;
  client.issuer = state.issuer;
  client.redirect_uris = {origin + "/callback"};
  client.client_name = "kavro-engine:" + std::string(caller_module);
  // No registration request is sent: the client id is the sealed client itself, made with the
  // state's registration key.
  const auto client_id = sealing::seal_registered_client(state.registration_key, client);
  // The session and the issue call must name the same client, so the sign-in's client id is
  // replaced first.
  session->client_id = client_id;
  return oauth::issue_token_pair(state, *session, client_id).access_token;
}

const ModuleAppWorld& module_app_world() {
  // Initialised once, even with concurrent first callers. If build throws, the static stays
  // uninitialised and the next call runs build again, over the same folder and database names.
  static const auto world = [] {
    auto w = std::make_unique<ModuleAppWorld>();
    build(*w);
    return w;
  }();
  return *world;
}

HttpAnswer app_call(std::string method, std::string target, std::string bearer,
                    std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  HttpCall call{std::move(method), std::move(target), std::move(headers), std::move(body)};
  // An empty bearer sends no Authorization header at all, which is how tests make an anonymous
  // request.
  if (!bearer.empty()) call.headers.emplace_back("authorization", "Bearer " + bearer);
  return http_call(module_app_world().port, call);
}

nlohmann::json value_of(const TestDatabase& where, std::string_view sql) {
  // Takes the last entry of the results; the callers here pass a single statement.
  return expect_ok(root_sql(where, sql)).back();
}

}  // namespace kavro::test
