#include <gtest/gtest.h>

#include "kernel_test_fixture.hpp"

namespace kavro::test {
namespace {

using AccountsTest = KernelTest;

TEST_F(AccountsTest, StandardPrincipalsSignIn) {
  EXPECT_EQ(as_value(admin(), "RETURN $auth.id;"), "user:admin");
  EXPECT_EQ(as_value(person(), "RETURN $auth.id;"), "user:person");
  EXPECT_EQ(as_value(agent(), "RETURN $auth.kind;"), "agent");
  EXPECT_EQ(as_value(writer(), "RETURN [session::ac(), $auth.id];"),
            nlohmann::json::parse(R"(["module_service","module_service:dedidiv"])"));
  // The disabled account's session was issued while it was enabled; every
  // later use is refused.
  const auto refused = as(disabled(), "RETURN $auth.id;");
  EXPECT_NE(refused.status, 200);
}

}  // namespace
}  // namespace kavro::test
