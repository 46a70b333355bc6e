/*
 * Checks the small rules that the OAuth code is built from, mostly as tables of inputs with the
 * expected value or refusal. The first tests feed plain text, addresses and JSON rows to functions
 * that need no service state. The bearer token tests then share one path: a session is issued as a
 * token pair under an offline state, and the access token is opened again through an Authorization
 * header. Opening must use a state with the same keys and public origin as issuing.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "oauth/engine_client.hpp"
#include "oauth/first_party_redirect.hpp"
#include "oauth/module_chain.hpp"
#include "oauth/oauth_response.hpp"
#include "oauth/random_token.hpp"
#include "oauth/resource.hpp"
#include "oauth/session_authority.hpp"
#include "oauth/token_issue.hpp"
#include "oauth/user_auth_row.hpp"
#include "oauth_world.hpp"
#include "sealing/registered_client.hpp"
#include "sealing/sealed_claims.hpp"

namespace kavro::oauth {
namespace {

// Dereferences the result unchecked, so the text passed in has to be valid JSON.
json::Value parse(std::string_view text) { return *json::read(text); }

TEST(McpResource, NamesTheServiceOrItsEndpointOnly) {
  const std::string origin = "https://kavro.test/";
  // Trailing slashes are dropped before /mcp is added, so three of them do not end up inside the
  // address.
  EXPECT_EQ(mcp_resource_address("https://kavro.test///"), "https://kavro.test/mcp");
  struct Case {
    const char* resource;
    bool accepted;
  };
  // A blank resource counts as none given. The bare origin, a final slash, the default port 443
  // and outer blanks all lead to the same address. Another path, a query, a fragment, user
  // information, another host or another scheme is refused.
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"https://kavro.test", true},
      {"https://kavro.test/", true},
      {"https://kavro.test/mcp/", true},
      {"https://kavro.test:443/mcp", true},
      {" https://kavro.test/mcp ", true},
      {"https://kavro.test/other", false},
      {"https://kavro.test/mcp?x=1", false},
      {"https://kavro.test/mcp#f", false},
      {"https://u@kavro.test/mcp", false},
      {"https://evil.test/mcp", false},
      {"ftp://kavro.test/mcp", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resource);
    auto got = mcp_resource_url(origin, std::string_view(c.resource));
    EXPECT_EQ(got.has_value(), c.accepted);
    if (got) {
      // The result is the canonical address and not the text that was sent, so later comparisons
      // can be exact.
      EXPECT_EQ(*got, "https://kavro.test/mcp");
    }
  }
  EXPECT_EQ(mcp_resource_url(origin, std::nullopt), "https://kavro.test/mcp");
}

TEST(McpResource, MetadataMembersInByteOrder) {
  // Compared as text, so both the member order, sorted by name, and the absence of white space are
  // part of the result.
  EXPECT_EQ(protected_resource_metadata("https://issuer.test", "https://kavro.test/", "https://kavro.test/mcp"),
            R"({"authorization_servers":["https://issuer.test"],"bearer_methods_supported":["header"],)"
            R"("resource":"https://kavro.test/mcp","scopes_supported":["https://kavro.test/mcp"]})");
}

TEST(EngineClients, NameAModuleOrAreRefused) {
  struct Case {
    std::optional<std::string_view> name;
    std::optional<std::string> module;
    bool error;
  };
  // There are three outcomes: no module for an ordinary or absent name, a module, or an error once
  // the prefix matches but no valid id follows. Outer blanks are trimmed, a blank after the colon
  // is not. The prefix is matched with its case, so KAVRO-ENGINE:docs is an ordinary name and no
  // error.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"  kavro-engine:docs  ", "docs", false},
      {"kavro-engine:", std::nullopt, true},
      {"kavro-engine:Docs", std::nullopt, true},
      {"kavro-engine: docs", std::nullopt, true},
      {"KAVRO-ENGINE:docs", std::nullopt, false},
      {"Claude", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name.value_or("<none>")));
    auto got = engine_client_module(c.name);
    ASSERT_EQ(!got.has_value(), c.error);
    if (got) {
      EXPECT_EQ(*got, c.module);
    } else {
      EXPECT_EQ(got.error(), "engine client_name must be kavro-engine:<module id>");
    }
  }
}

TEST(ModuleChains, ReadLeadingModulePairs) {
  // Reading goes pair by pair from the start of the path and ends at "auth", the first segment
  // that does not open a pair.
  EXPECT_EQ(module_chain_from_url("https://app.test/modules/a/modules/b/auth/callback"),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(module_chain_from_url("https://app.test/auth/callback"), std::vector<std::string>{});
  // An id that is not valid makes the whole address an error; the chain is not cut short before
  // it.
  auto bad = module_chain_from_url("https://app.test/modules/A");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid module address `A`");
  EXPECT_FALSE(module_chain_from_url("no scheme").has_value());
}

TEST(HttpOrigins, KeepSchemeAndAuthorityAsWritten) {
  // The upper-case K and the port survive while path, query and fragment go. The next line shows
  // that user information stays too, so the result is not a normalised origin.
  EXPECT_EQ(parse_http_origin("https://Kavro.test:8443/path?q=1#f"), "https://Kavro.test:8443");
  EXPECT_EQ(parse_http_origin("http://user@h.test/x"), "http://user@h.test");
  EXPECT_FALSE(parse_http_origin("kavro.test").has_value());
  EXPECT_FALSE(parse_http_origin("/path/only").has_value());
}

TEST(RandomTokens, CarryThePrefixAnd43Characters) {
  const auto a = random_prefixed_token("client");
  // "client" and its hyphen take 7 characters and the random part 43, which makes 50.
  EXPECT_EQ(a.size(), 50u);
  EXPECT_TRUE(a.starts_with("client-"));
  EXPECT_NE(a, random_prefixed_token("client"));
}

TEST(OAuthResponses, ErrorBodyAndNoStoreHeaders) {
  auto r = oauth_error_response(400, "invalid_grant", "Invalid or expired refresh_token");
  // Changes the response in place and adds to it: the content type set with the error body is
  // still there afterwards.
  add_no_store_headers(r);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid_grant","error_description":"Invalid or expired refresh_token"})");
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  EXPECT_EQ(r.headers.get("pragma"), "no-cache");
}

TEST(UserAuthRows, ReadTheAuthenticationFields) {
  struct Case {
    const char* name;
    const char* row;
    const char* error;  // nullptr: no error
    bool present;
    std::uint64_t epoch;
  };
  // A row can give an error, no user, or a user. A null epoch reads as 0 and a null reset flag is
  // accepted. A missing is_admin or a row that is not an object means no user, without an error. A
  // reset flag given as text, and an epoch of -1 or 1.5, are errors. The epoch column counts only
  // where a user is present.
  const Case cases[] = {
      {"full", R"({"email":"a@b","is_admin":true,"enabled":true,"must_reset_password":false,"key_epoch":4})", nullptr,
       true, 4},
      {"null epoch and flag",
       R"({"email":"a@b","is_admin":false,"enabled":true,"must_reset_password":null,)"
       R"("key_epoch":null})",
       nullptr, true, 0},
      {"no is_admin", R"({"email":"a@b","enabled":true})", nullptr, false, 0},
      {"not an object", R"([1])", nullptr, false, 0},
      {"reset flag text", R"({"email":"a@b","is_admin":true,"enabled":true,"must_reset_password":"no"})",
       "user reset flag is invalid", false, 0},
      {"negative epoch", R"({"email":"a@b","is_admin":true,"enabled":true,"key_epoch":-1})",
       "user key_epoch is invalid", false, 0},
      {"fractional epoch", R"({"email":"a@b","is_admin":true,"enabled":true,"key_epoch":1.5})",
       "user key_epoch is invalid", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_user_auth_row(parse(c.row));
    if (c.error != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The outer value tells an error from a result, the inner one a user from none; both have to
    // be checked before the epoch is read.
    ASSERT_EQ(got->has_value(), c.present);
    if (c.present) {
      EXPECT_EQ((*got)->key_epoch, c.epoch);
    }
  }
  // The text "NONE" and the empty string both mean that no root subject is set. Another type, such
  // as the number below, is an error and is not treated as unset.
  EXPECT_EQ(*read_root_subject(parse(R"({"root_subject":"NONE"})")), std::nullopt);
  EXPECT_EQ(*read_root_subject(parse(R"({"root_subject":""})")), std::nullopt);
  EXPECT_EQ(*read_root_subject(parse(R"({"root_subject":"user:a"})")), "user:a");
  EXPECT_EQ(read_root_subject(parse(R"({"root_subject":4})")).error().message(), "user root_subject is invalid");
}

TEST(DatabaseErrorClassifiers, TellRefusalsAndMissingTablesFromFaults) {
  // The match ignores case. A 404 is not enough by itself, as the next two lines show: it counts
  // as a refusal once the text also says that no record was returned.
  EXPECT_TRUE(is_record_signin_refusal("SurrealDB Record Signin HTTP 401 Unauthorized: x"));
  EXPECT_FALSE(is_record_signin_refusal("record signin http 404"));
  EXPECT_TRUE(is_record_signin_refusal("record signin http 404: No record was returned"));
  EXPECT_FALSE(is_record_signin_refusal("connection refused"));

  using error::LibError;
  EXPECT_TRUE(is_missing_refresh_rotation(LibError::db("The table 'refresh_rotation' does not exist")));
  // This message holds both the table's name and "does not exist", so a search for those words
  // alone would take a missing field for a missing table.
  const auto field = LibError::db("Found field 'rotated_at' on refresh_rotation, but the field does not exist");
  EXPECT_TRUE(is_missing_rotated_at_field(field));
  EXPECT_FALSE(is_missing_refresh_rotation(field));
  EXPECT_TRUE(is_missing_refresh_revocation(LibError::db("table refresh_revocation doesn't exist")));
  // The words fit a missing table, but the error is a configuration error; the classifier accepts
  // the text from a database error.
  EXPECT_FALSE(is_missing_refresh_revocation(LibError::config("table refresh_revocation does not exist")));
}

TEST(HomeSubjects, LocalLinkedOrInvalid) {
  const std::string uuid = "0b7e1a6c-3c5b-4d8e-9d0a-2f4b5c6d7e8f";
  struct Case {
    const char* name;
    std::optional<std::string> root_subject;
    std::optional<std::string_view> module;
    HomeSubject want;
  };
  // A plain subject seen from a child module is linked to the root, which is written as no module.
  // Seen from the root, given as nullopt or by name, it is local. The qualified form is
  // key@incarnation/subject: another module's key gives a link to that module, the module's own
  // key a local account. An empty id, an "@" in a plain id, an incarnation that is no UUID and an
  // upper-case key are invalid.
  const Case cases[] = {
      {"absent", std::nullopt, "docs", LocalAccount{}},
      {"NONE", "NONE", "docs", LocalAccount{}},
      {"plain in a child", " user:u1 ", "docs", LinkedHome{"user:u1", std::nullopt}},
      {"plain in the root", "user:u1", std::nullopt, LocalAccount{}},
      {"plain in the root by name", "user:u1", "root", LocalAccount{}},
      {"qualified elsewhere", "sales@" + uuid + "/user:u1", "docs", LinkedHome{"user:u1", "sales"}},
      {"qualified own module", "docs@" + uuid + "/user:u1", "docs", LocalAccount{}},
      {"bare prefix", "user:", "docs", InvalidHome{}},
      {"at in a plain id", "user:a@b", "docs", InvalidHome{}},
      {"bad incarnation", "sales@nope/user:u1", "docs", InvalidHome{}},
      {"bad key", "Sales@" + uuid + "/user:u1", "docs", InvalidHome{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps an absent subject apart from an empty one. The view points into the table's string,
    // which outlives the call.
    std::optional<std::string_view> text;
    if (c.root_subject) text = *c.root_subject;
    EXPECT_EQ(parse_home_subject(text, c.module), c.want);
  }
}

TEST(FirstPartyRedirects, MatchTheAppCallbackOnly) {
  const std::optional<std::string> app = "https://app.test";
  const std::vector<std::string> none;
  const std::vector<std::string> credential_modules{"sales"};
  struct Case {
    const char* uri;
    bool bound_app;
    // Points at one of the two lists above, which have to outlive the table.
    const std::vector<std::string>* modules;
    bool want;
  };
  // The port 443 is the default for https and makes no difference, while a query, user information
  // or a final slash does. A bound app refuses even the exact callback. With "sales" listed, the
  // app's own callback is turned away and the one under /modules/sales/modules/eu is taken.
  const Case cases[] = {
      {"https://app.test/auth/callback", false, &none, true},
      {"https://app.test:443/auth/callback", false, &none, true},
      {"https://app.test/auth/callback?x=1", false, &none, false},
      {"https://u@app.test/auth/callback", false, &none, false},
      {"https://app.test/auth/callback", true, &none, false},
      {"https://app.test/auth/callback", false, &credential_modules, false},
      {"https://app.test/modules/sales/modules/eu/auth/callback", false, &credential_modules, true},
      {"https://app.test/modules/sales/auth/callback/", false, &none, false},
      {"https://other.test/auth/callback", false, &none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_first_party_redirect(url::parse(c.uri), app, c.bound_app, *c.modules), c.want);
  }
  // Without an app address there is nothing to match, so the otherwise correct callback is
  // refused.
  EXPECT_FALSE(is_first_party_redirect(url::parse("https://app.test/auth/callback"), std::nullopt, false, none));
}

// A session with all that issuing uses: the database token goes into the pair, and the credential
// is what makes a refresh token possible. Tests change single fields of their own copy.
sealing::UserSession signed_in() {
  sealing::UserSession s;
  s.subject = "user:ann";
  s.email = "ann@example.org";
  s.surreal_token = "db-token";
  s.cred = sealing::SealedCred{"user", "ann@example.org", "pw"};
  s.key_epoch = 2;
  return s;
}

// Takes the whole header value with its scheme, so a caller has to write "Bearer " itself.
http::HeaderMap bearer(std::string_view value) {
  http::HeaderMap h;
  h.set("Authorization", value);
  return h;
}

TEST(BearerTokens, OpenOnlyExactBearerHeadersForTheResource) {
  const auto state = test::offline_state();
  const auto pair = issue_token_pair(state, signed_in(), "first-party");
  EXPECT_EQ(pair.scope, "https://kavro.test/mcp");
  EXPECT_EQ(pair.surrealdb_token, "db-token");
  EXPECT_EQ(pair.expires_in, 3600u);
  EXPECT_TRUE(pair.refresh_token.starts_with("kavro-rt."));

  auto opened = open_bearer_access_token(state, bearer("Bearer " + pair.access_token));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->subject, "user:ann");
  EXPECT_EQ(opened->key_epoch, 2u);
  // The session had a credential when the pair was issued, but the access token does not hand it
  // back.
  EXPECT_FALSE(opened->cred.has_value());
  EXPECT_EQ(opened->client_id, "first-party");

  struct Case {
    const char* name;
    std::optional<std::string> header;
  };
  // Each case departs from the accepted header in one respect. The scheme is matched with its case
  // and followed by exactly one blank. A refresh token is refused although the same call issued
  // it, so the two kinds cannot stand in for each other.
  const Case refusals[] = {
      {"no header", std::nullopt},
      {"empty", ""},
      {"lower-case scheme", "bearer " + pair.access_token},
      {"two spaces", "Bearer  " + pair.access_token},
      {"scheme alone", "Bearer "},
      {"refresh token", "Bearer " + pair.refresh_token},
      {"control byte", "Bearer " + pair.access_token + "\x01"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    http::HeaderMap h;
    // Leaves the header out for nullopt, so that a missing header and an empty one are two
    // separate cases.
    if (c.header) h.set("Authorization", *c.header);
    EXPECT_EQ(open_bearer_access_token(state, h), std::unexpected(401));
  }

  // Another public origin is another resource.
  auto elsewhere = state;
  // Only the origin differs in this copy; the keys are those that sealed the token. The refusal
  // therefore comes from the resource the token was issued for.
  elsewhere.public_origin = "https://other.test";
  EXPECT_EQ(open_bearer_access_token(elsewhere, bearer("Bearer " + pair.access_token)), std::unexpected(401));
}

TEST(BearerTokens, CallerModuleComesFromAnEngineRegistrationOnly) {
  const auto state = test::offline_state();
  auto session = signed_in();
  // A module the session claims for itself. What becomes of it depends on the client id: an engine
  // registration replaces it with its own module, another client clears it, and an empty client id
  // leaves it as it is.
  session.caller_module = "claimed";

  sealing::RegisteredClient engine;
  engine.issuer = state.issuer;
  engine.client_name = "kavro-engine:docs";
  // The sealed registration is itself the client id, so the client name, and with it the module
  // "docs", can be read back from the id under the registration key.
  const auto engine_id = sealing::seal_registered_client(state.registration_key, engine);
  auto pair = issue_token_pair(state, session, engine_id);
  EXPECT_EQ(open_bearer_access_token(state, bearer("Bearer " + pair.access_token))->caller_module, "docs");

  pair = issue_token_pair(state, session, "first-party");
  EXPECT_EQ(open_bearer_access_token(state, bearer("Bearer " + pair.access_token))->caller_module, std::nullopt);

  // No client is named here, so there is no registration to decide the module and the session's
  // value is carried over.
  pair = issue_token_pair(state, session, "");
  EXPECT_EQ(open_bearer_access_token(state, bearer("Bearer " + pair.access_token))->caller_module, "claimed");
}

TEST(BearerTokens, IssueWithoutCredentialOrWithAppTarget) {
  const auto state = test::offline_state();
  auto session = signed_in();
  session.cred.reset();
  // Without a credential the pair still comes back, with an empty string in place of the refresh
  // token.
  EXPECT_EQ(issue_token_pair(state, session, "c").refresh_token, "");
  session = signed_in();
  session.app_target = sealing::AppTarget{"docs", "stage", "0b7e1a6c-3c5b-4d8e-9d0a-2f4b5c6d7e8f"};
  // The session still holds "db-token", but a session with an app target does not pass it on.
  EXPECT_EQ(issue_token_pair(state, session, "c").surrealdb_token, "");
  // Empty tokens are written as empty strings and not left out, and the members keep this fixed
  // order.
  EXPECT_EQ(write_token_response(TokenResponse{"a", "", "Bearer", 3600, "r", "s"}),
            R"({"access_token":"a","surrealdb_token":"","token_type":"Bearer","expires_in":3600,)"
            R"("refresh_token":"r","scope":"s"})");
}

}  // namespace
}  // namespace kavro::oauth
