// The rules the /api/web endpoints share, without a service: the known
// refusal texts of the module functions, the two record id forms, the
// `$args` each bot and conversation endpoint sends for a body, the person
// checks of account creation and the module API relay's form rules.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "web_api/account_routes.hpp"
#include "web_api/bot_refusals.hpp"
#include "web_api/bot_routes.hpp"
#include "web_api/call_runner.hpp"
#include "web_api/conversation_routes.hpp"
#include "web_api/module_api_relay.hpp"

namespace kavro::web_api {
namespace {

// Text that does not parse records a failure but does not stop the test: the caller gets a default
// json::Value, and the message shows the text that was refused.
json::Value parsed(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

// The result is the matched text itself, cut out of whatever surrounds it, or one general
// sentence. A raw database error such as "Found record: user:x" must never come through as
// written.
TEST(WebApiRules, DatabaseFailuresAreShownOnlyAsKnownTexts) {
  struct Case {
    std::string_view name, error, want;
  };
  // Matching looks for a known text anywhere in the failure and respects case. When two known
  // texts are present, the order of the table decides, not their order in the failure: "bot is
  // archived" stands first in the second row, yet "no bot by that name" is the result.
  const std::vector<Case> cases = {
      {"plain", "database: An error occurred: no bot by that name", "no bot by that name"},
      {"two known texts: the earlier in the table", "bot is archived; no bot by that name", "no bot by that name"},
      {"case matters", "No bot by that name", "The request was refused."},
      {"unknown", "database: Found record: user:x", "The request was refused."},
      {"the last text", "x A direct message needs another participant. y",
       "A direct message needs another participant."},
      // A refusal with words of its own is no text to show as written.
      {"a refusal's text", "An error occurred: bot not found", "The request was refused."},
      {"a stop's text", "An error occurred: no reply in progress", "The request was refused."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known_bot_error_text(c.error), c.want);
  }
}

// The second argument, false here, is what adds the sentence about uncertain completion. It is
// joined with ": " after the text's own full stop, so ".: " in the expected messages is intended,
// and a change to the joining breaks these exact comparisons.
TEST(WebApiRules, AnUncertainEndIsSaidAfterTheKnownText) {
  const auto uncertain = web_call_refusal("database: An error occurred: Message is unavailable.", false);
  EXPECT_EQ(uncertain.status, 400);
  EXPECT_EQ(uncertain.code, "bad_path");
  EXPECT_EQ(uncertain.message, "Message is unavailable.: Completion is uncertain; inspect effects before retrying.");
  // A failure with no known text still gets the warning, behind the general sentence, so the
  // caller learns that the call may have had effects.
  EXPECT_EQ(web_call_refusal("connection reset", false).message,
            "The request was refused.: Completion is uncertain; inspect effects before retrying.");
  // A failure that has a refusal of its own keeps that code and wording here: "x bot is archived"
  // gives bot_archived, not the bad_path that a merely known text gets above.
  const auto archived = web_call_refusal("x bot is archived", false);
  EXPECT_EQ(archived.code, "bot_archived");
  EXPECT_EQ(archived.message,
            "This bot is archived: restore it first.: Completion is uncertain; inspect effects before retrying.");
}

// A bot function's refusal a person can act on is named by its own code and
// said in words that say what to do; the first text of the table the
// failure carries decides.
TEST(WebApiRules, BotRefusalsAPersonCanActOnSayWhatToDo) {
  struct Case {
    std::string_view failure, code, words;
  };
  // The row with two texts fixes the order of the table: "no bot by that name" must be tried
  // before "bot is archived". The row for "no archived bot by that name" cannot be taken for it,
  // since the word "archived" breaks up the shorter text.
  const std::vector<Case> cases = {
      {"database: An error occurred: a bot by that name already exists", "bot_name_taken",
       "A bot by that name already exists: choose another name."},
      {"An error occurred: no archived bot by that name", "bot_not_archived",
       "There is no archived bot of that name: it may have been restored or renamed."},
      {"An error occurred: no bot by that name", "bot_not_found",
       "There is no bot of that name here: it may have been renamed or archived."},
      {"bot is archived; no bot by that name", "bot_not_found",
       "There is no bot of that name here: it may have been renamed or archived."},
      {"An error occurred: a reply is already in progress", "reply_in_progress",
       "The bot is still writing a reply in this conversation: wait for it to end, or stop it, then ask again."},
      {"An error occurred: Today's token limit for your account is reached", "token_limit",
       "Tokens per user per day is reached \u2014 it counts the last 24 hours and opens again as that usage ages out. "
       "An admin can raise it under Settings \u2192 Bots."},
      {"reply is not waiting for approval", "not_waiting",
       "This call no longer waits for approval: the reply has moved on or ended."},
      {"An error occurred: reply is not open", "reply_ended", "The reply has already ended."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    const auto refusal = bot_refusal_of(c.failure);
    // The refusal is optional and is dereferenced below, so a missing one has to end the test
    // here. That also skips the remaining rows and the stop checks.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(refusal->code, c.code);
    EXPECT_EQ(refusal->message, c.words);
  }
  // A turn the caller may not see is not named: only a stop says its reply ended.
  for (const std::string_view other :
       {"Message is unavailable.", "No bot by that name", "connection reset", "no reply in progress"}) {
    EXPECT_FALSE(bot_refusal_of(other)) << other;
  }
  // Unlike bot_refusal_of, this function returns a refusal for any failure it is given here. "no
  // reply in progress", which yields nothing in the loop above, becomes reply_ended, and a failure
  // it has no words for falls back to bad_path.
  const auto stop = stop_refusal_of("An error occurred: no reply in progress");
  EXPECT_EQ(stop.code, "reply_ended");
  EXPECT_EQ(stop.message, "There is no reply to stop: it has already ended.");
  EXPECT_EQ(stop_refusal_of("An error occurred: bot cannot ask itself").code, "bad_path");
}

// The check takes the whole text and the expected table, and accepts a bare key or one wrapped in
// backquotes or angle brackets. Nothing is trimmed, so a leading space refuses the id.
TEST(WebApiRules, RecordIdsOfATable) {
  const std::string key200(200, 'k');
  struct Case {
    std::string name, text;
    bool want;
  };
  // The length limit applies to the key alone: 200 letters pass although the "bot_turn:" prefix
  // makes the text 209 bytes long, and 201 letters fail. A key of digits only is refused, while
  // "1abc" passes because letters follow the digit. The angle bracket literal is split in two
  // because a hex escape would otherwise swallow the hex digits "1abc" after it.
  const std::vector<Case> cases = {
      {"plain key", "bot_turn:abc-1_Z", true},
      {"backquoted key", "bot_turn:`abc`", true},
      {"opening backquote only", "bot_turn:`abc", false},
      {"empty backquotes", "bot_turn:``", false},
      {"second colon", "bot_turn:a:b", false},
      {"other table", "bot:abc", false},
      {"200 letters", "bot_turn:" + key200, true},
      {"201 letters", "bot_turn:" + key200 + "k", false},
      {"angle brackets",
       "bot_turn:\xE2\x9F\xA8"
       "1abc\xE2\x9F\xA9",
       true},
      {"leading digit, as the engine casts it", "bot_turn:1abc", true},
      {"a number key", "bot_turn:123", false},
      {"leading space", " bot_turn:abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_record_id_of(c.text, "bot_turn"), c.want);
  }
}

// Parsing needs no expected table: it returns the table and the key with the wrapping removed, so
// "channel:`x1`" gives "channel" and "x1". An escaped backquote inside the key is refused, not
// unescaped.
TEST(WebApiRules, ParsedRecordIds) {
  struct Case {
    std::string name, text;
    bool ok;
    std::string table, key;
  };
  // The limit here covers the whole text, not the key: "t:" plus 255 letters is 257 bytes, one
  // more than the 256 allowed. Refused rows leave table and key empty because the loop moves on
  // before comparing them.
  const std::vector<Case> cases = {
      {"angle brackets",
       "bot_turn:\xE2\x9F\xA8"
       "abc\xE2\x9F\xA9",
       true, "bot_turn", "abc"},
      {"backquotes", "channel:`x1`", true, "channel", "x1"},
      {"empty table", ":abc", false, "", ""},
      {"escaped backquote", "bot_turn:`a\\`b`", false, "", ""},
      {"leading space", " bot_turn:abc", false, "", ""},
      {"longer than 256 bytes", "t:" + std::string(255, 'a'), false, "", ""},
      {"opening angle only",
       "bot_turn:\xE2\x9F\xA8"
       "abc",
       false, "", ""},
      {"empty angles", "bot_turn:\xE2\x9F\xA8\xE2\x9F\xA9", false, "", ""},
      {"no colon", "bot_turn", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = parse_record_id(c.text);
    ASSERT_EQ(parts.has_value(), c.ok);
    if (!parts) continue;
    EXPECT_EQ(parts->table, c.table);
    EXPECT_EQ(parts->key, c.key);
  }
}

// Each body's `$args`, in the order the members are sent.
TEST(WebApiRules, BotEndpointsSendTheirArgs) {
  struct Case {
    std::string_view name, body, want;
  };
  // The three helpers run the same path as a request body: decode it, build the arguments, write
  // them compactly. Comparing the written text checks the order of the members as well as their
  // values.
  const auto list = [](std::string_view body) {
    auto read = decode_list_body(parsed(body));
    EXPECT_TRUE(read.has_value()) << body;
    return json::write_compact(*bot_list_args(*read));
  };
  const auto create = [](std::string_view body) {
    return json::write_compact(*bot_create_args(*decode_create_body(parsed(body))));
  };
  const auto edit = [](std::string_view body) {
    return json::write_compact(*bot_edit_args(*decode_edit_body(parsed(body))));
  };
  // A null member counts as an absent one, so both take the defaults. A limit that is given passes
  // through unchanged, even -5: this step does not clamp it.
  EXPECT_EQ(list("{}"), R"({"limit":50,"after":"","include_archived":false})");
  EXPECT_EQ(list(R"({"after":null,"limit":null})"), R"({"limit":50,"after":"","include_archived":false})");
  EXPECT_EQ(list(R"({"limit":-5,"after":"k","include_archived":true})"),
            R"({"limit":-5,"after":"k","include_archived":true})");
  // The cursor may hold up to 128 letters; one more is refused with kNotABotKey before any
  // arguments are built.
  EXPECT_TRUE(bot_list_args(ListBody{std::nullopt, std::string(128, 'a'), std::nullopt}));
  const auto past = bot_list_args(ListBody{std::nullopt, std::string(129, 'a'), std::nullopt});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, kNotABotKey);

  // The name is trimmed and a missing readme is sent as "". A missing or null summary is left out
  // altogether, but an empty one is sent, so the receiver can tell "not given" from "given as
  // empty".
  EXPECT_EQ(create(R"({"name":" scout "})"), R"({"name":"scout","readme":""})");
  EXPECT_EQ(create(R"({"name":"scout","readme":null,"summary":null})"), R"({"name":"scout","readme":""})");
  EXPECT_EQ(create(R"({"name":"scout","summary":""})"), R"({"name":"scout","readme":"","summary":""})");

  // An edit sends only what the body sets. Filling in defaults, as creation does for readme, would
  // overwrite fields the caller never mentioned; an explicit "" is still sent as a new value.
  EXPECT_EQ(edit(R"({"name":"scout"})"), R"({"name":"scout"})");
  EXPECT_EQ(edit(R"({"name":"scout","new_name":null,"init_query":null})"), R"({"name":"scout"})");
  EXPECT_EQ(edit(R"({"name":"a","new_name":" b ","readme":"","summary":"s"})"),
            R"({"name":"a","new_name":"b","readme":"","summary":"s"})");

  // The body names only the bot, so limit and legacy come from the argument builder. In the turn
  // body below, the id is sent in the form it arrived in, backquotes included.
  const auto read = decode_read_body(parsed(R"({"name":"  scout  "})"));
  EXPECT_EQ(json::write_compact(*bot_read_args(*read)), R"({"name":"scout","limit":50,"legacy":false})");
  const auto turn = decode_turn_body(parsed(R"({"turn":"bot_turn:`t1`"})"));
  EXPECT_EQ(json::write_compact(*bot_outcome_args(*turn)), R"({"turn":"bot_turn:`t1`"})");
}

// The limit is 64 characters, counted after trimming and not in bytes: 64 euro signs take 192
// bytes and pass, and 64 letters with four spaces around them pass too. A name that is empty once
// trimmed is refused.
TEST(WebApiRules, BotNamesCountCharactersAfterTrimming) {
  std::string wide64;
  for (int i = 0; i < 64; ++i) wide64 += "\xE2\x82\xAC";
  EXPECT_EQ(checked_bot_name("  " + std::string(64, 'x') + "  "), std::string(64, 'x'));
  EXPECT_EQ(checked_bot_name(wide64), wide64);
  EXPECT_EQ(checked_bot_name("\xE2\x80\x83 scout \xC2\xA0"), "scout");  // em space and no-break space
  EXPECT_FALSE(checked_bot_name(std::string(65, 'x')));
  EXPECT_FALSE(checked_bot_name(" \t\n"));
  EXPECT_FALSE(checked_bot_name(""));
}

TEST(WebApiRules, ConversationEndpointsSendTheirArgs) {
  struct Case {
    std::string_view name, body, want;
  };
  // The order of the sent members is fixed by the builder, not by the body: in the last row "name"
  // comes last in the body but goes out before "create" and "as". Participants keep the order in
  // which they were given.
  const std::vector<Case> cases = {
      {"defaults", R"({"participants":["bot:a"]})", R"({"kind":"dm","participants":["bot:a"],"name":""})"},
      {"create false is left out", R"({"participants":["bot:a"],"create":false,"kind":"room"})",
       R"({"kind":"room","participants":["bot:a"],"name":""})"},
      {"create true and as", R"({"participants":["user:b","bot:a"],"create":true,"as":"bot:a","name":"x"})",
       R"({"kind":"dm","participants":["user:b","bot:a"],"name":"x","create":true,"as":"bot:a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = decode_open_body(parsed(c.body));
    ASSERT_TRUE(body) << body.error();
    auto args = conversation_open_args(*body);
    ASSERT_TRUE(args);
    EXPECT_EQ(json::write_compact(*args), c.want);
  }
  // With no cursor, conversations send null where the bot list sends "", and there is no
  // include_archived member. The two list builders share ListBody but are not interchangeable.
  EXPECT_EQ(json::write_compact(*conversation_list_args(ListBody{})), R"({"limit":50,"after":null})");
  EXPECT_EQ(json::write_compact(*conversation_history_args(ChannelBody{"channel:a", 3, 9})),
            R"({"channel":"channel:a","limit":3,"before":9})");
  EXPECT_EQ(json::write_compact(*conversation_history_args(ChannelBody{"channel:a", std::nullopt, std::nullopt})),
            R"({"channel":"channel:a","limit":50,"before":null})");

  // Each wide character is two bytes, so 80 of them make 160 bytes and still pass; the added "a"
  // is the 81st character and is refused. An empty name is valid, as it is what an open request
  // without a name sends.
  std::string wide80, wide81;
  for (int i = 0; i < 80; ++i) wide80 += "\xC3\xA9";
  wide81 = wide80 + "a";
  EXPECT_TRUE(is_conversation_name(""));
  EXPECT_TRUE(is_conversation_name(wide80));
  EXPECT_FALSE(is_conversation_name(wide81));
  EXPECT_FALSE(is_conversation_name("a\x7F"));
  EXPECT_FALSE(is_conversation_name("a\xC2\x9F"));
  EXPECT_TRUE(is_conversation_name(" a "));  // nothing is trimmed, and spaces are no control characters
}

// Both checks trim Unicode white space at the ends and refuse control characters inside. Names are
// counted after trimming, so 80 letters and a trailing space pass. An email keeps its letter case,
// and white space within it is refused.
TEST(WebApiRules, PersonNamesAndEmails) {
  EXPECT_EQ(checked_person_name(" \tAda\xE2\x80\x83"), "Ada");  // an em space is white space
  EXPECT_EQ(checked_person_name(std::string(80, 'n') + " "), std::string(80, 'n'));
  EXPECT_FALSE(checked_person_name(std::string(81, 'n')));
  EXPECT_FALSE(
      checked_person_name("A\xC2\x85"
                          "B"));  // U+0085 inside
  EXPECT_EQ(checked_person_email(" Ada@Example.org "), "Ada@Example.org");
  EXPECT_FALSE(
      checked_person_email("a\xE2\x80\x83"
                           "b@c"));  // white space inside
  EXPECT_FALSE(checked_person_email("a\x7F@c"));
  EXPECT_TRUE(checked_person_email("\xC3\xA9@c"));

  // The password is 36 lowercase hex digits, and two calls in a row must not give the same one.
  const auto one = temporary_password();
  EXPECT_EQ(one.size(), 36U);
  EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(one, temporary_password());

  // The answer must be an object with an id in the user table and must_reset_password as a real
  // boolean; the text "true" does not count. An array around the object is refused here, whereas
  // module_api_answer unwraps one.
  EXPECT_TRUE(is_created_account(parsed(R"({"id":"user:x1","must_reset_password":true})")));
  EXPECT_FALSE(is_created_account(parsed(R"({"id":"bot:x1","must_reset_password":true})")));
  EXPECT_FALSE(is_created_account(parsed(R"({"id":"user:x1","must_reset_password":"true"})")));
  EXPECT_FALSE(is_created_account(parsed(R"({"id":"user:x1"})")));
  EXPECT_FALSE(is_created_account(parsed(R"([{"id":"user:x1","must_reset_password":true}])")));
}

TEST(WebApiRules, ModuleApiPathsMethodsAndQueries) {
  struct PathCase {
    std::string capture, want;  // "" for refused
  };
  // Slashes at both ends are dropped and one leading slash is put back, so the 200 byte limit
  // applies to the path without it. Empty, "." and ".." segments are refused, not resolved. A
  // percent sign is refused too, so an encoded slash cannot slip in as part of a segment.
  const std::vector<PathCase> paths = {
      {"ping", "/ping"},
      {"/a/b/", "/a/b"},
      {"//a.b/c-d_e//", "/a.b/c-d_e"},
      {"a//b", ""},
      {"a/./b", ""},
      {"a/..", ""},
      {"/", ""},
      {"a b", ""},
      {"a%2Fb", ""},
      {std::string(200, 'p'), "/" + std::string(200, 'p')},
      {std::string(201, 'p'), ""},
  };
  for (const auto& c : paths) {
    SCOPED_TRACE(c.capture);
    const auto path = module_api_path(c.capture);
    // An accepted path starts with "/", so the empty string can stand for a refusal without
    // ambiguity.
    EXPECT_EQ(path ? *path : "", c.want);
  }
  // Methods are matched in upper case and returned in lower case, which is why "get" is refused
  // although it looks like a valid result.
  EXPECT_EQ(module_api_method("PATCH"), "patch");
  for (const auto* method : {"HEAD", "OPTIONS", "get", "TRACE"}) EXPECT_FALSE(module_api_method(method)) << method;

  struct QueryCase {
    std::string name, query, want;  // "" for refused
  };
  // The text starts with "&", so these 20 pairs also show that an empty pair at the front is not
  // counted.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "&n" + std::to_string(i) + "=v";
  // The limit counts pairs, not distinct names: a 21st pair is refused even though it repeats n0.
  // A repeated name keeps its first position but takes the last value, so x stays ahead of y and
  // holds "2". The check for unusable characters sees the decoded value, as the escaped
  // replacement character and C1 control show.
  const std::vector<QueryCase> queries = {
      {"none", "", "{}"},
      {"last value kept", "x=1&y=a+b&x=2", R"({"x":"2","y":"a b"})"},
      {"name without value", "flag", R"({"flag":""})"},
      {"20 names", twenty, ""},  // checked below
      {"21st pair repeating a name", twenty + "&n0=w", ""},
      {"value of 201 bytes", "x=" + std::string(201, 'v'), ""},
      {"value of 200 bytes", "x=" + std::string(200, 'v'), R"({"x":")" + std::string(200, 'v') + R"("})"},
      {"replacement character", "x=%EF%BF%BD", ""},
      {"C1 control", "x=%C2%80", ""},
  };
  for (const auto& c : queries) {
    SCOPED_TRACE(c.name);
    const auto query = module_api_query(c.query);
    if (c.name == "20 names") {
      ASSERT_TRUE(query);
      EXPECT_EQ(query->members().size(), 20U);
      continue;
    }
    EXPECT_EQ(query ? json::write_compact(*query) : "", c.want);
  }
  // The two refusals have different messages: 2001 bytes is reported as too large, while a byte
  // that is not valid UTF-8 once decoded is reported as not usable.
  EXPECT_EQ(module_api_query(std::string(2001, 'q')).error().message, "The query string is too large.");
  EXPECT_EQ(module_api_query("x=%FF").error().message, "The query string is not usable.");
}

TEST(WebApiRules, ModuleApiAnswers) {
  struct Case {
    std::string_view name, value;
    int status;  // 0 for unavailable
    std::string_view body;
  };
  // A status must be a whole number from 100 to 599; anything else makes the answer unavailable.
  // For 503 and 599 the body is replaced with a fixed error, even when none was sent. A text body
  // holding a JSON object is relayed as that object, so it is not encoded twice, while "hello"
  // stays a JSON string. An answer inside a one-element array is unwrapped first.
  const std::vector<Case> cases = {
      {"text holding an object", R"({"status":201,"body":"{\"a\":1}"})", 201, R"({"a":1})"},
      {"plain text", R"({"status":200,"body":"hello"})", 200, R"("hello")"},
      {"no body", R"({"status":204})", 204, "null"},
      {"array of the object", R"([{"status":200,"body":[1]}])", 200, "[1]"},
      {"a failure hides its body", R"({"status":503,"body":"inner detail"})", 503,
       R"({"error":"The module API failed."})"},
      {"599", R"({"status":599})", 599, R"({"error":"The module API failed."})"},
      {"100", R"({"status":100})", 100, "null"},
      {"99", R"({"status":99})", 0, ""},
      {"600", R"({"status":600})", 0, ""},
      {"status as text", R"({"status":"200"})", 0, ""},
      {"fractional status", R"({"status":200.5})", 0, ""},
      {"no status", R"({"body":1})", 0, ""},
      {"not an object", R"("hi")", 0, ""},
      {"empty array", R"([])", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = module_api_answer(parsed(c.value));
    // Status 0 marks the rows with no answer, which works because 0 lies outside the accepted
    // range. Presence is settled before the status and body are read.
    ASSERT_EQ(answer.has_value(), c.status != 0);
    if (!answer) continue;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(json::write_compact(answer->body), c.body);
  }
}

}  // namespace
}  // namespace kavro::web_api
