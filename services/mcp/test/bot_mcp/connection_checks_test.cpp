// The checks and replies the web connection endpoints share, and the
// transport rule of a connection's address, without a service: the write
// rules in their order, the save function's $args, the redaction of rows,
// the known-text refusals and the OAuth callback address.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot_mcp/destination.hpp"
#include "env_guard.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "web_api/bot_connections.hpp"

namespace kavro::web_api {
namespace {

// A text that does not parse fails the test, but a default value is still returned so that the
// caller can go on.
json::Value parsed(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// Gives the refusal of a body, or nothing when it is accepted. The body has to decode first, so
// that a refusal comes from the write rules and not from the reader.
std::optional<std::string> refusal_of(std::string_view body) {
  auto write = decode_connection_write(parsed(body));
  EXPECT_TRUE(write.has_value()) << body << ": " << (write ? "" : write.error());
  if (!write) return "undecodable";
  return validate_connection_write(*write);
}

TEST(ConnectionChecks, AWriteIsRefusedWithItsFirstFailingRule) {
  // The prefix has 8 bytes and 2041 more make 2049.
  const std::string long_url = "https://" + std::string(2041, 'a');  // 2049 bytes
  // The prefix has 8 characters, so this name has 58, one more than the rule text allows. The
  // cases also take its first 57 characters, which must be accepted.
  const std::string rule58 = "mcp_use_" + std::string(50, 'a');
  // These 65 strings serve twice: as the connection's scopes and as the tools of one bot.
  std::string many_scopes = "[";
  for (int i = 0; i < 65; ++i) many_scopes += std::string(i ? "," : "") + "\"s\"";
  many_scopes += "]";
  // The bot key "B" would be refused for its capital letter as well. The case expects the text
  // about the list, which shows that the number of bots is checked before their keys.
  std::string many_bots = "[";
  for (int i = 0; i < 33; ++i) many_bots += std::string(i ? "," : "") + R"({"bot":"B"})";
  many_bots += "]";
  const std::string name = "The connection name must be 1 to 32 lower-case letters and digits, starting with a letter.";
  const std::string url(kServerAddressRefused);
  const std::string https =
      "The server address must start with https://; http:// is taken only for an address on this machine "
      "(localhost, 127.x.x.x or [::1]) with Allow a private address ticked.";
  const std::string auth = "The authentication must be OAuth or Bearer, written oauth or bearer.";
  const std::string rule =
      "The use rule must name a function mcp_use_ followed by a lower-case letter, then lower-case letters, digits "
      "or underscores, at most 57 characters in all.";
  const std::string needs_id = "An OAuth client secret needs its OAuth client id: enter both.";
  const std::string priv =
      "The server address is on a private or local network: to connect there, tick Allow a private address (the "
      "operator must allow private addresses too). Link-local, multicast and reserved addresses are never reached.";
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  // Most bodies break one rule and keep the rest valid, so the text names the rule that failed.
  // Leaving a member out and giving it empty are not always the same: an empty setup_url or
  // client_id is accepted, while an empty use_rule is refused.
  const std::vector<Case> cases = {
      {R"({"name":"a","url":"https://x.example/mcp"})", std::nullopt},
      {R"({"name":"docs2","url":"https://x.example/mcp","auth":"bearer","setup_url":"","scopes":[],"client_id":"",
           "client_secret":"","use_rule":"mcp_use_a","bots":[{"bot":"scout-1","tools":null}]})",
       std::nullopt},
      {R"({"name":"Docs","url":"https://x.example"})", name},
      {R"({"name":"2docs","url":"https://x.example"})", name},
      {R"({"name":"do-cs","url":"https://x.example"})", name},
      {R"({"name":"","url":"https://x.example"})", name},
      {R"({"name":")" + std::string(33, 'a') + R"(","url":"https://x.example"})", name},
      {R"({"name":"docs","url":"HTTPS://x.example"})", url},
      {R"({"name":"docs","url":")" + long_url + R"("})", url},
      {R"({"name":"docs","url":"https://x.example/a b"})", url},
      {R"({"name":"docs","url":"https://x.example/a\tb"})", url},
      {R"({"name":"docs","url":"https://x\u00a0.example"})", url},
      // A bad url and a bad auth: the url's text.
      {R"({"name":"docs","url":"ftp://x","auth":"Bearer"})", url},
      {R"({"name":"docs","url":"https://x.example","setup_url":"x"})",
       "The setup address must start with http:// or https://, hold no spaces, and be at most 2048 characters "
       "long."},
      {R"({"name":"docs","url":"https://x.example","auth":"Bearer"})", auth},
      {R"({"name":"docs","url":"https://x.example","use_rule":""})", rule},
      {R"({"name":"docs","url":"https://x.example","use_rule":"mcp_use_1"})", rule},
      {R"({"name":"docs","url":"https://x.example","use_rule":")" + rule58 + R"("})", rule},
      {R"({"name":"docs","url":"https://x.example","use_rule":")" + rule58.substr(0, 57) + R"("})", std::nullopt},
      {R"({"name":"docs","url":"https://x.example","client_id":"a b"})",
       "The OAuth client id must hold no spaces or control characters and be at most 2048 characters long."},
      // The secret's own rule comes before the client id rule.
      {R"({"name":"docs","url":"https://x.example","client_secret":"a\nb"})",
       "The OAuth client secret must hold no control characters and be at most 8192 characters long."},
      {R"({"name":"docs","url":"https://x.example","client_secret":"a b","client_id":"c"})", std::nullopt},
      {R"({"name":"docs","url":"https://x.example","client_secret":"s"})", needs_id},
      {R"({"name":"docs","url":"https://x.example","client_secret":"s","client_id":""})", needs_id},
      {R"({"name":"docs","url":"https://x.example","scopes":)" + many_scopes + "}", "Choose a shorter list."},
      {R"({"name":"docs","url":"https://x.example","scopes":[""]})", "Choose a shorter list."},
      {R"({"name":"docs","url":"https://x.example","bots":)" + many_bots + "}", "Choose a shorter list."},
      {R"({"name":"docs","url":"https://x.example","bots":[{"bot":"Scout"}]})",
       "A bot it serves is not in this module: choose the bots under Bots it serves again."},
      {R"({"name":"docs","url":"https://x.example","bots":[{"bot":"s","tools":)" + many_scopes + "}]}",
       "Choose a shorter list."},
      // The address carries a token: https, or http to a loopback host with allow_private.
      {R"({"name":"docs","url":"http://docs.example/mcp"})", https},
      {R"({"name":"docs","url":"http://"})", https},
      {R"({"name":"docs","url":"http://127.0.0.1:9/mcp","allow_private":true})", std::nullopt},
      {R"({"name":"docs","url":"http://10.0.0.1/mcp","allow_private":true})", https},
      // And goes only where a connection may: a private or local address
      // with its box ticked, link-local and metadata addresses never.
      {R"({"name":"docs","url":"http://127.0.0.1:9/mcp"})", priv},
      {R"({"name":"docs","url":"https://10.1.2.3/mcp"})", priv},
      {R"({"name":"docs","url":"https://10.1.2.3/mcp","allow_private":false})", priv},
      {R"({"name":"docs","url":"https://[fd00::1]/mcp"})", priv},
      {R"({"name":"docs","url":"https://10.1.2.3/mcp","allow_private":true})", std::nullopt},
      {R"({"name":"docs","url":"https://169.254.169.254/mcp","allow_private":true})", priv},
  };
  // The operator allows private addresses, as on the local stack.
  test::EnvGuard env;
  // The cases that accept a private address with its box ticked depend on this setting. Without it
  // they get the private-address text, as the next test shows.
  env.set("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto refusal = refusal_of(c.body);
    EXPECT_EQ(refusal, c.want);
    // The endpoints answer with the check's words as they are.
    if (refusal) {
      EXPECT_EQ(connection_error_text(*refusal), *refusal);
    }
  }
}

// Without the operator's allowance a ticked box opens no private address.
TEST(ConnectionChecks, APrivateAddressNeedsTheOperatorToo) {
  test::EnvGuard env;
  env.unset("KAVRO_OUTBOUND_ALLOW_PRIVATE");
  // A private address over https and a loopback address over http both stop at the same text, so
  // neither way round the operator's setting is open.
  EXPECT_EQ(refusal_of(R"({"name":"docs","url":"https://10.1.2.3/mcp","allow_private":true})"),
            std::string(bot_mcp::kPrivateAddressRefused));
  EXPECT_EQ(refusal_of(R"({"name":"docs","url":"http://127.0.0.1:9/mcp","allow_private":true})"),
            std::string(bot_mcp::kPrivateAddressRefused));
  // A public address is accepted even with the box ticked, as the operator's setting concerns
  // private addresses only.
  EXPECT_EQ(refusal_of(R"({"name":"docs","url":"https://docs.example/mcp","allow_private":true})"), std::nullopt);
}

TEST(ConnectionChecks, BodiesAreReadStrictly) {
  // Each body has one fault: no url, null where a list of bots belongs, a bot entry without its
  // key, an unknown member inside an entry, a text where a boolean belongs, and an unknown member
  // at the top.
  const std::vector<std::string_view> refused = {
      R"({"name":"a"})",
      R"({"name":"a","url":"https://x","bots":null})",
      R"({"name":"a","url":"https://x","bots":[{"tools":[]}]})",
      R"({"name":"a","url":"https://x","bots":[{"bot":"b","extra":1}]})",
      R"({"name":"a","url":"https://x","enabled":"yes"})",
      R"({"name":"a","url":"https://x","bearer":"t"})",
  };
  for (const auto body : refused) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(decode_connection_write(parsed(body)).has_value());
  }
  // The empty body is exactly {}. A member the endpoint does not know is refused, not ignored.
  EXPECT_TRUE(decode_empty_body(parsed("{}")).has_value());
  EXPECT_FALSE(decode_empty_body(parsed(R"({"bot":"x"})")).has_value());
  EXPECT_FALSE(decode_remove_body(parsed(R"({"bot":"x"})")).has_value());
}

TEST(ConnectionChecks, SaveArgsCarryWhatIsGivenAndNeverTheClientSecret) {
  // The body mixes values that are empty, null and false with members left out, since the
  // arguments have to keep most of these apart. The secret is a string found nowhere else, so a
  // plain search is enough to detect it.
  auto write = decode_connection_write(parsed(
      R"({"name":"docs","url":"https://x.example","setup_url":"","auth":null,"enabled":false,"client_id":"",
          "client_secret":"kvleak-s3cret-qwzmtrpx","scopes":["a"],"bots":[{"bot":"a"},{"bot":"b","tools":null},{"bot":"c","tools":[]}]})"));
  ASSERT_TRUE(write.has_value());
  // Without a bot the arguments hold the connection alone. The null auth becomes "oauth", the
  // empty setup_url and client_id are written as empty, and members that were not given, such as
  // use_rule, are left out.
  EXPECT_EQ(json::write_compact(connection_save_args(*write, nullptr)),
            R"({"name":"docs","url":"https://x.example","auth":"oauth","setup_url":"","enabled":false,)"
            R"("client_id":"","scopes":["a"]})");
  // The three ways to give a bot's tools stay distinct: left out writes no member, null writes
  // null, and an empty list writes an empty list.
  const std::string tail[] = {R"("bot":"a"})", R"("bot":"b","tools":null})", R"("bot":"c","tools":[]})"};
  for (std::size_t i = 0; i < 3; ++i) {
    // One set of arguments covers one bot, so a connection serving three bots yields three sets.
    const auto args = json::write_compact(connection_save_args(*write, &write->bots[i]));
    EXPECT_TRUE(args.ends_with(tail[i])) << args;
    EXPECT_EQ(args.find("kvleak-s3cret-qwzmtrpx"), std::string::npos);
  }
}

TEST(ConnectionChecks, RowsLoseTheirSecretsAndKeepTheirOwnNestedValues) {
  struct Case {
    std::string_view row, want;
  };
  // Only the top level is redacted, so the token inside "inner" stays. A boolean client_secret
  // becomes client_secret_stored and replaces a value already there: false over true gives false.
  // A client_secret that is a text is dropped, and the stored flag in that row stays false. A
  // value that is no object is left as it is.
  const std::vector<Case> cases = {
      {R"({"name":"a","client_secret":true,"credential_key":"mcp_a","bearer":"b","secret":"s","token":"t",)"
       R"("access_token":"x","refresh_token":"y","inner":{"token":"kept"}})",
       R"({"name":"a","inner":{"token":"kept"},"client_secret_stored":true})"},
      {R"({"client_secret":"plain","client_secret_stored":false})", R"({"client_secret_stored":false})"},
      {R"({"client_secret":false,"client_secret_stored":true})", R"({"client_secret_stored":false})"},
      {R"(["credential_key"])", R"(["credential_key"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    auto row = parsed(c.row);
    // The row is changed in place, so the value parsed above is the one written out below.
    redact_connection_row(row);
    EXPECT_EQ(json::write_compact(row), c.want);
  }
}

// The connection functions' and the sign-in's texts are answered in the
// page's words; a text that may quote a credential, or that is none of
// theirs, only as refused.
TEST(ConnectionChecks, FailuresAreShownOnlyAsKnownTextsInThePagesWords) {
  const std::string refused = "The request was refused.";
  const std::string missing = "There is no connection of that name: it may have been removed.";
  const std::string bot = "A bot it serves is not in this module: choose the bots under Bots it serves again.";
  struct Case {
    std::string_view failure, want;
  };
  // A known text is found inside a longer one, as after "db: ", but its letter case counts:
  // "Connection not found" is only refused. When two known texts appear, the one about the bot
  // wins. Wording that looks like a credential outranks them, so "refresh_token=abc bot not found"
  // says nothing about the bot. The https text maps to itself, so a text already in the page's
  // words passes unchanged.
  const std::vector<Case> cases = {
      {"db: connection not found", missing},
      {"db: Connection not found", refused},
      {"bot not found; connection not found", bot},
      {"Authorization: Bearer x; connection not found", refused},
      {"refresh_token=abc bot not found", refused},
      {"CLIENT_SECRET=abc", refused},
      {"oauth callback failed: code=123", refused},
      {"oauth callback failed: HTTP 400",
       "The OAuth sign-in did not finish: the server did not accept it. Choose Save and sign in to try again."},
      {"oauth discovery failed: HTTP error: mcp destination is not allowed",
       "The server at the server address offers no OAuth sign-in that could be read: check the server address, or "
       "choose Bearer."},
      {"oauth has not been started for this connection",
       "No OAuth sign-in of this connection is under way: choose Save and sign in to start one."},
      {"database: SurrealDB query error: \"An error occurred: administrator required\"",
       "Only an administrator may manage bot connections."},
      {"connection name must be a letter, then letters or numbers, at most 32 characters",
       "The connection name must be 1 to 32 lower-case letters and digits, starting with a letter."},
      {"connection credential name is already used",
       "A setting of this module already has this connection's credential name: choose another connection name."},
      {"mcp connection docs destination is not allowed", bot_mcp::kPrivateAddressRefused},
      {bot_mcp::kHttpsRequired, bot_mcp::kHttpsRequired},
      {"module must be a valid module identifier", refused},
      {"", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    EXPECT_EQ(connection_error_text(c.failure), c.want);
  }
  // The second argument says that the effect is uncertain. The known text is still put into the
  // page's words, and the warning is added after it; the status stays 400.
  const auto uncertain = classify_connection_error("x bot not found", true);
  EXPECT_EQ(uncertain.status, 400);
  EXPECT_EQ(uncertain.body, R"({"ok":false,"error":")" + bot +
                                R"( Completion is uncertain; inspect effects before retrying.","code":"bad_path"})");
}

TEST(ConnectionChecks, RepliesSortTheirMembers) {
  std::vector<json::Member> extra;
  // The extra member is added after the fixed ones in the code but has to come out between
  // "effect" and "result", in the order of the names. The result's own members are sorted too,
  // from b, a to a, b.
  extra.push_back({"redirect_prefix", json::Value::string("p"), {}});
  const auto reply = connection_reply(parsed(R"({"b":1,"a":2})"), false, std::move(extra));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"effect":"confirmed","redirect_prefix":"p","result":{"a":2,"b":1}})");
  // An uncertain reply without a result still holds the member, written as null, so a reader can
  // count on its being there.
  EXPECT_EQ(connection_reply(json::Value(), true).body, R"({"effect":"uncertain","result":null})");
}

TEST(ConnectionChecks, TheCallbackAddressIsTheOriginTheModulePathAndTheName) {
  const std::string origin_error = std::string(kOriginNotConfigured);
  struct Case {
    std::string_view origin;
    std::vector<std::string> keys;
    std::string_view name;
    // Folding the address and the refusal into one string lets a single comparison check both
    // which of the two came back and what it says.
    std::string want;  // the address, or "!" and the refusal
  };
  const std::vector<Case> cases = {
      {"https://app.example", {}, "docs", "https://app.example/bots/connections/callback/docs"},
      {" https://app.example// ", {}, "docs", "https://app.example/bots/connections/callback/docs"},
      {"http://127.0.0.1:5173",
       {"m1", "m2"},
       "a",
       "http://127.0.0.1:5173/modules/m1/modules/m2/bots/connections/callback/a"},
      {"https://app.example/path", {}, "docs", "!" + origin_error},
      {"https://user@app.example", {}, "docs", "!" + origin_error},
      {"https://", {}, "docs", "!" + origin_error},
      {"", {}, "docs", "!" + origin_error},
      {"ftp://app.example", {}, "docs", "!" + origin_error},
      {"https://app.example",
       {"M1"},
       "docs",
       "!This module's address cannot receive an OAuth sign-in: a module key on its path holds characters other "
       "than lower-case letters, digits, - and _."},
      {"https://app.example",
       {},
       "Docs",
       "!The connection name must be 1 to 32 lower-case letters and digits, starting with a letter."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    // The module key and the connection name are checked here as well, because both become parts
    // of the address's path.
    const auto got = connection_callback_url(c.origin, c.keys, c.name);
    EXPECT_EQ(got ? *got : "!" + got.error(), c.want);
  }
}

TEST(ConnectionTransport, OnlyHttpsOrALoopbackHostWithAllowPrivateMayCarryAToken) {
  struct Case {
    std::string_view url;
    bool allow_private;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://docs.example/mcp", false, true}, {"HTTPS://docs.example/mcp", false, true},
      {"http://docs.example/mcp", true, false},  {"http://127.0.0.1:9/mcp", false, false},
      {"http://127.0.0.1:9/mcp", true, true},    {"http://127.1.2.3/mcp", true, true},
      {"http://localhost:8080/mcp", true, true}, {"http://[::1]:8080/mcp", true, true},
      {"http://192.168.1.4/mcp", true, false},   {"http://localhost.example/mcp", true, false},
      {"ws://127.0.0.1/mcp", true, false},       {"not a url", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The check returns the refusal, so having no value means that the address is allowed.
    EXPECT_EQ(!bot_mcp::check_connection_transport(c.url, c.allow_private).has_value(), c.allowed);
  }
}

}  // namespace
}  // namespace kavro::web_api
