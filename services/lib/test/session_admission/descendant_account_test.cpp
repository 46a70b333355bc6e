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

// The caller's id as the database names it: an id that begins with a digit
// or holds a hyphen comes quoted, and names the same account as bare.
TEST(DescendantAccount, AnAccountIsRemovedInEverySpellingOfItsId) {
  const auto& w = admission_world();
  const std::string open = "\xE2\x9F\xA8";
  const std::string close = "\xE2\x9F\xA9";
  struct Case {
    std::string key, spelled;
  };
  const Case cases[] = {
      {"0rmdig", "user:" + open + "0rmdig" + close},
      {"rm-dash", "user:`rm-dash`"},
      {"1rmdig", "user:1rmdig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelled);
    const std::string home = "home-" + c.key;
    test::expect_ok(test::root_sql(
        w.kid, fmt::format("CREATE type::record('user', '{0}') SET name = 'Dig', email = '{0}@example.org', "
                           "password_hash = 'x', is_admin = false, home_key = '{1}', root_subject = 'user:{0}', "
                           "module_incarnation = <uuid>'{2}';",
                           c.key, home, w.kid_incarnation)));
    const auto count = fmt::format("RETURN count(SELECT id FROM user WHERE id = type::record('user', '{}'));", c.key);
    ASSERT_EQ(value_in(w.kid, count), 1);
    auto removed = test::run(
        remove_descendant_account(w.kid_client, {c.spelled, "user:" + c.key, w.kid_incarnation}, kid_chain()));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(value_in(w.kid, count), 0);
    EXPECT_FALSE(test::kid_file("users/" + home + "/README.md"));
  }
}

}  // namespace
}  // namespace kavro::session
