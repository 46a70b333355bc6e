// Target principals: the caller's projection at the root, the lookup of an
// existing principal, and the same-ID script with the home it gives a new
// account (never one that holds anything already).

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "admission_world.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "run_awaitable.hpp"
#include "session/target_principal.hpp"
#include "session/user_projection.hpp"

namespace kavro::session {
namespace {

namespace s = module::substrate;
using test::admission_world;
using test::value_in;

// Throws on unreadable JSON, so a typo in a test literal ends the test at once instead of passing
// a wrong value on to the code under test.
json::Value parse(std::string_view text) {
  auto value = json::read(text);
  if (!value) throw std::runtime_error("bad test JSON");
  return std::move(*value);
}

// Takes the incarnation from the shared test world, so the reference names the same lifetime of
// kid that rows linked in kid's database carry. The id is what shows up as `kid` in the lookup's
// error texts.
module::ModuleRef kid_ref() {
  return {module::ModuleId("kid"), module::ModuleIncarnation(admission_world().kid_incarnation)};
}

// Takes the id without its table: provision("pv_hal", ...) asks for account "user:pv_hal". An
// empty subject stands for that same record id, so id and origin link are equal unless a test
// passes its own subject. The coroutine is run to its end here, and the outcome or error comes
// back as a plain value.
std::expected<ProvisionOutcome, ModuleSubstrateError> provision(std::string_view id, std::string_view profile,
                                                                std::string subject = "") {
  if (subject.empty()) subject = "user:" + std::string(id);
  return test::run(provision_target_principal(admission_world().kid_client, "user:" + std::string(id), subject,
                                              admission_world().kid_incarnation, parse(profile)));
}

// Lets the database compute the digest, so the expected key comes from the same hash function a
// script in that database would use. The whole subject is hashed, "user:" included. It is pasted
// between single quotes without escaping, so it must not contain a quote.
std::string hashed_key(std::string_view subject) {
  return "user-" +
         value_in(admission_world().kid, fmt::format("RETURN crypto::sha256('{}');", subject)).get<std::string>();
}

// Runs the parser on literal rows without a database. It has three outcomes: an error for a row
// that can't be read, an empty optional for a readable row that gives no projection, and a home.
TEST(TargetPrincipal, ProjectionRows) {
  // A fragment without braces, spliced into the rows that need a complete home. It holds both the
  // module and its incarnation because one without the other yields no home, as the "no lifetime"
  // row shows.
  const std::string home =
      R"("home_module":"module:kid","home_module_incarnation":"0e4f3b5e-6a53-4e8d-9a44-3f7c2b1d0a11")";
  struct Case {
    std::string_view name;
    std::string row;
    std::string want;  // "home …", "none" or the error text
  };
  // The first row is the one that yields a home; the later ones each spoil something in it.
  // Missing data isn't treated alike: without the home's incarnation the answer is "none", but
  // without `enabled` it is an error, so an incomplete row can't pass for a disabled user.
  const Case cases[] = {
      {"active", R"({"id":"user:ann","enabled":true,"must_reset_password":false,)" + home + "}",
       "home kid@0e4f3b5e-6a53-4e8d-9a44-3f7c2b1d0a11"},
      {"disabled", R"({"id":"user:ann","enabled":false,"must_reset_password":false,)" + home + "}", "none"},
      {"resetting", R"({"id":"user:ann","enabled":true,"must_reset_password":true,)" + home + "}", "none"},
      {"no home", R"({"id":"user:ann","enabled":true,"must_reset_password":false,"home_module":null})", "none"},
      {"no lifetime", R"({"id":"user:ann","enabled":true,"must_reset_password":false,"home_module":"module:kid"})",
       "none"},
      {"enabled missing", R"({"id":"user:ann","must_reset_password":false,)" + home + "}",
       "database: enabled is missing or not a bool"},
      {"id not a record", R"({"id":"ann","enabled":true,"must_reset_password":false})",
       "database: id must be a record id"},
      {"home of another table",
       R"({"id":"user:ann","enabled":true,"must_reset_password":false,"home_module":"user:kid","home_module_incarnation":"0e4f3b5e-6a53-4e8d-9a44-3f7c2b1d0a11"})",
       "database: user.home_module must be a module record id, got `user:kid`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_user_projection_row(parse(c.row));
    // Folds the nested result into one string to compare. The order matters: the error must be
    // ruled out before `*got` is read, and the empty optional before its home is. A parsed active
    // row becomes "home kid@" followed by the incarnation.
    const std::string text = !got ? got.error().text() : !*got ? "none" : "home " + (*got)->home.text();
    EXPECT_EQ(text, c.want);
  }
}

// Checks the parser on canned answers first, then the whole lookup against kid's database, where
// the query's own filter on account state counts too.
TEST(TargetPrincipal, LookupAnswers) {
  struct Case {
    // `want` holds either the principal id or the full error text, since both are compared as
    // strings.
    std::string_view answer, want;
  };
  // Exactly one row is a success. Zero rows and two rows have messages of their own, while a
  // malformed answer gets the general "lookup failed" prefix. The brackets of an escaped key are
  // dropped, so `user:⟨k-7⟩` becomes "user:k-7", but an unescaped `user:a.b` is refused although
  // its table is right.
  const Case cases[] = {
      {R"([{"id":"user:k7"}])", "user:k7"},
      {R"([{"id":"user:⟨k-7⟩"}])", "user:k-7"},
      {"[]", "module `kid` has no active target user for root subject `user:ann`"},
      {R"([{"id":"user:a"},{"id":"user:b"}])",
       "module `kid` has more than one active target user for root subject `user:ann`"},
      {R"({"id":"user:a"})",
       R"(target module principal lookup failed: target user lookup returned non-array value: {"id":"user:a"})"},
      {R"([{"id":7}])", "target module principal lookup failed: database: id is missing or not a string"},
      {R"([{"id":"member:a"}])",
       "target module principal lookup failed: target user lookup returned non-user record `member:a`"},
      {R"([{"id":"user:a.b"}])",
       "target module principal lookup failed: target user lookup returned non-user record `user:a.b`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = parse_target_user_lookup(kid_ref(), "user:ann", parse(c.answer));
    EXPECT_EQ(got ? *got : got.error().text(), c.want);
  }

  // Against the database: disabled and resetting rows are not principals.
  const auto& w = admission_world();
  // Begins with a comma because it is appended to the fields the helper already sets. The three
  // accounts below share this origin and incarnation, so just their enabled and reset flags tell
  // them apart.
  const auto link = fmt::format(", root_subject = 'lookup-origin', module_incarnation = <uuid>'{}'", w.kid_incarnation);
  test::make_local_user(w.kid, "lk_off", "Off", false, link + ", enabled = false");
  test::make_local_user(w.kid, "lk_reset", "Reset", false, link + ", must_reset_password = true");
  // Both rows match the origin, yet the answer must be the typed "missing" error, as if neither
  // were there.
  auto none = test::run(lookup_target_principal(w.kid_client, "lookup-origin", kid_ref()));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<s::MissingTargetPrincipal>());
  // Added after the first lookup, which had to find nothing. The two inactive rows are still
  // present, so a lookup that counted them would now report more than one active user instead of
  // returning lk_on.
  test::make_local_user(w.kid, "lk_on", "On", false, link);
  auto one = test::run(lookup_target_principal(w.kid_client, "lookup-origin", kid_ref()));
  EXPECT_EQ(one ? *one : one.error().text(), "user:lk_on");
}

// Feeds error texts straight to the classifier, without a database. It pins which script messages
// become a named refusal and which stay a general lookup failure.
TEST(TargetPrincipal, ScriptRefusalsAreNamed) {
  struct Case {
    std::string_view text, want;
  };
  // The message is matched to its end: trailing blanks and line breaks are accepted, but a full
  // stop after the closing quote makes it an unknown error. A claimed origin gets the same answer
  // as an unfit same-ID row, so the two can't be told apart from outside. An occupied home is no
  // named refusal and keeps the database's text.
  const Case cases[] = {
      {R"(SurrealDB query error: "An error occurred: same-ID target principal is independent, inactive or stale")",
       "same-ID target principal is independent, inactive or stale"},
      {R"(SurrealDB query error: "An error occurred: origin link is already claimed")",
       "same-ID target principal is independent, inactive or stale"},
      {"SurrealDB query error: \"An error occurred: descendant account must sign in here\" \r\n\t",
       "descendant account must sign in here"},
      {R"(SurrealDB query error: "An error occurred: descendant account must sign in here".)",
       "target module principal lookup failed: database: SurrealDB query error: \"An error occurred: descendant "
       "account must sign in here\"."},
      {R"(SurrealDB query error: "An error occurred: user home destination is occupied")",
       "target module principal lookup failed: database: SurrealDB query error: \"An error occurred: user home "
       "destination is occupied\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_provision_throw(error::LibError::db(std::string(c.text))).text(), c.want);
  }
  // The same words under the config category aren't recognised. The kind of error counts as well
  // as its text.
  EXPECT_EQ(
      classify_provision_throw(
          error::LibError::config(R"(SurrealDB query error: "An error occurred: origin link is already claimed")"))
          .text(),
      "target module principal lookup failed: config: SurrealDB query error: \"An error occurred: origin link is "
      "already claimed\"");
}

// Every kind of leftover makes the ordinary key give way to one made from
// the origin link.
TEST(TargetPrincipal, ANewAccountNeverMovesIntoAnOccupiedHome) {
  // The leftovers must exist before the accounts are provisioned. Each sits in a different place,
  // so a check that skipped one of those places would fail its own row in the table.
  const auto& w = admission_world();
  // Occupies "jo" through another user's home_key, with no file involved. The access grant below
  // also refers to this user.
  test::make_local_user(w.kid, "holder", "Jo", false, ", home_key = 'jo'");
  test::expect_ok(test::root_sql(w.kid, "file::put(type::file('repo', 'users/kai/README.md'), 'old readme');"));
  // The file lies two folders down, so looking at just the direct contents of users/lu for files
  // would miss it.
  test::put_on_disk(w.kid, "users/lu/deep/er/x.md", "nested only");
  // An empty folder counts as occupied too.
  std::filesystem::create_directories(w.folder_of(w.kid) / "users" / "mo");
  // A node row in a subfolder of users/ned; the test puts no file there.
  test::expect_ok(test::root_sql(w.kid, "CREATE repo_node SET dir = 'users/ned/sub/', name = 'x', file_type = 'md';"));
  // A grant on the path is enough. A new owner of users/oz would otherwise move into a folder
  // another user already has rights to.
  test::expect_ok(
      test::root_sql(w.kid, "CREATE access_grant SET user = user:holder, path_prefix = 'users/oz/', access = 'file';"));
  struct Case {
    std::string id, profile, want_key;
  };
  // Plain letters with no leftover under them, so its length is what sends this name to the hashed
  // key.
  const std::string long_name(81, 'a');
  const Case cases[] = {
      {"pv_hal", R"({"name":"Hal Jordan","email":"pv_hal@example.org"})", "hal-jordan"},
      {"pv_ivy", R"({"email":"Ivy_Lee@example.org"})", "ivy-lee"},
      {"pv_jo", R"({"name":"Jo","email":"pv_jo@example.org"})", hashed_key("user:pv_jo")},
      {"pv_kai", R"({"name":"Kai","email":"pv_kai@example.org"})", hashed_key("user:pv_kai")},
      {"pv_lu", R"({"name":"Lu","email":"pv_lu@example.org"})", hashed_key("user:pv_lu")},
      {"pv_mo", R"({"name":"Mo","email":"pv_mo@example.org"})", hashed_key("user:pv_mo")},
      {"pv_ned", R"({"name":"Ned","email":"pv_ned@example.org"})", hashed_key("user:pv_ned")},
      {"pv_oz", R"({"name":"Oz","email":"pv_oz@example.org"})", hashed_key("user:pv_oz")},
      {"pv_long", R"({"name":")" + long_name + R"(","email":"pv_long@example.org"})", hashed_key("user:pv_long")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto outcome = provision(c.id, c.profile);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(*outcome, ProvisionOutcome::kCreated);
    // Read back from the row, because the outcome says that an account was made but not which home
    // it got.
    EXPECT_EQ(value_in(w.kid, fmt::format("RETURN user:{}.home_key;", c.id)), c.want_key);
    // These profiles carry no is_admin, and leaving it out must give an ordinary account.
    EXPECT_EQ(value_in(w.kid, fmt::format("RETURN user:{}.is_admin;", c.id)), false);
  }
  // What was there stays as it was.
  EXPECT_EQ(value_in(w.kid, "RETURN <string>file::get(type::file('repo', 'users/kai/README.md'));"), "old readme");
  EXPECT_TRUE(test::on_disk(w.kid, "users/lu/deep/er/x.md"));

  // When the fallback home is taken as well, no account is made.
  test::put_on_disk(w.kid, "users/" + hashed_key("user:pv_pat") + "/left.md", "left");
  // "Jo" is held by the holder account and the hashed folder by the file just written, so both
  // candidates are gone.
  auto refused = provision("pv_pat", R"({"name":"Jo","email":"pv_pat@example.org"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "target module principal lookup failed: database: SurrealDB query error: \"An error occurred: user home "
            "destination is occupied\"");
  // The refusal must leave no half-made user row behind.
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT id FROM user WHERE id = user:pv_pat);"), 0);
}

TEST(TargetPrincipal, ExistingRowsAreRefreshedOrRefused) {
  const auto& w = admission_world();
  // value_or turns an error into kPresent, which differs from the expected kCreated. A failed call
  // thus stops the test here instead of reading a value that isn't there.
  ASSERT_EQ(provision("pv_rae", R"({"name":"Rae","email":"rae@example.org","is_admin":true})")
                .value_or(ProvisionOutcome::kPresent),
            ProvisionOutcome::kCreated);
  EXPECT_EQ(value_in(w.kid, "RETURN user:pv_rae.is_admin;"), true);
  // Repeating the call with an unchanged profile is harmless and reports the account as present.
  auto same = provision("pv_rae", R"({"name":"Rae","email":"rae@example.org","is_admin":true})");
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, ProvisionOutcome::kPresent);
  // A changed profile touches name, email and timezone only.
  auto changed = provision("pv_rae", R"({"name":"Rae B","email":"rae.b@example.org","is_admin":false})");
  ASSERT_TRUE(changed) << changed.error().text();
  // The second profile said is_admin false and a name that would give the key "rae-b". The row
  // keeps true and "rae", so a refresh neither takes rights away nor moves a home.
  const auto row = value_in(w.kid, "RETURN SELECT name, email, is_admin, home_key FROM ONLY user:pv_rae;");
  EXPECT_EQ(row["name"], "Rae B");
  EXPECT_EQ(row["email"], "rae.b@example.org");
  EXPECT_EQ(row["is_admin"], true);
  EXPECT_EQ(row["home_key"], "rae");

  // Made without an origin link, so it is a local account that merely has the same id.
  test::make_local_user(w.kid, "pv_ind", "Ind", false);
  // Origin and incarnation both fit, which leaves the disabled flag as the reason for the refusal.
  test::make_local_user(w.kid, "pv_off", "Off", false,
                        fmt::format(", root_subject = 'user:pv_off', module_incarnation = <uuid>'{}', enabled = false",
                                    w.kid_incarnation));
  // Holds the origin of pv_sam under another id. No pv_sam row exists, so that case meets the
  // claimed origin and not an existing account.
  test::make_local_user(w.kid, "pv_claim", "Claim", false, ", root_subject = 'user:pv_sam'");
  struct Case {
    std::string_view id, want;
  };
  const Case cases[] = {
      {"pv_ind", "same-ID target principal is independent, inactive or stale"},
      {"pv_off", "descendant account must sign in here"},
      {"pv_sam", "same-ID target principal is independent, inactive or stale"},  // origin held by pv_claim
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The profile is a usable one, so the refusals come from the rows set up above.
    auto refused = provision(c.id, R"({"name":"X","email":"x@example.org"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.want);
  }
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT id FROM user WHERE id = user:pv_sam);"), 0);

  // Accounts are made with the service's own rights only.
  db::DbClient bearer = w.kid_client;
  // Clears the credentials on a copy; the shared world's client keeps its own for the other tests.
  bearer.credentials.reset();
  // Called directly, because the provision helper is bound to the client that still has its
  // credentials.
  auto inactive = test::run(provision_target_principal(bearer, "user:pv_tim", "user:pv_tim", w.kid_incarnation,
                                                       parse(R"({"email":"tim@example.org"})")));
  ASSERT_FALSE(inactive);
  EXPECT_TRUE(inactive.error().is<s::InactivePrincipal>());
}

}  // namespace
}  // namespace kavro::session
