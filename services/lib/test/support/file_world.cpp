/*
 * Prepares a database with the kernel and two user accounts, then hands out request sessions on
 * it. The constructor loads the kernel, creates the accounts and connects the system client last;
 * session_as passes that client's http member to each client it makes. Grants and revocations go
 * through sql(), which runs as root, so they work whatever rights the users have.
 */
#include "file_world.hpp"

#include <stdexcept>

#include "db_client_fixture.hpp"
#include "file_helpers.hpp"
#include "kernel_fixture.hpp"
#include "password_hash.hpp"

namespace kavro::test {

FileWorld::FileWorld() : where_(fresh_database()) {
  load_kernel(where_, bucket_.path());
  expect_ok(root_sql(where_, "CREATE user:boss SET email = 'boss@example.org', is_admin = true, password_hash = " +
                                 quick_password_hash_sql("boss-pw") +
                                 ";"
                                 "CREATE user:alice SET email = 'alice@example.org', password_hash = " +
                                 quick_password_hash_sql("alice-pw") + ";"));
  system_ = connect_test_client(where_);
}

request::RequestSession FileWorld::session_as(std::string_view who) const {
  const std::string name(who);
  auto token = record_signin(where_, "user", {{"email", name + "@example.org"}, {"password", name + "-pw"}});
  if (!token) throw std::runtime_error("sign-in refused for " + name);
  auto client = db::make_client(db_front().endpoint, where_.ns, where_.db, "acme", files_.path().string(), std::nullopt,
                                system_.http, *token);
  if (!client) throw std::runtime_error(client.error().text());
  request::RequestSession s;
  s.ns = where_.ns;
  s.incarnation = incarnation_;
  s.database = where_.db;
  s.expected_principal = "user:" + name;
  s.principal = s.expected_principal;
  s.client = std::move(*client);
  return s;
}

nlohmann::json FileWorld::sql(std::string_view text) const { return expect_ok(root_sql(where_, text)); }

std::string FileWorld::grant(std::string_view prefix, std::string_view access) const {
  // The cast makes the id come back as text, which revoke() puts straight after DELETE.
  auto made = sql("RETURN (CREATE ONLY access_grant SET user = user:alice, path_prefix = " + sql_text(prefix) +
                  ", access = " + sql_text(access) + " RETURN VALUE <string>id);");
  return made.back().get<std::string>();
}

void FileWorld::revoke(const std::string& grant_id) const { sql("DELETE " + grant_id + ";"); }

void FileWorld::put_file(std::string_view path, std::string_view bytes) const {
  write_file(files_.path() / path, std::string(bytes));
}

const FileWorld& shared_file_world() {
  // Built at the first call, and only once even if threads race for it. A const world still lets
  // sql() and grant() write, so rows one test adds are there for the next.
  static const FileWorld world;
  return world;
}

}  // namespace kavro::test
