// Record ids read in every spelling the database writes, and written back so
// the database reads the same record: a table of spellings, then each key
// through the real front, as it casts an id and as it answers with one.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/record_id.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "json/writer.hpp"
#include "run_awaitable.hpp"

namespace kavro::db {
namespace {

using test::run;

// Both brackets are given as raw UTF-8 bytes, so the tests don't depend on how a compiler reads
// this source. They share their first two bytes and differ in the last one alone, so a reader has
// to compare all three to tell opening from closing.
const std::string kOpen = "\xE2\x9F\xA8";   // U+27E8
const std::string kClose = "\xE2\x9F\xA9";  // U+27E9

// Each row gives a spelling and the whole RecordId expected from it, kind included. The kind
// matters because user:123 is the integer key 123, while user:`123` is a text key with the same
// characters.
TEST(RecordIdText, ReadsEverySpellingOfTheDatabase) {
  struct Case {
    std::string text;
    // Empty means the reader must refuse the text rather than return part of it.
    std::optional<RecordId> want;
  };
  // Wraps the record in an optional, so a text row fits the same field as the refused rows.
  const auto text_key = [](std::string table, std::string key) {
    return std::optional<RecordId>(RecordId{std::move(table), std::move(key), RecordKeyKind::kText});
  };
  const std::vector<Case> cases = {
      {"user:abc", text_key("user", "abc")},
      // What the engine casts and puts in a token, and what it answers with.
      {"user:107vbhl2h705q1gxx4e5", text_key("user", "107vbhl2h705q1gxx4e5")},
      {"user:" + kOpen + "107vbhl2h705q1gxx4e5" + kClose, text_key("user", "107vbhl2h705q1gxx4e5")},
      {"user:`a-b`", text_key("user", "a-b")},
      {"user:" + kOpen + "a-b" + kClose, text_key("user", "a-b")},
      {"user:`123`", text_key("user", "123")},
      {"user:" + kOpen + "123" + kClose, text_key("user", "123")},
      {"user:123", RecordId{"user", "123", RecordKeyKind::kInteger}},
      {"user:-5", RecordId{"user", "-5", RecordKeyKind::kInteger}},
      {"user:007", RecordId{"user", "7", RecordKeyKind::kInteger}},
      // Past 64 bits the engine reads a bare number as text.
      {"user:9223372036854775808", text_key("user", "9223372036854775808")},
      {"user:1e5", text_key("user", "1e5")},
      {"user:u'0193B6A7-1F53-7C55-9D5F-00000000000A'",
       RecordId{"user", "0193b6a7-1f53-7c55-9d5f-00000000000a", RecordKeyKind::kUuid}},
      {"user:u\"0193b6a7-1f53-7c55-9d5f-00000000000a\"",
       RecordId{"user", "0193b6a7-1f53-7c55-9d5f-00000000000a", RecordKeyKind::kUuid}},
      // Escapes: the engine's, and \⟩, which servers before 3 wrote.
      {"user:`a\\`b`", text_key("user", "a`b")},
      {"user:`a\\\\b" + kClose + "`", text_key("user", "a\\b" + kClose)},
      {"user:`" + kClose + "`", text_key("user", kClose)},
      {"user:" + kOpen + "a`b" + kClose, text_key("user", "a`b")},
      {"user:" + kOpen + "a\\" + kClose + "b" + kClose, text_key("user", "a" + kClose + "b")},
      {"user:`a\\0b\\nc\\td`", text_key("user", std::string("a\0b\nc\td", 7))},
      {"user:`a\\u{1F600}b`", text_key("user",
                                       "a\xF0\x9F\x98\x80"
                                       "b")},
      {"user:" + kOpen + "a\\u0041b" + kClose, text_key("user", "aAb")},
      {"user:" + kOpen + "a\nb" + kClose, text_key("user", "a\nb")},
      {kOpen + "user-x" + kClose + ":a", text_key("user-x", "a")},
      {"`user-x`:a", text_key("user-x", "a")},
      {"1user:a", text_key("1user", "a")},
      // No record id, or none this system reads.
      {"user:", std::nullopt},
      {":abc", std::nullopt},
      {"user", std::nullopt},
      {" user:abc", std::nullopt},
      {"user:abc ", std::nullopt},
      {"user: abc", std::nullopt},
      // The kernel's own links: 'user:' + record::id(…).
      {"user:a-b", text_key("user", "a-b")},
      {"user:--5", std::nullopt},
      {"user:-5-", std::nullopt},
      {"user:a:b", std::nullopt},
      {"user:" + kOpen + kClose, std::nullopt},
      {"user:``", std::nullopt},
      {"user:" + kOpen + "abc", std::nullopt},
      {"user:`abc", std::nullopt},
      {"user:`a`b`", std::nullopt},
      {"user:`a\\xb`", std::nullopt},
      {"user:`a\\u{D800}`", std::nullopt},
      {"user:`a\\u{}`", std::nullopt},
      {"user:`a\\u{1234567}`", std::nullopt},
      {"user:`\xC3`", std::nullopt},
      {"user:-abc", std::nullopt},
      {"user:[ 1, s\"a\" ]", std::nullopt},
      {"user:{ \"a\": 1 }", std::nullopt},
      {"user:u'0193b6a7-1f53-7c55-9d5f'", std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after one fails, and the trace names the
  // spelling that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_record_id(c.text), c.want);
  }
  // read_record_key also checks the table and returns the key alone. The caller loses the kind, so
  // only text keys come back: user:123 gives nothing although its table matches, since "123" would
  // look the same as the text key `123`.
  EXPECT_EQ(read_record_key("user:" + kOpen + "0abc" + kClose, "user"), "0abc");
  EXPECT_EQ(read_record_key("user:0abc", "module"), std::nullopt);
  EXPECT_EQ(read_record_key("user:123", "user"), std::nullopt);
}

// Each key as the front casts it and as it answers with it reads back as
// the key; the reader's own spelling, sent as SurrealQL, names the record.
TEST(RecordIdText, EverySpellingTheFrontWritesReadsAsItsKey) {
  const auto where = test::fresh_database();
  const auto client = test::connect_test_client(where);
  // These keys stress quoting: either closing mark, both together, the escape character, control
  // bytes, and words or numbers that would mean something else unquoted. "a\x01" and "b" are
  // separate literals because a hex escape takes every hex digit after it, so "\x01b" would be the
  // single byte 1B.
  const std::vector<std::string> keys = {"abc",
                                         "107vbhl2h705q1gxx4e5",
                                         "1",
                                         "123",
                                         "-5",
                                         "1e5",
                                         "a-b",
                                         "a b",
                                         "x.y",
                                         "a" + kClose + "b",
                                         "a`b",
                                         "a" + kClose + "`b",
                                         "a\\b",
                                         kClose,
                                         "`",
                                         "a\nb",
                                         std::string("a\0b", 3),
                                         "a\x01"
                                         "b",
                                         "\xC3\xA9",
                                         "\xF0\x9F\x98\x80",
                                         "none",
                                         "true",
                                         "NaN",
                                         "9223372036854775808"};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // The written spelling goes into the statement as source text, while the key itself travels as
    // the bound $k. The database's own parser therefore judges the spelling against a value that
    // never went through quoting.
    const auto written = record_id_text("user", key);
    // The four results are the id cast to a string, the id as answered, whether the written id
    // holds the key, and the table of the written id. For the key 123, an unquoted spelling would
    // make an integer id, which does not equal the string in $k.
    QueryBindings q(client, "LET $i = type::record('user', $k); RETURN [<string>$i, $i, record::id(" + written +
                                ") == $k, record::tb(" + written + ")];");
    q.bind("k", key);
    // LET gives a result of its own, so the RETURN is the last one, taken with back() below.
    auto answer = run(query_statements(std::move(q)));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    const auto& row = answer->back();
    // The items are indexed below, so a wrong shape has to stop the test here.
    ASSERT_TRUE(row.is_array() && row.items().size() == 4) << json::write_compact(row);
    // Items 0 and 1 are the two spellings the database produced itself; each must lead back to the
    // exact key.
    for (std::size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(json::write_compact(row.items()[i]));
      ASSERT_TRUE(row.items()[i].is_string());
      EXPECT_EQ(read_record_key(row.items()[i].as_string(), "user"), key);
    }
    // Comparing the JSON text also catches a value of the wrong type, and prints it.
    EXPECT_EQ(json::write_compact(row.items()[2]), "true") << written;
    EXPECT_EQ(json::write_compact(row.items()[3]), "\"user\"") << written;
  }
  // A number key and a uuid key, as the front writes them.
  auto others = run(query_statement(QueryBindings(
      client,
      "RETURN [<string>type::record('user', 5), type::record('user', -5), <string>user:u'0193b6a7-1f53-7c55-9d5f-"
      "00000000000a', user:u'0193b6a7-1f53-7c55-9d5f-00000000000a'];")));
  ASSERT_TRUE(others.has_value()) << others.error().text();
  // The order follows the RETURN array: the cast 5, the answered -5, then the uuid as cast and as
  // answered. Both uuid forms must give the same record.
  const std::vector<RecordId> want = {{"user", "5", RecordKeyKind::kInteger},
                                      {"user", "-5", RecordKeyKind::kInteger},
                                      {"user", "0193b6a7-1f53-7c55-9d5f-00000000000a", RecordKeyKind::kUuid},
                                      {"user", "0193b6a7-1f53-7c55-9d5f-00000000000a", RecordKeyKind::kUuid}};
  // A shorter answer would make the indexing below run past its end, hence ASSERT.
  ASSERT_EQ(others->items().size(), want.size()) << json::write_compact(*others);
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(json::write_compact(others->items()[i]));
    EXPECT_EQ(read_record_id(others->items()[i].as_string()), want[i]);
  }
}

}  // namespace
}  // namespace kavro::db
