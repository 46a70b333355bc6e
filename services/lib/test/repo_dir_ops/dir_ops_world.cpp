/*
 * Builds databases with the kernel and three accounts, and signs in to them to produce request
 * sessions. One database is created on first use and shared for the rest of the process; tests
 * that redefine functions get one of their own from the same steps. The HTTP client of the shared
 * world also serves sessions on those separate databases, so opening any session sets up the
 * shared world too.
 */
#include "dir_ops_world.hpp"

#include <deque>
#include <stdexcept>

#include "db/db_client.hpp"
#include "db_client_fixture.hpp"
#include "kernel_fixture.hpp"
#include "password_hash.hpp"
#include "temp_dir.hpp"

namespace kavro::test {
namespace {

// session_as rebuilds e-mail and password from the account name, so a new account has to follow
// the same pattern or its sign-in is refused.
void add_accounts(const TestDatabase& where) {
  expect_ok(root_sql(where, "CREATE user:alice SET email = 'alice@example.org', password_hash = " +
                                quick_password_hash_sql("alice-pw") +
                                ";"
                                "CREATE user:reader SET email = 'reader@example.org', password_hash = " +
                                quick_password_hash_sql("reader-pw") +
                                ";"
                                "CREATE user:boss SET email = 'boss@example.org', is_admin = true, password_hash = " +
                                quick_password_hash_sql("boss-pw") + ";" + R"(
    CREATE access_grant SET user = user:alice, path_prefix = 'docs/', access = 'write';
    CREATE access_grant SET user = user:alice, path_prefix = 'archive/', access = 'write';
    CREATE access_grant SET user = user:reader, path_prefix = 'docs/', access = 'file';
  )"));
}

TestDatabase make_database() {
  // Each database keeps its accounts' home folders under a root of its own:
  // a second database over the same root would find the homes taken.
  static std::deque<TempDir> kernel_roots;
  auto where = fresh_database();
  // The static deque keeps the directory alive after this function returns, and growing it does
  // not move earlier elements.
  load_kernel(where, kernel_roots.emplace_back().path());
  add_accounts(where);
  return where;
}

}  // namespace

const DirOpsWorld& dir_ops_world() {
  // Initialisation of a local static runs once, even with several threads; if it throws, the next
  // call tries again.
  static const DirOpsWorld world = [] {
    DirOpsWorld w;
    w.db = make_database();
    w.http = connect_test_client(w.db).http;
    return w;
  }();
  return world;
}

TestDatabase fresh_dir_ops_database() { return make_database(); }

request::RequestSession session_as(const TestDatabase& where, std::string_view account,
                                   const std::filesystem::path& module_root) {
  const std::string name(account);
  auto token = record_signin(where, "user", {{"email", name + "@example.org"}, {"password", name + "-pw"}});
  if (!token) throw std::runtime_error("sign-in refused for " + name);
  // Signed in with the account's own token, so statements run with that user's rights and not as
  // root.
  auto client = db::make_client(db_front().endpoint, where.ns, where.db, "acme", module_root.string(), std::nullopt,
                                dir_ops_world().http, *token);
  if (!client) throw std::runtime_error(client.error().text());
  request::RequestSession s;
  s.ns = where.ns;
  s.incarnation = "00000000-0000-4000-8000-000000000000";
  s.database = where.db;
  s.expected_principal = "user:" + name;
  s.principal = "user:" + name;
  s.client = std::move(*client);
  return s;
}

}  // namespace kavro::test
