// What staging and the reservation refuse before they ask the database: a
// child that is the root or its own parent, an input that does not describe
// the child's release, target or an absolute module root, a reservation for
// the root, without parent, or on a client without the root credential. The
// clients here have no transport, so any request would fail the test.

#include <gtest/gtest.h>

#include "module_substrate/child_rows.hpp"
#include "module_substrate/child_staging.hpp"
#include "run_awaitable.hpp"

namespace kavro::module_substrate {
namespace {

db::DbClient client(std::string ns, std::string database, bool credentials) {
  db::DbClient c;
  c.ns = std::move(ns);
  c.database = std::move(database);
  if (credentials) c.credentials = db::DbCredentials{"root", "secret"};
  return c;
}

ChildStagingInput input() {
  ChildStagingInput in{ModuleId("kid"), "main", {}, client("kid", "main", true), "/srv/modules", "Kid", "kid", "{}"};
  in.release.descriptor.specification.manifest.identity = "kid";
  in.release.descriptor.specification.manifest.parent = "team";
  return in;
}

TEST(CheckStagingInput, RefusesWhatDoesNotDescribeTheChild) {
  struct Case {
    std::string_view name;
    std::function<void(ChildStagingInput&)> change;
    std::string parent;
    std::string want;  // empty: passes
  };
  const std::string mismatched =
      "database: submodule placement input for `kid` has a mismatched parent, target, or release";
  const Case cases[] = {
      {"exact", [](auto&) {}, "team", ""},
      {"the root", [](auto& in) { in.child = ModuleId("root"); }, "team",
       "database: module:root is placed by the initial tree, never as a submodule"},
      {"its own parent", [](auto&) {}, "kid", "database: a submodule cannot be its own parent"},
      {"manifest of another module", [](auto& in) { in.release.descriptor.specification.manifest.identity = "other"; },
       "team", mismatched},
      {"manifest under another parent", [](auto&) {}, "elsewhere", mismatched},
      {"connection to another namespace", [](auto& in) { in.child_connection.ns = "team"; }, "team", mismatched},
      {"connection to another stage", [](auto& in) { in.child_connection.database = "dev"; }, "team", mismatched},
      {"relative module root", [](auto& in) { in.module_root = "srv/modules"; }, "team", mismatched},
      {"empty module root", [](auto& in) { in.module_root.clear(); }, "team", mismatched},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = input();
    c.change(in);
    auto got = check_staging_input(ModuleId("root"), ModuleId(c.parent), in);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(ReserveChildModule, RefusesBeforeAnyRequest) {
  const ChildReservation kid{ModuleId("kid"), std::string(64, 'a'), {}, {}, {}, ModuleId("root")};
  struct Case {
    std::string_view name;
    db::DbClient system;
    ChildReservation reservation;
    std::string want;
  };
  auto root_child = kid;
  root_child.id = ModuleId("root");
  auto orphan = kid;
  orphan.parent.reset();
  const Case cases[] = {
      {"bearer-only client", client("root", "main", false), kid,
       "database: child module staging requires the root system credential"},
      {"no parent", client("root", "main", true), orphan,
       "database: a submodule must name a parent; module:root is never staged here"},
      {"the root", client("root", "main", true), root_child,
       "database: module:root is never staged as an incremental child"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = test::run(reserve_child_module(c.system, c.reservation, true));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
}  // namespace kavro::module_substrate
