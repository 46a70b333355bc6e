#include "db_front.hpp"

#include <gtest/gtest.h>

#include "test_http.hpp"

namespace kavro::test {
namespace {

TEST(DbFront, EachTestGetsItsOwnDatabase) {
  const auto a = fresh_database();
  const auto b = fresh_database();
  EXPECT_NE(a.ns, b.ns);
  root_sql(a, "CREATE item:1 SET v = 1");
  const auto rows = root_sql(b, "DEFINE TABLE item SCHEMALESS; SELECT * FROM item");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["status"], "OK");
  EXPECT_TRUE(rows[1]["result"].empty());
}

}  // namespace
}  // namespace kavro::test
