// The readers of fn::bot_ask's value, the outcome's written form, the row
// door's log labels and failure texts, the engine's fixed statements, and
// the two reply tables.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bot_rows/rows.hpp"
#include "bot_rows/turn_records.hpp"
#include "bot_turn/settlement.hpp"
#include "json/writer.hpp"
#include "json_text.hpp"
#include "run_awaitable.hpp"
#include "text/utf8.hpp"

namespace kavro::bot_turn {
namespace {

using test::json_value;

// The members every test turn shares, without the enclosing braces, so that a case can add members
// of its own. An added text has to begin with a comma.
constexpr std::string_view kTurn =
    R"("turn":"bot_turn:t1","reply":"channel_message:r1","channel":"channel:c1","name":"Scribe","actor":"user:ann")";

// Reads a turn of the shared members plus `extra`. A refusal is recorded as a failure but does not
// end the test: the caller then gets a default turn, and its own checks run on.
bot_rows::ClaimedTurn claimed(std::string_view extra) {
  auto t = bot_rows::claimed_turn_from_json(json_value("{" + std::string(kTurn) + std::string(extra) + "}"));
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return t.value_or(bot_rows::ClaimedTurn{});
}

TEST(ClaimedTurnReader, ReadsMembersWithTheirDefaultsAndBounds) {
  // With nothing added, each optional member takes its default; the rows below show which values
  // replace those defaults.
  const auto plain = claimed("");
  EXPECT_EQ(plain.turn, "bot_turn:t1");
  EXPECT_EQ(plain.actor, "user:ann");
  EXPECT_EQ(plain.key, "");
  EXPECT_EQ(plain.tool_call_budget, 256);
  EXPECT_EQ(plain.deadline_secs, 3600);
  EXPECT_EQ(plain.reply_char_cap, 500000);
  EXPECT_EQ(plain.tool_result_char_cap, 500000);
  EXPECT_FALSE(plain.parent);
  EXPECT_FALSE(plain.heartbeat);

  struct Case {
    std::string extra;
    std::int64_t budget, deadline, reply_cap, tool_cap;
  };
  // A whole number out of bounds is moved to the nearest bound: a deadline of 0 or -5 becomes 1, a
  // budget of -3 becomes 0, a cap of 900000 becomes 500000. A value of another kind (1.5, "7")
  // gives the default instead, and so does 9223372036854775808, one more than a signed 64-bit
  // integer holds: the deadline is then 3600, not a bound.
  const std::vector<Case> cases{
      {R"(,"deadline_secs":0,"tool_call_budget":-3,"reply_char_cap":0,"tool_result_char_cap":900000)", 0, 1, 1, 500000},
      {R"(,"deadline_secs":-5,"reply_char_cap":900000)", 256, 1, 500000, 500000},
      {R"(,"deadline_secs":1.5,"tool_call_budget":"7")", 256, 3600, 500000, 500000},
      {R"(,"deadline_secs":9223372036854775808,"tool_call_budget":12)", 12, 3600, 500000, 500000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const auto t = claimed(c.extra);
    EXPECT_EQ(t.tool_call_budget, c.budget);
    EXPECT_EQ(t.deadline_secs, c.deadline);
    EXPECT_EQ(t.reply_char_cap, c.reply_cap);
    EXPECT_EQ(t.tool_result_char_cap, c.tool_cap);
  }

  // A body that is exactly the one character "…" reads as empty. With a space after it, the body
  // is kept whole, so the comparison is exact and nothing is trimmed.
  EXPECT_EQ(claimed(",\"reply_body\":\"\xE2\x80\xA6\"").reply_body, "");
  EXPECT_EQ(claimed(",\"reply_body\":\"\xE2\x80\xA6 \"").reply_body, "\xE2\x80\xA6 ");
  // Only the JSON boolean counts; the text "true" leaves the flag off.
  EXPECT_FALSE(claimed(R"(,"heartbeat":"true")").heartbeat);
  EXPECT_TRUE(claimed(R"(,"heartbeat":true,"parent":"bot_turn:p","depth":-2)").heartbeat);
  // Unlike the budget, a negative depth is passed on as it came.
  EXPECT_EQ(claimed(R"(,"parent":"bot_turn:p","depth":-2)").depth, -2);
  // The entries are not checked here: the number 3 is kept beside the message, which makes two.
  EXPECT_EQ(claimed(R"(,"history":[{"role":"user","body":"hi"},3])").history.size(), 2u);
  // An array's first element is read like the object.
  const auto from_array = bot_rows::claimed_turn_from_json(json_value("[{" + std::string(kTurn) + "},{}]"));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->turn, "bot_turn:t1");
}

TEST(ClaimedTurnReader, RefusesWhatIsNotATurn) {
  // An empty array has no first element, and [3] has one that is no object. The last two are
  // objects that lack required members or hold one of the wrong type (a numeric actor). All get
  // the same general text.
  for (const std::string text : {"[]", "\"x\"", "3", "[3]", R"({"turn":"bot_turn:t1"})",
                                 R"({"turn":"bot_turn:t1","reply":"r","channel":"c","name":"n","actor":7})"}) {
    SCOPED_TRACE(text);
    const auto t = bot_rows::claimed_turn_from_json(json_value(text));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "Could not open the reply.");
  }
  // The folded flag is looked at before the required members: this object lacks reply, channel,
  // name and actor, yet it gets the text about folding and not the general one.
  const auto folded = json_value(R"({"folded":true,"turn":"bot_turn:t1"})");
  EXPECT_EQ(bot_rows::claimed_turn_from_json(folded).error(), "follow-up was folded into the running reply");
  // Without a user_message it is no folded outcome either.
  EXPECT_FALSE(bot_rows::ask_outcome_from_json(folded));
}

TEST(AskOutcomeReader, FoldedNoticeAndItsWrittenForm) {
  const auto folded = bot_rows::ask_outcome_from_json(
      json_value(R"([{"folded":true,"turn":"bot_turn:t1","user_message":"channel_message:m"}])"));
  ASSERT_TRUE(folded);
  // The written forms are compared as text, so the order of members and the explicit nulls are
  // part of what is fixed here. The status "open" is not in the value read; the outcome supplies
  // it.
  EXPECT_EQ(
      bot_rows::ask_outcome_json(*folded),
      R"({"outcome":"folded","turn":"bot_turn:t1","status":"open","user_message":"channel_message:m","parent":null,"depth":0})");
  // The flag has to be true: a turn and a user_message alone do not make a folded outcome.
  EXPECT_FALSE(bot_rows::ask_outcome_from_json(json_value(R"({"folded":false,"turn":"t","user_message":"m"})")));

  EXPECT_EQ(
      bot_rows::ask_outcome_json(bot_rows::ReplyOutcome{.turn = "bot_turn:t",
                                                        .status = "done",
                                                        .body = "Hi \"you\"",
                                                        .parent = "bot_turn:p",
                                                        .depth = 2,
                                                        .wait_deadline = std::nullopt}),
      R"({"outcome":"reply","turn":"bot_turn:t","status":"done","body":"Hi \"you\"","parent":"bot_turn:p","depth":2,"wait_deadline":null})");
  // Members not named in the initializer keep their defaults and are still written:
  // pending_module, parent and wait_deadline as null, depth as 0.
  EXPECT_EQ(
      bot_rows::ask_outcome_json(
          bot_rows::WaitingApprovalOutcome{.turn = "t", .status = "waiting-approval", .pending_tool = "query"}),
      R"({"outcome":"waiting-approval","turn":"t","status":"waiting-approval","pending_tool":"query","pending_module":null,"parent":null,"depth":0,"wait_deadline":null})");
  EXPECT_EQ(bot_rows::ask_outcome_json(
                bot_rows::EndedOutcome{.kind = "expired", .turn = "t", .status = "expired", .wait_deadline = "d"}),
            R"({"outcome":"expired","turn":"t","status":"expired","parent":null,"depth":0,"wait_deadline":"d"})");
  // A refusal names no turn, so its form has the reason and none of the turn's members.
  EXPECT_EQ(bot_rows::ask_outcome_json(bot_rows::RefusedOutcome{"no bot by that name"}),
            R"({"outcome":"refused","reason":"no bot by that name"})");
}

// Past the cap, the free text of the outcome is cut where its written form
// no longer fits, never the object: every answer parses, stays within the
// cap, holds the longest start of the text that fits, and says how long the
// whole text was. Escapes and multi-byte characters count as written.
TEST(AskOutcomeWithin, ShortensOnlyTheFreeTextAndSaysSo) {
  // Counted in code points of the written form, not in bytes.
  constexpr std::size_t kCap = 300;
  const auto reply = [](std::string body) {
    return bot_rows::AskOutcome{
        bot_rows::ReplyOutcome{"bot_turn:t1", "done", std::move(body), std::nullopt, 0, std::nullopt, {}}};
  };
  // `member` names the one free text of that kind of outcome, the only member that may be
  // shortened.
  struct Case {
    std::string name;
    bot_rows::AskOutcome outcome;
    std::string member;
  };
  const std::string mixed = "a\"b\\c\n\x01\xC3\xA9\xE2\x9C\x93";  // escapes and multi-byte characters
  // Filled with whole copies only, so it ends on a character boundary: 167 copies make 2004 bytes.
  std::string mixed_long;
  while (mixed_long.size() < 2000) mixed_long += mixed;
  const std::vector<Case> cases{
      {"short reply", reply("Hello"), "body"},
      {"long ASCII reply", reply(std::string(5000, 'x')), "body"},
      {"long reply of escapes and multi-byte characters", reply(mixed_long), "body"},
      {"refusal", bot_rows::AskOutcome{bot_rows::RefusedOutcome{std::string(900, 'r'), {}}}, "reason"},
      {"folded follow-up",
       bot_rows::AskOutcome{bot_rows::FoldedOutcome{"bot_turn:t1", "open", mixed_long, std::nullopt, 0, {}}},
       "user_message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = bot_rows::ask_outcome_json(c.outcome);
    const std::string text = bot_rows::ask_outcome_json_within(c.outcome, kCap);
    const auto shown = nlohmann::json::parse(text);  // throws on a cut object
    const auto full = nlohmann::json::parse(whole)[c.member].get<std::string>();
    const auto kept = shown[c.member].get<std::string>();
    // An outcome that fits comes back unchanged, without the members that tell of a cut. The short
    // reply takes this way.
    if (text::code_point_count(whole) <= kCap) {
      EXPECT_EQ(text, whole);
      continue;
    }
    EXPECT_LE(text::code_point_count(text), kCap);
    EXPECT_EQ(shown["truncated"], true);
    // The length told is that of the text itself, before escaping: 5000 for the long ASCII reply,
    // 1503 (167 times 9) for the mixed one.
    EXPECT_EQ(shown["full_chars"], text::code_point_count(full));
    // Ends the test if nothing was cut, since the step below needs at least one character after
    // the kept part.
    ASSERT_LT(kept.size(), full.size());
    EXPECT_EQ(full.substr(0, kept.size()), kept);
    // The next character would not have fitted.
    std::size_t next = kept.size() + 1;
    while (next < full.size() && (static_cast<unsigned char>(full[next]) & 0xC0) == 0x80) ++next;
    // Puts back exactly one more character, with its continuation bytes (10xxxxxx): the three
    // bytes of a check mark go in together. The other members stay as they are, so the length
    // grows by that character alone.
    auto longer = shown;
    longer[c.member] = full.substr(0, next);
    // The dump is compact and leaves non-ASCII characters unescaped, to count them as the written
    // form does. It may order the members differently, which does not change the count.
    EXPECT_GT(text::code_point_count(longer.dump(-1, ' ', false)), kCap);
  }
}

TEST(ReplyRefusalReader, AcceptsOnlyAnExactRefusal) {
  // The longest reason accepted; the case with one more "r" is invalid.
  const std::string max_reason(8000, 'r');
  // Three results are told apart: a refusal with its reason, a value that is no refusal, and a
  // refusal of the wrong form, which is an error.
  struct Case {
    std::string text;
    std::optional<std::string> reason;  // nothing: no refusal
    bool invalid = false;
  };
  // Once the outcome says "refused", everything else has to fit: a blank or missing reason, an
  // extra member or a second array element is an error, although the turn's reader ignores further
  // elements. Any other outcome, or none, is simply no refusal. A reason with spaces around it is
  // kept untrimmed.
  const std::vector<Case> cases{
      {R"({"outcome":"refused","reason":"closed for today"})", "closed for today"},
      {R"([{"outcome":"refused","reason":" padded "}])", " padded "},
      {R"({"outcome":"refused","reason":")" + max_reason + R"("})", max_reason},
      {R"({"outcome":"refused","reason":")" + max_reason + R"(r"})", std::nullopt, true},
      {R"({"outcome":"refused","reason":" \t "})", std::nullopt, true},
      {R"({"outcome":"refused","reason":"x","extra":1})", std::nullopt, true},
      {R"({"outcome":"refused"})", std::nullopt, true},
      {R"([{"outcome":"refused","reason":"x"},{}])", std::nullopt, true},
      {R"({"outcome":"reply","reason":"x"})", std::nullopt},
      {R"({"turn":"bot_turn:t"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut short, as two of the texts hold reasons of 8000 characters or more.
    SCOPED_TRACE(c.text.substr(0, 80));
    const auto r = bot_rows::reply_refusal_from_json(json_value(c.text));
    if (c.invalid) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "The module returned an invalid reply refusal.");
    } else {
      ASSERT_TRUE(r);
      // Compares the optionals themselves, so one check covers both the reason and its absence.
      EXPECT_EQ(*r, c.reason);
    }
  }
}

TEST(BotAskArgs, CarriesContextAndParentOnlyWhenGivenAndTheRunningDrives) {
  // Without a context or parent the members are left out, not written as null. This call has to
  // come before the drive below is declared, as it expects an empty `alive` list.
  EXPECT_EQ(json::write_compact(bot_rows::bot_ask_args("Scribe", "hi", "agent", std::nullopt, std::nullopt, false)),
            R"({"name":"Scribe","body":"hi","source":"agent","heartbeat":false,"alive":[]})");
  // Being in scope is enough for this drive's id to appear in `alive`; it is not passed to the
  // call.
  const bot_rows::LiveDrive running("mcp-1-2");
  EXPECT_EQ(
      json::write_compact(
          bot_rows::bot_ask_args("Scribe", "hi", "ui", json_value(R"({"page":"a"})"), "bot_turn:p", true)),
      R"({"name":"Scribe","body":"hi","source":"ui","heartbeat":true,"context":{"page":"a"},"parent":"bot_turn:p",)"
      R"("alive":["mcp-1-2"]})");
}

TEST(RowDoor, LogLabelsOfStatementsAndTurns) {
  EXPECT_EQ(bot_rows::operation_label("RETURN fn::bot_claim_lease($args);"), "bot_claim_lease");
  EXPECT_EQ(bot_rows::operation_label("RETURN fn::bots::claim($args);"), "bots::claim");
  // A label is taken only from a statement of exactly the form above. An empty name, a missing
  // semicolon, or a hyphen or space in the name gives the general label, as does a script that is
  // no single call.
  for (const std::string_view inline_statement :
       {std::string_view("RETURN fn::($args);"), std::string_view("RETURN fn::bot_claim_lease($args)"),
        std::string_view("RETURN fn::bot-claim($args);"), std::string_view("RETURN fn::bot claim($args);"),
        bot_rows::kToolBudgetScript}) {
    EXPECT_EQ(bot_rows::operation_label(inline_statement), "inline_bot_operation") << inline_statement;
  }
  const auto turn_of = [](const std::string& turn) {
    return bot_rows::log_turn_of(json_value(R"({"turn":")" + turn + R"("})"));
  };
  // 2048 bytes with the 9 of "bot_turn:" included; one more and the label is empty.
  const std::string longest = "bot_turn:" + std::string(2048 - 9, 'k');
  EXPECT_EQ(turn_of("bot_turn:"), "");
  EXPECT_EQ(turn_of("bot_turn:a"), "bot_turn:a");
  EXPECT_EQ(turn_of(longest), longest);
  EXPECT_EQ(turn_of(longest + "k"), "");
  // A hyphen is refused in a bare key. The key in angle brackets below passes, and keeps its
  // brackets.
  EXPECT_EQ(turn_of("bot_turn:a-b"), "");
  EXPECT_EQ(turn_of("bot_turn:\u27E8"
                    "1abc\u27E9"),
            "bot_turn:\u27E8"
            "1abc\u27E9");
  EXPECT_EQ(bot_rows::log_turn_of(json_value(R"({"turn":7})")), "");
}

TEST(RowDoor, AnswersOfBudgetAndState) {
  const auto expired = bot_rows::budget_outcome_from(json_value(R"([{"status":"expired","reason":"tokens"}])"));
  EXPECT_EQ(expired.status, "expired");
  EXPECT_EQ(expired.reason, "tokens");
  // Without a status to read, the turn counts as open, with no reason.
  for (const std::string text : {"{}", "3"}) {
    const auto open = bot_rows::budget_outcome_from(json_value(text));
    EXPECT_EQ(open.status, "open");
    EXPECT_FALSE(open.reason);
  }
  // The default stands in for a missing status only; an empty one stays empty.
  EXPECT_EQ(bot_rows::budget_outcome_from(json_value(R"({"status":""})")).status, "");

  EXPECT_TRUE(bot_rows::stop_requested_from(json_value(R"([{"stop":true}])")));
  // Only a boolean true in the member `stop` asks for a stop. The text "true" does not, nor does a
  // bare true outside an object.
  for (const std::string text : {R"({"stop":"true"})", "{}", "[]", "true"})
    EXPECT_FALSE(bot_rows::stop_requested_from(json_value(text)));
}

TEST(RowDoor, ReplyErrorTextShowsOnlyKnownTexts) {
  // The known text is found behind whatever prefix the failure carries. Some are replaced by
  // advice for the reader, others shown bare, and the rest give the general text, so the
  // database's own wording does not reach the reply. "parent reply is not open" ends with another
  // known text and must not be shown as that shorter one.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"database: An error occurred: Today's token limit for your account is reached",
       "Tokens per user per day is reached \xE2\x80\x94 it counts the last 24 hours and opens again as that usage ages "
       "out. "
       "An admin can raise it under Settings \xE2\x86\x92 Bots."},
      {"x: Nested ask depth limit reached",
       "Ask depth is reached \xE2\x80\x94 a new ask that is not nested under this reply can open. An admin can raise "
       "Ask "
       "depth under Settings \xE2\x86\x92 Bots."},
      {"An error occurred: parent reply is not open", "parent reply is not open"},
      {"An error occurred: reply is not open", "reply is not open"},
      {"thrown: reply lease is held by another worker", "reply lease is held by another worker"},
      {"Couldn't coerce the value of `body`", "Could not open the reply."},
      {"", "Could not open the reply."},
  };
  for (const auto& [failure, shown] : cases) EXPECT_EQ(bot_rows::reply_error_text(failure), shown) << failure;
}

TEST(EngineStatements, AreSentAsTheyStand) {
  // Sizes are in bytes. An edit to one of these texts, even to its spacing, has to change the
  // number here too.
  EXPECT_EQ(bot_rows::kToolBudgetScript.size(), 212u);
  EXPECT_EQ(kSettlementGuard.size(), 2976u);
  EXPECT_EQ(kFinalStateRead.size(), 359u);
  // With no newline at the end, 45 of them make 46 lines.
  EXPECT_EQ(std::count(kSettlementGuard.begin(), kSettlementGuard.end(), '\n'), 45);
  EXPECT_FALSE(kSettlementGuard.ends_with("\n"));
  EXPECT_EQ(kUnconfirmed.size(), 77u);
  EXPECT_EQ(kToolsDisabled.size(), 66u);
}

TEST(Settlement, RecordTextsWithOrWithoutAQuotedKeyNameOneRecord) {
  // The bracketed literal is split because a hex escape takes every hex digit that follows: "1abc"
  // would be read as part of \xA8.
  EXPECT_TRUE(same_record_text("channel_message:1abc",
                               "channel_message:\xE2\x9F\xA8"
                               "1abc\xE2\x9F\xA9"));
  EXPECT_TRUE(same_record_text("user:ann", "user:ann"));
  // The table has to match as well as the key, and a key that merely begins the same (ann, anne)
  // is another record.
  EXPECT_FALSE(same_record_text("channel_message:1abc", "channel:1abc"));
  EXPECT_FALSE(same_record_text("user:ann", "user:anne"));
  EXPECT_FALSE(same_record_text("bot", "bots"));
}

// One entry per turn, and the end of an older drive of the turn (its stop
// signal unregistered, its waiter cancelled or dropped) leaves the newer
// drive's entries where the stop path and the decision find them.
TEST(ReplyTables, OneStopSignalAndOneApprovalWaiterPerTurn) {
  // Both drives register under the same turn, and the second registration takes the entry over.
  const auto first = bot_rows::register_stop_signal("bot_turn:s");
  const auto second = bot_rows::register_stop_signal("bot_turn:s");
  EXPECT_TRUE(bot_rows::signal_stop("bot_turn:s"));
  // Only the newer signal holds the wake-up.
  EXPECT_TRUE(second->prepare().woken());
  EXPECT_FALSE(first->prepare().woken());
  // The signal is passed along with the turn, so the older drive's removal does not touch the
  // newer entry; the next stop still finds it.
  bot_rows::unregister_stop_signal("bot_turn:s", first);
  EXPECT_TRUE(bot_rows::signal_stop("bot_turn:s"));
  EXPECT_TRUE(second->prepare().woken());
  bot_rows::unregister_stop_signal("bot_turn:s", second);
  EXPECT_FALSE(bot_rows::signal_stop("bot_turn:s"));

  // False tells the caller that no one was waiting for the decision.
  EXPECT_FALSE(bot_rows::deliver_approval("bot_turn:none", true));
  {
    // Held in an optional so that the older receiver can be destroyed before the decision is
    // delivered, while the newer one lives on.
    std::optional<bot_rows::ApprovalReceiver> older(bot_rows::register_approval_waiter("bot_turn:a"));
    auto newer = bot_rows::register_approval_waiter("bot_turn:a");
    // The older channel was closed by the newer registration.
    EXPECT_EQ(test::run(older->receive()), std::nullopt);
    // The older wait ends in both ways, cancelled and then dropped; neither may remove the newer
    // waiter.
    bot_rows::cancel_approval_waiter(*older);
    older.reset();
    EXPECT_TRUE(bot_rows::deliver_approval("bot_turn:a", true));
    // The decision was delivered before anyone received it, so the channel keeps it until it is
    // read.
    EXPECT_EQ(test::run(newer.receive()), std::optional<bool>(true));
    EXPECT_FALSE(bot_rows::deliver_approval("bot_turn:a", false));  // taken out by the first delivery
  }
  {
    // Destroying the receiver is enough to withdraw its waiter, without a call to cancel it.
    auto gone = std::make_optional(bot_rows::register_approval_waiter("bot_turn:b"));
    gone.reset();  // the waiting step ended
    EXPECT_FALSE(bot_rows::deliver_approval("bot_turn:b", false));
  }
  // Here the receiver outlives its cancellation: receiving then ends with nothing instead of
  // waiting on, and a later decision finds no waiter.
  auto cancelled = bot_rows::register_approval_waiter("bot_turn:c");
  bot_rows::cancel_approval_waiter(cancelled);
  EXPECT_EQ(test::run(cancelled.receive()), std::nullopt);
  EXPECT_FALSE(bot_rows::deliver_approval("bot_turn:c", false));
}

}  // namespace
}  // namespace kavro::bot_turn
