// Accounts: password sign-in and the credential matcher, the own password
// change (and every hash change raising the credential generation), home
// keys and homes, and the guards that keep account authority.

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/kernel_schema.hpp"
#include "kernel_test_fixture.hpp"
#include "password_hash.hpp"
#include "session/session_credential.hpp"

namespace kavro::test {
namespace {

using AccountsTest = KernelTest;

// `text` with every "{k}" replaced by the account's key.
std::string with_key(std::string text, const std::string& key) {
  for (auto at = text.find("{k}"); at != std::string::npos; at = text.find("{k}")) text.replace(at, 3, key);
  return text;
}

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

TEST_F(AccountsTest, PasswordSignIn) {
  create_user({.key = "ann", .email = "ann@example.com", .password = "ann-password"});
  create_user({.key = "off", .email = "off@example.com", .password = "off-password", .enabled = false});
  create_user({.key = "tmp", .email = "tmp@example.com", .password = "tmp-password"});
  root("UPDATE user:tmp SET must_reset_password = true;");

  struct Case {
    const char* name;
    const char* email;
    const char* password;
    bool signs_in;
  };
  const Case cases[] = {
      {"exact", "ann@example.com", "ann-password", true},
      {"blanks and capitals", "  Ann@EXAMPLE.com\t", "ann-password", true},
      {"wrong password", "ann@example.com", "ann-passwordx", false},
      {"unknown address", "nobody@example.com", "ann-password", false},
      {"disabled", "off@example.com", "off-password", false},
      {"must reset", "tmp@example.com", "tmp-password", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto token = sign_in(c.email, c.password);
    EXPECT_EQ(token.has_value(), c.signs_in);
    if (token) {
      EXPECT_EQ(as_value(Principal{*token, ""}, "RETURN $auth.id;"), "user:ann");
    }
  }
}

TEST_F(AccountsTest, RefusalsGiveNoHintAndResetNamesItself) {
  create_user({.key = "ann", .email = "ann@example.com", .password = "ann-password"});
  create_user({.key = "off", .email = "off@example.com", .password = "off-password", .enabled = false});
  create_user({.key = "tmp", .email = "tmp@example.com", .password = "tmp-password"});
  root("UPDATE user:tmp SET must_reset_password = true;");
  auto refusal = [&](const char* email, const char* password) {
    nlohmann::json body = {{"NS", db().ns}, {"DB", db().db}, {"AC", "user"}, {"email", email}, {"password", password}};
    return signin_answer(body);
  };
  const auto wrong = refusal("ann@example.com", "nope");
  const auto unknown = refusal("who@example.com", "nope");
  const auto off = refusal("off@example.com", "off-password");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, unknown.body);
  EXPECT_EQ(wrong.body, off.body);
  const auto reset = refusal("tmp@example.com", "tmp-password");
  EXPECT_EQ(reset.status, 401);
  EXPECT_NE(reset.body.dump().find("Password reset required before accessing this account"), std::string::npos)
      << reset.body.dump();
}

TEST_F(AccountsTest, DisabledSessionIsRefusedOnItsNextRequest) {
  const auto refused = as(disabled(), "RETURN 1;");
  EXPECT_EQ(refused.status, 401);
  // The engine answers a failed AUTHENTICATE on a token with its generic
  // text, not the thrown one (which it does show at sign-in).
  EXPECT_EQ(refused.body.value("information", ""), "There was a problem with authentication") << refused.body.dump();
}

TEST_F(AccountsTest, CredentialMatcher) {
  create_user({.key = "ann", .email = "ann@example.com", .password = "ann-password"});
  create_user({.key = "tmp", .email = "tmp@example.com", .password = "tmp-password"});
  root("UPDATE user:tmp SET must_reset_password = true;");
  EXPECT_EQ(root_value("RETURN fn::match_private_credential(' ANN@example.com ', 'ann-password');"),
            nlohmann::json::parse(R"({"ok":true,"must_reset":false,"subject":"user:ann"})"));
  EXPECT_EQ(root_value("RETURN fn::match_private_credential('tmp@example.com', 'tmp-password');"),
            nlohmann::json::parse(R"({"ok":true,"must_reset":true,"subject":"user:tmp"})"));
  // NONE is absent from the JSON form of the answer.
  EXPECT_EQ(root_value("RETURN fn::match_private_credential('ann@example.com', 'wrong');"),
            nlohmann::json::parse(R"({"ok":false,"must_reset":false})"));
  // No record session may call it, administrators included.
  for (const auto* who : {&admin(), &person(), &writer()}) {
    SCOPED_TRACE(who->id);
    const auto answer = as(*who, "RETURN fn::match_private_credential('ann@example.com', 'ann-password');");
    EXPECT_NE(first_error(answer), "");
  }
}

// A refused proof costs one hash comparison whether or not the address has
// an enabled account, so its time does not tell which addresses exist. Where
// there is no stored hash the matcher compares against a fixed one, which
// costs as much only while it is a well-formed hash of the engine's own
// parameters: a malformed one is refused before any hashing, and one of a
// lower cost answers faster. The matcher the database holds is run with each
// of its comparisons counted, with the hash it was made against. (What the
// times are is measured by credential_match_bench.)
TEST_F(AccountsTest, EveryRefusedProofPaysForAHashComparison) {
  create_user({.key = "timed", .email = "timed@example.com", .password = "x"});
  create_user({.key = "shut", .email = "shut@example.com", .password = "x", .enabled = false});
  create_user({.key = "bare", .email = "bare@example.com", .password = "x"});
  root("UPDATE user:timed, user:shut SET password_hash = crypto::argon2::generate('the-password');");
  root("DELETE user_credential:bare;");

  // An argon2 hash's fields: variant, version, cost parameters, and the
  // lengths of its salt and digest.
  const auto fields = [](const std::string& hash) {
    const auto at = hash.find("$argon2");
    if (at == std::string::npos) return std::vector<std::string>{};
    std::vector<std::string> parts;
    std::string part;
    for (auto c : hash.substr(at + 1)) {
      if (c == '$') {
        parts.push_back(part);
        part.clear();
      } else if (c == '\'' || c == '"') {
        break;
      } else {
        part.push_back(c);
      }
    }
    parts.push_back(part);
    if (parts.size() != 5) return std::vector<std::string>{};
    parts[3] = std::to_string(parts[3].size());
    parts[4] = std::to_string(parts[4].size());
    return parts;
  };
  const auto engine = fields(root_value("RETURN crypto::argon2::generate('the-password');").get<std::string>());
  ASSERT_EQ(engine.size(), 5U);

  const auto matcher = root_value("INFO FOR DB;").at("functions").at("match_private_credential").get<std::string>();
  const std::string compare = "crypto::argon2::compare(";
  std::string counted = matcher;
  for (auto at = counted.find(compare); at != std::string::npos; at = counted.find(compare, at)) {
    counted.replace(at, compare.size(), "fn::counted_compare(");
  }
  ASSERT_NE(counted, matcher) << "the matcher compares no hash: " << matcher;
  ASSERT_TRUE(counted.starts_with("DEFINE FUNCTION ")) << counted;
  counted.insert(16, "OVERWRITE ");
  root(
      "DEFINE TABLE compared SCHEMALESS PERMISSIONS FULL;"
      "DEFINE FUNCTION fn::counted_compare($hash: any, $password: any) {"
      "  CREATE compared SET hash = $hash RETURN NONE;"
      "  RETURN crypto::argon2::compare($hash, $password);"
      "} PERMISSIONS FULL;");
  root(counted + ";");
  for (const auto* email : {"timed@example.com", "nobody@example.com", "shut@example.com", "bare@example.com"}) {
    SCOPED_TRACE(email);
    root("DELETE compared;");
    EXPECT_EQ(root_value(std::string("RETURN fn::match_private_credential('") + email + "', 'wrong');"),
              nlohmann::json::parse(R"({"ok":false,"must_reset":false})"));
    const auto hashes = root_value("RETURN SELECT VALUE hash FROM compared;");
    ASSERT_EQ(hashes.size(), 1U) << hashes.dump();
    EXPECT_EQ(fields(hashes[0].get<std::string>()), engine) << hashes.dump();
  }

  // No password proves the fixed hash.
  const auto begins = matcher.find("$argon2");
  ASSERT_NE(begins, std::string::npos);
  const auto fixed_hash = matcher.substr(begins, matcher.find('\'', begins) - begins);
  EXPECT_EQ(fields(fixed_hash), engine) << matcher;
  for (const auto* password : {"", "wrong", "the-password"}) {
    SCOPED_TRACE(password);
    EXPECT_EQ(root_value("RETURN crypto::argon2::compare('" + fixed_hash + "', '" + password + "');"), false);
  }
}

TEST_F(AccountsTest, OwnPasswordChange) {
  const auto& me = person();
  const auto epoch = [&] { return root_value("RETURN user:person.key_epoch;"); };
  ASSERT_EQ(epoch(), 0);

  struct Refusal {
    const char* name;
    const char* sql;
    const char* error;
  };
  const Refusal refusals[] = {
      {"wrong current", "RETURN fn::change_own_password('wrong-password', 'brand-new-pass');",
       "current password does not match"},
      {"empty current", "RETURN fn::change_own_password('', 'brand-new-pass');", "password is not acceptable"},
      {"short next", "RETURN fn::change_own_password('person-password', 'short');", "password is not acceptable"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto answer = as(me, r.sql);
    EXPECT_NE(first_error(answer).find(r.error), std::string::npos) << answer.body.dump();
    EXPECT_EQ(epoch(), 0);
    EXPECT_TRUE(sign_in("person@example.com", "person-password").has_value());
  }
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM own_password_change);"), 0);

  EXPECT_EQ(as_value(me, "RETURN fn::change_own_password('person-password', 'brand-new-pass');"),
            nlohmann::json::parse(R"({"id":"user:person"})"));
  EXPECT_EQ(epoch(), 1);
  EXPECT_FALSE(sign_in("person@example.com", "person-password").has_value());
  EXPECT_TRUE(sign_in("person@example.com", "brand-new-pass").has_value());
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM own_password_change);"), 0);

  // The projection writer is not an account.
  EXPECT_NE(first_error(as(writer(), "RETURN fn::change_own_password('x', 'brand-new-pass');"))
                .find("not an enabled account"),
            std::string::npos);
  // The change ends the sessions issued under the old password, this one too.
  EXPECT_EQ(as(me, "RETURN 1;").status, 401);
  // A one-shot row cannot be read back by its writer.
  const auto fresh = sign_in("person@example.com", "brand-new-pass");
  ASSERT_TRUE(fresh.has_value());
  const auto read = as(Principal{*fresh, "user:person"}, "SELECT * FROM own_password_change;");
  EXPECT_EQ(read.body[0]["result"], nlohmann::json::array());
}

TEST_F(AccountsTest, OnlyTheCheckedPathChangesOwnHashAndEveryChangeRaisesTheGeneration) {
  const auto& me = person();
  // A direct write of one's own hash skips the current-password proof: it
  // is dropped, and the old password keeps working.
  const auto answer = as(me, "UPDATE user:person SET password_hash = crypto::argon2::generate('sneaky-pass');");
  EXPECT_EQ(first_error(answer), "");
  EXPECT_TRUE(sign_in("person@example.com", "person-password").has_value());
  EXPECT_FALSE(sign_in("person@example.com", "sneaky-pass").has_value());
  EXPECT_EQ(root_value("RETURN user:person.key_epoch;"), 0);

  // An administrator's reset and a system write each start a generation.
  as_value(admin(), "UPDATE user:person SET password_hash = crypto::argon2::generate('reset-pass-1') RETURN NONE;");
  EXPECT_EQ(root_value("RETURN user:person.key_epoch;"), 1);
  root("UPDATE user:person SET password_hash = crypto::argon2::generate('reset-pass-2');");
  EXPECT_EQ(root_value("RETURN user:person.key_epoch;"), 2);
  // An update that leaves the hash alone leaves the generation alone.
  root("UPDATE user:person SET timezone = 'Europe/Oslo';");
  EXPECT_EQ(root_value("RETURN user:person.key_epoch;"), 2);
  // The sessions issued before are over; a new one reads its own generation,
  // and nobody but a system session writes it.
  EXPECT_EQ(as(me, "RETURN 1;").status, 401);
  const auto fresh = sign_in("person@example.com", "reset-pass-2");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(as_value(Principal{*fresh, "user:person"}, "RETURN user:person.key_epoch;"), 2);
  as(Principal{*fresh, "user:person"}, "UPDATE user:person SET key_epoch = 0 RETURN NONE;");
  as_value(admin(), "UPDATE user:person SET key_epoch = 0 RETURN NONE;");
  EXPECT_EQ(root_value("RETURN user:person.key_epoch;"), 2);
}

// Disabling ends every token of the account for good, whichever road
// disables it: enabled again, the account signs in afresh and nothing issued
// before comes back. The generation rises once per disabling, also when the
// same statement writes a new hash; enabling raises nothing.
TEST_F(AccountsTest, DisablingRetiresEveryTokenOfTheAccountForGood) {
  struct Case {
    const char* name;
    bool by_admin;  // else a system write
    const char* disable;
    const char* password_after;
  };
  const Case cases[] = {
      {"the Accounts page's statement", true, "UPDATE user:{k} SET enabled = false RETURN VALUE enabled;", nullptr},
      {"an administrator's merge", true, "UPDATE user:{k} MERGE { enabled: false } RETURN NONE;", nullptr},
      {"a system write", false, "UPDATE user:{k} SET enabled = false;", nullptr},
      {"disabled with a new password", true,
       "UPDATE user:{k} SET enabled = false, password_hash = crypto::argon2::generate('fresh-pass-{k}') RETURN NONE;",
       "fresh-pass-{k}"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "off" + std::to_string(++n);
    const std::string email = key + "@example.com";
    const auto old = create_and_sign_in({.key = key, .email = email, .password = key + "-password"});
    ASSERT_EQ(as(old, "RETURN 1;").status, 200);
    if (c.by_admin) {
      EXPECT_EQ(first_error(as(admin(), with_key(c.disable, key))), "");
    } else {
      root(with_key(c.disable, key));
    }
    EXPECT_EQ(as(old, "RETURN 1;").status, 401);
    root(with_key("UPDATE user:{k} SET enabled = true;", key));
    EXPECT_EQ(root_value(with_key("RETURN user:{k}.key_epoch;", key)), 1);
    EXPECT_EQ(as(old, "RETURN 1;").status, 401);
    const auto fresh = sign_in(email, c.password_after ? with_key(c.password_after, key) : key + "-password");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(as_value(Principal{*fresh, "user:" + key}, "RETURN fn::session_live();"), true);
  }
}

// A write of an account that leaves the credential generation out (CONTENT),
// names a lower one or goes through UPSERT keeps the generation, in the
// kernel's account table and in the root registry's own form of it: a token
// that a new password retired never works again. The lifetime the
// provisioner stamped stays as well, whatever such a write gives.
class AccountWrites : public KernelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AccountWrites, KeepTheGenerationAndTheLifetime) {
  const bool registry = GetParam();
  if (registry) {
    for (const auto& statement : root_raw(kernel::KERNEL_REGISTRY_TEXTS[2])) {
      if (statement.value("status", "") == "OK") continue;
      ASSERT_NE(statement.value("result", "").find("already exists"), std::string::npos) << statement.dump();
    }
  }
  struct Case {
    const char* name;
    const char* write;  // {k}: the account's key
  };
  const Case cases[] = {
      {"a CONTENT write of the other fields",
       "UPDATE user:{k} CONTENT { email: '{k}@example.com', name: 'Renamed', kind: 'person', is_admin: false, "
       "enabled: true, must_reset_password: false, home_key: '{k}' };"},
      {"a lower generation and another lifetime named",
       "UPDATE user:{k} SET key_epoch = 0, module_incarnation = u'0190f5a4-6c1e-7000-8000-000000000002';"},
      {"an UPSERT of another field", "UPSERT user:{k} SET timezone = 'UTC';"},
      {"an UPSERT that names the generation", "UPSERT user:{k} MERGE { key_epoch: 0, timezone: 'UTC' };"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "w" + std::to_string(++n);
    const auto old = create_and_sign_in(
        {.key = key, .email = key + "@example.com", .password = key + "-password", .name = std::string("Writer")});
    root(with_key("UPDATE user:{k} SET module_incarnation = u'0190f5a4-6c1e-7000-8000-000000000001';", key));
    ASSERT_EQ(as(old, "RETURN 1;").status, 200);
    root(with_key("UPDATE user:{k} SET password_hash = " + quick_password_hash_sql("fresh-" + key) + ";", key));
    ASSERT_EQ(as(old, "RETURN 1;").status, 401);

    const auto written = root_raw(with_key(c.write, key));
    ASSERT_EQ(written[0].value("status", ""), "OK") << written.dump();
    EXPECT_EQ(
        root_value(with_key("RETURN [user:{k}.key_epoch, <string> user:{k}.module_incarnation, user:{k}.email];", key)),
        nlohmann::json::array({1, "0190f5a4-6c1e-7000-8000-000000000001", key + "@example.com"}));
    EXPECT_EQ(as(old, "RETURN 1;").status, 401);
    const auto fresh = sign_in(key + "@example.com", "fresh-" + key);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(as_value(Principal{*fresh, "user:" + key}, "RETURN fn::session_live();"), true);
  }
  if (registry) {
    // The registry form derives the reset flag too: a write that leaves it
    // out keeps an administrator's demand for a new password.
    create_user({.key = "reset", .email = "reset@example.com", .password = "reset-password", .name = "Reset"});
    root("UPDATE user:reset SET must_reset_password = true;");
    root(
        "UPDATE user:reset CONTENT { email: 'reset@example.com', name: 'Reset', kind: 'person', is_admin: false, "
        "enabled: true, home_key: 'reset' };");
    EXPECT_EQ(root_value("RETURN user:reset.must_reset_password;"), true);
  }
}

INSTANTIATE_TEST_SUITE_P(KernelAndRegistryForm, AccountWrites, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Registry" : "Kernel"; });

TEST_F(AccountsTest, HomeKeys) {
  struct Case {
    const char* name;
    const char* set;   // SET clause after email and password
    const char* want;  // stored home_key, or "" when the create is refused
  };
  const Case cases[] = {
      {"from the address", "email = 'Ann.Lee@example.com'", "ann-lee"},
      {"from the name", "email = 'x1@example.com', name = 'Bob Smith'", "bob-smith"},
      {"underscores", "email = 'jo__lee_@example.com'", "jo-lee"},
      // A name of symbols or marks alone slugs to nothing: the address gives the key.
      {"a star", "email = 'star.gazer@example.com', name = '\u2605'", "star-gazer"},
      {"an ellipsis", "email = 'dots@example.com', name = '\u2026'", "dots"},
      {"dashes", "email = 'dash@example.com', name = '---'", "dash"},
      {"a tatweel", "email = 'tatweel@example.com', name = '\u0640'", "tatweel"},
      {"neither", "email = '\u2605@example.com', name = '\u2605'", ""},
      {"given", "email = 'x2@example.com', name = 'Cy', home_key = 'cy-2'", "cy-2"},
      {"80 characters", "email = 'x3@example.com', home_key = string::repeat('a', 80)", "80"},
      {"81 characters", "email = 'x4@example.com', home_key = string::repeat('a', 81)", ""},
      {"capital", "email = 'x5@example.com', home_key = 'Ann'", ""},
      {"underscore", "email = 'x6@example.com', home_key = 'a_b'", ""},
      {"double dash", "email = 'x7@example.com', home_key = 'a--b'", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "user:h" + std::to_string(n++);
    const auto answer =
        root_raw("CREATE " + id + " SET password_hash = 'x', kind = 'agent', " + c.set + " RETURN VALUE home_key;");
    const bool ok = answer[0]["status"] == "OK";
    EXPECT_EQ(ok, std::string(c.want) != "") << answer.dump();
    if (!ok) continue;
    const std::string got = answer[0]["result"][0];
    if (std::string(c.want) == "80") {
      EXPECT_EQ(got, std::string(80, 'a'));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // A rename keeps the key.
  root("UPDATE user:h1 SET name = 'Robert';");
  EXPECT_EQ(root_value("RETURN user:h1.home_key;"), "bob-smith");
  // One home per key.
  EXPECT_EQ(root_raw("CREATE user:dup SET email = 'dup@example.com', password_hash = 'x', kind = 'agent', "
                     "home_key = 'cy-2';")[0]["status"],
            "ERR");
}

TEST_F(AccountsTest, PersonGetsHomeReadmeAndAgentNone) {
  admin();
  create_user({.key = "ann", .email = "ann@example.com", .password = "ann-password", .name = "Ann Lee"});
  create_user({.key = "bot1", .email = "bot1@example.com", .password = "bot1-password", .kind = "agent"});
  const auto readme = root_value("RETURN <string> file::get(f\"repo:/users/ann-lee/README.md\");");
  EXPECT_EQ(readme,
            "# Ann Lee\n\nThis is the personal directory of ann@example.com.\n\nModule-local user: user:ann\n\n"
            "Use this README to describe who you are and how you work. It is editable context, not account or "
            "permission configuration.\n");
  EXPECT_EQ(root_value("RETURN file::exists(f\"repo:/users/ann-lee/cortex/README.md\");"), true);
  EXPECT_EQ(root_value("RETURN file::exists(f\"repo:/users/bot1/README.md\");"), false);
  // Without a name the heading is the address.
  create_user({.key = "cy", .email = "cy@example.com", .password = "cy-password"});
  const std::string cy = root_value("RETURN <string> file::get(f\"repo:/users/cy/README.md\");");
  EXPECT_TRUE(cy.starts_with("# cy@example.com\n")) << cy;
}

// What an earlier account left is never taken over: a key given for that
// home is refused, and a key derived from the name passes over it.
TEST_F(AccountsTest, HomeOfAnEarlierAccountIsNotTakenOver) {
  root("file::put(f\"repo:/users/zed/README.md\", 'left behind');");
  const auto answer = root_raw("CREATE user:zed SET email = 'zed@example.com', password_hash = 'x', home_key = 'zed';");
  EXPECT_NE(answer[0].dump().find("user home destination is occupied"), std::string::npos) << answer.dump();
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM user:zed);"), 0);
  EXPECT_EQ(root_value("RETURN (CREATE ONLY user:zed SET email = 'zed@example.com', password_hash = 'x' RETURN "
                       "VALUE home_key);"),
            "zed-2");
  EXPECT_EQ(root_value("RETURN <string> file::get(f\"repo:/users/zed/README.md\");"), "left behind");
}

TEST_F(AccountsTest, ChangingTheHomeKeyMovesTheHome) {
  const auto& me = person();
  // A file of the home and its projected row, as the watcher leaves them.
  root(
      "file::put(f\"repo:/users/person/notes.md\", 'mine');"
      "CREATE repo_node:notes SET dir = 'users/person/', name = 'notes', file_type = 'md' RETURN NONE;");
  as_value(me, "UPDATE user:person SET home_key = 'pers-2' RETURN NONE;");
  EXPECT_EQ(root_value("RETURN user:person.home_key;"), "pers-2");
  EXPECT_EQ(root_value("RETURN <string> file::get(f\"repo:/users/pers-2/notes.md\");"), "mine");
  EXPECT_EQ(root_value("RETURN file::exists(f\"repo:/users/person/notes.md\");"), false);
  EXPECT_EQ(root_value("RETURN file::exists(f\"repo:/users/pers-2/README.md\");"), true);
}

TEST_F(AccountsTest, OrdinaryUsersChangeOnlyAvatarHomeKeyAndPassword) {
  admin();
  const auto& me = person();
  // Field permissions drop these assignments; the row keeps its values.
  as_value(me,
           "UPDATE user:person SET email = 'mine@example.com', name = 'Boss', is_admin = true, "
           "enabled = true, kind = 'agent', must_reset_password = true RETURN NONE;");
  const auto row = root_value("SELECT email, name, is_admin, kind, must_reset_password FROM ONLY user:person;");
  EXPECT_EQ(row["email"], "person@example.com");
  EXPECT_EQ(row["name"], "person");
  EXPECT_EQ(row["is_admin"], false);
  EXPECT_EQ(row["kind"], "person");
  EXPECT_EQ(row["must_reset_password"], false);
  // Nobody else's row.
  as(me, "UPDATE user:admin SET home_key = 'taken' RETURN NONE;");
  EXPECT_EQ(root_value("RETURN user:admin.home_key;"), "admin");
}

TEST_F(AccountsTest, ResetFlagIsRaisedOnlyByAdministrators) {
  person();
  as_value(admin(), "UPDATE user:person SET must_reset_password = true RETURN NONE;");
  EXPECT_EQ(root_value("RETURN user:person.must_reset_password;"), true);
  // Clearing it is the trusted completion's job, not an administrator's write.
  as_value(admin(), "UPDATE user:person SET must_reset_password = false RETURN NONE;");
  EXPECT_EQ(root_value("RETURN user:person.must_reset_password;"), true);
}

TEST_F(AccountsTest, ModuleKeepsAnEnabledAdministrator) {
  const auto& me = admin();
  const std::string last =
      "this module must keep at least one enabled administrator: make someone else an "
      "administrator first";
  for (const auto* sql :
       {"UPDATE user:admin SET enabled = false;", "UPDATE user:admin SET is_admin = false;", "DELETE user:admin;"}) {
    SCOPED_TRACE(sql);
    EXPECT_NE(first_error(as(me, sql)).find(last), std::string::npos);
  }
  create_user({.key = "second", .email = "second@example.com", .password = "second-password", .is_admin = true});
  // With another enabled administrator, demoting either is fine.
  EXPECT_EQ(first_error(as(me, "UPDATE user:second SET enabled = false;")), "");
  EXPECT_NE(first_error(as(me, "UPDATE user:admin SET is_admin = false;")).find(last), std::string::npos);
  // A system session is not held by the rule.
  root("UPDATE user:admin SET enabled = false;");
  EXPECT_EQ(root_value("RETURN user:admin.enabled;"), false);
}

TEST_F(AccountsTest, BrokeredModuleSessionEndsWithTheAccount) {
  person();
  auto session = grant_sign_in("module_session", "user:person");
  ASSERT_TRUE(session);
  EXPECT_EQ(as_value(*session, "RETURN [session::ac(), $auth.id];"),
            nlohmann::json::parse(R"(["module_session","user:person"])"));
  root("UPDATE user:person SET enabled = false;");
  const auto refused = as(*session, "RETURN 1;");
  EXPECT_EQ(refused.status, 401);
}

// Expired generation rows are housekeeping: however many of an account's
// rows wait, sessions of the account that start at the same moment (brokered
// sessions on their first use, password sign-ins) all get in, and the rows
// stay until a sweep takes them.
TEST_F(AccountsTest, SessionsStartingTogetherAuthenticateBesideExpiredGenerations) {
  // Each round's chance of two sessions meeting is small; several rounds
  // make a lost authentication all but certain if one can be lost.
  constexpr int kRounds = 10;
  constexpr int kTogether = 8;
  person();
  std::vector<Principal> first_of_round;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    root(
        "FOR $i IN 0..20 { CREATE token_generation SET subject = user:person, key_epoch = 0, "
        "expires_at = time::now() - 1h RETURN NONE; };");
    std::vector<Principal> brokered;
    for (int i = 0; i < kTogether; ++i) {
      auto session = grant_sign_in("module_session", "user:person");
      ASSERT_TRUE(session);
      brokered.push_back(*session);
    }
    std::vector<SqlAnswer> first_uses(kTogether);
    std::vector<std::optional<std::string>> sign_ins(kTogether);
    std::vector<std::thread> threads;
    for (int i = 0; i < kTogether; ++i) {
      threads.emplace_back([&, i] { first_uses[i] = as(brokered[i], "RETURN $auth.id;"); });
      threads.emplace_back([&, i] { sign_ins[i] = sign_in("person@example.com", standard_password(Role::kPerson)); });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kTogether; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(first_uses[i].status, 200) << first_uses[i].body.dump();
      EXPECT_TRUE(sign_ins[i].has_value());
    }
    first_of_round.push_back(brokered[0]);
  }
  const auto expired = root_value("RETURN count(SELECT id FROM token_generation WHERE expires_at < time::now());");
  EXPECT_EQ(expired, 20 * kRounds);
  // The sweep the service's admissions run takes only the expired rows.
  const auto live = root_value("RETURN count(SELECT id FROM token_generation);").get<int>() - expired.get<int>();
  root(session::kTokenGenerationSweep);
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM token_generation);"), live);
  EXPECT_EQ(as(first_of_round.back(), "RETURN 1;").status, 200);
}

TEST_F(AccountsTest, BotCreatorArchivesAndRestoresTheAgentAccount) {
  admin();
  const auto& creator = person();
  const auto other = create_and_sign_in({.key = "other", .email = "other@example.com", .password = "other-password"});
  create_user({.key = "scribe", .email = "scribe@example.com", .password = "scribe-password", .kind = "agent"});
  root("CREATE bot:scribe SET name = 'Scribe', key = 'scribe', db_user = user:scribe, created_by = user:person;");
  // Someone else's bot's account stays as it is.
  as(other, "UPDATE user:scribe SET enabled = false;");
  EXPECT_EQ(root_value("RETURN user:scribe.enabled;"), true);
  as_value(creator, "UPDATE user:scribe SET enabled = false RETURN NONE;");
  EXPECT_EQ(root_value("RETURN user:scribe.enabled;"), false);
  as_value(creator, "UPDATE user:scribe SET enabled = true RETURN NONE;");
  EXPECT_EQ(root_value("RETURN user:scribe.enabled;"), true);
  // Archiving is all the rule allows: the account's other fields stay.
  as(creator, "UPDATE user:scribe SET is_admin = true, email = 'mine@example.com';");
  EXPECT_EQ(root_value("SELECT is_admin, email FROM ONLY user:scribe;"),
            nlohmann::json::parse(R"({"is_admin":false,"email":"scribe@example.com"})"));
}

TEST_F(AccountsTest, OwnAvatarAndNoDefaultTimezone) {
  const auto& me = person();
  EXPECT_TRUE(root_value("RETURN user:person.timezone;").is_null());
  as_value(me, "UPDATE user:person SET avatar = { mime: 'image/png', data: 'iVBORw0K' } RETURN NONE;");
  EXPECT_EQ(root_value("RETURN user:person.avatar.mime;"), "image/png");
  // Visible to others in the module through the account's public profile,
  // changed only by its owner.
  EXPECT_EQ(as_value(agent(), "RETURN user:person.avatar.mime;"), nullptr);
  EXPECT_EQ(as_value(agent(), "RETURN user_profile:person.avatar.mime;"), "image/png");
  EXPECT_EQ(as_value(agent(), "RETURN user_profile:person.kind;"), "person");
  as(agent(), "UPDATE user:person SET avatar = NONE;");
  EXPECT_EQ(root_value("RETURN user:person.avatar.mime;"), "image/png");
}

}  // namespace
}  // namespace kavro::test
