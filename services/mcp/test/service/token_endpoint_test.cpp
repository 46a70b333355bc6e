// The token and revocation endpoints against the database front: every
// refusal with its status, error and no-store headers, a code good for one
// exchange, refresh, revocation ending a refresh token, and the database
// token of a grant ending with the grant.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "async/timer.hpp"
#include "auth_server/authorize/authorize_routes.hpp"
#include "auth_server/code_sweep.hpp"
#include "auth_server/handlers/revoke.hpp"
#include "auth_server/handlers/token.hpp"
#include "auth_world.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "oauth/code_table.hpp"
#include "oauth/resource.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_sessions.hpp"
#include "run_awaitable.hpp"
#include "ws/ws_client.hpp"

namespace kavro::auth_server {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Codes are bound to this exact address. exchange_body holds the same address percent-encoded, so
// the two must be changed together.
constexpr std::string_view kRedirect = "http://127.0.0.1:9/cb";
// A verifier and base64url(SHA-256(verifier)).
constexpr std::string_view kVerifier = "kavro-test-verifier-0123456789-abcdefghijkl";
// issue_code stores this challenge and exchange_body sends the verifier. If one changed without
// the other, every exchange that should succeed would fail with "Invalid PKCE verifier".
constexpr std::string_view kChallenge = "qYEBWxplieYVJxImLliwInSpUDiVUAlIUUPLBwM9CMU";

// The defaults let most cases give only a body. The headers are a list of pairs so that a case can
// send the same header twice, and an empty content type means that the header is not sent.
struct Call {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string content_type = "application/x-www-form-urlencoded";
};

// Hands the request straight to the router and runs the handler to its end, with no HTTP
// connection between. Headers are added one by one, so a repeated name reaches the handler
// repeated.
http::Response post(const http::Router& router, std::string_view path, const Call& call) {
  http::HeaderMap headers;
  if (!call.content_type.empty()) headers.add("content-type", call.content_type);
  for (const auto& [k, v] : call.headers) headers.add(k, v);
  http::Request request("POST", std::string(path), std::move(headers), http::string_body(call.body));
  return test::run(router.handle(request));
}

// Returns a marker text where there is no string to return, so a failed comparison shows what came
// back: the whole body when it is not JSON, "<absent>" when the member is missing or is not a
// string.
std::string member(const http::Response& r, std::string_view name) {
  auto doc = json::read(r.body);
  if (!doc) return "<not JSON: " + r.body + ">";
  const auto* m = doc->find(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string("<absent>");
}

// The web app's origin, whose Sign out posts the tab's token with it.
constexpr std::string_view kApp = "https://app.test";

// GoogleTest builds the fixture anew for each test, so each one has a router and state object of
// its own. The token, revocation and authorize routes share that state, which is why a code put
// into state->codes is known to /token and a revocation at /revoke is felt there.
class TokenEndpoint : public ::testing::Test {
 protected:
  TokenEndpoint() : state(std::make_shared<oauth::AuthorizationState>(test::auth_state(std::string(kApp)))) {
    auth_server::handlers::add_token_route(router, state);
    auth_server::handlers::add_revoke_route(router, state);
    authorize::add_authorize_routes(router, state);
  }

  // Puts a grant straight into the code table, without going through the authorize routes. The
  // static counter keeps the codes distinct across the tests of one process. Without a challenge,
  // the method is left empty as well.
  std::string issue_code(const sealing::UserSession& session, bool with_challenge = true,
                         std::string client_id = test::kAuthClient) {
    static int next = 0;
    const auto code = "code-" + std::to_string(++next);
    const auto address = oauth::mcp_resource_address(state->public_origin);
    oauth::AuthorizationCodeGrant grant{session,
                                        std::move(client_id),
                                        std::string(kRedirect),
                                        address,
                                        address,
                                        with_challenge ? std::optional<std::string>(kChallenge) : std::nullopt,
                                        with_challenge ? std::optional<std::string>("S256") : std::nullopt,
                                        std::chrono::steady_clock::now() + oauth::kAuthorizationCodeLifetime};
    // The grant is moved into the table, which from here on holds the only copy; an exchange finds
    // it by the code.
    state->codes->insert(code, std::move(grant));
    return code;
  }

  // The verifier must stay the last field, because tests spoil it by changing the last character
  // of the body.
  std::string exchange_body(std::string_view code) {
    return "grant_type=authorization_code&client_id=first-party&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&code=" +
           std::string(code) + "&code_verifier=" + std::string(kVerifier);
  }

  std::shared_ptr<oauth::AuthorizationState> state;
  http::Router router;
};

// Both headers are compared as optionals, so a missing header fails the check just as a wrong
// value does.
void expect_no_store(const http::Response& r) {
  EXPECT_EQ(r.headers.get("cache-control"), std::optional<std::string_view>("no-store"));
  EXPECT_EQ(r.headers.get("pragma"), std::optional<std::string_view>("no-cache"));
}

TEST_F(TokenEndpoint, EveryRefusalHasItsStatusErrorAndNoStoreHeaders) {
  const auto session = test::signed_in_person("refusals");
  const std::string basic_good = "Basic Zmlyc3QtcGFydHk6YS10ZXN0LXNlY3JldC1vZi1hdC1sZWFzdC0zMi1ieXRlcy1sb25n";
  const std::string secret = "client_id=first-party&client_secret=a-test-secret-of-at-least-32-bytes-long";
  const std::string address = "https%3A%2F%2Fkavro.test%2Fmcp";
  struct Case {
    std::string name;
    // A function rather than a finished request, so that codes and tokens are issued when the case
    // runs and not while the table is being built.
    std::function<Call()> call;
    int status;
    std::string error;
    std::string description;
  };
  // The rows also fix the order of the checks. An unknown client is reported before an unsupported
  // grant. A foreign resource is reported before both a bad scope and an unsupported grant: the
  // row "resource before scope" has all three and gets invalid_target. Rows that append the secret
  // do so to pass the client check and reach the one they are about.
  const std::vector<Case> cases{
      {"unknown client", [] { return Call{"grant_type=authorization_code&client_id=nobody"}; }, 401, "invalid_client",
       "Invalid OAuth client"},
      {"wrong secret", [] { return Call{"grant_type=authorization_code&client_id=first-party&client_secret=x"}; }, 401,
       "invalid_client", "Invalid OAuth client"},
      {"first-party client without secret and without verifier",
       [] { return Call{"grant_type=authorization_code&client_id=first-party&code=x&redirect_uri=y"}; }, 401,
       "invalid_client", "Invalid OAuth client"},
      {"basic header together with a form secret",
       [&] {
         // The client may identify itself in one way only, so a secret in the form beside the
         // header is refused.
         return Call{"grant_type=refresh_token&client_secret=x", {{"authorization", basic_good}}};
       },
       401, "invalid_client", "Invalid OAuth client"},
      {"basic scheme in lower case",
       [&] {
         // Only the first letter of the header changes, so the refusal is down to the case of the
         // scheme name.
         return Call{"grant_type=refresh_token", {{"authorization", "b" + basic_good.substr(1)}}};
       },
       401, "invalid_client", "Invalid OAuth client"},
      {"basic header twice",
       [&] {
         return Call{"grant_type=refresh_token", {{"authorization", basic_good}, {"authorization", basic_good}}};
       },
       401, "invalid_client", "Invalid OAuth client"},
      {"basic header naming another client than the form",
       [&] {
         return Call{"grant_type=refresh_token&client_id=other", {{"authorization", basic_good}}};
       },
       401, "invalid_client", "Invalid OAuth client"},
      {"bad client before an unsupported grant", [] { return Call{"grant_type=password&client_id=nobody"}; }, 401,
       "invalid_client", "Invalid OAuth client"},
      {"unsupported grant", [&] { return Call{"grant_type=password&" + secret}; }, 400, "unsupported_grant_type",
       "Unsupported grant_type"},
      {"foreign resource", [&] { return Call{"grant_type=refresh_token&resource=https%3A%2F%2Fevil.test&" + secret}; },
       400, "invalid_target", "Invalid resource"},
      {"resource before scope",
       [&] { return Call{"grant_type=x&resource=https%3A%2F%2Fevil.test&scope=offline_access&" + secret}; }, 400,
       "invalid_target", "Invalid resource"},
      {"offline_access alone", [&] { return Call{"grant_type=refresh_token&scope=offline_access&" + secret}; }, 400,
       "invalid_scope", "Invalid scope"},
      {"missing code", [&] { return Call{"grant_type=authorization_code&redirect_uri=y&" + secret}; }, 400,
       "invalid_request", "Missing code"},
      {"missing redirect", [&] { return Call{"grant_type=authorization_code&code=x&" + secret}; }, 400,
       "invalid_request", "Missing redirect_uri"},
      {"unknown code", [&] { return Call{"grant_type=authorization_code&code=nope&redirect_uri=y&" + secret}; }, 400,
       "invalid_grant", "Invalid code"},
      {"code sent to another redirect",
       [&] {
         // The address differs from the stored one by a trailing slash alone: redirect addresses
         // are compared as exact text, not as equivalent URLs.
         return Call{
             "grant_type=authorization_code&client_id=first-party&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb%2F"
             "&code_verifier=" +
             std::string(kVerifier) + "&code=" + issue_code(session)};
       },
       400, "invalid_grant", "Invalid code"},
      {"code of another client", [&] { return Call{exchange_body(issue_code(session, true, "someone-else"))}; }, 400,
       "invalid_grant", "Invalid code"},
      {"wrong verifier",
       [&] {
         auto body = exchange_body(issue_code(session));
         // The choice between two letters guarantees a real change whatever the verifier ends in,
         // and keeps its length. Here the final "l" becomes "A".
         body.back() = body.back() == 'A' ? 'B' : 'A';
         return Call{body};
       },
       400, "invalid_grant", "Invalid PKCE verifier"},
      {"verifier for a code without challenge", [&] { return Call{exchange_body(issue_code(session, false))}; }, 400,
       "invalid_grant", "Invalid PKCE verifier"},
      {"missing refresh token", [&] { return Call{"grant_type=refresh_token&" + secret}; }, 400, "invalid_request",
       "Missing refresh_token"},
      {"refresh token that does not open",
       [&] { return Call{"grant_type=refresh_token&refresh_token=kavro-rt.nonsense&" + secret}; }, 400, "invalid_grant",
       "Invalid or expired refresh_token"},
      {"access token as refresh token",
       [&] {
         // The token is genuine and belongs to the right person and client, so the refusal can
         // only be about its kind.
         const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
         return Call{"grant_type=refresh_token&client_id=first-party&refresh_token=" + pair.access_token};
       },
       400, "invalid_grant", "Invalid or expired refresh_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(router, "/token", c.call());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(member(r, "error"), c.error);
    EXPECT_EQ(member(r, "error_description"), c.description);
    EXPECT_EQ(r.headers.get("content-type"), std::optional<std::string_view>("application/json"));
    // Holds for the 401 answers too: the error is given in the body, without a challenge header.
    EXPECT_FALSE(r.headers.get("www-authenticate").has_value());
    expect_no_store(r);
  }
}

TEST_F(TokenEndpoint, TheFormReaderRefusesBeforeTheHandlerWithoutNoStore) {
  struct Case {
    std::string name;
    Call call;
    int status;
    std::string body;
  };
  // The last row repeats both token and code, and its expected text stops before the field name,
  // so the same row serves both paths whichever repeated field is reported.
  const std::vector<Case> cases{
      {"json body", Call{"{}", {}, "application/json"}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"no content type", Call{"grant_type=x", {}, ""}, 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"missing grant_type", Call{"code=x"}, 422, "Failed to deserialize form body: missing field `grant_type`"},
      {"a field twice", Call{"grant_type=authorization_code&token=a&code=a&token=b&code=b"}, 422,
       "Failed to deserialize form body: duplicate field `"},
  };
  for (const auto& path : {"/token", "/revoke"}) {
    for (const auto& c : cases) {
      // A revocation form needs no grant_type; the revocation test sends none.
      if (std::string_view(path) == "/revoke" && c.name == "missing grant_type") continue;
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      const auto r = post(router, path, c.call);
      EXPECT_EQ(r.status, c.status);
      EXPECT_TRUE(r.body.starts_with(c.body)) << r.body;
      // The absence of the header shows that the answer came from the form reader and not from the
      // endpoint's handler, whose refusals carry it.
      EXPECT_FALSE(r.headers.get("cache-control").has_value());
    }
  }
  // A content type with parameters and capitals is still a form; an
  // unknown key is ignored.
  const auto r =
      post(router, "/token", Call{"grant_type=x&colour=blue", {}, "Application/X-WWW-Form-Urlencoded; charset=UTF-8"});
  // A 401 means that the form was read: the request got as far as the client check, where it fails
  // because it names no client.
  EXPECT_EQ(r.status, 401);
}

TEST_F(TokenEndpoint, ACodeIsExchangedOnceAndTheRefreshTokenRotates) {
  const auto session = test::signed_in_person("exchange");
  const auto code = issue_code(session);
  // offline_access is accepted beside the resource, though alone it is an invalid scope.
  const auto first =
      post(router, "/token", Call{exchange_body(code) + "&scope=https%3A%2F%2Fkavro.test%2Fmcp+offline_access"});
  ASSERT_EQ(first.status, 200) << first.body;
  expect_no_store(first);
  EXPECT_EQ(member(first, "token_type"), "Bearer");
  // The answer lists the resource only; offline_access is not repeated in it.
  EXPECT_EQ(member(first, "scope"), "https://kavro.test/mcp");
  EXPECT_TRUE(member(first, "access_token").starts_with("kavro-at."));
  const auto refresh = member(first, "refresh_token");
  ASSERT_TRUE(refresh.starts_with("kavro-rt."));

  // The same body, correct verifier included, now fails because the first exchange used up the
  // code.
  const auto again = post(router, "/token", Call{exchange_body(code)});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(member(again, "error_description"), "Invalid code");

  // A failed exchange destroys the code as well.
  const auto second = issue_code(session);
  auto bad = exchange_body(second);
  // The verifier ends in "l", so this sends "m".
  bad.back() = bad.back() == 'l' ? 'm' : 'l';
  EXPECT_EQ(member(post(router, "/token", Call{bad}), "error_description"), "Invalid PKCE verifier");
  // The verifier is right this time, yet the answer is "Invalid code": the failed attempt had
  // already taken the code out. This leaves no second guess at a verifier.
  EXPECT_EQ(member(post(router, "/token", Call{exchange_body(second)}), "error_description"), "Invalid code");

  const auto rotated =
      post(router, "/token", Call{"grant_type=refresh_token&client_id=first-party&refresh_token=" + refresh});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  // The refresh token is replaced at each use, so a client has to store the new one.
  EXPECT_NE(member(rotated, "refresh_token"), refresh);
  expect_no_store(rotated);
}

TEST_F(TokenEndpoint, ExpiredCodesAreRefusedAndSwept) {
  const auto session = test::signed_in_person("expiry");
  const auto code = issue_code(session);
  const auto kept = issue_code(session);
  // The sweep takes the time as an argument, so the test passes a moment one second after the
  // lifetime and does not wait for it.
  const auto later = std::chrono::steady_clock::now() + oauth::kAuthorizationCodeLifetime + std::chrono::seconds(1);
  // Counted rather than written as 2, so the check does not depend on what else the table holds.
  const auto before = state->codes->size();
  // Nothing is due yet; then both are.
  EXPECT_EQ(sweep_expired_codes(*state->codes, std::chrono::steady_clock::now()), 0u);
  EXPECT_EQ(sweep_expired_codes(*state->codes, later), before);
  EXPECT_EQ(state->codes->size(), 0u);
  // Once swept, an expired code gets the same answer as one that never existed.
  EXPECT_EQ(member(post(router, "/token", Call{exchange_body(code)}), "error_description"), "Invalid code");
  (void)kept;

  // An entry whose expiry has passed is refused at the exchange itself.
  const auto address = oauth::mcp_resource_address(state->public_origin);
  // The expiry is the moment of insertion. The steady clock never runs backwards, so by the time
  // of the exchange it has been reached, without any waiting and without a sweep having run.
  state->codes->insert(
      "stale", oauth::AuthorizationCodeGrant{session, test::kAuthClient, std::string(kRedirect), address, address,
                                             std::string(kChallenge), "S256", std::chrono::steady_clock::now()});
  EXPECT_EQ(member(post(router, "/token", Call{exchange_body("stale")}), "error_description"), "Invalid code");
}

TEST_F(TokenEndpoint, RevocationEndsARefreshTokenAndAnswersLikeRfc7009) {
  const auto session = test::signed_in_person("revoker");
  const auto pair = oauth::issue_token_pair(*state, session, test::kAuthClient);
  // Same person, other client: the table below presents this token as first-party to show that it
  // gets the same empty 200 as nonsense does.
  const auto other_client = oauth::issue_token_pair(*state, session, "another-client");
  const std::string client = "client_id=first-party";

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error_description;  // empty: an empty 200
  };
  // The token is checked before the client here: with neither in order the answer is 400 "Missing
  // token", not 401. Once the client is accepted, a token that is unknown, or that belongs to
  // another client, is answered with an empty 200, so the answer does not tell whether the token
  // existed.
  const std::vector<Case> cases{
      {"no token", client, 400, "Missing token"},
      {"no token and a bad client", "client_id=nobody", 400, "Missing token"},
      {"two different tokens", client + "&token=a&refresh_token=b", 400, "Conflicting token"},
      {"bad client", "client_id=nobody&token=a", 401, "Invalid OAuth client"},
      {"foreign resource", client + "&token=a&resource=https%3A%2F%2Fevil.test", 400, "Invalid resource"},
      {"access token", client + "&token=" + pair.access_token, 200, ""},
      {"another client's refresh token", client + "&token=" + other_client.refresh_token, 200, ""},
      {"nonsense", client + "&token=kavro-rt.x", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(router, "/revoke", Call{c.body});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error_description.empty()) {
      // Compared with the empty text directly, because member would report an empty body as not
      // being JSON.
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(member(r, "error_description"), c.error_description);
    }
    expect_no_store(r);
    EXPECT_FALSE(r.headers.get("retry-after").has_value());
  }

  // The refresh token still works until it is revoked (under either name,
  // twice), then never again.
  const auto spare = oauth::issue_token_pair(*state, session, test::kAuthClient);
  // The second round revokes a token that is already revoked and must get the same 200. The body
  // also carries an empty token field beside refresh_token; it counts as not given, or the request
  // would be refused as conflicting.
  for (int i = 0; i < 2; ++i) {
    const auto r =
        post(router, "/revoke",
             Call{client + "&token=&refresh_token=" + pair.refresh_token + "&resource=https%3A%2F%2Fkavro.test%2Fmcp"});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  const auto refused =
      post(router, "/token", Call{"grant_type=refresh_token&" + client + "&refresh_token=" + pair.refresh_token});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(member(refused, "error_description"), "Invalid or expired refresh_token");
  // The spare pair comes from the same session and client, so its success shows that a revocation
  // ends one grant and not everything the session was given.
  const auto other =
      post(router, "/token", Call{"grant_type=refresh_token&" + client + "&refresh_token=" + spare.refresh_token});
  EXPECT_EQ(other.status, 200) << other.body;
}

// The database token a grant hands out, at the database front itself.
// Requests are built outside the coroutines: g++ 12 cannot keep the
// initializer lists of a json literal in a coroutine frame.
std::string rpc_request(int id, std::string_view method, const nlohmann::json& params) {
  return nlohmann::json{{"id", id}, {"method", method}, {"params", params}}.dump();
}

// Sends one request and returns the next frame as its reply, without comparing ids. Callers must
// therefore have no other frame on its way. An error reported by the database is returned for the
// caller to inspect; only a broken socket throws.
boost::asio::awaitable<nlohmann::json> rpc_call(ws::WsClient& socket, const std::string& request) {
  auto sending = socket.write(request, true);
  auto sent = co_await std::move(sending);
  if (!sent) throw std::runtime_error("send: " + sent.error());
  auto receiving = socket.read();
  auto reply = co_await std::move(receiving);
  if (!reply) throw std::runtime_error("the database's socket ended");
  co_return nlohmann::json::parse(reply->data);
}

// The query has no condition, so what it returns depends on the token: the tests expect exactly
// the address of the account that signed in.
constexpr std::string_view kReadAsTheAccount = "SELECT VALUE email FROM user;";

// What a socket that authenticated with a token reads as the account (the
// addresses it sees, "refused" for a refused sign-in), before `between` runs
// and after it; with `open_before` false the socket signs in only after it.
// A socket open before also holds a live query, and `killed` is the error
// its end carried (null when `between` left it running).
struct SocketStory {
  nlohmann::json before;
  nlohmann::json after;
  nlohmann::json killed;
};

// Reduces an answer to one comparable value: "refused" for an error, otherwise the rows of the
// first statement, or null if that statement has no result. An answer without an error must hold a
// non-empty result list.
nlohmann::json read_outcome(const nlohmann::json& answer) {
  if (answer.contains("error")) return "refused";
  return answer["result"][0].value("result", nlohmann::json());
}

// Named awaitables throughout: g++ 12 can destroy a class-type temporary of
// a co_await expression twice.
boost::asio::awaitable<nlohmann::json> signed_in_read(ws::WsClient& socket, const std::string& authenticate,
                                                      const std::string& read) {
  auto signing_in = rpc_call(socket, authenticate);
  const auto signed_in = co_await std::move(signing_in);
  // A refused sign-in ends here without sending the read, and gives the same "refused" as a read
  // that is turned down.
  if (signed_in.contains("error")) co_return read_outcome(signed_in);
  auto reading = rpc_call(socket, read);
  const auto answer = co_await std::move(reading);
  co_return read_outcome(answer);
}

// The parameters are taken by value because a coroutine copies them into its frame; references to
// the caller's temporaries could dangle after the first suspension.
boost::asio::awaitable<SocketStory> run_socket_story(std::string url, std::string authenticate, std::string read_before,
                                                     std::string read_after, std::string live_request, bool open_before,
                                                     std::function<void()> between) {
  ws::WsClientOptions options;
  // With this subprotocol the frames are JSON text, which is what rpc_call parses.
  options.subprotocol = "json";
  auto connecting = ws::WsClient::connect(url, options);
  auto connected = co_await std::move(connecting);
  if (!connected) throw std::runtime_error("websocket: " + connected.error());
  auto& socket = *connected;
  SocketStory story;
  if (open_before) {
    auto reading = signed_in_read(socket, authenticate, read_before);
    story.before = co_await std::move(reading);
    // The live query must be running before between() is called, or there would be nothing whose
    // end could be reported.
    auto starting = rpc_call(socket, live_request);
    const auto live = co_await std::move(starting);
    if (!live.contains("result")) throw std::runtime_error("live: " + live.dump());
    // Runs to its end before the coroutine goes on. A note the database sends meanwhile stays
    // unread until the loop below takes it.
    between();
    // The live query's end comes without a request (a generous hang guard
    // bounds the wait).
    for (;;) {
      // The read and the timer race; the first to finish decides the result and the other is
      // cancelled. Index 0 is a frame. Any other index means that the time ran out, and the loop
      // ends with killed still null, which the test reports.
      auto waiting = socket.read() || async::sleep_for(std::chrono::seconds(60));
      auto frame = co_await std::move(waiting);
      if (frame.index() != 0) break;
      auto& message = std::get<0>(frame);
      if (!message) throw std::runtime_error("the database's socket ended");
      const auto note = nlohmann::json::parse(message->data);
      // Replies carry an id and notes do not, so this skips anything that answers a request.
      if (note.contains("id")) continue;
      const auto& result = note["result"];
      // Only the end of this very live query counts. Other notes about the user table may come
      // first, for instance when between() updates the account.
      if (result.value("id", "") == live["result"] && result.value("action", "") == "KILLED") {
        story.killed = result["result"];
        break;
      }
    }
    // Signed in already: the next statement tells too.
    auto again = rpc_call(socket, read_after);
    // No new sign-in is sent, so the answer shows whether a session that was already open is cut
    // off.
    const auto answer = co_await std::move(again);
    story.after = read_outcome(answer);
    co_return story;
  }
  // The socket is connected but has not signed in when between() runs. before and killed stay null
  // on this path.
  between();
  auto reading = signed_in_read(socket, authenticate, read_after);
  story.after = co_await std::move(reading);
  co_return story;
}

// Builds all requests up front, each with an id of its own from 1 to 4, and blocks until the story
// is complete. Exceptions thrown in the coroutine are failures of the set-up, not outcomes to
// compare.
SocketStory socket_story(const std::string& token, bool open_before, std::function<void()> between) {
  const auto read = [](int id) { return rpc_request(id, "query", nlohmann::json::array({kReadAsTheAccount})); };
  return test::run(run_socket_story(fmt::format("ws://127.0.0.1:{}/rpc", test::db_front().port),
                                    rpc_request(1, "authenticate", nlohmann::json::array({token})), read(2), read(3),
                                    rpc_request(4, "live", nlohmann::json::array({"user"})), open_before,
                                    std::move(between)));
}

// One grant as the token endpoint hands it out: the code exchange, then one
// rotation, each answer with a database token of its own.
struct HandedOutGrant {
  // Taken from the rotation's answer, as refresh is, so the two belong to the same pair.
  std::string access;
  std::string refresh;        // the rotated one, the grant's active refresh token
  std::string first_refresh;  // the one rotated away
  // In the order handed out: the exchange's token first, then the rotation's, so back() is the
  // latest.
  std::vector<std::string> database_tokens;
};

TEST_F(TokenEndpoint, AGrantsDatabaseTokensEndWithTheGrantAndOnlyWithIt) {
  const auto& where = test::oauth_world().root;
  // Opens a second session for a person who already exists; the password has to be the one that
  // test::signed_in_person gave the account.
  const auto signs_in_again = [&](const std::string& email) {
    auto session = test::run(oauth::sign_in_user(*state, email, "correct horse", std::nullopt));
    if (!session) throw std::runtime_error("sign-in failed");
    return *session;
  };
  // Uses EXPECT because an ASSERT returns without a value, which a lambda returning a grant cannot
  // do. After a failure the marker texts of member end up in the grant and show up in the later
  // checks.
  const auto hand_out = [&](const sealing::UserSession& session) {
    HandedOutGrant grant;
    const auto exchanged = post(router, "/token", Call{exchange_body(issue_code(session))});
    EXPECT_EQ(exchanged.status, 200) << exchanged.body;
    grant.first_refresh = member(exchanged, "refresh_token");
    grant.database_tokens.push_back(member(exchanged, "surrealdb_token"));
    const auto rotated = post(
        router, "/token", Call{"grant_type=refresh_token&client_id=first-party&refresh_token=" + grant.first_refresh});
    EXPECT_EQ(rotated.status, 200) << rotated.body;
    grant.access = member(rotated, "access_token");
    grant.refresh = member(rotated, "refresh_token");
    grant.database_tokens.push_back(member(rotated, "surrealdb_token"));
    return grant;
  };
  // Gives the rows on success and the bare status number otherwise, so one comparison can expect
  // either the address list or 401.
  const auto reads_over_http = [&](const std::string& token) {
    const auto answer = test::token_sql(where, token, kReadAsTheAccount);
    return answer.status == 200 ? answer.body[0]["result"] : nlohmann::json(answer.status);
  };
  const auto revoke = [&](const std::string& token) {
    EXPECT_EQ(post(router, "/revoke", Call{"client_id=first-party&token=" + token}).status, 200);
  };

  struct Case {
    std::string name;
    bool whole_account;  // every grant of the account ends, not only this one
    // Receives the account's record as well as the grant, because the last two cases act on the
    // account and not on any token.
    std::function<void(const std::string& subject, const HandedOutGrant& grant)> end;
  };
  // The first four cases end one grant, each by a different route; the last two change the account
  // and so end every grant it has.
  const std::vector<Case> cases{
      {"its refresh token and then its access token revoked", false,
       [&](const std::string&, const HandedOutGrant& grant) {
         // Revoking the refresh token comes first, so the access token is then revoked for a grant
         // that has already ended and must still be answered 200.
         revoke(grant.refresh);
         revoke(grant.access);
       }},
      {"only its access token revoked", false,
       [&](const std::string&, const HandedOutGrant& grant) { revoke(grant.access); }},
      {"the tab signed out with its refresh token", false,
       [&](const std::string&, const HandedOutGrant& grant) {
         // The redirect lies on the origin that the fixture gave the state as the web app's.
         // Success is a 303 redirect, not a 200.
         const auto signed_out =
             post(router, "/authorize/sign-out",
                  Call{"client_id=first-party&redirect_uri=https%3A%2F%2Fapp.test%2Fauth%2Fcallback&token=" +
                       grant.refresh});
         EXPECT_EQ(signed_out.status, 303) << signed_out.body;
       }},
      {"a rotated refresh token presented again", false,
       [&](const std::string&, const HandedOutGrant& grant) {
         // The 400 is only half of the effect: presenting a refresh token that was already rotated
         // away also ends the whole grant, which the checks in the loop below then see.
         EXPECT_EQ(post(router, "/token",
                        Call{"grant_type=refresh_token&client_id=first-party&refresh_token=" + grant.first_refresh})
                       .status,
                   400);
       }},
      {"the account disabled and enabled again", true,
       [&](const std::string& subject, const HandedOutGrant&) {
         // The account is enabled again by the time the tokens are tried, so their refusal shows
         // that they stay ended and are not merely blocked while the account is disabled.
         test::expect_ok(test::root_sql(
             where, "UPDATE " + subject + " SET enabled = false; UPDATE " + subject + " SET enabled = true;"));
       }},
      {"its password reset", true,
       [&](const std::string& subject, const HandedOutGrant&) {
         test::expect_ok(test::root_sql(
             where, "UPDATE " + subject + " SET password_hash = crypto::argon2::generate('another horse');"));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a person of its own, dbtoken1 and so on, so that ending an account in one
    // case cannot affect the next.
    const std::string id = "dbtoken" + std::to_string(++n);
    const std::string email = id + "@example.org";
    const auto session = test::signed_in_person(id);
    const auto ended = hand_out(session);
    // The second grant has to exist before the end happens, or its survival would prove nothing.
    const auto bystander = hand_out(signs_in_again(email));
    ASSERT_EQ(ended.database_tokens.size(), 2u);
    const nlohmann::json seen = nlohmann::json::array({email});
    // Both tokens must work at this point: a rotation hands out a new database token without
    // ending the earlier one.
    for (const auto& token : ended.database_tokens) {
      ASSERT_TRUE(token.starts_with("ey")) << token;
      EXPECT_EQ(reads_over_http(token), seen);
    }

    // A socket that signed in with the latest database token before the end
    // is told: its live query ends with the authentication error and its
    // next statement is refused, as one that comes after is.
    const auto open = socket_story(ended.database_tokens.back(), true, [&] { c.end(session.subject, ended); });
    EXPECT_EQ(open.before, seen);
    // Null here means that the wait ran out before the live query was ended.
    ASSERT_TRUE(open.killed.is_object()) << "the live query did not end: " << open.killed;
    EXPECT_EQ(open.killed.value("code", 0), -32002) << open.killed;
    // It is told what ended: the grant alone, or the account's credentials.
    EXPECT_EQ(open.killed.value("message", ""),
              std::string("There was a problem with authentication: ") +
                  (c.whole_account ? "This session was issued before the credentials of this user changed"
                                   : "The sign-in of this session has ended; sign in again"))
        << open.killed;
    EXPECT_EQ(open.after, "refused");
    // The token from before the rotation is tried as well as the latest, over HTTP and on a fresh
    // socket. Nothing needs to happen in between, hence the empty function.
    for (const auto& token : ended.database_tokens) {
      EXPECT_EQ(reads_over_http(token), 401);
      EXPECT_EQ(socket_story(token, false, [] {}).after, "refused");
    }
    // Another grant of the same person stands unless the account itself
    // changed.
    for (const auto& token : bystander.database_tokens) {
      // The status and the word are wrapped as JSON values so that both arms of the choice have
      // the same type as the expected rows.
      EXPECT_EQ(reads_over_http(token), c.whole_account ? nlohmann::json(401) : seen);
      EXPECT_EQ(socket_story(token, false, [] {}).after, c.whole_account ? nlohmann::json("refused") : seen);
    }
  }
}

}  // namespace
}  // namespace kavro::auth_server
