// `kavro user-add` against the database front with the kernel's user table.

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "cli_world.hpp"
#include "user/user_add.hpp"

namespace kavro::cli::test {
namespace {

// The part of the kernel's account table sign-in needs, with its unique
// e-mail index.
void define_user_table(const kt::TestDatabase& where) {
  kt::expect_ok(kt::root_sql(where,
                             "DEFINE TABLE user SCHEMAFULL;"
                             "DEFINE FIELD name ON user TYPE string;"
                             "DEFINE FIELD email ON user TYPE string;"
                             "DEFINE FIELD password_hash ON user TYPE string;"
                             "DEFINE FIELD is_admin ON user TYPE bool;"
                             "DEFINE FIELD enabled ON user TYPE bool;"
                             "DEFINE INDEX user_email ON user FIELDS email UNIQUE;"));
}

nlohmann::json signed_in(const kt::TestDatabase& where, const std::string& email, const std::string& password) {
  return kt::expect_ok(kt::root_sql(
      where, fmt::format("SELECT name, is_admin, enabled FROM user WHERE email = {} AND "
                         "crypto::argon2::compare(password_hash, {});",
                         kt::sql_text(email), kt::sql_text(password))))[0];
}

TEST(UserAdd, GeneratesAPasswordOnceAndTheUserSignsInWithIt) {
  CliWorld w;
  define_user_table(w.where);
  auto out = w.kavro({"user-add", "--email", " A@X.org "});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out.out, m,
                               std::regex("User created\\.\n  email: a@x\\.org\n  is_admin: false\n  password "
                                          "\\(generated, not stored anywhere else\\): ([A-Za-z0-9]{24})\n")))
      << out.out;
  const auto rows = signed_in(w.where, "a@x.org", m[1].str());
  ASSERT_EQ(rows.size(), 1U) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "a");
  EXPECT_EQ(rows[0]["is_admin"], false);
  EXPECT_EQ(signed_in(w.where, "a@x.org", "other").size(), 0U);
  // The id reads bare, so the signed-in subject is "user:" and the id.
  const auto id = kt::expect_ok(kt::root_sql(w.where, "SELECT VALUE <string> id FROM user WHERE email = 'a@x.org';"))[0];
  ASSERT_EQ(id.size(), 1U);
  EXPECT_TRUE(std::regex_match(id[0].get<std::string>(), std::regex("user:u[a-z0-9]{19}"))) << id.dump();

  auto again = w.kavro({"user-add", "--email", "a@x.org"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("Error: creating user a@x.org\n\nCaused by:\n    ")) << again.err;
}

TEST(UserAdd, NamesAndPasswordsWithQuotesAndBackslashesAreStoredExactly) {
  CliWorld w;
  define_user_table(w.where);
  const std::string name = R"(O"Brien \ 'x' \")";
  const std::string password = R"( pa"ss\ )";
  auto out = w.kavro({"user-add", "--email", "ÉVA@X.ORG", "--name", name, "--admin", "--password", password});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, "User created.\n  email: éva@x.org\n  is_admin: true\n  password: <as supplied>\n");
  const auto rows = signed_in(w.where, "éva@x.org", password);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0]["name"], name);
  EXPECT_EQ(rows[0]["is_admin"], true);
}

TEST(UserAdd, RefusesAnAddressWithoutAtBeforeAnyDatabaseCall) {
  CliWorld w;
  w.env = w.environment("http://127.0.0.1:1", "x");
  for (const char* email : {"x", "   "}) {
    auto out = w.kavro({"user-add", "--email", email});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err, "Error: email must be a non-empty address containing '@'\n");
  }
}

TEST(UserAddPieces, NormalisingAndNaming) {
  EXPECT_EQ(normalise_email(" A@X.org\t"), "a@x.org");
  EXPECT_EQ(normalise_email("ΣΑΣ@X"), "σας@x");  // word-final sigma
  EXPECT_EQ(normalise_email("@x"), "@x");
  EXPECT_EQ(normalise_email("ab"), std::nullopt);
  EXPECT_EQ(display_name(std::nullopt, "@x"), "");
  EXPECT_EQ(display_name(std::string("   "), "bo@x"), "bo");
  EXPECT_EQ(display_name(std::string(" Bo "), "bo@x"), "Bo");
}

TEST(UserAddPieces, GeneratedIdsBeginWithALetter) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = generate_user_id();
    ASSERT_TRUE(std::regex_match(id, std::regex("u[a-z0-9]{19}"))) << id;
    seen += id.substr(1);
  }
  for (const char c : std::string_view("az09")) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

TEST(UserAddPieces, GeneratedPasswordsUseTheWholeAlphabet) {
  std::string seen;
  for (int i = 0; i < 200; ++i) {
    const auto p = generate_password();
    ASSERT_EQ(p.size(), 24U);
    ASSERT_TRUE(std::regex_match(p, std::regex("[A-Za-z0-9]{24}"))) << p;
    seen += p;
  }
  for (const char c : std::string_view("AZaz09")) EXPECT_NE(seen.find(c), std::string::npos) << c;
}

}  // namespace
}  // namespace kavro::cli::test
