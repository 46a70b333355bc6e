// A module's Git credentials on the front with the kernel schema and a
// GitHub fake on 127.0.0.1: the RFC 3339 reader and writer, token answers,
// the Git secrets of group git, tokens stored for connections, and the
// renewal of a GitHub app user credential under the credential lock.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "github_enrollment/github_enrollment.hpp"
#include "github_world.hpp"
#include "module_git/connection_book.hpp"
#include "run_awaitable.hpp"

namespace kavro::github_enrollment {
namespace {

using njson = nlohmann::json;
using namespace std::chrono;
using module_git::GithubAppUser;

// The seconds may run past one day: hours{24} gives the next midnight, which is how the table
// below states the result of a 23:59:60 text.
GithubTime at_utc(sys_days day, seconds s, nanoseconds ns = nanoseconds{0}) { return GithubTime{day + s + ns}; }

TEST(GithubCredentialTexts, ReadsRfc3339FromATableOfForms) {
  constexpr auto day = sys_days{2026y / 12 / 18};
  // An empty expected value means the text must be refused. Offsets are taken off to reach UTC, so
  // 14:30 at +02:30 and 08:00 at -04:00 both give 12:00. A tenth fraction digit is accepted but
  // adds nothing to the nanoseconds, second 60 rolls into the next day, and 29 February passes in
  // 2024 but not in 2026.
  const struct {
    const char* text;
    std::optional<GithubTime> expected;
  } cases[] = {
      {"2026-12-18T12:00:00Z", at_utc(day, hours{12})},
      {"2026-12-18t12:00:00z", at_utc(day, hours{12})},
      {"2026-12-18T12:00:00+00:00", at_utc(day, hours{12})},
      {"2026-12-18T14:30:00+02:30", at_utc(day, hours{12})},
      {"2026-12-18T08:00:00-04:00", at_utc(day, hours{12})},
      {"2026-12-18T12:00:00.5Z", at_utc(day, hours{12}, milliseconds{500})},
      {"2026-12-18T12:00:00.123456789Z", at_utc(day, hours{12}, nanoseconds{123456789})},
      {"2026-12-18T12:00:00.1234567891Z", at_utc(day, hours{12}, nanoseconds{123456789})},
      {"2026-12-18T23:59:60Z", at_utc(day, hours{24})},
      {"2024-02-29T00:00:00Z", at_utc(sys_days{2024y / 2 / 29}, seconds{0})},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-18T24:00:00Z", std::nullopt},
      {"2026-12-18T12:00:00", std::nullopt},
      {"2026-12-18 12:00:00Z", std::nullopt},
      {"2026-12-18T12:00:00.Z", std::nullopt},
      {"2026-12-18T12:00:00+0000", std::nullopt},
      {"2026-12-18T12:00:00+24:00", std::nullopt},
      {"26-12-18T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the text in a failure message, since the compared values alone would not tell which
    // row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.expected);
  }
}

TEST(GithubCredentialTexts, ExpiryTextsAndTheRenewalDecision) {
  const auto now = at_utc(sys_days{2026y / 12 / 18}, hours{12});
  // The fraction is left out when it is zero and otherwise takes three, six or nine digits, the
  // shortest group that holds it: 250 ms gives .250, 1 us gives .000001 and 7 ns gives all nine
  // digits.
  EXPECT_EQ(rfc3339_text(now), "2026-12-18T12:00:00+00:00");
  EXPECT_EQ(rfc3339_text(now + milliseconds{250}), "2026-12-18T12:00:00.250+00:00");
  EXPECT_EQ(rfc3339_text(now + microseconds{1}), "2026-12-18T12:00:00.000001+00:00");
  EXPECT_EQ(rfc3339_text(now + nanoseconds{7}), "2026-12-18T12:00:00.000000007+00:00");
  // Writing and reading back must keep the last nanosecond, because the renewal decision below
  // turns on a difference of one.
  EXPECT_EQ(parse_rfc3339(rfc3339_text(now + nanoseconds{7})), now + nanoseconds{7});

  // The result has two layers: a missing lifetime succeeds with an empty optional, while a
  // lifetime that cannot be turned into a time fails the outer value. Callers must not treat the
  // two alike.
  EXPECT_EQ(expiry_text(std::nullopt, now).value(), std::optional<std::string>());
  // 28800 s are eight hours, so 12:00 becomes 20:00.
  EXPECT_EQ(expiry_text(28800, now).value(), std::optional<std::string>("2026-12-18T20:00:00+00:00"));
  // This many seconds does not fit a signed 64-bit count of nanoseconds, so it has to be refused
  // before the addition could wrap into a wrong time.
  EXPECT_FALSE(expiry_text(9223372036854776ULL, now).has_value());
  EXPECT_FALSE(expiry_text(253402300800ULL, now).has_value()) << "past the year 9999";

  // The fields are filled by position: kind, access token, refresh token, expiry, refresh expiry,
  // generation, login. The two expiries are neighbours of the same type, so swapping them would
  // still compile.
  GithubAppUser user{"github_app_user", "tok", std::nullopt, std::nullopt, std::nullopt, 1, "octo"};
  EXPECT_FALSE(app_user_needs_refresh(user, now)) << "no expiry: used as is";
  // An expiry that cannot be read counts as due, so a damaged record leads to a renewal and not to
  // endless use of an old token.
  user.expires_at = "yesterday";
  EXPECT_TRUE(app_user_needs_refresh(user, now));
  // The limit is inclusive: 12:02:00 is exactly 120 s after now and renews, one nanosecond later
  // does not.
  user.expires_at = "2026-12-18T12:02:00Z";
  EXPECT_TRUE(app_user_needs_refresh(user, now)) << "exactly 120 s renews";
  user.expires_at = "2026-12-18T12:02:00.000000001Z";
  EXPECT_FALSE(app_user_needs_refresh(user, now));
  // 14:01:59 at +02:00 is 12:01:59 UTC, 119 s ahead. Comparing the clock digits without the offset
  // would put it two hours away.
  user.expires_at = "2026-12-18T14:01:59+02:00";
  EXPECT_TRUE(app_user_needs_refresh(user, now)) << "any offset";
}

TEST(GithubCredentialTexts, TokenAnswersAndTheStoredRecord) {
  const auto grant = parse_token_grant(njson::parse(
      R"({"access_token":"ghu_12345678","refresh_token":"ghr_12345678","expires_in":28800,"refresh_token_expires_in":-1})"));
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->access_token, "ghu_12345678");
  EXPECT_EQ(grant->refresh_token, "ghr_12345678");
  EXPECT_EQ(grant->expires_in, 28800U);
  // A negative lifetime is dropped as if absent, and the rest of the grant stays usable.
  EXPECT_FALSE(grant->refresh_token_expires_in.has_value());
  // In turn: a token that is too short, one with a space inside, a good access token with a
  // malformed refresh token, a body that is not an object, and an error answer. A malformed
  // refresh string refuses the whole grant.
  for (const char* refused : {R"({"access_token":"short"})", R"({"access_token":"ghu_1234 5678"})",
                              R"({"access_token":"ghu_12345678","refresh_token":"bad"})", R"(["ghu_12345678"])",
                              R"({"error":"authorization_pending"})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(parse_token_grant(njson::parse(refused)).has_value());
  }
  // A refresh token that is not a string is ignored, unlike the malformed string above, and the
  // access token is still accepted.
  EXPECT_FALSE(parse_token_grant(njson::parse(R"({"access_token":"ghu_12345678","refresh_token":5})"))
                   ->refresh_token.has_value());
  // The class decides what the user is told. "spent" ends in the request to reconnect and
  // "unavailable" in the advice to try again, as RefusedRenewalsWriteNothing shows.
  EXPECT_EQ(token_error_class(njson::parse(R"({"error":"bad_refresh_token"})")), "spent");
  EXPECT_EQ(token_error_class(njson::parse(R"({"error":"incorrect_client_credentials"})")), "spent");
  EXPECT_EQ(token_error_class(njson::parse(R"({"error":"server_busy"})")), "unavailable");

  // The generation is the largest unsigned 64-bit value, which a detour through a double would
  // change. The quote in the token must come out escaped.
  GithubAppUser user{"github_app_user",       "a\"b", "r1", std::nullopt, "2027-01-01T00:00:00+00:00",
                     18446744073709551615ULL, "octo"};
  const auto text = serialize_github_app_user(user);
  ASSERT_TRUE(text.has_value());
  // The missing expiry leaves its key out and does not become null. The comparison is on the exact
  // text, so the order of the keys counts as well.
  EXPECT_EQ(
      *text,
      R"({"kind":"github_app_user","access_token":"a\"b","refresh_token":"r1","refresh_expires_at":"2027-01-01T00:00:00+00:00","generation":18446744073709551615,"account_login":"octo"})");
  auto back = module_git::parse_github_app_user(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->access_token, "a\"b");
  // A lone 0xff byte is not valid UTF-8, which the JSON library refuses to write. The serializer
  // has to report that as a failed result.
  user.account_login = "\xff";
  EXPECT_FALSE(serialize_github_app_user(user).has_value());
}

class GithubCredentials : public test::GithubWorld {
 protected:
  // Each call opens its own session and blocks until the coroutine is done. It is static so that a
  // lambda on another thread can call it without the fixture object. The returned credential
  // carries the lock, if one was taken, so keeping the result keeps the lock.
  static std::expected<ResolvedGitCredential, std::string> resolve(std::string_view connection) {
    auto session = world_->session_as("boss");
    return test::run(resolve_git_credential(session, "https://example.org/team/repo.git", std::string(connection)));
  }
  // A value that is not a string comes back as its JSON text, so a missing secret shows up as a
  // readable mismatch and does not throw.
  static std::string stored(std::string_view name) {
    auto v = secret(name);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
};

TEST_F(GithubCredentials, PlainSecretsAndTheirRefusals) {
  world_->sql(
      "CREATE module_env SET name = 'AI_gem', value = 'ai-key-value', group = 'ai';"
      "CREATE module_env SET name = 'deploy', value = '  tok-123 ', group = 'git';");
  // The secret exists but belongs to group ai, so it must not be handed out as a Git credential.
  EXPECT_EQ(resolve("secret:AI_gem").error(),
            "The selected connection is unavailable. Check its named secret in Settings. No other connection was "
            "tried.");
  auto plain = resolve("secret:deploy");
  ASSERT_TRUE(plain) << plain.error();
  // The blanks stored around the token are trimmed on reading. No lock is taken, because a plain
  // token is never renewed.
  EXPECT_EQ(plain->token, "tok-123");
  EXPECT_EQ(plain->connection, "secret:deploy");
  EXPECT_FALSE(plain->lock.has_value());
  auto anonymous = resolve("anonymous");
  // An anonymous connection is a success without a token, so callers must check the token and not
  // only the result.
  ASSERT_TRUE(anonymous) << anonymous.error();
  EXPECT_FALSE(anonymous->token.has_value());
  // An empty name, a name of 129 characters and a name with a hyphen are refused for their form,
  // with a different message from a well-formed name that is unavailable.
  for (const auto& bad : {std::string("secret:"), "secret:" + std::string(129, 'a'), std::string("secret:a-b")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(resolve(bad).error(), "Invalid named connection.");
  }
  // The id "tolvarn" is among the forms listed in the message of store_git_secret below, yet it
  // cannot be resolved to a Git credential here.
  EXPECT_EQ(resolve("tolvarn").error(), "Invalid repository connection.");
  EXPECT_EQ(resolve("connection:nowhere").error(),
            "The selected connection is unavailable. Select another connection.");
}

TEST_F(GithubCredentials, StoredTokensKeepToTheirOwnConnection) {
  auto session = world_->session_as("boss");
  auto saved = test::run(store_git_secret(session, "connection:a-b", std::string(" tok-1 "), std::nullopt));
  ASSERT_TRUE(saved) << saved.error();
  // The secret name is built from the connection id with the colon and the hyphen turned into
  // underscores. The mapping is not one to one: a-b and a_b end in the same name.
  EXPECT_EQ(*saved, "secret:GITHUB_connection_a_b");
  EXPECT_EQ(stored("GITHUB_connection_a_b"), "tok-1");
  // A token of blanks only means no new token: the reference passed as the last argument comes
  // back instead of a new secret name.
  auto blank = test::run(store_git_secret(session, "connection:a-b", std::string("  "), std::string("secret:keep")));
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(*blank, "secret:keep");
  // The longest accepted token has 4096 characters; 4097 is refused and 4096 is stored just below.
  EXPECT_EQ(test::run(store_git_secret(session, "connection:a-b", std::string(4097, 't'), std::nullopt)).error(),
            "Enter a valid repository token.");
  EXPECT_TRUE(test::run(store_git_secret(session, "connection:a-b", std::string(4096, 't'), std::nullopt)));
  EXPECT_EQ(test::run(store_git_secret(session, "other:x", std::string("tok"), std::nullopt)).error(),
            "module_git: connection_id must be tolvarn, connection:<name>, or secret:<name>");

  // Another live connection whose id maps to the same name: refused, the
  // stored token untouched.
  module_git::ConnectionBook book;
  book.entries["connection:a_b"] = {"connection:a_b", "A B", "secret:GITHUB_connection_a_b"};
  std::filesystem::create_directories(world_->module_dir() / ".kavro/module-git");
  ASSERT_TRUE(module_git::write_connection_book(world_->module_dir(), book));
  EXPECT_EQ(test::run(store_git_secret(session, "connection:a-b", std::string("tok-2"), std::nullopt)).error(),
            kSharedSecretName);
  // The connection that the book lists with this secret may still replace its own token; only the
  // other id is turned away.
  EXPECT_TRUE(test::run(store_git_secret(session, "connection:a_b", std::string("tok-3"), std::nullopt)));
  EXPECT_EQ(stored("GITHUB_connection_a_b"), "tok-3");

  // A row of another group keeps its group and value.
  world_->sql("CREATE module_env SET name = 'GITHUB_connection_x', value = 'custom', group = NONE;");
  EXPECT_EQ(test::run(store_git_secret(session, "connection:x", std::string("tok"), std::nullopt)).error(),
            "Could not save the connection.");
  // NONE leaves the group field out of the row, so the expected object has the value alone. Had
  // the refused save set a group, a second key would appear here.
  EXPECT_EQ(
      world_->sql("RETURN SELECT group, value FROM ONLY module_env WHERE name = 'GITHUB_connection_x' LIMIT 1;").back(),
      (njson{{"value", "custom"}}));
}

// A credential expiring within 120 s is renewed once: the second of two
// resolutions waits on the lock and then uses the stored renewal.
TEST_F(GithubCredentials, RenewsOnceUnderTheLock) {
  test::FakeHttpServer fake([](const test::FakeHttpServer::Request&) {
    // The answer carries no refresh token, so the renewal has to keep the old one. Its 28800 s
    // lifetime lies far beyond the 120 s limit, so the second resolution finds nothing to renew.
    return test::FakeHttpServer::Reply{200, R"({"access_token":"ghu_renewed_1","expires_in":28800})", {}};
  });
  point_github_at(fake);
  const auto soon = rfc3339_text(time_point_cast<nanoseconds>(system_clock::now()) + seconds{60});
  const GithubAppUser user{"github_app_user", "ghu_old_token", "ghr_refresh_1", soon, std::nullopt, 1, "octo"};
  // The record is itself JSON full of quotes. Wrapping it in njson and dumping it again gives one
  // escaped string literal for the statement.
  world_->sql("CREATE module_env SET name = 'GITHUB_connection_github', group = 'git', value = " +
              njson(*serialize_github_app_user(user)).dump() + ";");

  auto first = resolve("secret:GITHUB_connection_github");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->token, "ghu_renewed_1");
  EXPECT_TRUE(first->lock.has_value());
  // The second resolution needs its own thread, because it blocks for as long as this one holds
  // the lock inside first.
  auto second = std::async(std::launch::async, [] { return resolve("secret:GITHUB_connection_github"); });
  EXPECT_EQ(second.wait_for(milliseconds{300}), std::future_status::timeout) << "waits on the lock";
  // Assigning an error destroys the credential and with it the lock. This must come before
  // second.get(), which would otherwise wait for a lock held by its own caller.
  first = std::unexpected(std::string("dropped"));
  auto later = second.get();
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->token, "ghu_renewed_1");

  const auto requests = fake.requests();
  // One request for two resolutions shows that the second read the stored value again after
  // getting the lock, and did not renew from what was there before.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/login/oauth/access_token");
  EXPECT_EQ(requests[0].body, "client_id=Iv1.test_client&grant_type=refresh_token&refresh_token=ghr_refresh_1");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "kavro");
  auto renewed = module_git::parse_github_app_user(stored("GITHUB_connection_github"));
  ASSERT_TRUE(renewed.has_value());
  // Each stored renewal raises the generation by one, here from 1 to 2.
  EXPECT_EQ(renewed->generation, 2U);
  EXPECT_EQ(renewed->refresh_token, "ghr_refresh_1") << "kept when GitHub sends none";
  EXPECT_EQ(renewed->account_login, "octo");
  EXPECT_TRUE(renewed->expires_at.has_value());
}

// A value written meanwhile by a writer without the lock wins: the renewal
// is dropped and the stored token used.
TEST_F(GithubCredentials, ARenewalNeverOverwritesAValueWrittenMeanwhile) {
  // The handler changes the row while the renewal waits for its answer, so the write always falls
  // between reading the old record and saving the new one, without relying on timing.
  test::FakeHttpServer fake([](const test::FakeHttpServer::Request&) {
    world_->sql("UPDATE module_env SET value = 'ghp_saved_by_hand' WHERE name = 'GITHUB_connection_github';");
    return test::FakeHttpServer::Reply{200, R"({"access_token":"ghu_renewed_2","expires_in":28800})", {}};
  });
  point_github_at(fake);
  const auto soon =
      rfc3339_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  const GithubAppUser user{"github_app_user", "ghu_old_token", "ghr_refresh_1", soon, std::nullopt, 1, "octo"};
  world_->sql("CREATE module_env SET name = 'GITHUB_connection_github', group = 'git', value = " +
              njson(*serialize_github_app_user(user)).dump() + ";");
  auto resolved = resolve("secret:GITHUB_connection_github");
  ASSERT_TRUE(resolved) << resolved.error();
  // The value saved by hand is no JSON record and is used as a plain token. The renewed token from
  // the answer is dropped, and the single request below shows that no second renewal is tried.
  EXPECT_EQ(resolved->token, "ghp_saved_by_hand");
  EXPECT_EQ(stored("GITHUB_connection_github"), "ghp_saved_by_hand");
  EXPECT_EQ(fake.requests().size(), 1U);
}

TEST_F(GithubCredentials, RefusedRenewalsWriteNothing) {
  // The handler holds this string by reference, so each assignment below changes the next answer
  // of the same fake.
  std::string answer = R"({"error":"bad_refresh_token"})";
  test::FakeHttpServer fake([&answer](const test::FakeHttpServer::Request&) {
    return test::FakeHttpServer::Reply{400, answer, {}};
  });
  point_github_at(fake);
  // An unreadable expiry is due at any time, so each resolution below attempts a renewal.
  const GithubAppUser user{"github_app_user", "ghu_old_token", "ghr_refresh_1", "not a time", std::nullopt, 4, "octo"};
  const auto text = *serialize_github_app_user(user);
  world_->sql("CREATE module_env SET name = 'GITHUB_connection_github', group = 'git', value = " + njson(text).dump() +
              ";");
  EXPECT_EQ(resolve("secret:GITHUB_connection_github").error(),
            "Reconnect GitHub. This module's saved approval is no longer usable.");
  answer = R"({"error":"server_busy"})";
  EXPECT_EQ(resolve("secret:GITHUB_connection_github").error(),
            "GitHub could not renew this connection. Try the operation again.");
  // A body that is not JSON says nothing about the refresh token, so it counts as a passing
  // failure and does not ask the user to reconnect.
  answer = "<html>";
  EXPECT_EQ(resolve("secret:GITHUB_connection_github").error(),
            "GitHub could not renew this connection. Try the operation again.");
  // The whole text is compared, so a changed generation would be noticed too: after three failures
  // the record can still be renewed.
  EXPECT_EQ(stored("GITHUB_connection_github"), text);
  ::unsetenv("KAVRO_GITHUB_APP_CLIENT_ID");
  // Without a client id the refusal comes before any request, which is why the count below stays
  // at three, one for each answer above.
  EXPECT_EQ(resolve("secret:GITHUB_connection_github").error(),
            "Reconnect GitHub. This module's saved approval is no longer usable.");
  EXPECT_EQ(fake.requests().size(), 3U);
}

}  // namespace
}  // namespace kavro::github_enrollment
