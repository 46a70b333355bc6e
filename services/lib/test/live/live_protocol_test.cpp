// The live waker's pure pieces: endpoint, registration answers, frame
// matching, back-off and the missing-table test.

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "live/live_backoff.hpp"
#include "live/live_protocol.hpp"
#include "live/nudge_state.hpp"

namespace kavro::live {
namespace {

// Throws on bad input, so a mistake in a test's own JSON ends that test instead of feeding it an
// empty value.
json::Value parse(std::string_view text) {
  auto v = json::read(text);
  if (!v) throw std::runtime_error(v.error().text());
  return std::move(*v);
}

TEST(LiveWsEndpoint, AcceptsOnlyPlainLocalSchemes) {
  struct Case {
    std::string_view endpoint;
    std::string_view want;  // URL, or the error's display text
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000/", "ws://127.0.0.1:8000/rpc", true},
      {"ws://db:8000///", "ws://db:8000/rpc", true},
      {"ws://db:8000", "ws://db:8000/rpc", true},
      {"https://db:8000", "config: the lightweight SurrealDB live waker only supports local ws:// or http:// endpoints",
       false},
      {"wss://db", "config: the lightweight SurrealDB live waker only supports local ws:// or http:// endpoints",
       false},
      {"HTTP://db:8000/", "config: unsupported SurrealDB endpoint `HTTP://db:8000`", false},
      {"", "config: unsupported SurrealDB endpoint ``", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto r = live_ws_endpoint(c.endpoint);
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().text(), c.want);
  }
}

TEST(LiveRequest, IdsAreFreshAndMembersSorted) {
  const auto a = live_request_id();
  const auto b = live_request_id();
  EXPECT_NE(a, b);
  ASSERT_TRUE(a.starts_with("kavro-"));
  // The prefix kavro- is six characters long. What follows must look like a plain unsigned 64-bit
  // number: at most 20 digits and no leading zero.
  const auto digits = a.substr(6);
  EXPECT_FALSE(digits.empty());
  EXPECT_LE(digits.size(), 20u);
  EXPECT_TRUE(digits == "0" || digits.front() != '0');
  // The input has user before pass and the output has them sorted, so the request text does not
  // depend on the order a caller builds its params in.
  EXPECT_EQ(live_request_text("kavro-1", "signin", parse(R"([{"user":"root","pass":"p"}])")),
            R"({"id":"kavro-1","method":"signin","params":[{"pass":"p","user":"root"}]})");
}

TEST(LiveRegistrationId, ReadsTheServerAnswerShapes) {
  struct Case {
    std::string_view name, result;
    std::optional<std::string_view> id;  // the id, when one is found
    std::string_view error;              // the error's display text, when it fails
  };
  // The status is compared without regard to case, so Ok and oK pass, but OKAY is another word and
  // fails. With type live the id member is preferred to result. Array elements are tried in order
  // and undecided ones skipped: null and 5 decide nothing, x3 is taken, and x4 is never reached.
  const Case cases[] = {
      {"usual answer", R"([{"status":"OK","result":"abc","time":"1ms"}])", "abc", ""},
      {"plain string", R"("abc")", "abc", ""},
      {"status Ok", R"([{"status":"Ok","result":"abc"}])", "abc", ""},
      {"status oK", R"({"status":"oK","result":"abc"})", "abc", ""},
      {"live type with id", R"({"type":"live","id":"x1","result":"ignored"})", "x1", ""},
      {"live type with result only", R"({"type":"live","result":"x2"})", "x2", ""},
      {"first deciding element wins", R"([null, 5, {"status":"OK","result":"x3"}, "x4"])", "x3", ""},
      {"no id", R"([{"status":"OK","result":null}])", std::nullopt, ""},
      {"empty object", R"({})", std::nullopt, ""},
      {"null", R"(null)", std::nullopt, ""},
      {"status ERR", R"([{"status":"ERR","result":"The table 'x' does not exist"}])", std::nullopt,
       R"(database: SurrealDB returned non-OK LIVE registration status `ERR`: {"result":"The table 'x' does not exist","status":"ERR"})"},
      {"status OKAY", R"({"status":"OKAY","result":"abc"})", std::nullopt,
       R"(database: SurrealDB returned non-OK LIVE registration status `OKAY`: {"result":"abc","status":"OKAY"})"},
      {"status not a string", R"({"status":1})", std::nullopt,
       R"(database: SurrealDB returned non-OK LIVE registration status `<non-string>`: {"status":1})"},
      {"wrong type", R"({"type":"select","id":"x"})", std::nullopt,
       R"(database: SurrealDB returned non-LIVE registration type `select`: {"id":"x","type":"select"})"},
      {"live without id", R"({"type":"live","id":5})", std::nullopt,
       R"(database: SurrealDB LIVE registration is missing an id: {"id":5,"type":"live"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = live_registration_id(parse(c.result));
    // There are three outcomes to tell apart: an error, a success without an id, and a success
    // with one. A missing id is an error only when the answer calls itself live.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->has_value(), c.id.has_value());
    if (c.id) {
      EXPECT_EQ(**r, *c.id);
    }
  }
}

TEST(JsonContainsString, MatchesValuesAtAnyDepthButNotNames) {
  EXPECT_TRUE(json_contains_string(parse(R"({"result":{"id":"L1","action":"CREATE"}})"), "L1"));
  EXPECT_TRUE(json_contains_string(parse(R"({"a":[{"b":{"c":["x","L1"]}}]})"), "L1"));
  // Only string values count: a member name equal to the id does not match, nor does a longer
  // string that merely begins with it, nor the number 5 for the text "5".
  EXPECT_FALSE(json_contains_string(parse(R"({"L1":"other"})"), "L1"));
  EXPECT_FALSE(json_contains_string(parse(R"({"a":"L12"})"), "L1"));
  EXPECT_FALSE(json_contains_string(parse("5"), "5"));
}

TEST(HandleLiveFrame, OpensTheWindowOnceAndRejectsNonJson) {
  // Starts with no deadline, which means that no window is open; the window is 250 ms long.
  NudgeState nudge{std::nullopt, std::make_shared<async::Notifier>(), std::chrono::milliseconds(250)};
  // A well-formed frame for another id is accepted without an error and leaves the window closed.
  ASSERT_TRUE(handle_live_frame(R"({"result":{"id":"other"}})", "svc", "label", "L1", nudge).has_value());
  EXPECT_FALSE(nudge.deadline.has_value());
  ASSERT_TRUE(handle_live_frame(R"({"result":{"id":"L1"}})", "svc", "label", "L1", nudge).has_value());
  ASSERT_TRUE(nudge.deadline.has_value());
  const auto first = *nudge.deadline;
  // The id sits deeper here and still matches, so this frame really is a second notification
  // inside the open window.
  ASSERT_TRUE(handle_live_frame(R"({"result":{"record":{"ref":"L1"}}})", "svc", "label", "L1", nudge).has_value());
  EXPECT_EQ(*nudge.deadline, first) << "later notifications must not extend the window";
  // Unlike a frame for another id, text that is not JSON is reported to the caller as an error.
  auto bad = handle_live_frame("{not json", "svc", "label", "L1", nudge);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is(error::LibError::Kind::kJson));
}

TEST(NextBackoffDelay, DoublesToTheCapWithJitter) {
  LiveBackoff b;
  // The base doubles on each call, with the state kept in b: 5, 10, 20, 40, then 80 cut to the cap
  // of 60, where it stays.
  const int want_seconds[] = {5, 10, 20, 40, 60, 60, 60};
  for (int s : want_seconds) {
    const auto d = next_backoff_delay(b);
    EXPECT_GE(d, std::chrono::seconds(s));
    // Jitter of up to one second is added after the cap, so a wait can reach 61 seconds.
    EXPECT_LE(d, std::chrono::seconds(s) + std::chrono::milliseconds(1000));
  }
}

TEST(MissingTable, RecognisesOnlyDbErrorsNamingAMissingTable) {
  using error::LibError;
  // Three things must come together: the database error kind, a mention of a table in either case,
  // and a phrase saying that it is missing. Each refused example below lacks exactly one: the
  // locked table is not missing, the namespace is no table, and the config error is of the wrong
  // kind.
  EXPECT_TRUE(is_missing_table_error(LibError::db("SurrealDB RPC query failed: The TABLE 'x' does not exist")));
  EXPECT_TRUE(is_missing_table_error(LibError::db("LIVE query `l` registration failed: table not found")));
  EXPECT_FALSE(is_missing_table_error(LibError::db("the table is locked")));
  EXPECT_FALSE(is_missing_table_error(LibError::db("namespace does not exist")));
  EXPECT_FALSE(is_missing_table_error(LibError::config("table does not exist")));
}

}  // namespace
}  // namespace kavro::live
