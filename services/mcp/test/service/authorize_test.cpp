// The authorize endpoint in process against the database front: every
// refusal of the request checks, the page and what it never renders, the
// sign-in post ending in a code the token endpoint takes, the password
// change of an account that must reset, and the browser sign-in cookie.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth_server/authorize/authorize_routes.hpp"
#include "auth_server/authorize/code_redirect.hpp"
#include "auth_server/authorize/sign_in_page.hpp"
#include "auth_server/handlers/token.hpp"
#include "auth_server/registration/register_client.hpp"
#include "auth_world.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "kernel_fixture.hpp"
#include "log/logger.hpp"
#include "oauth/request_rules.hpp"
#include "oauth/resource.hpp"
#include "oauth/sign_in_throttle.hpp"
#include "oauth/user_sessions.hpp"
#include "run_awaitable.hpp"
#include "sealing/registered_client.hpp"
#include "sealing/sealed_claims.hpp"
#include "sealing/session_token.hpp"
#include "temp_dir.hpp"
#include "url/form_urlencoded.hpp"
#include "url/url.hpp"

namespace kavro::auth_server::authorize {
namespace {

// The verifier and its S256 challenge belong together: the challenge is the unpadded base64url
// form of the verifier's SHA-256, 32 bytes in 43 characters. Changing one without the other leaves
// the authorize tests passing but makes each code exchange at /token fail.
constexpr std::string_view kVerifier = "kavro-test-verifier-0123456789-abcdefghijkl";
constexpr std::string_view kChallenge = "qYEBWxplieYVJxImLliwInSpUDiVUAlIUUPLBwM9CMU";
constexpr std::string_view kApp = "https://app.test";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The sign-in page again, with the refusal's message above its form.
bool shows_sign_in_again(const std::string& body) {
  // Looks at the body only, so callers check the status themselves. The words are the same for a
  // wrong password and for an account shut after too many tries, and the tests rely on that.
  return body.starts_with("<!doctype html>") &&
         body.find("<p class=\"alert\" role=\"alert\">Invalid email or password</p>") != std::string::npos &&
         body.find("<form method=\"post\" class=\"form\" action=\"authorize\">") != std::string::npos;
}

// The words above the form of a sign-in or password page; nothing for an
// answer that is no such page.
std::optional<std::string> alert_of(const http::Response& r) {
  if (!r.headers.get("content-type").value_or("").starts_with("text/html")) return std::nullopt;
  const std::string open = "<p class=\"alert\" role=\"alert\">";
  const auto at = r.body.find(open);
  // An alert without the authorize form is not a page a person can post again, so it counts as no
  // alert.
  if (at == std::string::npos ||
      r.body.find("<form method=\"post\" class=\"form\" action=\"authorize\">") == std::string::npos) {
    return std::nullopt;
  }
  // Cuts from behind the opening tag to the next closing one. The words come back as they stand in
  // the markup, with any escapes left in.
  const auto from = at + open.size();
  return r.body.substr(from, r.body.find("</p>", from) - from);
}

std::string encode(const Pairs& pairs) {
  // The views point into the caller's strings, which live through the serialization; no copy is
  // made.
  std::vector<std::pair<std::string_view, std::string_view>> views(pairs.begin(), pairs.end());
  return url::serialize_form_urlencoded(views);
}

// Authorize and token routes on one router over one state, driven in process. A code stored by a
// sign-in post can therefore be exchanged at /token in the same test. The routes share the state
// by pointer, so a test may change its fields after the routes were added, and the next request
// sees the change. Each test gets its own fixture, while the accounts in the database are shared
// by all of them, which is why tests add people under names of their own.
class Authorize : public ::testing::Test {
 protected:
  explicit Authorize(std::optional<std::string> app_origin = std::string(kApp))
      : state(std::make_shared<oauth::AuthorizationState>(test::auth_state(std::move(app_origin)))) {
    add_authorize_routes(router, state);
    auth_server::handlers::add_token_route(router, state);
  }

  http::Response get(const Pairs& query, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::HeaderMap map;
    // Headers are added one by one, so a name listed twice stays twice in the request; the tests
    // of doubled origins need that.
    for (const auto& [k, v] : headers) map.add(k, v);
    http::Request request("GET", "/authorize?" + encode(query), std::move(map), http::string_body(""));
    return test::run(router.handle(request));
  }

  // The path can be changed because /token and /authorize/sign-out take the same kind of form body
  // as the sign-in itself.
  http::Response post(const Pairs& form, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::string path = "/authorize") {
    http::HeaderMap map;
    map.add("content-type", "application/x-www-form-urlencoded");
    for (const auto& [k, v] : headers) map.add(k, v);
    http::Request request("POST", path, std::move(map), http::string_body(encode(form)));
    return test::run(router.handle(request));
  }

  // A client registered with these redirect addresses.
  std::string register_client(const std::vector<std::string>& redirects) {
    // The registrar is made from the same issuer, public origin and secret as the fixture's state.
    // The client id it gives is sealed, carrying the redirect addresses in itself, and the
    // authorize routes can open it only because those values agree.
    OAuthConfig config;
    config.issuer = test::kAuthOrigin;
    config.public_origin = test::kAuthOrigin;
    config.client_secret = test::kAuthSecret;
    std::string body = R"({"token_endpoint_auth_method":"none","redirect_uris":[)";
    // The addresses go into the JSON text as they are, so they may hold no quote, backslash or
    // control byte; the test of control bytes seals its client id directly instead. The comma goes
    // before each address but the first.
    for (std::size_t i = 0; i < redirects.size(); ++i) body += (i ? ",\"" : "\"") + redirects[i] + "\"";
    body += "]}";
    const auto r = auth_server::registration::register_client(auth_server::registration::make_registrar(config), body);
    auto doc = json::read(r.body);
    return doc->find("client_id")->as_string();
  }

  // Held by the test as well as by the routes: tests set the module origin pattern or a tighter
  // throttle here, and read the code store to see what a request left behind.
  std::shared_ptr<oauth::AuthorizationState> state;
  http::Router router;
};

// The parameters of the location's query.
std::map<std::string, std::string> location_query(const http::Response& r) {
  // Gives an empty map when there is no location, no query or no parse, so a lookup in the result
  // yields an empty string and the caller's comparison fails instead of the test crashing.
  std::map<std::string, std::string> out;
  const auto location = r.headers.get("location");
  if (!location) return out;
  const auto parsed = url::parse(*location);
  if (!parsed || !parsed->query) return out;
  // A name that occurs twice keeps its last value, so this map cannot show that a parameter was
  // doubled.
  for (auto& [k, v] : url::parse_form_urlencoded(*parsed->query)) out[k] = v;
  return out;
}

// Where a request breaks more than one rule, the text names the rule checked first: response_type
// "token" without a challenge is answered with "unsupported response_type", not with the PKCE
// text. Clients may depend on these texts, so both the order and the wording are pinned.
TEST_F(Authorize, EachRequestCheckRefusesInOrderWithItsText) {
  // All three addresses pass registration, also the one whose query already holds "state". That
  // one is refused only when it is used, because the service adds a state parameter of its own to
  // the answer and the client could not tell the two apart.
  const auto client =
      register_client({"http://127.0.0.1:7/cb", "https://client.example/cb?x=1", "https://client.example/cb?state=1"});
  const std::string good = "http://127.0.0.1:7/cb";
  struct Case {
    std::string name;
    Pairs query;
    int status;
    std::string body;
  };
  // The first-party cases at the end carry no PKCE and still get as far as the redirect and prompt
  // checks: the configured client may leave PKCE out, unless it asks for a bound app. A registered
  // client has no such exception. The challenge must be exactly 43 base64url characters, so 42 of
  // them, or 43 with a plus, fail, and the method name is compared with its capital S.
  const std::vector<Case> cases{
      {"missing redirect_uri",
       {{"response_type", "code"}, {"client_id", client}},
       400,
       "Failed to deserialize query string: missing field `redirect_uri`"},
      {"client twice",
       {{"response_type", "code"}, {"client_id", "a"}, {"client_id", "b"}, {"redirect_uri", good}},
       400,
       "Failed to deserialize query string: duplicate field `client_id`"},
      {"bound_app not a boolean",
       {{"response_type", "code"}, {"client_id", client}, {"redirect_uri", good}, {"bound_app", "yes"}},
       400,
       "Failed to deserialize query string: invalid value `yes` for boolean field `bound_app`"},
      {"token response type before PKCE",
       {{"response_type", "token"}, {"client_id", client}, {"redirect_uri", good}},
       400,
       "unsupported response_type"},
      {"Code in capitals",
       {{"response_type", "Code"}, {"client_id", client}, {"redirect_uri", good}},
       400,
       "unsupported response_type"},
      {"registered client without PKCE",
       {{"response_type", "code"}, {"client_id", client}, {"redirect_uri", good}},
       400,
       "Sign-in requires valid S256 PKCE"},
      {"method in lower case",
       {{"response_type", "code"},
        {"client_id", client},
        {"redirect_uri", good},
        {"code_challenge", std::string(kChallenge)},
        {"code_challenge_method", "s256"}},
       400,
       "Sign-in requires valid S256 PKCE"},
      {"challenge of 42 characters",
       {{"response_type", "code"},
        {"client_id", client},
        {"redirect_uri", good},
        {"code_challenge", std::string(kChallenge.substr(1))},
        {"code_challenge_method", "S256"}},
       400,
       "Sign-in requires valid S256 PKCE"},
      {"challenge with a plus",
       {{"response_type", "code"},
        {"client_id", client},
        {"redirect_uri", good},
        {"code_challenge", "+" + std::string(kChallenge.substr(1))},
        {"code_challenge_method", "S256"}},
       400,
       "Sign-in requires valid S256 PKCE"},
      {"bound app of the configured client without PKCE",
       {{"response_type", "code"},
        {"client_id", test::kAuthClient},
        {"redirect_uri", "https://app.test/auth/callback"},
        {"bound_app", "true"}},
       400,
       "Sign-in requires valid S256 PKCE"},
      {"foreign resource",
       {{"response_type", "code"},
        {"client_id", client},
        {"redirect_uri", good},
        {"code_challenge", std::string(kChallenge)},
        {"code_challenge_method", "S256"},
        {"resource", "https://evil.test/mcp"}},
       400,
       "invalid resource"},
      {"offline_access alone",
       {{"response_type", "code"},
        {"client_id", client},
        {"redirect_uri", good},
        {"code_challenge", std::string(kChallenge)},
        {"code_challenge_method", "S256"},
        {"scope", "offline_access"}},
       400,
       "invalid scope"},
      {"unknown client",
       {{"response_type", "code"},
        {"client_id", "nobody"},
        {"redirect_uri", good},
        {"code_challenge", std::string(kChallenge)},
        {"code_challenge_method", "S256"}},
       400,
       "invalid client_id"},
      {"unregistered redirect (trailing slash)",
       {{"response_type", "code"},
        {"client_id", client},
        {"redirect_uri", good + "/"},
        {"code_challenge", std::string(kChallenge)},
        {"code_challenge_method", "S256"}},
       400,
       "invalid redirect_uri"},
      {"registered redirect with a reserved parameter",
       {{"response_type", "code"},
        {"client_id", client},
        {"redirect_uri", "https://client.example/cb?state=1"},
        {"code_challenge", std::string(kChallenge)},
        {"code_challenge_method", "S256"}},
       400,
       "invalid redirect_uri"},
      {"first-party client to a script address",
       {{"response_type", "code"}, {"client_id", test::kAuthClient}, {"redirect_uri", "javascript:alert(1)"}},
       400,
       "invalid redirect_uri"},
      {"first-party client to another origin",
       {{"response_type", "code"},
        {"client_id", test::kAuthClient},
        {"redirect_uri", "https://evil.test/auth/callback"}},
       400,
       "invalid redirect_uri"},
      {"first-party client to a callback with a trailing slash",
       {{"response_type", "code"},
        {"client_id", test::kAuthClient},
        {"redirect_uri", "https://app.test/auth/callback/"}},
       400,
       "invalid redirect_uri"},
      {"prompt none",
       {{"response_type", "code"},
        {"client_id", test::kAuthClient},
        {"redirect_uri", "https://app.test/auth/callback"},
        {"prompt", "none"}},
       400,
       "Unsupported prompt"},
      {"prompt Login",
       {{"response_type", "code"},
        {"client_id", test::kAuthClient},
        {"redirect_uri", "https://app.test/auth/callback"},
        {"prompt", "login Login"}},
       400,
       "Unsupported prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = get(c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // These requests send neither Accept nor Sec-Fetch-Dest, so they count as a program's and are
    // answered in plain text.
    EXPECT_EQ(r.headers.get("content-type"), std::optional<std::string_view>("text/plain; charset=utf-8"));
  }
  // The registered address with a query of its own passes.
  const auto page = get({{"response_type", "code"},
                         {"client_id", client},
                         {"redirect_uri", "https://client.example/cb?x=1"},
                         {"code_challenge", std::string(kChallenge)},
                         {"code_challenge_method", "S256"}});
  // Shows that the refusal of "?state=1" above is about the reserved name and not about a
  // registered address having a query.
  EXPECT_EQ(page.status, 200) << page.body;
}

// Addresses registration now refuses, sealed into a client id directly as
// one registered before would be: the authorize checks refuse them too.
TEST_F(Authorize, ControlBytesAndFragmentsInTheRedirectAreRefused) {
  // A line break here could end the Location header and begin another one, and a fragment would
  // swallow the parameters the service appends after it.
  const std::vector<std::string> redirects{"https://a.example/cb\r\nSet-Cookie: x=1", "https://a.example/c\tb",
                                           "http://127.0.0.1:53682/cb#frag", "http://127.0.0.1:53682/cb\x7f"};
  // Sealed with the state's own registration key and issuer, so the id opens and the addresses
  // match the registered ones exactly. Only the check of the address itself is left to refuse
  // them.
  const auto client = sealing::seal_registered_client(
      state->registration_key, sealing::RegisteredClient{test::kAuthOrigin, redirects, std::nullopt, std::nullopt});
  for (const auto& redirect : redirects) {
    SCOPED_TRACE(redirect);
    const auto r = get({{"response_type", "code"},
                        {"client_id", client},
                        {"redirect_uri", redirect},
                        {"code_challenge", std::string(kChallenge)},
                        {"code_challenge_method", "S256"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "invalid redirect_uri");
  }
  // The first-party callback read with its line break dropped.
  const auto app = get({{"response_type", "code"},
                        {"client_id", test::kAuthClient},
                        {"redirect_uri", "https://app.test/auth/call\r\nback"}});
  // URL parsers drop line breaks inside an address, so "call\r\nback" would parse to the allowed
  // /auth/callback. The refusal shows that the raw text is judged as well as the parsed address.
  EXPECT_EQ(app.status, 400);
  EXPECT_EQ(app.body, "invalid redirect_uri");
}

// A refusal of the request itself that a person's browser meets (a link she
// followed that is old, cut short or made for another app, or a form sent
// from a page the service no longer takes) is a page in her words: what
// happened, what she can do, a link to the app, and the service's own answer
// under details for whoever helps her. A program's call, a script's
// included, keeps the line of text.
TEST_F(Authorize, ARefusedRequestIsAPageForABrowserAndALineForAProgram) {
  const auto client = register_client({"http://127.0.0.1:7/cb"});
  // Everything is in order but the redirect: the client registered /cb and the request names
  // /elsewhere.
  const Pairs elsewhere{{"response_type", "code"},
                        {"client_id", client},
                        {"redirect_uri", "http://127.0.0.1:7/elsewhere"},
                        {"code_challenge", std::string(kChallenge)},
                        {"code_challenge_method", "S256"}};
  const Pairs cut_short{{"response_type", "code"}, {"client_id", client}};
  // The same bad request with credentials added. The answer is still 400 for the address and not
  // 401, so the request checks come before the password is looked at.
  auto sent = elsewhere;
  sent.emplace_back("email", "ann@example.org");
  sent.emplace_back("password", "a password");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Sec-Fetch-Dest "document" marks a navigation, which is what following a link or sending a form
  // is.
  const Headers link{{"sec-fetch-dest", "document"}, {"accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
  // Without Sec-Fetch-Dest the Accept header decides, and one that names text/html gets the page.
  const Headers older{{"accept", "text/html,application/xhtml+xml"}};
  // Sec-Fetch-Dest outweighs Accept: a fetch from a script says "empty", so it gets the line of
  // text although it would accept HTML.
  const Headers script{{"sec-fetch-dest", "empty"}, {"accept", "text/html, */*"}};
  struct Case {
    std::string name;
    bool post;
    Pairs fields;
    Headers headers;
    std::string said;  // the service's own answer
    bool page;
  };
  const std::vector<Case> cases{
      {"a link followed", false, elsewhere, link, "invalid redirect_uri", true},
      {"a link cut short", false, cut_short, link, "Failed to deserialize query string: missing field `redirect_uri`",
       true},
      {"a link in an older browser", false, elsewhere, older, "invalid redirect_uri", true},
      {"a form sent", true, sent, link, "invalid redirect_uri", true},
      {"a script's call", false, elsewhere, script, "invalid redirect_uri", false},
      {"a program's call", false, elsewhere, {}, "invalid redirect_uri", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.post ? post(c.fields, c.headers) : get(c.fields, c.headers);
    EXPECT_EQ(r.status, 400);
    if (!c.page) {
      EXPECT_EQ(r.body, c.said);
      EXPECT_EQ(r.headers.get("content-type"), std::optional<std::string_view>("text/plain; charset=utf-8"));
      continue;
    }
    EXPECT_EQ(r.headers.get("content-type"), std::optional<std::string_view>("text/html; charset=utf-8"));
    // The refusal page has the same content policy as the sign-in page itself.
    EXPECT_EQ(r.headers.get("content-security-policy"), std::optional<std::string_view>(kSignInPagePolicy));
    EXPECT_NE(r.body.find("<h1>This sign-in link cannot be used</h1>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Go back to the app and press Sign in there again."), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<a class=\"cancel\" href=\"https://app.test/\">Open the app</a>"), std::string::npos)
        << r.body;
    // The service's words only under the details, escaped; no form.
    const auto details = r.body.find("<details");
    // Finding the words somewhere is not enough; they have to come after the details element
    // opens. If the page had no such element, the position would be npos, the largest value, and
    // the comparison below would fail too.
    const auto said = r.body.find("<span class=\"client\">400: " + c.said + "</span>");
    EXPECT_NE(said, std::string::npos) << r.body;
    EXPECT_GT(said, details) << r.body;
    EXPECT_EQ(r.body.find("<form"), std::string::npos)
        << r.body;  // absence-marker: structural (the page's own markup; no value holds an unescaped "<")
  }
  // A service that cannot start a sign-in now says so, and to try again.
  const auto fault = refused_request_page(http::Response::empty(503), std::nullopt);
  // An empty answer leaves only the number to show under the details, "503" without a colon, and
  // no app address was given, so there is no link to the app. The status of the original answer is
  // kept.
  EXPECT_EQ(fault.status, 503);
  EXPECT_NE(fault.body.find("<h1>Sign-in is not available for the moment</h1>"), std::string::npos) << fault.body;
  EXPECT_NE(fault.body.find("Try again in a moment"), std::string::npos) << fault.body;
  EXPECT_NE(fault.body.find("<span class=\"client\">503</span>"), std::string::npos) << fault.body;
  EXPECT_EQ(fault.body.find("Open the app"), std::string::npos) << fault.body;
}

TEST_F(Authorize, ThePageEscapesEveryValueAndOffersTheDenialOnlyForConsent) {
  const auto client = register_client({"https://client.example/cb?x=1"});
  // The state tries to leave its attribute, open a tag, close the form and name one of the
  // template's own placeholders. The blank scope and bound_app "false" are there to show that they
  // count as not given.
  const Pairs base{{"response_type", "code"},
                   {"client_id", client},
                   {"redirect_uri", "https://client.example/cb?x=1"},
                   {"code_challenge", std::string(kChallenge)},
                   {"code_challenge_method", "S256"},
                   {"state", "a\"b<c>&{{page_title}}</form>"},
                   {"resource", "https://kavro.test/mcp"},
                   {"scope", "  "},
                   {"module", "docs"},
                   {"bound_app", "false"}};
  const auto page = get(base);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.get("content-type"), std::optional<std::string_view>("text/html; charset=utf-8"));
  EXPECT_EQ(page.headers.get("cache-control"), std::optional<std::string_view>("no-store"));
  EXPECT_NE(page.body.find("<title>Sign in · KAVRO</title>"), std::string::npos);
  // The placeholder has to come out as literal text. If values were put in before the template was
  // filled, or the template filled twice, {{page_title}} inside the state would be replaced, and
  // the client would get back a state it did not send.
  EXPECT_NE(page.body.find("value=\"a&quot;b&lt;c&gt;&amp;{{page_title}}&lt;/form&gt;\""), std::string::npos);
  EXPECT_EQ(page.body.find("<a class=\"cancel\""), std::string::npos);
  EXPECT_EQ(page.body.find("name=\"scope\""), std::string::npos);  // blank scope: no input
  EXPECT_NE(page.body.find("<input type=\"hidden\" name=\"resource\" value=\"https://kavro.test/mcp\">"),
            std::string::npos);
  // One form, closed once, with the module input last.
  EXPECT_EQ(page.body.find("</form>"), page.body.rfind("</form>"));
  EXPECT_NE(page.body.find("<input type=\"hidden\" name=\"module\" value=\"docs\"></form>"), std::string::npos);
  // Only the origin of the redirect address is shown to the person, without its path and query.
  EXPECT_NE(page.body.find("<dd class=\"client\">https://client.example</dd></dl>"), std::string::npos);
  EXPECT_FALSE(page.headers.get("set-cookie").has_value());

  auto consent = base;
  // The prompt is a list separated by blanks, and both words act here: "consent" gives the connect
  // heading and the Cancel link, "login" clears the sign-in cookie.
  consent.emplace_back("prompt", "consent login");
  const auto connect = get(consent);
  ASSERT_EQ(connect.status, 200);
  EXPECT_NE(connect.body.find("<h1>Connect an app</h1>"), std::string::npos);
  EXPECT_NE(connect.body.find("<dt>Module</dt><dd class=\"client\">https://kavro.test/mcp</dd>"), std::string::npos);
  // The denial keeps the address's own x=1 and puts error, iss and state behind it. Two encodings
  // lie on top of each other: each value is form-encoded for the address, so the quote becomes
  // %22, and the finished address is escaped for the attribute, so each & becomes &amp;.
  const std::string cancel =
      "<a class=\"cancel\" "
      "href=\"https://client.example/cb?x=1&amp;error=access_denied&amp;iss=https%3A%2F%2Fkavro.test"
      "&amp;state=a%22b%3Cc%3E%26%7B%7Bpage_title%7D%7D%3C%2Fform%3E\">Cancel</a>";
  EXPECT_NE(connect.body.find(cancel), std::string::npos) << connect.body;
  // "login" clears the sign-in cookie; the public origin is https.
  const auto cookie = connect.headers.get("set-cookie");
  ASSERT_TRUE(cookie.has_value());
  // Clearing needs the same name and path as the cookie that was set; a browser takes a cookie
  // with another path for a different one and keeps the old.
  EXPECT_EQ(*cookie, oauth::login_cookie_name(test::kAuthOrigin) +
                         "=; Path=/authorize; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
}

// Sign-out ends the browser's sign-in (the login cookie goes) and sends the
// browser back only to the first-party app's own module mounts.
TEST_F(Authorize, SignOutClearsTheLoginCookieAndReturnsOnlyToTheAppsMounts) {
  struct Case {
    const char* name;
    std::string client;
    std::string redirect;
    int status;
    std::string location;
  };
  const std::string app(kApp);
  // The location is the callback address with "auth/callback" taken off its end, so
  // /modules/kid/auth/callback returns to /modules/kid/. A query on the callback is refused
  // outright, so it cannot steer where the browser goes. A missing field is a form error, 422,
  // while a wrong value is 400.
  const std::vector<Case> cases{
      {"root", test::kAuthClient, app + "/auth/callback", 303, app + "/"},
      {"child", test::kAuthClient, app + "/modules/kid/auth/callback", 303, app + "/modules/kid/"},
      {"another client", "someone-else", app + "/auth/callback", 400, ""},
      {"another origin", test::kAuthClient, "https://evil.test/auth/callback", 400, ""},
      {"not a callback", test::kAuthClient, app + "/", 400, ""},
      {"with a query", test::kAuthClient, app + "/auth/callback?next=//evil.test", 400, ""},
      {"missing", test::kAuthClient, "", 422, ""},
  };
  for (const auto& c : cases) {
    Pairs form{{"client_id", c.client}};
    // An empty redirect in the table means the field is left out of the form, not sent empty.
    if (!c.redirect.empty()) form.emplace_back("redirect_uri", c.redirect);
    const auto r = post(form, {}, "/authorize/sign-out");
    EXPECT_EQ(r.status, c.status) << c.name;
    // A refused sign-out must change nothing: no redirect, and the sign-in cookie stays as it is.
    if (c.status != 303) {
      EXPECT_FALSE(r.headers.get("location").has_value()) << c.name;
      EXPECT_FALSE(r.headers.get("set-cookie").has_value()) << c.name;
      continue;
    }
    EXPECT_EQ(r.headers.get("location"), c.location) << c.name;
    const auto cookie = std::string(r.headers.get("set-cookie").value_or(""));
    EXPECT_TRUE(cookie.starts_with(oauth::login_cookie_name(state->issuer) + "=; Path=/authorize; HttpOnly"))
        << c.name << " " << cookie;
    EXPECT_NE(cookie.find("Max-Age=0"), std::string::npos) << c.name << " " << cookie;
  }
}

// Only the app's pages, and this server's, sign a person out: another site's
// form cannot end their sign-in.
TEST_F(Authorize, SignOutFromAnotherSiteIsRefused) {
  // Set after the routes were added; they read it through the shared state. It lets a module's app
  // with its own host sign out as well.
  state->module_app_origin_pattern = "https://{module}.apps.test";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // When an origin is sent, it decides: kid.apps.test passes although the browser calls the
  // request cross-site, and a host that only begins like a module's does not. Without an origin,
  // Sec-Fetch-Site decides, and a request with neither is taken as coming from no browser. Two
  // origins are refused even though the first is the app's, since there is no telling which one is
  // true.
  const std::vector<Case> cases{
      {"the app", {{"origin", std::string(kApp)}, {"sec-fetch-site", "same-site"}}, 303},
      {"the issuer", {{"origin", test::kAuthOrigin}, {"sec-fetch-site", "same-origin"}}, 303},
      {"a module's app", {{"origin", "https://kid.apps.test"}, {"sec-fetch-site", "cross-site"}}, 303},
      {"no browser", {}, 303},
      {"a browser on the same site without an origin", {{"sec-fetch-site", "same-site"}}, 303},
      {"another site", {{"origin", "https://evil.test"}, {"sec-fetch-site", "cross-site"}}, 403},
      {"another site as a module host", {{"origin", "https://kid.apps.test.evil"}}, 403},
      {"an opaque origin", {{"origin", "null"}}, 403},
      {"two origins", {{"origin", std::string(kApp)}, {"origin", "https://evil.test"}}, 403},
      {"a cross-site browser without an origin", {{"sec-fetch-site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    // Client and redirect are right in each case, so a 403 can only come from the check of where
    // the form was sent from.
    const auto r = post({{"client_id", test::kAuthClient}, {"redirect_uri", std::string(kApp) + "/auth/callback"}},
                        c.headers, "/authorize/sign-out");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers.get("set-cookie").has_value(), c.status == 303) << c.name;
  }
}

// With an origin for each module's app, a module's callback is taken only on
// its own origin and the root's only on the app's.
TEST_F(Authorize, EachModulesCallbackBelongsToItsOwnOrigin) {
  // The pattern takes a module's keys from the innermost outwards: /modules/a/modules/b belongs to
  // b.a.apps.test.
  state->module_app_origin_pattern = "https://{module}.apps.test";
  struct Case {
    const char* name;
    std::string redirect;
    int status;
    std::string location;
  };
  const std::string app(kApp);
  // The host must agree with the whole path. A nested module's callback on its parent's host is
  // refused, as is the root's callback on a module's host, so a code for one module cannot be
  // delivered to another module's app.
  const std::vector<Case> cases{
      {"child on its origin", "https://kid.apps.test/modules/kid/auth/callback", 303,
       "https://kid.apps.test/modules/kid/"},
      {"nested on its origin", "https://b.a.apps.test/modules/a/modules/b/auth/callback", 303,
       "https://b.a.apps.test/modules/a/modules/b/"},
      {"root on the app", app + "/auth/callback", 303, app + "/"},
      {"child on the app's origin", app + "/modules/kid/auth/callback", 400, ""},
      {"child on another module's origin", "https://other.apps.test/modules/kid/auth/callback", 400, ""},
      {"nested on its parent's origin", "https://a.apps.test/modules/a/modules/b/auth/callback", 400, ""},
      {"root on a module's origin", "https://kid.apps.test/auth/callback", 400, ""},
  };
  for (const auto& c : cases) {
    // Sign-out serves as the probe because it judges the redirect address and shows the outcome
    // without needing an account.
    const auto r = post({{"client_id", test::kAuthClient}, {"redirect_uri", c.redirect}}, {}, "/authorize/sign-out");
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 303) {
      EXPECT_EQ(r.headers.get("location"), c.location) << c.name;
    }
  }
  // The sign-in itself takes the same addresses.
  const Pairs on_app{{"response_type", "code"},
                     {"client_id", test::kAuthClient},
                     {"redirect_uri", app + "/modules/docs/auth/callback"},
                     {"code_challenge", std::string(kChallenge)},
                     {"code_challenge_method", "S256"}};
  // Without the pattern this address on the app's origin is the docs module's regular callback,
  // and other tests here sign in with it. With the pattern set it is refused.
  const auto refused = get(on_app);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "invalid redirect_uri");
  auto on_own = on_app;
  // Index 2 is the redirect_uri, so the order of the pairs in on_app matters here.
  on_own[2].second = "https://docs.apps.test/modules/docs/auth/callback";
  EXPECT_EQ(get(on_own).status, 200);
}

TEST(AuthorizeCookie, SecureFollowsAnHttpsIssuerOrPublicOrigin) {
  auto state = test::auth_state();
  struct Case {
    std::string issuer;
    std::string origin;
    bool secure;
  };
  // One https address of the two is enough. The second case is a service reached locally over http
  // behind a public https origin: the browser talks https, so the cookie must be Secure. Only
  // where both are http is it left off, since a browser may otherwise refuse to keep the cookie.
  for (const auto& c : std::vector<Case>{{"https://a.test", "https://a.test", true},
                                         {"http://127.0.0.1:9", "https://kavro.example", true},
                                         {"http://127.0.0.1:9", "http://127.0.0.1:9", false}}) {
    state.issuer = c.issuer;
    state.public_origin = c.origin;
    http::HeaderMap headers;
    // The result says whether the header was written.
    ASSERT_TRUE(authorize_cookie_response(headers, state, std::string_view("v")));
    const auto cookie = std::string(*headers.get("set-cookie"));
    EXPECT_EQ(cookie.ends_with("; Secure"), c.secure) << cookie;
    // 2592000 seconds are 30 days of 86400 seconds.
    EXPECT_NE(cookie.find("=v; Path=/authorize; HttpOnly; SameSite=Lax; Max-Age=2592000"), std::string::npos);
  }
  http::HeaderMap headers;
  // A line break in the value would split the header, so nothing is written and the headers stay
  // as they were.
  EXPECT_FALSE(authorize_cookie_response(headers, state, std::string_view("a\nb")));
  EXPECT_FALSE(headers.get("set-cookie").has_value());
}

TEST(AuthorizeCookie, OnlyOneUnambiguousCookieOfTheNameIsRead) {
  const auto state = test::auth_state();
  const auto name = oauth::login_cookie_name(state.issuer);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::optional<std::string> want;
  };
  // Whenever the cookie is in doubt the answer is none at all, not the first match: a second
  // cookie of the name may have been planted from another path or host. A byte outside printable
  // ASCII spoils the reading even if it stands in another cookie or another Cookie header. Blanks
  // and tabs around a piece are trimmed.
  const std::vector<Case> cases{
      {"one among others", {"a=1; " + name + "=v1; b=2"}, "v1"},
      {"blanks around the piece", {"a=1;\t " + name + "=v1 \t;b=2"}, "v1"},
      {"the name in other letter case", {"KAVRO" + name.substr(5) + "=v1"}, std::nullopt},
      {"twice in one header", {name + "=v1; " + name + "=v2"}, std::nullopt},
      {"once in each of two headers", {name + "=v1", "x=1; " + name + "=v2"}, std::nullopt},
      {"a byte above 0x7E in another header", {name + "=v1", "x=\xc3\xa9"}, std::nullopt},
      {"a control byte beside it", {name + "=v1; x=\x01"}, std::nullopt},
      {"DEL in the value", {name + "=v1\x7f"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::HeaderMap headers;
    // Each string becomes a Cookie header of its own, so a pair split over two headers is tested
    // as well as one within a single header.
    for (const auto& h : c.headers) headers.add("cookie", h);
    EXPECT_EQ(read_authorize_cookie(headers, state), c.want);
  }
}

TEST(CodeRedirect, PairsFollowTheAddressAndEndWithIss) {
  AuthorizeRequest r;
  struct Case {
    std::string redirect;
    std::optional<std::string> state;
    std::string want;
  };
  // The new pairs follow what the address already has, with exactly one separator: "?x=1&" and a
  // bare "?" give no doubled or empty piece. An empty state is left out just like an absent one,
  // and a blank in the state becomes a plus.
  for (const auto& c : std::vector<Case>{
           {"https://c.test/cb", "a b", "https://c.test/cb?code=C&state=a+b&iss=https%3A%2F%2Fi.test"},
           {"https://c.test/cb?x=1", "", "https://c.test/cb?x=1&code=C&iss=https%3A%2F%2Fi.test"},
           {"https://c.test/cb?x=1&", std::nullopt, "https://c.test/cb?x=1&code=C&iss=https%3A%2F%2Fi.test"},
           {"https://c.test/cb?", std::nullopt, "https://c.test/cb?code=C&iss=https%3A%2F%2Fi.test"}}) {
    r.redirect_uri = c.redirect;
    r.state = c.state;
    EXPECT_EQ(code_redirect_location(r, "C", "https://i.test"), c.want);
  }
}

TEST_F(Authorize, ASignInPostEndsInACodeTheTokenEndpointTakes) {
  test::add_account(test::oauth_world().root, "poster", "poster@example.org", "correct horse");
  const auto client = register_client({"http://127.0.0.1:7/cb"});
  // The password has to stay the last pair, since the test later replaces it through form.back().
  Pairs form{{"response_type", "code"},
             {"client_id", client},
             {"redirect_uri", "http://127.0.0.1:7/cb"},
             {"state", "s 1"},
             {"code_challenge", std::string(kChallenge)},
             {"code_challenge_method", "S256"},
             {"email", "Poster@Example.org"},
             {"password", "kvwrong-pqzmx-password"}};
  // A wrong password shows the sign-in page again: the message, the
  // address kept, the request's fields to post once more.
  const auto refused = post(form);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.headers.get("content-type"), std::optional<std::string_view>("text/html; charset=utf-8"));
  EXPECT_EQ(refused.headers.get("cache-control"), std::optional<std::string_view>("no-store"));
  EXPECT_TRUE(shows_sign_in_again(refused.body)) << refused.body;
  // The page gives back the address as it was typed, not as it was looked up, and the request's
  // hidden fields, so the person can try again without going back to the app.
  EXPECT_NE(refused.body.find(R"(name="email" autocomplete="username" required value="Poster@Example.org">)"),
            std::string::npos)
      << refused.body;
  EXPECT_NE(refused.body.find(R"(<input type="hidden" name="state" value="s 1">)"), std::string::npos);
  EXPECT_NE(refused.body.find(R"(<input type="hidden" name="client_id" value=")" + client + "\">"), std::string::npos);
  // The rejected password must not come back in the page's markup; its odd spelling makes sure the
  // search cannot hit ordinary text.
  EXPECT_EQ(refused.body.find("kvwrong-pqzmx-password"), std::string::npos);
  // The password in the form is still the wrong one, and yet the answer is 403 and not 401: the
  // origin is judged before the credentials, so another site's form cannot be used to try
  // passwords.
  EXPECT_EQ(post(form, {{"origin", "https://evil.test"}}).status, 403);

  EXPECT_EQ(post(form, {{"origin", "https://evil.test"}}).status, 403);
  // Even two equal and correct origins are refused; exactly one is expected if the header is sent
  // at all.
  EXPECT_EQ(post(form, {{"origin", test::kAuthOrigin}, {"origin", test::kAuthOrigin}}).status, 403);

  form.back().second = "correct horse";
  const auto signed_in = post(form, {{"origin", test::kAuthOrigin}});
  ASSERT_EQ(signed_in.status, 302) << signed_in.body;
  EXPECT_EQ(signed_in.headers.get("cache-control"), std::optional<std::string_view>("no-store"));
  EXPECT_FALSE(signed_in.headers.get("set-cookie").has_value());  // not the first-party app
  auto query = location_query(signed_in);
  EXPECT_EQ(query["state"], "s 1");
  EXPECT_EQ(query["iss"], test::kAuthOrigin);
  // Stops the test here if no code came, since the exchange below depends on it.
  ASSERT_TRUE(query["code"].starts_with("kavro-code-"));

  // The code is bound to the client, the redirect address and the challenge it was asked with. The
  // same client and address are sent again, and the verifier now proves the challenge.
  const auto tokens = post({{"grant_type", "authorization_code"},
                            {"client_id", client},
                            {"redirect_uri", "http://127.0.0.1:7/cb"},
                            {"code", query["code"]},
                            {"code_verifier", std::string(kVerifier)}},
                           {}, "/token");
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_NE(tokens.body.find("\"refresh_token\":\"kavro-rt."), std::string::npos);
}

TEST_F(Authorize, AStateTooLongForTheLocationIsRefusedBeforeACodeIsStored) {
  test::add_account(test::oauth_world().root, "longstate", "longstate@example.org", "correct horse");
  const auto client = register_client({"http://127.0.0.1:7/cb"});
  // Counted before the post, so the comparison at the end shows whether a code was stored for an
  // answer that could not be delivered.
  const auto before = state->codes->size();
  const auto r = post({{"response_type", "code"},
                       {"client_id", client},
                       {"redirect_uri", "http://127.0.0.1:7/cb"},
                       {"state", std::string(70000, 's')},
                       {"code_challenge", std::string(kChallenge)},
                       {"code_challenge_method", "S256"},
                       {"email", "longstate@example.org"},
                       {"password", "correct horse"}});
  EXPECT_EQ(r.status, 400);
  // Email and password are right, so the sign-in itself is not what fails: 70000 characters of
  // state make the Location header too long. The person sees why on the page instead of an answer
  // her browser or a proxy would drop.
  EXPECT_EQ(alert_of(r), "Authorization request too large") << r.body.substr(0, 400);
  EXPECT_FALSE(r.headers.get("location").has_value());
  // The length has to be judged before the code is issued; otherwise each such post would leave an
  // unused code in the store.
  EXPECT_EQ(state->codes->size(), before);
}

TEST_F(Authorize, RepeatedWrongPasswordsShutTheAccountForAWhile) {
  // Two accounts, so that the test can tell a shut account from a shut service.
  test::add_account(test::oauth_world().root, "guessed", "guessed@example.org", "correct horse");
  test::add_account(test::oauth_world().root, "bystander", "bystander@example.org", "correct horse");
  const auto client = register_client({"http://127.0.0.1:7/cb"});
  const auto sign_in = [&](std::string email, std::string password) {
    return post({{"response_type", "code"},
                 {"client_id", client},
                 {"redirect_uri", "http://127.0.0.1:7/cb"},
                 {"code_challenge", std::string(kChallenge)},
                 {"code_challenge_method", "S256"},
                 {"email", std::move(email)},
                 {"password", std::move(password)}});
  };
  // Three free tries, then a window long enough for this test to see.
  oauth::SignInThrottleLimits limits;
  limits.free_failures = 3;
  limits.first_delay = std::chrono::seconds(60);
  // Replaces the throttle of this fixture's state only, so the other tests keep theirs.
  state->sign_ins = std::make_shared<oauth::SignInThrottle>(limits);
  // Tries 0 to 2 use up the three free failures and try 3 starts the 60 seconds. All four get the
  // same status and page, so the answer does not show when the account is shut.
  for (int i = 0; i < 4; ++i) {
    const auto r = sign_in("guessed@example.org", "guess-" + std::to_string(i));
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(shows_sign_in_again(r.body)) << r.body;
  }
  // However the address is spelt for the lookup, it is the one shut account.
  for (const char* spelling : {"Guessed@example.org", "guessed@example.org\u3000", "\u00a0GUESSED@example.org\u2003"}) {
    SCOPED_TRACE(spelling);
    // The password is right this time, so only the throttle can be refusing. Were the count kept
    // by the address as typed, each new spelling would bring fresh tries at the same account.
    const auto shut = sign_in(spelling, "correct horse");
    EXPECT_EQ(shut.status, 401);
    EXPECT_TRUE(shows_sign_in_again(shut.body)) << shut.body;
  }
  // The count belongs to the account: the same client signs another person in at once.
  EXPECT_EQ(sign_in("bystander@example.org", "correct horse").status, 302);
}

TEST_F(Authorize, AnAccountThatMustResetChangesItsPasswordFirst) {
  test::add_account(test::oauth_world().root, "resetter", "resetter@example.org", "temporary1", true);
  const auto client = register_client({"http://127.0.0.1:7/cb"});
  // The fields every post of this test shares; `with` puts the password fields behind them.
  const Pairs request{{"response_type", "code"},
                      {"client_id", client},
                      {"redirect_uri", "http://127.0.0.1:7/cb"},
                      {"state", "st"},
                      {"code_challenge", std::string(kChallenge)},
                      {"code_challenge_method", "S256"},
                      {"email", "resetter@example.org"}};
  auto with = [&](Pairs extra) {
    Pairs form = request;
    for (auto& p : extra) form.push_back(p);
    return post(form);
  };
  // A wrong password gets the usual refusal, so a stranger does not learn that this account is
  // waiting for a reset.
  EXPECT_EQ(with({{"password", "nope-nope"}}).status, 401);
  // The right temporary password gives the password page with status 200 and no code. The hidden
  // reset_password field is what makes the next post a password change instead of a sign-in.
  const auto page = with({{"password", "temporary1"}});
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("<h1>Set a new password</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("<input type=\"hidden\" name=\"reset_password\" value=\"1\">"), std::string::npos);
  EXPECT_NE(page.body.find("<input type=\"hidden\" name=\"state\" value=\"st\">"), std::string::npos);
  EXPECT_EQ(page.body.find("kavro-code"), std::string::npos);  // absence-marker: structural (the codes' prefix)

  struct Case {
    std::string name;
    Pairs extra;
    int status;
    std::string body;
  };
  // The cases follow the checks. The current password comes first, so a wrong one is 401 even with
  // a good new password; then the new one must be there, match its confirmation, and have 8
  // characters and differ from the old. Only the exact value "1" asks for a change: "yes" is an
  // ordinary sign-in and gets the password page once more. An empty body in the table means that
  // the text is not compared.
  const std::vector<Case> refusals{
      {"wrong current password",
       {{"password", "nope-nope"},
        {"reset_password", "1"},
        {"new_password", "abcdefgh"},
        {"confirm_password", "abcdefgh"}},
       401,
       "Invalid email or password"},
      {"no new password", {{"password", "temporary1"}, {"reset_password", "1"}}, 400, "New password is required"},
      {"mismatch",
       {{"password", "temporary1"},
        {"reset_password", "1"},
        {"new_password", "abcdefgh"},
        {"confirm_password", "abcdefgX"}},
       400,
       "New passwords do not match"},
      {"seven characters",
       {{"password", "temporary1"},
        {"reset_password", "1"},
        {"new_password", "abcdefg"},
        {"confirm_password", "abcdefg"}},
       400,
       "Choose a different password with at least 8 characters"},
      {"the same password",
       {{"password", "temporary1"},
        {"reset_password", "1"},
        {"new_password", "temporary1"},
        {"confirm_password", "temporary1"}},
       400,
       "Choose a different password with at least 8 characters"},
      {"reset_password other than 1 is a sign-in", {{"password", "temporary1"}, {"reset_password", "yes"}}, 200, ""},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto r = with(c.extra);
    EXPECT_EQ(r.status, c.status);
    if (c.body == "Invalid email or password") {
      EXPECT_TRUE(shows_sign_in_again(r.body)) << r.body;
    } else if (!c.body.empty()) {
      // The password page again, with why above its form.
      EXPECT_EQ(alert_of(r), c.body) << r.body;
      // The page shown again must carry the marker too, or the corrected form would be taken for a
      // plain sign-in and ask for the new password all over.
      EXPECT_NE(r.body.find("<input type=\"hidden\" name=\"reset_password\" value=\"1\">"), std::string::npos);
    }
  }

  // Eight characters of several bytes each are enough.
  const std::string fresh = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // The new password is é written eight times, 8 characters in 16 bytes, which is just the minimum
  // when characters are counted. The change and the sign-in are one post: the answer is already
  // the redirect with the client's state.
  const auto changed =
      with({{"password", "temporary1"}, {"reset_password", "1"}, {"new_password", fresh}, {"confirm_password", fresh}});
  ASSERT_EQ(changed.status, 302) << changed.body;
  EXPECT_EQ(location_query(changed)["state"], "st");

  // The temporary password must stop working with the change, and the new one must sign in without
  // the password page, which shows that the mark to reset is gone.
  EXPECT_EQ(with({{"password", "temporary1"}}).status, 401);
  EXPECT_EQ(with({{"password", fresh}}).status, 302);
  // Once that mark is gone, the same form is refused even with the right current password, so it
  // cannot serve as a general way to change passwords.
  const auto again = with(
      {{"password", fresh}, {"reset_password", "1"}, {"new_password", "another-1"}, {"confirm_password", "another-1"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(alert_of(again), "Password reset is not required");
}

// The account road lets the database pick the id, which may begin with a
// digit; the database then names the signed-in subject quoted
// ("user:⟨0abc⟩"). Each such account changes its temporary password and
// signs in with the new one, as one with a plain id does.
TEST_F(Authorize, AccountsWhoseIdBeginsWithADigitSignInAfterTheirPasswordChange) {
  const auto client = register_client({"http://127.0.0.1:7/cb"});
  // The last id is the plain one, for comparison: all three have to go through the same steps with
  // the same answers.
  for (const std::string id : {"0digitfirst", "7x9", "plainfirst"}) {
    SCOPED_TRACE(id);
    const std::string email = id + "@digits.example.org";
    test::add_account(test::oauth_world().root, id, email, "temporary1", true);
    const Pairs request{{"response_type", "code"},
                        {"client_id", client},
                        {"redirect_uri", "http://127.0.0.1:7/cb"},
                        {"state", "st"},
                        {"code_challenge", std::string(kChallenge)},
                        {"code_challenge_method", "S256"},
                        {"email", email}};
    auto with = [&](Pairs extra) {
      Pairs form = request;
      for (auto& p : extra) form.push_back(p);
      return post(form);
    };
    const auto page = with({{"password", "temporary1"}});
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(page.body.find("<h1>Set a new password</h1>"), std::string::npos);
    const auto changed = with({{"password", "temporary1"},
                               {"reset_password", "1"},
                               {"new_password", "changed-1"},
                               {"confirm_password", "changed-1"}});
    EXPECT_EQ(changed.status, 302) << changed.body;
    // A full sign-in after the change, not just the change itself: this is where a subject named
    // in its quoted form has to be matched to the account again.
    EXPECT_EQ(with({{"password", "changed-1"}}).status, 302);
    EXPECT_EQ(with({{"password", "temporary1"}}).status, 401);
  }
}

TEST_F(Authorize, TheWebAppSignsInOnceAndThenSilently) {
  test::add_account(test::oauth_world().root, "browser", "browser@example.org", "correct horse");
  const Pairs request{{"response_type", "code"},
                      {"client_id", test::kAuthClient},
                      {"redirect_uri", "https://app.test/auth/callback"},
                      {"state", "x"},
                      {"code_challenge", std::string(kChallenge)},
                      {"code_challenge_method", "S256"}};
  // The request is kept without credentials, since the silent sign-in further down has to work
  // from the cookie alone.
  Pairs form = request;
  form.emplace_back("email", "browser@example.org");
  form.emplace_back("password", "correct horse");
  const auto first = post(form);
  ASSERT_EQ(first.status, 302) << first.body;
  const auto set = first.headers.get("set-cookie");
  ASSERT_TRUE(set.has_value());
  const auto name = oauth::login_cookie_name(test::kAuthOrigin);
  ASSERT_TRUE(set->starts_with(name + "=kavro-browser."));
  // Secure is there because the issuer is https, and the path keeps the cookie away from the
  // service's other endpoints.
  EXPECT_TRUE(set->ends_with("; Path=/authorize; HttpOnly; SameSite=Lax; Max-Age=2592000; Secure"));
  // Cut at the first semicolon: a browser sends back only the name and value, without the
  // attributes.
  const std::string cookie(set->substr(0, set->find(';')));

  // A plain GET with the cookie, no email and no password, is answered with a code at once. The
  // unrelated cookie before it must not get in the way.
  const auto silent = get(request, {{"cookie", "other=1; " + cookie}});
  ASSERT_EQ(silent.status, 302) << silent.body;
  EXPECT_TRUE(silent.headers.get("location")->starts_with("https://app.test/auth/callback?code=kavro-code-"));

  // A forced sign-in shows the page and clears the cookie; so does a cookie
  // that does not open.
  auto forced = request;
  // The cookie sent along is a good one, so it is the prompt alone that brings the page and ends
  // the remembered sign-in.
  forced.emplace_back("prompt", "login");
  const auto page = get(forced, {{"cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.headers.get("set-cookie")->starts_with(name + "=;"));
  // A cookie that cannot be opened is no error for the person. She gets the sign-in page, and the
  // useless cookie is cleared so that it is not sent again.
  const auto stale = get(request, {{"cookie", name + "=kavro-browser.garbage"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_TRUE(stale.headers.get("set-cookie")->starts_with(name + "=;"));

  // A module the registry does not have sends the browser to the app.
  auto missing = request;
  // Index 2 is the redirect_uri. The address has the right form for a module's callback, but no
  // module has the key "nowhere".
  missing[2].second = "https://app.test/modules/nowhere/auth/callback";
  const auto away = get(missing, {{"cookie", cookie}});
  EXPECT_EQ(away.status, 303);
  // The bare # matters: a browser that follows a redirect without a fragment carries over the one
  // it had, and the empty fragment drops it.
  EXPECT_EQ(away.headers.get("location"), std::optional<std::string_view>("https://app.test/#"));
}

// The sign-in cookie signs in silently only for the client and callback it
// was made for: one made at another module's app, or one that names no
// callback at all, shows the sign-in page and is cleared.
TEST_F(Authorize, TheSignInCookieSignsInOnlyWhereItWasMade) {
  test::add_account(test::oauth_world().root, "ruth", "ruth@example.org", "ruth password");
  const auto request = [](std::string redirect) {
    return Pairs{{"response_type", "code"},
                 {"client_id", test::kAuthClient},
                 {"redirect_uri", std::move(redirect)},
                 {"state", "x"},
                 {"code_challenge", std::string(kChallenge)},
                 {"code_challenge_method", "S256"}};
  };
  const std::string root = "https://app.test/auth/callback";
  auto form = request(root);
  form.emplace_back("email", "ruth@example.org");
  form.emplace_back("password", "ruth password");
  const auto signed_in = post(form);
  ASSERT_EQ(signed_in.status, 302) << signed_in.body;
  const auto set = signed_in.headers.get("set-cookie");
  ASSERT_TRUE(set.has_value());
  const auto name = oauth::login_cookie_name(test::kAuthOrigin);
  // The control case: the cookie signs in where it was made, so the refusals below come from the
  // binding and not from the account or the request.
  EXPECT_EQ(get(request(root), {{"cookie", std::string(set->substr(0, set->find(';')))}}).status, 302);

  // The same person's sign-in sealed for another callback, and for none.
  auto session = test::run(oauth::sign_in_user(*state, "ruth@example.org", "ruth password", std::nullopt));
  ASSERT_TRUE(session.has_value());
  const auto address = oauth::mcp_resource_address(state->public_origin);
  // The binding is made from a request's client and redirect address, so these two fields are all
  // that has to be filled in.
  AuthorizeRequest elsewhere;
  elsewhere.client_id = test::kAuthClient;
  elsewhere.redirect_uri = "https://app.test/modules/docs/auth/callback";
  for (const std::optional<std::string>& binding :
       {std::optional(browser_cookie_binding(elsewhere)), std::optional<std::string>()}) {
    // Sealed with the service's own key, for its own resource address and valid for another 600
    // seconds. Such a cookie opens correctly, and the binding is the only thing left that can
    // refuse it.
    const auto sealed = sealing::seal_session_token(state->sealing_key, sealing::SealedKind::kBrowser, *session,
                                                    address, address, sealing::unix_now() + 600,
                                                    binding ? std::optional<std::string_view>(*binding) : std::nullopt);
    ASSERT_TRUE(sealed.has_value());
    const auto page = get(request(root), {{"cookie", name + "=" + *sealed}});
    // Status 200 is the sign-in page; a silent sign-in would be a 302.
    EXPECT_EQ(page.status, 200) << binding.value_or("(none)");
    EXPECT_TRUE(page.headers.get("set-cookie").value_or("").starts_with(name + "=;")) << binding.value_or("(none)");
  }
}

// A sign-out ends every tab of that browser's sign-in at that app, on the
// server: the tab's own grant, the grant of tabs it signed in silently, and
// the grant of the sign-in the browser's cookie holds now. Another module's
// app keeps its sign-in, and a cookie whose grant ended signs nobody in.
TEST_F(Authorize, ASignOutEndsEveryTabOfTheBrowsersSignInAtThatApp) {
  // The same email and password in both databases, so each app signs in its own module's account
  // and neither sign-in fails for want of one.
  test::add_account(test::oauth_world().root, "tabs", "tabs@example.org", "tabs password");
  test::add_account(test::oauth_world().docs, "tabs", "tabs@example.org", "tabs password");
  const std::string root = std::string(kApp) + "/auth/callback";
  const std::string docs = std::string(kApp) + "/modules/docs/auth/callback";
  const auto request = [](const std::string& redirect) {
    return Pairs{{"response_type", "code"},
                 {"client_id", test::kAuthClient},
                 {"redirect_uri", redirect},
                 {"state", "x"},
                 {"code_challenge", std::string(kChallenge)},
                 {"code_challenge_method", "S256"}};
  };
  // What one browser tab holds after its sign-in, together with the cookie that sign-in left in
  // the browser.
  struct Tab {
    std::string access, refresh, cookie;
  };
  // The code of a sign-in answer exchanged as the app does; the cookie it
  // set, as the browser keeps it.
  const auto tab_of = [&](const http::Response& signed_in, const std::string& redirect) {
    Tab tab;
    // EXPECT and not ASSERT, because the lambda returns a value. A failed sign-in then leaves an
    // empty tab, and the checks further down fail on it.
    EXPECT_EQ(signed_in.status, 302) << signed_in.body;
    const auto set = std::string(signed_in.headers.get("set-cookie").value_or(""));
    tab.cookie = set.substr(0, set.find(';'));
    const auto tokens = post({{"grant_type", "authorization_code"},
                              {"client_id", test::kAuthClient},
                              {"redirect_uri", redirect},
                              {"code", location_query(signed_in)["code"]},
                              {"code_verifier", std::string(kVerifier)}},
                             {}, "/token");
    EXPECT_EQ(tokens.status, 200) << tokens.body;
    const auto doc = json::read(tokens.body);
    // Read only when the exchange gave tokens, so a refusal is reported as a failed status and not
    // as a crash on a missing field.
    if (doc && doc->find("access_token")) {
      tab.access = doc->find("access_token")->as_string();
      tab.refresh = doc->find("refresh_token")->as_string();
    }
    return tab;
  };
  const auto with_password = [&](const std::string& redirect) {
    auto form = request(redirect);
    form.emplace_back("email", "tabs@example.org");
    form.emplace_back("password", "tabs password");
    return tab_of(post(form), redirect);
  };
  const auto access_stands = [&](const std::string& access) {
    http::HeaderMap headers;
    headers.add("authorization", "Bearer " + access);
    // Asks the way a request with a bearer is judged. An access token that merely has time left is
    // not enough, because its grant may have ended on the server.
    return test::run(oauth::user_session_from_request(*state, headers)).has_value();
  };
  const auto refresh_status = [&](const std::string& refresh) {
    return post({{"grant_type", "refresh_token"}, {"client_id", test::kAuthClient}, {"refresh_token", refresh}}, {},
                "/token")
        .status;
  };

  // A signs in with the password; B, opened later, silently; the docs app
  // with the password (its cookie then replaces the root's); D at the root
  // with the password again, whose cookie the browser holds at the sign-out.
  const auto a = with_password(root);
  // B is opened with A's cookie and no password, so its grant comes out of A's sign-in; the
  // sign-out has to follow that link to reach it.
  const auto b = tab_of(get(request(root), {{"cookie", a.cookie}}), root);
  const auto k = with_password(docs);
  // At the root the docs app's cookie brings up the sign-in page, since it is bound to the docs
  // callback. That is why D needs the password again and starts a sign-in that has no tie to A.
  EXPECT_EQ(get(request(root), {{"cookie", k.cookie}}).status, 200);
  const auto d = with_password(root);
  // Makes sure that all three tokens work before the sign-out; otherwise the refusals after it
  // would prove nothing.
  for (const auto* tab : {&a, &b, &d}) EXPECT_TRUE(access_stands(tab->access));

  // The form names A's refresh token and the cookie is D's. Nothing in the request names B, which
  // has to end through A.
  const auto signed_out = post({{"client_id", test::kAuthClient}, {"redirect_uri", root}, {"token", a.refresh}},
                               {{"cookie", d.cookie}}, "/authorize/sign-out");
  ASSERT_EQ(signed_out.status, 303) << signed_out.body;
  for (const auto& [name, tab] : {std::pair{"A", &a}, std::pair{"B", &b}, std::pair{"D", &d}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(access_stands(tab->access));
    // Both halves are checked: the access token stops at once, and the refresh token cannot bring
    // a new one.
    EXPECT_EQ(refresh_status(tab->refresh), 400);
  }
  // The docs app's grant belongs to the same browser and the same client but to another callback,
  // so it has to outlive the sign-out at the root.
  EXPECT_EQ(refresh_status(k.refresh), 200);
  // A cookie of an ended sign-in the browser could not clear asks for the
  // password; the docs app's still signs in silently.
  const auto stale = get(request(root), {{"cookie", a.cookie}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_TRUE(
      stale.headers.get("set-cookie").value_or("").starts_with(oauth::login_cookie_name(test::kAuthOrigin) + "=;"));
  EXPECT_EQ(get(request(docs), {{"cookie", k.cookie}}).status, 302);
}

TEST_F(Authorize, TheRedirectAddressNamesTheModuleSignedInTo) {
  // Dora exists in the docs module's database and not in the root's, so where her password is
  // accepted shows which module was signed in to.
  test::add_account(test::oauth_world().docs, "dora", "dora@example.org", "docs password");
  const std::string to_docs = "http://127.0.0.1:7/modules/docs/cb";
  // The addresses with an unknown and a malformed module are registered too, so their refusals
  // below come from reading the module and not from the redirect check.
  const auto client = register_client({to_docs, "http://127.0.0.1:7/modules/nowhere/cb",
                                       "http://127.0.0.1:7/modules/Docs/cb", "http://127.0.0.1:7/cb"});
  const auto form = [&](std::string redirect, Pairs extra) {
    Pairs f{{"response_type", "code"},
            {"client_id", client},
            {"redirect_uri", std::move(redirect)},
            {"code_challenge", std::string(kChallenge)},
            {"code_challenge_method", "S256"},
            {"email", "dora@example.org"},
            {"password", "docs password"}};
    for (auto& p : extra) f.push_back(std::move(p));
    return f;
  };
  struct Case {
    std::string name;
    Pairs form;
    int status;
    std::string body;
    // The sign-in was tried: its refusal is the form again, with the body's
    // words above it.
    bool page = false;
  };
  // The module is read from the address's path, and the "module" field may only agree with it:
  // "root" beside /modules/docs is refused with 400. Where the address names no module, the field
  // cannot choose one either, and docs-mod gets 403. The last case posts dora's right password at
  // the root, where she has no account, and reads as a wrong password.
  const std::vector<Case> cases{
      {"module the registry lacks", form("http://127.0.0.1:7/modules/nowhere/cb", {}), 403, ""},
      {"malformed module key", form("http://127.0.0.1:7/modules/Docs/cb", {}), 400, ""},
      {"module in capitals", form(to_docs, {{"module", "Docs"}}), 400, "invalid module"},
      {"module other than the address's", form(to_docs, {{"module", "root"}}), 400,
       "module does not match redirect_uri"},
      {"module while the address names none", form("http://127.0.0.1:7/cb", {{"module", "docs-mod"}}), 403, ""},
      {"module with bound_app", form(to_docs, {{"module", "docs"}, {"bound_app", "true"}}), 400,
       "module cannot be combined with bound_app"},
      {"bound app without a module", form("http://127.0.0.1:7/cb", {{"bound_app", "true"}}), 400,
       "Invalid bound web app request", true},
      {"the account is not in the root", form("http://127.0.0.1:7/cb", {}), 401, "Invalid email or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(c.form);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Three forms of refusal: the sign-in page with its usual words, the page with other words
    // above the form, or the bare body of a request that was refused before any sign-in.
    if (c.body == "Invalid email or password") {
      EXPECT_TRUE(shows_sign_in_again(r.body)) << r.body;
    } else if (c.page) {
      EXPECT_EQ(alert_of(r), c.body) << r.body;
    } else {
      EXPECT_EQ(r.body, c.body);
    }
  }

  // First the address alone, then a field beside it that names the module by its id instead of its
  // key, with blanks around it. Both mean the same module, as "docs" in the path is the key of
  // docs-mod.
  for (const auto& extra : {Pairs{}, Pairs{{"module", " docs-mod "}}}) {
    const auto signed_in = post(form(to_docs, extra));
    ASSERT_EQ(signed_in.status, 302) << signed_in.body;
    const auto code = location_query(signed_in)["code"];
    // Taken straight from the store instead of exchanged at /token, because the grant shows the
    // module and subject that were recorded.
    auto grant = state->codes->take(code);
    ASSERT_TRUE(grant.has_value());
    // The grant records the module's id, docs-mod, although the address spells its key, docs.
    EXPECT_EQ(grant->grant.module, std::optional<std::string>("docs-mod"));
    EXPECT_EQ(grant->grant.subject, "user:dora");
    EXPECT_FALSE(grant->grant.audit_origin.has_value());
  }
}

// A person whose password is right but whom the module does not admit (a
// root account the docs module does not know) is told so, at the web app's
// sign-in and at a bound app's, with the warning in the log; a wrong
// password still reads as one, and logs nothing.
TEST_F(Authorize, AVerifiedAccountTheModuleDoesNotAdmitIsToldSoNotThatThePasswordIsWrong) {
  log::InstallOptions options;
  // Lets through only the warnings of the authorize code, so log lines of other parts cannot end
  // up in the captured text.
  options.filter = "off,kavro_mcp::auth_server::authorize=warn";
  options.colour = false;
  (void)log::install(options);  // once per program; a second install changes nothing
  // The account exists in the root alone, while the form below signs in at the docs app.
  test::add_account(test::oauth_world().root, "stranger", "stranger@example.org", "stranger password");
  const std::string refusal =
      "<p class=\"alert\" role=\"alert\">This account cannot sign in to this module. An administrator of this "
      "module, or of a module above it, can add you.</p>";
  const std::string warning =
      "kavro_mcp::auth_server::authorize: first-party child authorize refused admission (mapped to invalid "
      "credentials) served=docs-mod status=403";
  struct Case {
    std::string name;
    Pairs extra;
    std::string password;
    int status;
  };
  // The right password gives 403 and the wrong one 401, each at both kinds of sign-in. Only
  // someone who knows the password learns that the account exists and is not admitted; anyone else
  // gets the usual words.
  for (const auto& c :
       std::vector<Case>{{"web app, right password", {}, "stranger password", 403},
                         {"bound app, right password", {{"bound_app", "true"}}, "stranger password", 403},
                         {"web app, wrong password", {}, "kvwrong-stranger-password", 401},
                         {"bound app, wrong password", {{"bound_app", "true"}}, "kvwrong-stranger-password", 401}}) {
    SCOPED_TRACE(c.name);
    Pairs form{{"response_type", "code"},
               {"client_id", test::kAuthClient},
               {"redirect_uri", std::string(kApp) + "/modules/docs/auth/callback"},
               {"state", "x"},
               {"code_challenge", std::string(kChallenge)},
               {"code_challenge_method", "S256"},
               {"email", "Stranger@Example.org"},
               {"password", c.password}};
    for (const auto& p : c.extra) form.push_back(p);
    ::testing::internal::CaptureStderr();
    // The post is the only call between starting and ending the capture, so a warning found there
    // belongs to this request.
    const auto r = post(form);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.headers.get("content-type"), std::optional<std::string_view>("text/html; charset=utf-8"));
    // Both refusals are the form again, with the address as it was typed, capitals included.
    EXPECT_NE(r.body.find(R"(name="email" autocomplete="username" required value="Stranger@Example.org">)"),
              std::string::npos)
        << r.body;
    if (c.status == 403) {
      EXPECT_NE(r.body.find(refusal), std::string::npos) << r.body;
      EXPECT_NE(err.find(warning), std::string::npos) << err;
    } else {
      EXPECT_TRUE(shows_sign_in_again(r.body)) << r.body;
      EXPECT_EQ(err.find("refused admission"), std::string::npos)
          << err;  // absence-marker: the warning's own words, which only the admission refusal writes
    }
  }
}

// A module under docs ("dock", with its own database), made once for the
// tests that sign in to a grandchild of the root.
const test::TestDatabase& dock_module() {
  // A static initialised by a lambda runs once, at the first call, however many tests ask. A
  // second run would try to create the same registry row again.
  static const test::TestDatabase dock = [] {
    const auto& w = test::oauth_world();
    const test::TestDatabase made{"dock-mod", w.root.db};
    // Static as well, so that the kernel's files stay on disk until the program ends; a plain
    // local would remove them when the lambda returns.
    static test::TempDir files;
    test::define_strict_database(made);
    test::load_kernel(made, files.path());
    // The row goes into the root's registry with docs-mod as its parent, which is what puts the
    // app at /modules/docs/modules/dock. The backticks are needed because of the hyphen in the id.
    test::expect_ok(test::root_sql(
        w.root, "CREATE module:`dock-mod` SET name = 'Dock', key = 'dock', parent = module:`docs-mod`;"));
    return made;
  }();
  return dock;
}

// An account of a module above the app's whose password is right but still
// the one to change is told what is true: to choose it where the account
// belongs when this module would then let it in (an administrator there, a
// member of the root the module knows), and that it cannot sign in here
// when no password would change that (any other member).
TEST_F(Authorize, AnAccountAboveThatMustChooseItsPasswordIsToldWhatIsTrue) {
  const auto& w = test::oauth_world();
  // This call makes the module; the cases of "dua" and "dub" need it in the registry before their
  // posts.
  const auto& dock = dock_module();
  const std::string reset_above =
      "<p class=\"alert\" role=\"alert\">This account must change its password before it signs in here. Sign in "
      "once at the app of the module it belongs to, choose a new password there, then sign in here again.</p>";
  const std::string not_here =
      "<p class=\"alert\" role=\"alert\">This account cannot sign in to this module. An administrator of this "
      "module, or of a module above it, can add you.</p>";
  // Which incarnation of docs-mod the registry has now, read as a string. The member row written
  // below has to carry the same value to count as a member of this docs module.
  const auto docs_incarnation =
      test::expect_ok(test::root_sql(w.root, "RETURN <string>module:`docs-mod`.incarnation;")).back();
  struct Case {
    std::string id;
    const test::TestDatabase* home;
    bool admin;
    bool known_in_docs;
    std::string app;  // the path of the app signed in to
    std::string alert;
  };
  // "rua" and "dua" are administrators of the module above, so a new password would let them in.
  // "rub" is no administrator, but docs already knows her. "ruc" and "dub" are neither, and advice
  // to change the password would send them on an errand that ends in the same refusal.
  const Case cases[] = {
      {"rua", &w.root, true, false, "/modules/docs", reset_above},
      {"rub", &w.root, false, true, "/modules/docs", reset_above},
      {"ruc", &w.root, false, false, "/modules/docs", not_here},
      {"dua", &w.docs, true, false, "/modules/docs/modules/dock", reset_above},
      {"dub", &w.docs, false, false, "/modules/docs/modules/dock", not_here},
  };
  ASSERT_FALSE(dock.ns.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string email = c.id + "@example.org";
    // Made in the database of the module the account belongs to, with a temporary password that
    // has to be changed there.
    test::add_account(*c.home, c.id, email, c.id + " temporary", true);
    if (c.admin) test::expect_ok(test::root_sql(*c.home, "UPDATE user:" + c.id + " SET is_admin = true;"));
    if (c.known_in_docs) {
      // What admission leaves in docs for a member of the root it knows.
      test::add_account(w.docs, c.id, email, "another password");
      // root_subject ties the docs account to the person in the root. The docs account has another
      // password, so the temporary one posted below can be right only in the root.
      test::expect_ok(test::root_sql(w.docs, "UPDATE user:" + c.id + " SET root_subject = 'user:" + c.id +
                                                 "', module_incarnation = <uuid>'" +
                                                 docs_incarnation.get<std::string>() + "';"));
    }
    const Pairs form{{"response_type", "code"},
                     {"client_id", test::kAuthClient},
                     {"redirect_uri", std::string(kApp) + c.app + "/auth/callback"},
                     {"state", "x"},
                     {"code_challenge", std::string(kChallenge)},
                     {"code_challenge_method", "S256"},
                     {"email", email},
                     {"password", c.id + " temporary"}};
    const auto r = post(form);
    // The status is the same for all of them; only the words above the form tell the two
    // situations apart.
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body.find(c.alert), std::string::npos) << r.body;
  }
}

TEST(SignInPage, NoAddressButHttpAndHttpsBecomesALink) {
  // The scheme is compared without regard to letter case, so "JavaScript:" is no way around the
  // rule. An address that does not parse gives no link either.
  for (const auto* address : {"javascript:alert(1)", "JavaScript:alert(1)", "data:text/html,<b>x</b>",
                              "vbscript:msgbox(1)", "file:///etc/passwd", "not a url"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(denial_uri(address, "https://i.test", std::nullopt).has_value());
  }
  // An empty state is kept here as "state=", unlike in the code redirect, which leaves it out; an
  // absent one adds nothing.
  EXPECT_EQ(denial_uri("http://127.0.0.1:7/cb?x=1", "https://i.test", ""),
            "http://127.0.0.1:7/cb?x=1&error=access_denied&iss=https%3A%2F%2Fi.test&state=");
}

TEST(CodeRedirect, TheWebPortalIsTheFirstPartyClientReturningToThePublicOrigin) {
  auto state = test::auth_state();
  struct Case {
    std::string origin;
    std::string client;
    std::string redirect;
    bool portal;
  };
  // The addresses are compared as parsed ones: host letters in capitals and the default port 443
  // make no difference, while a query, a trailing slash or another scheme does. In the last two
  // cases a service on a loopback address accepts the portal on localhost with another port, as in
  // local development, and a service under the name kavro.lan does not.
  for (const auto& c : std::vector<Case>{
           {"https://kavro.test", test::kAuthClient, "https://KAVRO.test/auth/callback", true},
           {"https://kavro.test", test::kAuthClient, "https://kavro.test:443/auth/callback", true},
           {"https://kavro.test", test::kAuthClient, "https://kavro.test/auth/callback?x=1", false},
           {"https://kavro.test", test::kAuthClient, "https://kavro.test/auth/callback/", false},
           {"https://kavro.test", test::kAuthClient, "http://kavro.test/auth/callback", false},
           {"https://kavro.test", "someone-else", "https://kavro.test/auth/callback", false},
           {"http://127.0.0.1:8080", test::kAuthClient, "http://localhost:3000/auth/callback", true},
           {"http://kavro.lan", test::kAuthClient, "http://localhost:3000/auth/callback", false},
       }) {
    SCOPED_TRACE(c.origin + " " + c.redirect);
    // The state was made without an app origin, so the public origin set here is the address the
    // redirect is measured against.
    state.public_origin = c.origin;
    AuthorizeRequest r;
    r.client_id = c.client;
    r.redirect_uri = c.redirect;
    EXPECT_EQ(is_web_portal_redirect(state, r), c.portal);
  }
}

}  // namespace
}  // namespace kavro::auth_server::authorize
