/*
 * Builds a root module database and a second module database on the first call of auth_world() and
 * hands out that same pair for the rest of the program. On top of it, each auth_state() call makes
 * a new authorization state from fixed test values, and signed_in_person() adds an account to the
 * root database and signs it in through such a state. Accounts stay in the shared database, so an
 * id can be created there only once per program.
 */
#include "auth_world.hpp"

#include <gtest/gtest.h>

#include "db_client_fixture.hpp"
#include "kernel_fixture.hpp"
#include "oauth/user_sessions.hpp"
#include "oauth_sse/app_router.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

AuthWorld build() {
  AuthWorld w;
  w.root = fresh_database();
  w.docs = TestDatabase{"docs-mod", w.root.db};
  // The namespace must exist before USE NS can select it and the database be defined inside it.
  // The backticks are needed because of the hyphen.
  expect_ok(root_sql(w.docs, "DEFINE NAMESPACE IF NOT EXISTS `docs-mod`; USE NS `docs-mod`; DEFINE DATABASE IF NOT "
                             "EXISTS `" + w.docs.db + "`;"));
  static TempDir root_dir;
  static TempDir docs_dir;
  load_kernel(w.root, root_dir.path());
  load_kernel(w.docs, docs_dir.path());
  expect_ok(root_sql(w.root, R"(
    CREATE module:root SET name = 'Root', key = 'root';
    CREATE module:`docs-mod` SET name = 'Docs', key = 'docs', parent = module:root;
  )"));
  w.settings = test_env_config(w.root);
  w.root_client = connect_test_client(w.root);
  return w;
}

}  // namespace

const AuthWorld& auth_world() {
  static const AuthWorld world = build();
  return world;
}

oauth::AuthorizationState auth_state(std::optional<std::string> app_origin) {
  oauth_sse::OAuthConfig config;
  config.issuer = kAuthOrigin;
  config.public_origin = kAuthOrigin;
  config.client_id = kAuthClient;
  config.client_secret = kAuthSecret;
  config.tenant_brand = "KAVRO";
  config.app_origin = std::move(app_origin);
  const auto& w = auth_world();
  return oauth_sse::make_authorization_state(config, w.settings, w.root_client);
}

// The arguments are pasted into the statement as they are, so they must not contain a single
// quote. The database computes the hash, and the record keeps only that.
void add_account(const TestDatabase& where, std::string_view id, std::string_view email, std::string_view password,
                 bool must_reset) {
  expect_ok(root_sql(where, "CREATE type::record('user', '" + std::string(id) + "') SET email = '" +
                                std::string(email) + "', password_hash = crypto::argon2::generate('" +
                                std::string(password) + "'), must_reset_password = " +
                                (must_reset ? "true" : "false") + ";"));
}

sealing::UserSession signed_in_person(std::string_view id) {
  const std::string email = std::string(id) + "@example.org";
  add_account(auth_world().root, id, email, "correct horse");
  const auto state = auth_state();
  auto session = run(oauth::sign_in_user(state, email, "correct horse", std::nullopt));
  if (!session) throw std::runtime_error("sign-in of a fresh person failed with " + std::to_string(session.error()));
  return *session;
}

}  // namespace kavro::test
