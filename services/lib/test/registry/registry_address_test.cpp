// Module addresses below the configured root, read from the registry.

#include "registry/registry_address.hpp"

#include <gtest/gtest.h>

#include "registry_client.hpp"
#include "run_awaitable.hpp"
#include "seeded_registry.hpp"

namespace kavro::registry {
namespace {

using test::run;

// Keeps three outcomes apart: a failed read or unknown root, an address that names nothing, and
// the id of the module found.
std::string outcome(const db::DbClient& client, std::string_view address, std::string root = "root") {
  auto r = run(resolve_registry_address(ModuleId(std::move(root)), client, address));
  if (!r) return "error: " + r.error().text();
  return *r ? (*r)->text() : "none";
}

TEST(RegistryAddress, ResolvesBelowTheRoot) {
  const auto& client = test::seeded_registry().client;
  struct Case {
    std::string_view address, want;
  };
  // A segment matches a key directly below the root or an id at any depth. So "nine" finds 9lives
  // by its key, and "a2" is found although it lies under alpha-1, while its key "docs" is not. A
  // disabled module such as off still resolves.
  const Case cases[] = {
      {"alpha-1", "alpha-1"}, {"nine", "9lives"},
      {" a2 ", "a2"},                                    // an id, trimmed
      {"docs", "none"},       {"alpha-1/docs", "none"},  // one segment, never split
      {"off", "off"},         {"", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(outcome(client, c.address), c.want);
  }
  // Each segment is looked up below the module found before it: alpha-1 under the root, then the
  // key notes under alpha-1, which is b2.
  auto path = run(resolve_registry_path(ModuleId("root"), client, {"alpha-1", "notes"}));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, ModuleId("b2"));
  // An unregistered root is an error, not "none", even though the address itself would resolve
  // under the right root.
  EXPECT_EQ(outcome(client, "alpha-1", "main"), "error: unknown module `main`");
}

TEST(RegistryAddress, AFailedReadIsARegistryReadFailure) {
  const auto& live = test::seeded_registry().client;
  // Copies the live client's settings but points at a loopback port where no server is expected.
  // Making the client succeeds without a connection, so the failure appears only at the read.
  auto dead = db::make_client("http://127.0.0.1:1", live.ns, live.database, live.customer, live.module_root,
                              live.credentials, live.http, "");
  ASSERT_TRUE(dead);
  auto r = run(resolve_registry_address(ModuleId("root"), *dead, "alpha-1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<module::substrate::RegistryReadFailed>()) << r.error().debug();
  EXPECT_TRUE(r.error().text().starts_with("module registry read failed: ")) << r.error().text();

  // This engine refuses to read a table that is not defined: a read failure.
  const auto bare = test::fresh_database();
  EXPECT_TRUE(outcome(test::registry_client(bare), "alpha-1").starts_with("error: module registry read failed: "));
  // Empty registry tables: the root is not registered.
  const auto empty = test::fresh_database();
  // With the tables defined the read itself succeeds, and the error changes from a failed read to
  // an unknown root.
  test::expect_ok(test::root_sql(empty, "DEFINE TABLE module; DEFINE TABLE module_grant;"));
  EXPECT_EQ(outcome(test::registry_client(empty), "alpha-1"), "error: unknown module `root`");
}

}  // namespace
}  // namespace kavro::registry
