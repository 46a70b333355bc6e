/*
 * Builds the database worlds, service settings and client requests that the endpoint tests share.
 * A world is made in a fixed order: strict database, kernel, declarations and module row, then the
 * accounts and their admission. Tests either start the real program over such a world or build the
 * authorization state in process over the shared oauth_world. In the second way every state has
 * the same issuer, client and secret, so what one of them seals another built here can open.
 */
#include "auth_world.hpp"

#include <gtest/gtest.h>

#include "kernel_fixture.hpp"
#include "oauth/user_sessions.hpp"
#include "run_awaitable.hpp"
#include "service/app_router.hpp"
#include "service_process.hpp"

namespace kavro::test {

void root_world_of_alice_and_bruno(const TestDatabase& where, const std::filesystem::path& module_root) {
  define_strict_database(where);
  load_kernel(where, module_root);
  copy_template_declarations(module_root);
  expect_ok(root_sql(where, "CREATE module:root SET name = 'Root', key = 'root';"));
  // Every account first: the registry's form of the table, which the
  // admission puts on, wants fields a bare account lacks.
  for (const auto* who : {"alice", "bruno"}) {
    add_account(where, who, std::string(who) + "@example.org", std::string(who) + " password");
  }
  for (const auto* who : {"alice", "bruno"}) admit_root_account(where, who);
  // Made an administrator only after both accounts went through the same admission; bruno stays a
  // plain member.
  expect_ok(root_sql(where, "UPDATE user:alice SET is_admin = true;"));
}

std::unique_ptr<ServiceProcess> start_world_service(const std::filesystem::path& dir, int port,
                                                    const TestDatabase& where,
                                                    const std::map<std::string, std::string>& settings) {
  auto env = service_env(dir, port, where);
  env["KAVRO_PUBLIC_ORIGIN"] = "http://127.0.0.1:" + std::to_string(port);
  env["MCP_OAUTH_CLIENT_ID"] = kAuthClient;
  // Applied last, so a test's setting replaces the default of the same name.
  for (const auto& [name, value] : settings) env[name] = value;
  auto service = std::make_unique<ServiceProcess>(KAVRO_MCP_PROGRAM, std::vector<std::string>{}, env, dir.string());
  if (!service->wait_for("KAVRO MCP OAuth SSE server started")) {
    ADD_FAILURE() << service->output();
    return nullptr;
  }
  return service;
}

oauth::AuthorizationState auth_state(std::optional<std::string> app_origin) {
  auth_server::OAuthConfig config;
  config.issuer = kAuthOrigin;
  config.public_origin = kAuthOrigin;
  config.client_id = kAuthClient;
  config.client_secret = kAuthSecret;
  config.tenant_brand = "KAVRO";
  config.app_origin = std::move(app_origin);
  const auto& w = oauth_world();
  return service::make_authorization_state(config, w.settings, w.root_client);
}

void add_account(const TestDatabase& where, std::string_view id, std::string_view email, std::string_view password,
                 bool must_reset) {
  add_person(where, id, email, password);
  if (must_reset) {
    // The id is passed to type::record as a string, so one that begins with a digit needs no
    // quoting here.
    expect_ok(
        root_sql(where, "UPDATE type::record('user', '" + std::string(id) + "') SET must_reset_password = true;"));
  }
}

sealing::UserSession signed_in_person(std::string_view id) {
  const std::string email = std::string(id) + "@example.org";
  add_account(oauth_world().root, id, email, "correct horse");
  const auto state = auth_state();
  // Signs in through the service's own path with no module named. It throws on a refusal because a
  // function that returns a value cannot use the ASSERT macros.
  auto session = run(oauth::sign_in_user(state, email, "correct horse", std::nullopt));
  if (!session)
    throw std::runtime_error("sign-in of a fresh person failed with " + std::to_string(session.error().status));
  return *session;
}

http::Request mcp_post(std::string body, const std::vector<std::pair<std::string, std::string>>& headers) {
  http::HeaderMap map;
  map.add("host", "127.0.0.1");
  map.add("content-type", "application/json");
  map.add("accept", "application/json, text/event-stream");
  // Added, not set: a name already given above, such as "host", would then stand twice in the
  // request.
  for (const auto& [k, v] : headers) map.add(k, v);
  return http::Request("POST", "/mcp", std::move(map), http::string_body(std::move(body)));
}

}  // namespace kavro::test
