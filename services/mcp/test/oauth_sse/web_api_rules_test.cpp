// The rules the /api/web endpoints share, without a service: the known
// refusal texts of the module functions, the two record id forms, and the
// `$args` each bot endpoint sends for a body.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "web_api/bot_routes.hpp"
#include "web_api/call_runner.hpp"

namespace kavro::web_api {
namespace {

// Text that does not parse records a non-fatal failure quoting it, then a default-constructed
// value is returned, so the caller goes on with that instead of reading an empty result.
json::Value parsed(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? std::move(*value) : json::Value();
}

TEST(WebApiRules, DatabaseFailuresAreShownOnlyAsKnownTexts) {
  struct Case {
    std::string_view name, error, want;
  };
  // In the second row "bot is archived" starts at offset 0 and "no bot by that name" at 17, yet
  // the latter is wanted: table order decides, not position in the error. Matching is by
  // substring, so text around a known one is dropped.
  const std::vector<Case> cases = {
      {"plain", "database: An error occurred: no bot by that name", "no bot by that name"},
      {"two known texts: the earlier in the table", "bot is archived; no bot by that name", "no bot by that name"},
      {"case matters", "No bot by that name", "The request was refused."},
      {"unknown", "database: Found record: user:x", "The request was refused."},
      {"the last text", "x A direct message needs another participant. y",
       "A direct message needs another participant."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known_bot_error_text(c.error), c.want);
  }
}

TEST(WebApiRules, AnUncertainEndIsSaidAfterTheKnownText) {
  // The second argument says whether the end of the call is certain. With false, the message is
  // the known text, then ": ", then the fixed warning.
  const auto uncertain = web_call_refusal("database: An error occurred: bot is archived", false);
  EXPECT_EQ(uncertain.status, 400);
  EXPECT_EQ(uncertain.code, "bad_path");
  EXPECT_EQ(uncertain.message, "bot is archived: Completion is uncertain; inspect effects before retrying.");
  // The fallback text already ends in a full stop and the warning is joined the same way, which is
  // why ".:" is expected literally.
  EXPECT_EQ(web_call_refusal("connection reset", false).message,
            "The request was refused.: Completion is uncertain; inspect effects before retrying.");
  EXPECT_EQ(web_call_refusal("x bot is archived", true).message, "bot is archived");
}

TEST(WebApiRules, RecordIdsOfATable) {
  // The limit applies to the key alone: 200 letters pass although "bot_turn:" makes the whole text
  // 209 bytes long.
  const std::string key200(200, 'k');
  struct Case {
    std::string name, text;
    bool want;
  };
  // The angle bracket literal is split after its last escape because a hex escape takes every hex
  // digit that follows, and "abc" would be read as part of it.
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
       "abc\xE2\x9F\xA9",
       false},
      {"leading space", " bot_turn:abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_record_id_of(c.text, "bot_turn"), c.want);
  }
}

TEST(WebApiRules, ParsedRecordIds) {
  struct Case {
    std::string name, text;
    bool ok;
    std::string table, key;
  };
  // This parser takes more than is_record_id_of does: the angle bracket form and an empty table
  // both pass here. The overlong row is 2 + 255 = 257 bytes, one over the limit.
  const std::vector<Case> cases = {
      {"angle brackets",
       "bot_turn:\xE2\x9F\xA8"
       "abc\xE2\x9F\xA9",
       true, "bot_turn", "abc"},
      {"backquotes", "channel:`x1`", true, "channel", "x1"},
      {"empty table", ":abc", true, "", "abc"},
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
    // Rows that expect a refusal end here, since there is no table or key to compare.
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
  // Each helper takes a body through its decoder and its argument builder and writes compact text,
  // so the comparisons fix the order of the members as well as their values.
  const auto list = [](std::string_view body) {
    auto read = decode_list_body(parsed(body));
    EXPECT_TRUE(read.has_value()) << body;
    return json::write_compact(*bot_list_args(*read));
  };
  // Both results are dereferenced unchecked here and in the edit helper, so pass only bodies that
  // decode and whose names are accepted.
  const auto create = [](std::string_view body) {
    return json::write_compact(*bot_create_args(*decode_create_body(parsed(body))));
  };
  const auto edit = [](std::string_view body) {
    return json::write_compact(*bot_edit_args(*decode_edit_body(parsed(body))));
  };
  // An absent member and a null one give the same defaults.
  EXPECT_EQ(list("{}"), R"({"limit":50,"after":"","include_archived":false})");
  EXPECT_EQ(list(R"({"after":null,"limit":null})"), R"({"limit":50,"after":"","include_archived":false})");
  // A negative limit is passed on as it came; this layer does not clamp it.
  EXPECT_EQ(list(R"({"limit":-5,"after":"k","include_archived":true})"),
            R"({"limit":-5,"after":"k","include_archived":true})");
  // The continuation may hold 128 bytes; one more is refused before any arguments are built.
  EXPECT_TRUE(bot_list_args(ListBody{std::nullopt, std::string(128, 'a'), std::nullopt}));
  const auto past = bot_list_args(ListBody{std::nullopt, std::string(129, 'a'), std::nullopt});
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, kNotABotKey);

  // On create, a missing or null readme is sent as an empty string, while a missing or null
  // summary is left out. An empty summary is still sent.
  EXPECT_EQ(create(R"({"name":" scout "})"), R"({"name":"scout","readme":""})");
  EXPECT_EQ(create(R"({"name":"scout","readme":null,"summary":null})"), R"({"name":"scout","readme":""})");
  EXPECT_EQ(create(R"({"name":"scout","summary":""})"), R"({"name":"scout","readme":"","summary":""})");

  // On edit, what is not given is not sent, readme included, so an empty readme stays distinct
  // from an untouched one. A null init_query counts as not given.
  EXPECT_EQ(edit(R"({"name":"scout"})"), R"({"name":"scout"})");
  EXPECT_EQ(edit(R"({"name":"scout","new_name":null,"init_query":null})"), R"({"name":"scout"})");
  EXPECT_EQ(edit(R"({"name":"a","new_name":" b ","readme":"","summary":"s"})"),
            R"({"name":"a","new_name":"b","readme":"","summary":"s"})");

  const auto read = decode_read_body(parsed(R"({"name":"  scout  "})"));
  EXPECT_EQ(json::write_compact(*bot_read_args(*read)), R"({"name":"scout","limit":50,"legacy":false})");
  // The backquotes are checked but not removed: the id is sent on as written.
  const auto turn = decode_turn_body(parsed(R"({"turn":"bot_turn:`t1`"})"));
  EXPECT_EQ(json::write_compact(*bot_outcome_args(*turn)), R"({"turn":"bot_turn:`t1`"})");
}

TEST(WebApiRules, BotNamesCountCharactersAfterTrimming) {
  // Each round adds one three-byte character, so the result is 64 characters in 192 bytes and
  // would fail a limit counted in bytes.
  std::string wide64;
  for (int i = 0; i < 64; ++i) wide64 += "\xE2\x82\xAC";
  EXPECT_EQ(checked_bot_name("  " + std::string(64, 'x') + "  "), std::string(64, 'x'));
  EXPECT_EQ(checked_bot_name(wide64), wide64);
  EXPECT_EQ(checked_bot_name("\xE2\x80\x83 scout \xC2\xA0"), "scout");  // em space and no-break space
  // One character over the limit is refused, and so is a name with nothing left after trimming.
  EXPECT_FALSE(checked_bot_name(std::string(65, 'x')));
  EXPECT_FALSE(checked_bot_name(" \t\n"));
  EXPECT_FALSE(checked_bot_name(""));
}

}  // namespace
}  // namespace kavro::web_api
