// Admission of web app requests on a bound live connection.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cbor_text.hpp"
#include "codec/cbor_value.hpp"
#include "db/bound_request.hpp"
#include "db/db_client.hpp"
#include "db/record_live_wire.hpp"
#include "db_front.hpp"
#include "module/scope_change.hpp"

namespace kavro::db {
namespace {

using codec::CborPair;
using codec::CborValue;

using test::cbor_text;

// Takes the pairs as a plain list, so a test can build what a normal map would not hold, such as
// the id key twice or a key that is a number.
CborValue request(std::vector<CborPair> pairs) { return CborValue::map(std::move(pairs)); }

// Fills in a valid id and always sends a params array. Cases built with it differ in method and
// params alone, so the table below expects them allowed or refused, and leaves "invalid" to
// requests spelled out by hand.
CborValue call(std::string method, std::vector<CborValue> params) {
  return request({{cbor_text("id"), cbor_text("r1")},
                  {cbor_text("method"), cbor_text(std::move(method))},
                  {cbor_text("params"), CborValue::array(std::move(params))}});
}

// The database that the connection is bound to. The "use" cases are measured against these two
// names: acme with notes is its own, and a change in either one is refused.
DbClient client() {
  DbClient c;
  c.ns = "acme";
  c.database = "notes";
  return c;
}

// Made once and shared, so that the session passed to bind is the same value the rewritten
// requests are compared with.
const CborValue kSession = new_bound_session();

// Encodes the value first, so every case passes through the real decoding. The default limit of 1
// << 20 bytes, 1048576, is far above any frame built here, so size plays no part unless a test
// passes its own limit.
BoundRequest bind(const CborValue& value, std::size_t limit = 1 << 20) {
  return bind_browser_request(codec::cbor_encode_value(value), client(), kSession, limit);
}

// "allowed", "refused" or "invalid".
std::string outcome(const CborValue& value) {
  // The flag is read from Bound alone. A refused request is still a Bound one, with an id that can
  // be answered, while an invalid one has no such result. An oversized frame gets a word of its
  // own, so it can't pass for either.
  auto r = bind(value);
  if (std::holds_alternative<BoundRequest::Invalid>(r.outcome)) return "invalid";
  if (std::holds_alternative<BoundRequest::Oversize>(r.outcome)) return "oversize";
  return std::get<BoundRequest::Bound>(r.outcome).allowed ? "allowed" : "refused";
}

// The table separates two kinds of no. A request is "invalid" when its envelope is wrong: a
// missing, repeated or non-text id, an unknown key, no method. It is "refused" when the envelope
// holds but the method, its params, or a foreign session or transaction is not admitted.
TEST(BindBrowserRequest, AllowsOnlyQueriesKillPingVersionAndTheOwnUse) {
  struct Case {
    std::string_view name;
    CborValue value;
    std::string_view want;
  };
  // The search for USE goes by words, not by grammar. FROM Use is refused though it names a table,
  // while the same word in a string, a comment or backticks passes. Method names match by exact
  // case, so PING is refused. An id may have up to 128 bytes: 128 is allowed and 129 is invalid. A
  // null or NONE session or txn counts as not set.
  const Case cases[] = {
      {"ping without params", request({{cbor_text("id"), cbor_text("1")}, {cbor_text("method"), cbor_text("ping")}}),
       "allowed"},
      {"ping with empty params", call("ping", {}), "allowed"},
      {"ping with a param", call("ping", {cbor_text("x")}), "refused"},
      {"version", call("version", {}), "allowed"},
      {"query", call("query", {cbor_text("SELECT * FROM note")}), "allowed"},
      {"query with variables", call("query", {cbor_text("SELECT * FROM note WHERE a = $a"), CborValue::map({})}),
       "allowed"},
      {"query with array vars", call("query", {cbor_text("SELECT 1"), CborValue::array({})}), "refused"},
      {"query with three params", call("query", {cbor_text("SELECT 1"), CborValue::map({}), CborValue()}), "refused"},
      {"query without text", call("query", {CborValue::unsigned_int(1)}), "refused"},
      {"query with USE", call("query", {cbor_text("use NS other DB x; SELECT 1")}), "refused"},
      {"query naming a table use", call("query", {cbor_text("SELECT * FROM Use")}), "refused"},
      {"USE only inside a string", call("query", {cbor_text("SELECT 'USE NS x' FROM note")}), "allowed"},
      {"USE only inside a comment", call("query", {cbor_text("-- USE NS x\nSELECT 1")}), "allowed"},
      {"USE only as a quoted identifier", call("query", {cbor_text("SELECT * FROM `use`")}), "allowed"},
      {"own use", call("use", {cbor_text("acme"), cbor_text("notes")}), "allowed"},
      {"use of another database", call("use", {cbor_text("acme"), cbor_text("other")}), "refused"},
      {"use of another namespace", call("use", {cbor_text("other"), cbor_text("notes")}), "refused"},
      {"use with one name", call("use", {cbor_text("acme")}), "refused"},
      {"signin", call("signin", {CborValue::map({})}), "refused"},
      {"authenticate", call("authenticate", {cbor_text("token")}), "refused"},
      {"attach", call("attach", {}), "refused"},
      {"live", call("live", {cbor_text("note")}), "refused"},
      {"kill of one live query", call("kill", {cbor_text("0b8f4b7e-2f35-4c1e-9b7a-3c1d2e4f5a6b")}), "allowed"},
      {"kill of a uuid", call("kill", {CborValue::tag(37, CborValue::bytes(std::string(16, '\x01')))}), "allowed"},
      {"kill without an id", call("kill", {}), "refused"},
      {"kill of two", call("kill", {cbor_text("a"), cbor_text("b")}), "refused"},
      {"kill of a number", call("kill", {CborValue::unsigned_int(1)}), "refused"},
      {"select", call("select", {cbor_text("note")}), "refused"},
      {"let", call("let", {cbor_text("a"), cbor_text("b")}), "refused"},
      {"method in other case", call("PING", {}), "refused"},
      {"session null",
       request({{cbor_text("id"), cbor_text("1")},
                {cbor_text("method"), cbor_text("ping")},
                {cbor_text("session"), CborValue()}}),
       "allowed"},
      {"session NONE",
       request({{cbor_text("id"), cbor_text("1")},
                {cbor_text("method"), cbor_text("ping")},
                {cbor_text("session"), CborValue::none()}}),
       "allowed"},
      {"txn NONE",
       request({{cbor_text("id"), cbor_text("1")},
                {cbor_text("method"), cbor_text("ping")},
                {cbor_text("txn"), CborValue::none()}}),
       "allowed"},
      {"another session",
       request({{cbor_text("id"), cbor_text("1")},
                {cbor_text("method"), cbor_text("ping")},
                {cbor_text("session"), cbor_text("s")}}),
       "refused"},
      {"a transaction",
       request(
           {{cbor_text("id"), cbor_text("1")}, {cbor_text("method"), cbor_text("ping")}, {cbor_text("txn"), kSession}}),
       "refused"},
      {"id of 128 bytes",
       request({{cbor_text("id"), cbor_text(std::string(128, 'a'))}, {cbor_text("method"), cbor_text("ping")}}),
       "allowed"},
      {"id of 129 bytes",
       request({{cbor_text("id"), cbor_text(std::string(129, 'a'))}, {cbor_text("method"), cbor_text("ping")}}),
       "invalid"},
      {"empty id", request({{cbor_text("id"), cbor_text("")}, {cbor_text("method"), cbor_text("ping")}}), "invalid"},
      {"integer id", request({{cbor_text("id"), CborValue::unsigned_int(1)}, {cbor_text("method"), cbor_text("ping")}}),
       "invalid"},
      {"no method", request({{cbor_text("id"), cbor_text("1")}}), "invalid"},
      {"extra key",
       request({{cbor_text("id"), cbor_text("1")},
                {cbor_text("method"), cbor_text("ping")},
                {cbor_text("version"), cbor_text("x")}}),
       "invalid"},
      {"repeated id",
       request({{cbor_text("id"), cbor_text("1")},
                {cbor_text("id"), cbor_text("2")},
                {cbor_text("method"), cbor_text("ping")}}),
       "invalid"},
      {"non-text key",
       request({{cbor_text("id"), cbor_text("1")},
                {cbor_text("method"), cbor_text("ping")},
                {CborValue::unsigned_int(1), cbor_text("x")}}),
       "invalid"},
      {"not a map", CborValue::array({cbor_text("ping")}), "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.value), c.want);
  }
}

TEST(BindBrowserRequest, RewritesIntoTheBoundSession) {
  // The request carries a null session ahead of its other keys. The result must hold exactly one
  // session, the bound one, in place of the null.
  auto r = bind(request({{cbor_text("session"), CborValue()},
                         {cbor_text("id"), cbor_text("q")},
                         {cbor_text("method"), cbor_text("ping")}}));
  // std::get below throws on another alternative, so the kind of outcome is settled first.
  ASSERT_TRUE(std::holds_alternative<BoundRequest::Bound>(r.outcome));
  const auto& bound = std::get<BoundRequest::Bound>(r.outcome);
  // The id is also handed out on its own, beside the rewritten request.
  EXPECT_EQ(bound.id, "q");
  EXPECT_EQ(bound.request, request({{cbor_text("id"), cbor_text("q")},
                                    {cbor_text("method"), cbor_text("ping")},
                                    {cbor_text("session"), kSession}}));

  // Refused requests are rewritten as well; a NONE txn stays as sent.
  auto refused = bind(request({{cbor_text("id"), cbor_text("q")},
                               {cbor_text("txn"), CborValue::none()},
                               {cbor_text("method"), cbor_text("signin")},
                               {cbor_text("session"), cbor_text("mine")}}));
  const auto& rb = std::get<BoundRequest::Bound>(refused.outcome);
  EXPECT_FALSE(rb.allowed);
  // The session "mine" is gone although the request was not allowed. No rewritten request
  // therefore carries a session chosen by the web app, whatever the verdict on it.
  EXPECT_EQ(rb.request, request({{cbor_text("id"), cbor_text("q")},
                                 {cbor_text("txn"), CborValue::none()},
                                 {cbor_text("method"), cbor_text("signin")},
                                 {cbor_text("session"), kSession}}));
}

// The limit is inclusive: a frame of exactly that many bytes is bound, and one byte less of room
// makes the same frame Oversize.
TEST(BindBrowserRequest, FrameLimitComesFirst) {
  // The encoded frame is kept so that its real length can serve as the limit.
  const std::string frame = codec::cbor_encode_value(call("ping", {}));
  EXPECT_TRUE(std::holds_alternative<BoundRequest::Bound>(
      bind_browser_request(frame, client(), kSession, frame.size()).outcome));
  EXPECT_TRUE(std::holds_alternative<BoundRequest::Oversize>(
      bind_browser_request(frame, client(), kSession, frame.size() - 1).outcome));
  // Over the limit wins over malformed.
  EXPECT_TRUE(std::holds_alternative<BoundRequest::Oversize>(
      bind_browser_request(std::string(11, '\xff'), client(), kSession, 10).outcome));
  // Ten bytes at a limit of ten pass the size check and reach the decoder, which can't start a
  // value with ff, the CBOR break code. With eleven bytes, as above, the same content is Oversize,
  // which shows the order of the two checks.
  EXPECT_TRUE(std::holds_alternative<BoundRequest::Invalid>(
      bind_browser_request(std::string(10, '\xff'), client(), kSession, 10).outcome));
}

// Refused when some reading the database may take holds a USE statement;
// a '/' after a bare word may open a regex or divide, and the database picks.
TEST(FindScopeChangeStatement, CountsCodeWordsOfEveryReading) {
  struct Case {
    std::string_view name, sql;
    // True expects the answer "USE", false expects no answer.
    bool refused;
  };
  // Take RETURN /'/ != NONE; USE NS other; RETURN '/'. If the first slash divides, the quote opens
  // a string that runs to the next quote and swallows the USE. If it opens a regex, /'/ ends at
  // once and the USE is a statement. One such reading is enough to refuse. The row with # works
  // the same way, with a comment in place of the string.
  const std::vector<Case> cases{
      {"any case", "uSe db x", true},
      {"second statement", "SELECT 1; USE NS a;", true},
      {"strings, angle identifier, comment", "SELECT \"use\", ⟨use⟩ FROM x /* USE */", false},
      {"longer words", "SELECT user, used FROM x", false},
      {"regex where a value comes", "SELECT * FROM x WHERE name = /a; USE NS b/", false},
      {"regex argument", "RETURN string::matches(name, /use;/)", false},
      // The database reads a regex after RETURN, so the quote is inside it and
      // the USE after it runs; the lexer alone reads a division and a string.
      {"regex hiding a quote", "RETURN /'/ != NONE; USE NS other; RETURN '/'", true},
      {"regex hiding a comment", "RETURN /#/ != NONE; USE NS other; RETURN 1 #/", true},
      {"regex or division, then USE", "RETURN a /'/ 2; USE NS other; RETURN '/'", true},
      {"division both ways", "LET $a = 4; RETURN $a / 2; RETURN 3 / 1", false},
      {"keyword inside an unclear regex", "RETURN /x;use/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The keyword comes back in capitals however the text wrote it: "uSe db x" also gives "USE".
    EXPECT_EQ(module::find_scope_change_statement(c.sql), c.refused ? std::optional<std::string>("USE") : std::nullopt);
  }
  // More unclear slashes than readings worth trying: every letter counts.
  std::string many;
  // With two readings for the first slash of each copy, twelve copies already make 2^12 = 4096
  // combinations.
  for (int i = 0; i < 12; ++i) many += "RETURN /'/ != NONE; RETURN '/'; ";
  // The letters of USE appear nowhere in this text, so even the coarse check finds nothing.
  EXPECT_EQ(module::find_scope_change_statement(many), std::nullopt);
  // Here the word stands inside a string, and would pass in a short text. After this many unclear
  // slashes it counts anyway, so giving up on the readings leads to a refusal and not to a pass.
  EXPECT_EQ(module::find_scope_change_statement(many + "RETURN '/* use */'"), "USE");
}

// The reading the check above guards against is the database's own.
TEST(FindScopeChangeStatement, TheDatabaseRunsAUseAfterARegexThatHidesAQuote) {
  // Runs the same text as the "regex hiding a quote" row against the real database, in a database
  // of its own.
  const auto results =
      test::expect_ok(test::root_sql(test::fresh_database(), "RETURN /'/ != NONE; USE NS other; RETURN '/'"));
  // Three results mean three statements ran. Had the quote opened a string, the USE would have
  // been part of it.
  ASSERT_EQ(results.size(), 3u) << results.dump();
  // The second result reports the new namespace, so the USE took effect and was not merely parsed.
  EXPECT_EQ(results[1]["namespace"], "other") << results.dump();
  EXPECT_EQ(results[2], "/") << results.dump();
}

}  // namespace
}  // namespace kavro::db
