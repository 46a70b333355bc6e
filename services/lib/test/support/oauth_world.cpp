/*
 * Builds the shared pair of databases on first use and makes authorization states from its
 * settings and root client. The world is constant and kept until the program ends, while accounts
 * go by SQL into the database the caller names.
 */
#include "oauth_world.hpp"

#include "db_client_fixture.hpp"
#include "kernel_fixture.hpp"
#include "password_hash.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

OAuthWorld build() {
  OAuthWorld w;
  w.root = fresh_database();
  w.docs = TestDatabase{"docs-mod", w.root.db};
  define_strict_database(w.docs);
  // Static, so the folders handed to load_kernel stay in place after build() returns.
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

const OAuthWorld& oauth_world() {
  // The first caller builds it while others wait; if build() throws, the next call starts again.
  static const OAuthWorld world = build();
  return world;
}

oauth::AuthorizationState state_over(config::EnvConfig settings, db::DbClient root_client) {
  oauth::AuthorizationSettings s;
  s.issuer = kTestOrigin;
  s.public_origin = std::string(kTestOrigin) + "/";
  s.client_id = kTestClient;
  s.client_secret = kTestSecret;
  return oauth::build_authorization_state(std::move(s), std::move(settings), std::move(root_client));
}

oauth::AuthorizationState world_state() {
  const auto& w = oauth_world();
  return state_over(w.settings, w.root_client);
}

oauth::AuthorizationState offline_state() { return state_over({}, {}); }

// `id` and `email` go between single quotes as they are, so neither may hold a quote; the hash
// arrives as a finished literal.
void add_person(const TestDatabase& where, std::string_view id, std::string_view email, std::string_view password) {
  expect_ok(root_sql(where, "CREATE type::record('user', '" + std::string(id) + "') SET email = '" +
                                std::string(email) + "', password_hash = " + quick_password_hash_sql(password) + ";"));
}

}  // namespace kavro::test
