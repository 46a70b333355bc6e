// Removal of an account a failed admission created: only a row of that
// admission's origin and lifetime, and only what its creation wrote.

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission_world.hpp"
#include "registry/module_chain.hpp"
#include "run_awaitable.hpp"
#include "session/descendant_account.hpp"

namespace kavro::session {
namespace {

using test::admission_world;
using test::value_in;

registry::ModuleChain kid_chain() {
  const auto& w = admission_world();
  return {registry::ChainEntry{{module::ModuleId("kid"), module::ModuleIncarnation(w.kid_incarnation)}, "kid"}};
}

TEST(DescendantAccount, RemovesOnlyTheAdmissionsOwnAccountAndFiles) {
  const auto& w = admission_world();
  // Nothing to remove is success.
  auto absent = test::run(
      remove_descendant_account(w.kid_client, {"user:rm_none", "user:rm_none", w.kid_incarnation}, kid_chain()));
  EXPECT_TRUE(absent) << absent.error();
  auto not_user = test::run(remove_descendant_account(w.kid_client, {"member:x", "x", w.kid_incarnation}, kid_chain()));
  ASSERT_FALSE(not_user);
  EXPECT_EQ(not_user.error(), "subject is not a user record");

  test::make_local_user(w.kid, "rm_ray", "Ray", false,
                        fmt::format(", root_subject = 'user:rm_ray', module_incarnation = <uuid>'{}', home_key = 'ray'",
                                    w.kid_incarnation));
  ASSERT_TRUE(test::kid_file("users/ray/README.md"));
  test::put_on_disk(w.kid, "users/ray/cortex/notes/kept.md", "written later");

  // Another origin or another lifetime is someone else's account.
  const std::string refusal =
      "database: SurrealDB query error: \"An error occurred: refusing to remove a same-ID account this admission did "
      "not create\"";
  for (const CreatedAccount& other : {CreatedAccount{"user:rm_ray", "user:someone", w.kid_incarnation},
                                      CreatedAccount{"user:rm_ray", "user:rm_ray", w.grand_incarnation}}) {
    auto refused = test::run(remove_descendant_account(w.kid_client, other, kid_chain()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), refusal);
  }
  EXPECT_TRUE(test::kid_file("users/ray/README.md"));

  auto removed = test::run(
      remove_descendant_account(w.kid_client, {"user:rm_ray", "user:rm_ray", w.kid_incarnation}, kid_chain()));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT id FROM user WHERE id = user:rm_ray);"), 0);
  EXPECT_FALSE(test::kid_file("users/ray/README.md"));
  EXPECT_FALSE(test::kid_file("users/ray/cortex/README.md"));
  // A folder that holds something else stays, with what it holds.
  EXPECT_TRUE(test::on_disk(w.kid, "users/ray/cortex/notes/kept.md"));

  // A home key spelled like the missing-row answer is still an account.
  test::make_local_user(
      w.kid, "rm_abs", "Absent", false,
      fmt::format(", root_subject = 'user:rm_abs', module_incarnation = <uuid>'{}', home_key = 'absent'",
                  w.kid_incarnation));
  auto named_absent = test::run(
      remove_descendant_account(w.kid_client, {"user:rm_abs", "user:rm_abs", w.kid_incarnation}, kid_chain()));
  ASSERT_TRUE(named_absent) << named_absent.error();
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT id FROM user WHERE id = user:rm_abs);"), 0);
  EXPECT_FALSE(test::kid_file("users/absent/README.md"));
}

}  // namespace
}  // namespace kavro::session
