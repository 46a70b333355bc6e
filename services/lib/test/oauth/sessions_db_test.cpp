// Sign-in and bearer sessions against the database front with the kernel
// schema: the real record access, the real user rows.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "db_front.hpp"
#include "oauth/known_user.hpp"
#include "oauth/refresh_rows.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_sessions.hpp"
#include "oauth_world.hpp"
#include "run_awaitable.hpp"
#include "sealing/session_token.hpp"

namespace kavro::oauth {
namespace {

using test::oauth_world;

// test::run is given a coroutine with a result here, so the void operation is wrapped in one that
// returns 0. The operation is handed over as a parameter and not captured, which keeps it in the
// coroutine's own frame while it is suspended.
void run_void(boost::asio::awaitable<void> op) {
  auto wrapped = [](boost::asio::awaitable<void> inner) -> boost::asio::awaitable<int> {
    co_await std::move(inner);
    co_return 0;
  };
  (void)test::run(wrapped(std::move(op)));
}

// Puts the access token into the header as a client would send it. The refresh token in the same
// response plays no part in bearer requests.
http::HeaderMap bearer(const TokenResponse& tokens) {
  http::HeaderMap h;
  h.set("authorization", "Bearer " + tokens.access_token);
  return h;
}

TEST(PasswordSignIn, GivesASessionCarryingItsCredential) {
  const auto state = test::world_state();
  test::add_person(oauth_world().root, "ann", "ann@example.org", "pw-ann");
  auto session = test::run(sign_in_user(state, "ann@example.org", "pw-ann", std::nullopt));
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(session->subject, "user:ann");
  EXPECT_EQ(session->email, "ann@example.org");
  EXPECT_FALSE(session->surreal_token.empty());
  // The session keeps the address and password it was made with, because a refresh or browser
  // credential sealed from it has to sign in again later.
  EXPECT_EQ(session->cred, (sealing::SealedCred{"user", "ann@example.org", "pw-ann"}));
  // A sign-in without a module address lands in the root module, so there is neither a module name
  // nor a linked home account whose epoch could be recorded.
  EXPECT_EQ(session->module, std::nullopt);
  EXPECT_EQ(session->home_key_epoch, std::nullopt);

  // A wrong password and an unknown address give the same 401, so the answer does not tell whether
  // an account exists.
  EXPECT_EQ(test::run(sign_in_user(state, "ann@example.org", "wrong", std::nullopt)), std::unexpected(401));
  EXPECT_EQ(test::run(sign_in_user(state, "nobody@example.org", "pw", std::nullopt)), std::unexpected(401));
}

// A person the front holds away after a request of hers ended it is told
// so, and until when, once she gives her right password; a wrong one is the
// one refusal that tells nothing, and the others sign in as before.
TEST(PasswordSignIn, APersonTheDatabaseHoldsIsToldWhyAndUntilWhenWithHerRightPasswordOnly) {
  // The order matters: one sign-in is made before the hold, to be refreshed at the end, and the
  // second account is there to show that the hold touches one person only.
  const auto state = test::world_state();
  const auto& root = oauth_world().root;
  test::add_person(root, "held", "held@example.org", "pw-held");
  test::add_person(root, "beside", "beside@example.org", "pw-beside");
  auto before = test::run(sign_in_user(state, "held@example.org", "pw-held", std::nullopt));
  ASSERT_TRUE(before.has_value()) << before.error();
  test::hold_on_db_front(root, "user:held", std::chrono::system_clock::now() + std::chrono::hours(1));
  // The front reads its list again within a second of the change.
  std::expected<sealing::UserSession, SignInFailure> held =
      test::run(sign_in_user(state, "held@example.org", "pw-held", std::nullopt));
  // The hold takes effect some time after it is written, so the sign-in is repeated while it still
  // succeeds. With 600 tries and 100 ms between them the loop waits at least 60 seconds before it
  // gives up; normally the first refusal ends it.
  for (int tries = 0; held && tries < 600; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held = test::run(sign_in_user(state, "held@example.org", "pw-held", std::nullopt));
  }
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().status, 403);
  EXPECT_TRUE(held.error().held.starts_with("This account may not use the database until ")) << held.error();
  // The sentence is checked in two pieces because the time between them changes with each run.
  EXPECT_NE(held.error().held.find(" UTC, because a request it sent ended the database front when it ran. Ask an "
                                   "administrator to let it in sooner."),
            std::string::npos)
      << held.error();
  // What an operator does about it is no word for her.
  EXPECT_EQ(held.error().held.find("surreal release"), std::string::npos) << held.error();
  // The status is 401 and not 403, so somebody without the password cannot find out that the
  // account is held.
  const auto wrong = test::run(sign_in_user(state, "held@example.org", "wrong", std::nullopt));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().status, 401);
  EXPECT_EQ(wrong.error().held, "");
  EXPECT_TRUE(test::run(sign_in_user(state, "beside@example.org", "pw-beside", std::nullopt)).has_value());
  // The sign-in she made before stands: its refresh is a check to make
  // again later, not a refusal that would end it.
  EXPECT_EQ(test::run(re_sign_in_session(state, *before)), AuthorityCheck::kLookupFailed);
}

TEST(PasswordSignIn, RefusesDisabledAndResetPendingAccounts) {
  const auto state = test::world_state();
  const auto& root = oauth_world().root;
  test::add_person(root, "dis", "dis@example.org", "pw");
  test::add_person(root, "rst", "rst@example.org", "pw");
  // Both accounts keep their right passwords, so the refusals below come from the flags on the
  // rows.
  test::expect_ok(test::root_sql(root,
                                 "UPDATE user:dis SET enabled = false; UPDATE user:rst SET "
                                 "must_reset_password = true;"));
  EXPECT_EQ(test::run(sign_in_user(state, "dis@example.org", "pw", std::nullopt)), std::unexpected(401));
  EXPECT_EQ(test::run(sign_in_user(state, "rst@example.org", "pw", std::nullopt)), std::unexpected(401));
  // The credential check reports the password and the pending reset separately. A caller can thus
  // lead the person to a reset, where sign_in_user has just a 401 to give.
  auto match = test::run(check_private_credential(state, "rst@example.org", "pw", std::nullopt));
  ASSERT_TRUE(match.has_value());
  EXPECT_TRUE(match->ok);
  EXPECT_TRUE(match->must_reset);
  EXPECT_EQ(match->subject, "user:rst");
}

// An access token carries the key epoch of the account at sign-in, and a request compares it with
// the user row. Raising the number on the row thus ends the tokens issued before, without a list
// of them.
TEST(BearerSessions, RaisingKeyEpochEndsTheNextUse) {
  const auto state = test::world_state();
  const auto& root = oauth_world().root;
  test::add_person(root, "kim", "kim@example.org", "pw-kim");
  auto session = test::run(sign_in_user(state, "kim@example.org", "pw-kim", std::nullopt));
  ASSERT_TRUE(session.has_value());
  const auto tokens = issue_token_pair(state, *session, test::kTestClient);

  // Shows that the token works before the change, so the refusal after it can be put down to the
  // epoch.
  auto first = test::run(user_session_from_request(state, bearer(tokens)));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->subject, "user:kim");

  test::expect_ok(test::root_sql(root, "UPDATE user:kim SET key_epoch = 1;"));
  // The same token as above, unexpired and unaltered: it was sealed under the earlier epoch and
  // the row now says 1.
  EXPECT_EQ(test::run(user_session_from_request(state, bearer(tokens))), std::unexpected(401));

  // Signing in again picks up the new epoch; its tokens work.
  auto again = test::run(sign_in_user(state, "kim@example.org", "pw-kim", std::nullopt));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->key_epoch, 1u);
  EXPECT_TRUE(test::run(user_session_from_request(state, bearer(issue_token_pair(state, *again, "c")))).has_value());

  // The re-sign-in of a refresh or browser credential refuses the old epoch too.
  EXPECT_EQ(test::run(re_sign_in_session(state, *session)), AuthorityCheck::kDenied);
}

TEST(BearerSessions, DisabledAccountIsRefusedAtItsNextRequest) {
  const auto state = test::world_state();
  const auto& root = oauth_world().root;
  test::add_person(root, "dan", "dan@example.org", "pw");
  auto session = test::run(sign_in_user(state, "dan@example.org", "pw", std::nullopt));
  ASSERT_TRUE(session.has_value());
  const auto tokens = issue_token_pair(state, *session, "c");
  test::expect_ok(test::root_sql(root, "UPDATE user:dan SET enabled = false;"));
  // The token was issued while the account was enabled and has not run out, so the row must be
  // read again at the request.
  EXPECT_EQ(test::run(user_session_from_request(state, bearer(tokens))), std::unexpected(401));
}

// The two accounts share a key and an address but live in different databases with different
// passwords, so a sign-in shows which of them was checked.
TEST(ServedModules, SignInToAModuleAndFollowItsLinkedHome) {
  const auto state = test::world_state();
  const auto& w = oauth_world();
  test::add_person(w.root, "hal", "hal@example.org", "pw-root");
  test::add_person(w.docs, "hal", "hal@example.org", "pw-docs");
  // Links the module account to the root account. Without root_subject the session would not
  // follow the epoch of the root row.
  test::expect_ok(test::root_sql(w.docs, "UPDATE user:hal SET root_subject = 'user:hal';"));

  auto session = test::run(sign_in_user(state, "hal@example.org", "pw-docs", std::string_view("docs")));
  ASSERT_TRUE(session.has_value()) << session.error();
  // The caller gives the address "docs" and the session records the module's name, "docs-mod".
  EXPECT_EQ(session->module, "docs-mod");
  // The epoch of the linked root account is taken at sign-in. It is a present 0, unlike the
  // missing value of a session that has no linked home.
  EXPECT_EQ(session->home_key_epoch, 0u);
  const auto tokens = issue_token_pair(state, *session, "c");
  ASSERT_TRUE(test::run(user_session_from_request(state, bearer(tokens))).has_value());

  // A per-module endpoint of another module refuses the token.
  auto other = state;
  other.served_module = "elsewhere";
  EXPECT_EQ(test::run(user_session_from_request(other, bearer(tokens))), std::unexpected(401));

  // Raising the home account's epoch ends the linked session.
  test::expect_ok(test::root_sql(w.root, "UPDATE user:hal SET key_epoch = 3;"));
  // The docs account itself is unchanged. The session recorded a home epoch of 0 and the root row
  // now says 3, which is enough to refuse it.
  EXPECT_EQ(test::run(user_session_from_request(state, bearer(tokens))), std::unexpected(401));

  // An address the registry does not know is a fault of the service's view.
  EXPECT_EQ(test::run(sign_in_user(state, "hal@example.org", "pw-docs", std::string_view("nowhere"))),
            std::unexpected(503));
}

TEST(BrowserCredentials, OpenAsSignedInSessions) {
  const auto state = test::world_state();
  test::add_person(oauth_world().root, "bea", "bea@example.org", "pw-bea");
  auto session = test::run(sign_in_user(state, "bea@example.org", "pw-bea", std::nullopt));
  ASSERT_TRUE(session.has_value());
  const std::string resource = "https://kavro.test/mcp";
  // Sealed for the resource as both audience and scope and for no client, and valid for 60 seconds
  // from the real clock, since the opening call takes no time of its own.
  auto browser = sealing::seal_session_token(state.sealing_key, sealing::SealedKind::kBrowser, *session, resource,
                                             resource, sealing::unix_now() + 60, std::nullopt);
  ASSERT_TRUE(browser.has_value());
  auto opened = test::run(session_from_browser_credential(state, *browser));
  ASSERT_TRUE(opened.has_value());
  // The opened session has a database token, so it can be used for requests at once.
  EXPECT_FALSE(opened->surreal_token.empty());

  // Changes the same session, whose credential has just been shown to work, so the app target is
  // the only difference between the two.
  session->app_target = sealing::AppTarget{"docs-mod", "db", "0b7e1a6c-3c5b-4d8e-9d0a-2f4b5c6d7e8f"};
  auto targeted = sealing::seal_session_token(state.sealing_key, sealing::SealedKind::kBrowser, *session, resource,
                                              resource, sealing::unix_now() + 60, std::nullopt);
  auto refused = test::run(session_from_browser_credential(state, *targeted));
  ASSERT_FALSE(refused.has_value());
  // The refusal is final. With lookup_failed set, a caller would take it for a passing fault that
  // is worth another try.
  EXPECT_FALSE(refused.error().lookup_failed);
}

TEST(RefreshRows, RevocationWritesThroughTheSystemConnectionOnly) {
  const auto state = test::world_state();
  const auto& root = oauth_world().root;
  test::add_person(root, "rev", "rev@example.org", "pw-rev");
  auto session = test::run(sign_in_user(state, "rev@example.org", "pw-rev", std::nullopt));
  ASSERT_TRUE(session.has_value());

  // Gives the database connection on which the grant's rows are written; the calls below use it in
  // place of the person's own session.
  auto database = test::run(verify_grant_account(state, *session));
  ASSERT_TRUE(database.has_value());
  const auto hash = credential_hash("kavro-rt.example");
  ASSERT_TRUE(test::run(record_refresh_revocation(*database, hash, 100)).has_value());
  // Writes the same hash a second time with a later expiry. The call must succeed and update the
  // row in place: one row is left and it holds 200, not 100.
  ASSERT_TRUE(test::run(record_refresh_revocation(*database, hash, 200)).has_value());
  auto rows = test::expect_ok(test::root_sql(root,
                                             "SELECT expires_at FROM refresh_revocation WHERE id = "
                                             "type::record('refresh_revocation', '" +
                                                 hash + "');"));
  ASSERT_EQ(rows.back().size(), 1u);
  EXPECT_EQ(rows.back()[0]["expires_at"], 200);

  // The person's own database session may not write the row: that is an
  // error, never a silent success.
  auto user_client = state.root_client;
  user_client.credentials.reset();
  user_client.token = std::make_shared<db::TokenCell>();
  user_client.token->token = db::make_token(session->surreal_token);
  // Another hash than before, so the error cannot come from a row that exists already.
  EXPECT_EQ(test::run(record_refresh_revocation(user_client, credential_hash("other"), 100)),
            std::unexpected(RefreshRotationError::kUnavailable));

  // Expired rows go with the next prune.
  run_void(prune_expired_refresh_rows(*database, 150));
  rows = test::expect_ok(test::root_sql(root,
                                        "SELECT * FROM refresh_revocation WHERE id = "
                                        "type::record('refresh_revocation', '" +
                                            hash + "');"));
  EXPECT_EQ(rows.back().size(), 1u);
  // At 200 the row goes, so a row is pruned once its expiry is no later than the given time. A
  // sealed token has the same boundary: it is refused from its expiry second on.
  run_void(prune_expired_refresh_rows(*database, 200));
  rows = test::expect_ok(test::root_sql(root,
                                        "SELECT * FROM refresh_revocation WHERE id = "
                                        "type::record('refresh_revocation', '" +
                                            hash + "');"));
  EXPECT_EQ(rows.back().size(), 0u);
}

}  // namespace
}  // namespace kavro::oauth

namespace kavro::oauth {
namespace {

// One signed-in session is tried first without a header and then with headers and app targets that
// do not fit it. An unusable header is the request's fault and gives 400; a target that does not
// match gives 403.
TEST(KnownUserBinding, BindsASessionToItsModuleOrRefusesTheRequest) {
  const auto state = test::world_state();
  const auto& w = test::oauth_world();
  test::add_person(w.docs, "kit", "kit@example.org", "pw-kit");
  auto session = test::run(sign_in_user(state, "kit@example.org", "pw-kit", std::string_view("docs")));
  ASSERT_TRUE(session.has_value()) << session.error();
  // Bundles what the binding needs apart from the request itself. The stage given here is what an
  // app target's second part is compared with.
  const KnownUserInputs inputs{state.root_client, state.settings, state.stage(), "root"};

  http::HeaderMap none;
  // Without a module header the session's own module decides, so the request is bound to docs-mod.
  auto own = test::run(ensure_known_user(inputs, none, *session, false));
  ASSERT_TRUE(own.has_value()) << own.error().status << " " << own.error().body;
  EXPECT_EQ(own->ns, "docs-mod");
  EXPECT_EQ(own->principal, "user:kit");
  // The bound session is handed over by move, so `own` must not be used after this.
  EXPECT_TRUE(request::finish_request_session(std::move(*own)).has_value());

  // header is optional so that a case can send none at all, which is not the same as sending an
  // empty one.
  struct Case {
    const char* name;
    std::optional<std::string> header;
    std::optional<sealing::AppTarget> target;
    int status;
    const char* body;
  };
  // The last row names the right module and stage, so the incarnation alone has to refuse it.
  const Case refusals[] = {
      {"upper-case header", "Docs", std::nullopt, 400,
       R"({"error":"invalid_module_target","error_description":"MCP module target header is invalid"})"},
      {"control byte", std::string("docs\x01"), std::nullopt, 400,
       R"({"error":"invalid_module_target","error_description":"MCP module target header is not valid visible ASCII"})"},
      {"app target without header", std::nullopt, sealing::AppTarget{"docs-mod", "db", "x"}, 403, ""},
      {"app target of another module", "docs", sealing::AppTarget{"other", "db", "x"}, 403, ""},
      {"app target of another stage", "docs", sealing::AppTarget{"docs-mod", "live", "x"}, 403, ""},
      {"app target of another incarnation", "docs",
       sealing::AppTarget{"docs-mod", "db", "0b7e1a6c-3c5b-4d8e-9d0a-2f4b5c6d7e8f"}, 403, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    http::HeaderMap h;
    if (c.header) h.set("kavro-module", *c.header);
    // Each case changes its own copy, so the app target of one case does not carry over into the
    // next.
    auto user = *session;
    user.app_target = c.target;
    auto refused = test::run(ensure_known_user(inputs, h, user, false));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status, c.status);
    // The body is compared exactly, because the two header faults share a status and an error code
    // and differ in their description alone.
    EXPECT_EQ(refused.error().body, c.body);
  }
}

}  // namespace
}  // namespace kavro::oauth
