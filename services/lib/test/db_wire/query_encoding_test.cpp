/*
 * Pins how a query's text and bindings become what is sent. `QueryBindings` converts and checks
 * values as they are bound; `encode_query` then packs them into one base64 CBOR variable and adds
 * LET statements that unpack it under the caller's names. Texts that define a namespace or
 * database take their values as literals instead, and a text that opens with BEGIN gets the added
 * statements inside its transaction. `statement_offset` counts the added statements and
 * `bindings_at` the caller's statements ahead of them, so both must change along with the text.
 */
#include "db/query.hpp"

#include <gtest/gtest.h>

#include "codec/base64.hpp"
#include "codec/cbor.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace kavro::db {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, since a byte such as A1 could be negative as a plain char and would index
  // before the table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The CBOR bytes a query's bindings travel as.
std::string cbor_of(const EncodedQuery& q) {
  // `at` throws when the variable is missing, so this suits only queries whose bindings went as
  // CBOR, not bootstrap texts or those without bindings.
  auto b64 = q.variables.at(std::string(kBindingsVariable)).as_string();
  return *codec::base64_decode(b64);
}

DbClient dummy_client() { return DbClient{}; }

// Without bindings even a DEFINE NAMESPACE text is left alone: nothing is added, so the offset is
// 0.
TEST(QueryEncoding, NoBindingsGoesUnchanged) {
  auto q = encode_query("DEFINE NAMESPACE x; SELECT 1;", {});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->text, "DEFINE NAMESPACE x; SELECT 1;");
  EXPECT_TRUE(q->variables.empty());
  EXPECT_EQ(q->statement_offset, 0u);
}

TEST(QueryEncoding, BindingsTravelAsOneCborVariable) {
  const auto client = dummy_client();
  QueryBindings query(client, "SELECT * FROM user WHERE id = $user;");
  query.bind("user", "u1");
  auto q = encode_query(query.take_text(), query.take_bindings());
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(hex(cbor_of(*q)), "A1 64 75 73 65 72 62 75 31");
  EXPECT_EQ(q->variables.at("__kavro_bindings_b64").as_string(), "oWR1c2VyYnUx");
  EXPECT_EQ(q->text,
            "LET $__kavro_bindings = encoding::cbor::decode(encoding::base64::decode($__kavro_bindings_b64));\n"
            "LET $user = $__kavro_bindings.user;\n"
            "SELECT * FROM user WHERE id = $user;");
  // One LET decodes the variable and one more follows for each name, so a single binding puts 2
  // statements ahead of the caller's.
  EXPECT_EQ(q->statement_offset, 2u);
  EXPECT_EQ(
      rpc_query_body(q->text, q->variables),
      R"({"id":"kavro-query","method":"query","params":["LET $__kavro_bindings = encoding::cbor::decode(encoding::base64::decode($__kavro_bindings_b64));\nLET $user = $__kavro_bindings.user;\nSELECT * FROM user WHERE id = $user;",{"__kavro_bindings_b64":"oWR1c2VyYnUx"}]})");
}

TEST(QueryEncoding, NamesInByteOrderAndNumbersInShortestForm) {
  const auto client = dummy_client();
  QueryBindings query(client, "RETURN [$b, $a, $c];");
  // Bound out of order and with `a` twice: the names come out sorted, and the repeated one counts
  // once. That leaves three names, hence a map of three and an offset of 1 + 3 = 4.
  query.bind("b", 1.5).bind("a", 100000).bind("c", -1).bind("a", 100000);
  auto q = encode_query(query.take_text(), query.take_bindings());
  ASSERT_TRUE(q.has_value());
  // 100000 does not fit 16 bits and takes four bytes (00 01 86 A0), 1.5 is exact as a
  // half-precision float (F9 3E 00), and -1 fits a single byte (20).
  EXPECT_EQ(hex(cbor_of(*q)), "A3 61 61 1A 00 01 86 A0 61 62 F9 3E 00 61 63 20");
  EXPECT_NE(q->text.find("LET $a = $__kavro_bindings.a;\nLET $b = $__kavro_bindings.b;\nLET $c"), std::string::npos);
  EXPECT_EQ(q->statement_offset, 4u);
}

// The engine sends no live notification for a write that follows a
// statement without one in the same request, unless a transaction holds
// both: a text that opens a transaction gets its binding statements inside.
TEST(QueryEncoding, BindingsGoInsideAnOpeningTransaction) {
  const std::string prelude =
      "LET $__kavro_bindings = encoding::cbor::decode(encoding::base64::decode($__kavro_bindings_b64));\n"
      "LET $id = $__kavro_bindings.id;\n";
  struct Case {
    std::string text;
    std::string sent;
    std::size_t bindings_at;
  };
  // BEGIN counts in either case, with or without TRANSACTION and with blanks around it, but only
  // as a whole word and as the first thing in the text: a comment or another statement before it
  // puts the bindings in front. The insertion follows the semicolon with a line break of its own,
  // and the caller's text after it is kept as it was.
  const Case cases[] = {
      {"\nBEGIN TRANSACTION;\nUPDATE $id SET n = 1;\nCOMMIT TRANSACTION;\n",
       "\nBEGIN TRANSACTION;\n" + prelude + "\nUPDATE $id SET n = 1;\nCOMMIT TRANSACTION;\n", 1},
      {"begin ;UPDATE $id SET n = 1; COMMIT;", "begin ;\n" + prelude + "UPDATE $id SET n = 1; COMMIT;", 1},
      {"BEGIN\ttransaction\t;x", "BEGIN\ttransaction\t;\n" + prelude + "x", 1},
      {"BEGINNING;", prelude + "BEGINNING;", 0},
      {"BEGIN TRANSACTIONS;", prelude + "BEGIN TRANSACTIONS;", 0},
      {"-- first\nBEGIN;", prelude + "-- first\nBEGIN;", 0},
      {"SELECT 1; BEGIN; UPDATE $id; COMMIT;", prelude + "SELECT 1; BEGIN; UPDATE $id; COMMIT;", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::map<std::string, json::Value> b;
    b.emplace("id", json::Value::string("item:1"));
    auto q = encode_query(c.text, std::move(b));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->text, c.sent);
    // The same two statements are added wherever they go; only `bindings_at` tells the two layouts
    // apart.
    EXPECT_EQ(q->statement_offset, 2u);
    EXPECT_EQ(q->bindings_at, c.bindings_at);
  }
}

TEST(QueryEncoding, BootstrapTexts) {
  struct Case {
    std::string_view text;
    bool bootstrap;
  };
  // The words are looked for anywhere in the text, comments included, in either case but with
  // exactly one space between them. Two spaces are enough to send the binding as CBOR.
  const Case cases[] = {
      {"DEFINE DATABASE IF NOT EXISTS $db;", true},
      {"define namespace $db;", true},
      {"-- DEFINE NAMESPACE in a comment\nSELECT $db;", true},
      {"DEFINE  NAMESPACE $db;", false},
      {"DEFINE TABLE t;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::map<std::string, json::Value> b;
    b.emplace("db", json::Value::string("main"));
    auto q = encode_query(std::string(c.text), std::move(b));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->variables.empty(), c.bootstrap);
    // The value stands in the text itself, so no decoding statement is needed and one binding adds
    // one statement.
    if (c.bootstrap) {
      EXPECT_EQ(q->text, "LET $db = \"main\";\n" + std::string(c.text));
      EXPECT_EQ(q->statement_offset, 1u);
    }
  }
  // A bootstrap value becomes part of the statement text, so it must be a non-empty string of
  // plain identifier characters. A dot, a number or a null is refused with an error naming the
  // binding; hyphens, digits and underscores pass, as `tenant-01_a` below shows.
  for (const auto& bad :
       {json::Value::string("my.ns"), json::Value::string(""), json::Value::number("5"), json::Value()}) {
    std::map<std::string, json::Value> b;
    b.emplace("ns", bad);
    auto q = encode_query("DEFINE NAMESPACE $ns;", std::move(b));
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().text(), "database: namespace bootstrap binding `ns` must be a simple schema identifier");
  }
  std::map<std::string, json::Value> ok;
  ok.emplace("ns", json::Value::string("tenant-01_a"));
  EXPECT_TRUE(encode_query("DEFINE NAMESPACE $ns;", std::move(ok)).has_value());
}

TEST(QueryBindings, RefusedNamesAreRecordedNotThrown) {
  const auto client = dummy_client();
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"1x", "invalid query binding name `1x`"},
      {"x-y", "invalid query binding name `x-y`"},
      {"\xc3\xa9", "invalid query binding name `\xc3\xa9`"},
      {"", "invalid query binding name ``"},
      {"__kavro_bindings", "reserved query binding name `__kavro_bindings`"},
      {"__kavro_x", "reserved query binding name `__kavro_x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryBindings q(client, "RETURN 1;");
    // A refused name is left out while the chain goes on: `fine` is still stored, and the later
    // success does not clear the error.
    q.bind(c.name, 1).bind("fine", 2);
    ASSERT_TRUE(q.binding_error().has_value());
    EXPECT_EQ(*q.binding_error(), c.error);
    EXPECT_EQ(q.bindings().size(), 1u);
  }
  QueryBindings q(client, "RETURN 1;");
  // Only the full prefix `__kavro_` is reserved, so these two names pass. The non-finite number is
  // dropped and recorded the same way as a bad name.
  q.bind("_kavro", 1).bind("__kavrox", 2).bind("nan", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(q.bindings().size(), 2u);
  EXPECT_EQ(q.binding_error(), "cannot bind the non-finite number nan");
  // Byte order again: `_` (5F) sorts before `k` (6B) in the second place.
  EXPECT_EQ(q.bindings().begin()->first, "__kavrox");

  // encode_query itself refuses names that would be written into the text.
  std::map<std::string, json::Value> b;
  // A map handed straight to `encode_query` has not been through `bind`, and this name would end
  // its LET early and start a DELETE.
  b.emplace("x;DELETE t", json::Value());
  EXPECT_FALSE(encode_query("RETURN 1;", std::move(b)).has_value());
}

TEST(QueryBindings, ConvertsEveryJsonType) {
  const auto client = dummy_client();
  QueryBindings q(client, "RETURN 1;");
  q.bind("s", std::string("x"))
      .bind("i", -5)
      .bind("u", std::uint64_t{18446744073709551615ULL})
      .bind("f", 2.0)
      .bind("b", true)
      .bind("n", nullptr)
      .bind("o", std::optional<int>())
      .bind("v", std::vector<std::string>{"a", "b"})
      .bind("m", std::map<std::string, int>{{"k", 1}})
      .bind("j", *json::read(R"({"z":[1,{"y":null}]})"));
  ASSERT_FALSE(q.binding_error().has_value());
  std::string out;
  for (const auto& [k, v] : q.bindings()) out += k + "=" + json::write_sorted(v) + ";";
  // Keys come out sorted, not in the order bound. 2.0 stays a float, the largest unsigned 64-bit
  // number keeps all its digits, and an empty optional becomes null just as `nullptr` does.
  EXPECT_EQ(
      out,
      R"(b=true;f=2.0;i=-5;j={"z":[1,{"y":null}]};m={"k":1};n=null;o=null;s="x";u=18446744073709551615;v=["a","b"];)");
}

}  // namespace
}  // namespace kavro::db
