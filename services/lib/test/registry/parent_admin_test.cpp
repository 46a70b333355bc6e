// The creator check before a child is placed, with sessions signed in as
// real accounts of the parent's database.

#include "session/parent_admin.hpp"

#include <gtest/gtest.h>

#include "kernel_fixture.hpp"
#include "password_hash.hpp"
#include "registry_client.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::registry {
namespace {

using test::run;

// The cases pin the order of the checks as well as their texts: the parent's registration and
// lifetime come before the settings read, and an account that is no administrator is refused even
// with a current lifetime.
TEST(RequireParentAdmin, ChecksLifetimeAndAdministrator) {
  // One database holds both the registry and the parent's accounts here.
  const auto where = test::fresh_database();
  test::TempDir root;
  test::load_kernel(where, root.path());
  test::expect_ok(test::root_sql(where,
                                 "CREATE module:root; CREATE module:parent SET parent = module:root;"
                                 "CREATE user:boss SET email = 'boss@example.org', is_admin = true, password_hash = " +
                                     test::quick_password_hash_sql("boss-pw") +
                                     ";"
                                     "CREATE user:member SET email = 'member@example.org', password_hash = " +
                                     test::quick_password_hash_sql("member-pw") + ";"));
  // The rows are created without an incarnation, so the value the database gave has to be read
  // back. The cast to string is needed for get<std::string>, and back() takes the result of the
  // last statement.
  const auto incarnation =
      test::expect_ok(test::root_sql(where, "RETURN <string>module:parent.incarnation;")).back().get<std::string>();
  auto system = test::registry_client(where);

  // Signs in for a real token and builds a client that carries it in place of credentials. The
  // module and incarnation are taken as given and not checked, so a case can pair a valid account
  // with a parent that is not registered.
  auto session_of = [&](std::string email, std::string password, std::string ns, std::string inc) {
    auto token = test::record_signin(where, "user", {{"email", email}, {"password", password}});
    if (!token) throw std::runtime_error("sign-in refused for " + email);
    auto client = db::make_client(test::db_front().endpoint, where.ns, where.db, "acme", root.path().string(),
                                  std::nullopt, system.http, *token);
    if (!client) throw std::runtime_error(client.error().text());
    request::RequestSession s;
    s.ns = std::move(ns);
    s.incarnation = std::move(inc);
    s.database = where.db;
    s.client = std::move(*client);
    return s;
  };
  auto outcome = [&](const request::RequestSession& s) {
    auto r = run(session::require_parent_admin(system, s));
    return r ? std::string("ok") : r.error().text();
  };

  // Kept for the whole test: the later refusals come from changes in the database, while this
  // session and its token stay the same.
  const auto boss = session_of("boss@example.org", "boss-pw", "parent", incarnation);
  auto limits = run(session::require_parent_admin(system, boss));
  ASSERT_TRUE(limits) << limits.error().text();
  EXPECT_EQ(*limits, limit_settings::GitLimits{});

  EXPECT_EQ(outcome(session_of("member@example.org", "member-pw", "parent", incarnation)),
            "database: child creation requires an admitted parent administrator");
  // The account is an administrator, yet the unknown module is what gets reported.
  EXPECT_EQ(outcome(session_of("boss@example.org", "boss-pw", "gone", incarnation)), "database: unknown module `gone`");

  // The settings read is the last step; its failure text is kept.
  test::expect_ok(test::root_sql(where, "DEFINE FUNCTION OVERWRITE fn::git_settings_get() { RETURN [1, 2]; };"));
  // The function answers, but with an array that cannot be read as settings. That gives the bare
  // message, while a thrown error below adds its own text after a colon.
  EXPECT_EQ(outcome(boss), "database: could not read Settings → Git");
  test::expect_ok(
      test::root_sql(where, "DEFINE FUNCTION OVERWRITE fn::git_settings_get() { THROW 'settings gone'; };"));
  const auto failed = outcome(boss);
  // Only the start and the thrown text are compared, since the words between them come from the
  // database engine.
  EXPECT_TRUE(failed.starts_with("database: could not read Settings → Git: target module operation failed: "))
      << failed;
  EXPECT_NE(failed.find("settings gone"), std::string::npos) << failed;

  // The parent deleted and created again: even its administrator is refused.
  test::expect_ok(test::root_sql(where, "DELETE module:parent; CREATE module:parent SET parent = module:root;"));
  // The id is the same but the new row has another incarnation, and the session still holds the
  // first. The settings function still throws at this point, so this message also shows that the
  // lifetime is checked before the settings are read.
  EXPECT_EQ(outcome(boss), "database: creator parent lifetime changed");
}

}  // namespace
}  // namespace kavro::registry
