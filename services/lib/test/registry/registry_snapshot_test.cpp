// Decoding the registry answer: record ids in every form the database writes,
// incarnations in every UUID form, and the faults that fail the whole read.

#include "registry/registry_snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "registry/module_row.hpp"

namespace kavro::registry {
namespace {

// The lower-case form with hyphens, to which every accepted spelling of the same UUID is brought.
constexpr std::string_view kInc = "01a28320-c18d-7cf2-aa8f-fa99cc9071d2";

// Throws on text that is not JSON, so a slip in a test's own literal is not taken for a refusal by
// the decoder under test.
json::Value parse(std::string_view text) {
  // Repeats kept, as a decoder of the engine's answer may meet them.
  auto v = json::read(text, json::ReadOptions{json::DuplicateMembers::kKeep});
  if (!v) throw std::runtime_error(std::string(text));
  return std::move(*v);
}

TEST(ModuleRecordRef, AcceptsEveryQuotingOfTheIdAndEveryUuidForm) {
  struct Case {
    std::string_view id, incarnation, want_id;
  };
  // The quoting decides what a key is: `123` in backticks is a text id and passes, while a bare
  // 123 is refused in the next test. Blanks after the colon are trimmed. Capitals are accepted in
  // an id, although a key with capitals is refused elsewhere.
  const Case cases[] = {
      {"module:abc", kInc, "abc"},
      {"module: abc ", kInc, "abc"},
      {"module:`abc`", kInc, "abc"},
      {"module:\u27E8alpha-1\u27E9", kInc, "alpha-1"},
      {"module:\u27E89lives\u27E9", kInc, "9lives"},
      {"module:`123`", kInc, "123"},
      // Stored before ids were checked where they are made.
      {"module:Docs", kInc, "Docs"},
      {"module:\u27E8A-1\u27E9", kInc, "A-1"},
      {"module:abc", "01A28320-C18D-7CF2-AA8F-FA99CC9071D2", "abc"},
      {"module:abc", "01a28320c18d7cf2aa8ffa99cc9071d2", "abc"},
      {"module:abc", "{01a28320-c18d-7cf2-aa8f-fa99cc9071d2}", "abc"},
      {"module:abc", "urn:uuid:01a28320-c18d-7cf2-aa8f-fa99cc9071d2", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::string(c.incarnation));
    auto ref = parse_module_record_ref(c.id, c.incarnation, "module");
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(ref->module.text(), c.want_id);
    EXPECT_EQ(ref->incarnation.text(), kInc);
  }
}

TEST(ModuleRecordRef, RefusesWithTheLabelledMessage) {
  struct Case {
    std::string_view id, incarnation, want;
  };
  // The table name must match exactly, from the first character: a capital or a leading space
  // fails, although a blank after the colon is allowed. An unclosed backtick stays part of the key
  // and so shows in the message. An incarnation is not trimmed. The last one has 34 hex digits and
  // a hyphen too few, so neither the plain nor the hyphenated form fits.
  const Case cases[] = {
      {"Module:abc", kInc, "database: module.parent must be a module record id, got `Module:abc`"},
      {" module:abc", kInc, "database: module.parent must be a module record id, got ` module:abc`"},
      {"module:`abc", kInc, "database: module.parent contains an invalid module id: invalid module address ``abc`"},
      {"module:\u27E8d\u00f6cs\u27E9", kInc,
       "database: module.parent contains an invalid module id: invalid module address `d\u00f6cs`"},
      {"module:\u27E8-a\u27E9", kInc,
       "database: module.parent contains an invalid module id: invalid module address `-a`"},
      // No key at all: the text is shown as it was judged.
      {"module:\u27E8\u27E9", kInc,
       "database: module.parent contains an invalid module id: invalid module address `\u27E8\u27E9`"},
      {"module:123", kInc, "database: module.parent contains an invalid module id: invalid module address `123`"},
      {"module:abc", " 01a28320-c18d-7cf2-aa8f-fa99cc9071d2",
       "database: module.parent has an invalid incarnation: invalid module incarnation ` "
       "01a28320-c18d-7cf2-aa8f-fa99cc9071d2`"},
      {"module:abc", "01a28320-c18d-7cf2-aa8f-fa99cc9071dz",
       "database: module.parent has an invalid incarnation: invalid module incarnation "
       "`01a28320-c18d-7cf2-aa8f-fa99cc9071dz`"},
      {"module:abc", "01a28320c18d-7cf2-aa8f-fa99cc9071d2aa",
       "database: module.parent has an invalid incarnation: invalid module incarnation "
       "`01a28320c18d-7cf2-aa8f-fa99cc9071d2aa`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The third argument is only the label at the start of the message. It tells the reader which
    // field of a row was at fault.
    auto ref = parse_module_record_ref(c.id, c.incarnation, "module.parent");
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().text(), c.want);
  }
}

// The extra text goes in just before the closing brace, so it has to begin with a comma. The id is
// inserted without JSON escaping and must not contain quotes or backslashes.
std::string row(std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","incarnation":"{}","enabled":true{}}})", id, kInc, extra);
}

std::string rows(const std::string& modules, const std::string& grants = "") {
  return "{\"modules\":[" + modules + "],\"grants\":[" + grants + "]}";
}

TEST(DecodeRegistryRows, BuildsTheSnapshot) {
  const std::string other = "01a28320-0000-7000-8000-000000000001";
  // In this raw literal the angle bracket escapes reach the JSON reader as written and are decoded
  // there. In the ordinary literals below the compiler has already turned them into characters.
  // Both ways give the id b-2. The extra member "note" must not disturb the decoding.
  const std::string grant = fmt::format(
      R"({{"issuer":"module:root","issuer_incarnation":"{0}","grantee":"module:ghost","grantee_incarnation":"{0}",)"
      R"("target":"module:\u27E8b-2\u27E9","target_incarnation":"{0}","enabled":false,"note":1}})",
      kInc);
  const auto answer =
      parse(rows(row("module:root", R"(,"parent":null,"parent_incarnation":null,"name":"Root")") + "," +
                     row("module:\u27E8b-2\u27E9",
                         R"(,"key":"bee","parent":"module:root","parent_incarnation":")" + other + "\"") +
                     "," + row("module:dup", R"(,"key":"first")") + "," + row("module:dup", R"(,"key":"second")"),
                 grant));
  auto snapshot = decode_registry_rows(ModuleId("root"), answer);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->root.text(), "root");
  // Four rows give three entries, because both rows of dup share one id.
  ASSERT_EQ(snapshot->modules.size(), 3u);
  const auto& root = snapshot->modules.at(ModuleId("root"));
  EXPECT_EQ(root.key, "root");  // no key member: the id
  EXPECT_FALSE(root.parent);
  const auto& b = snapshot->modules.at(ModuleId("b-2"));
  EXPECT_EQ(b.key, "bee");
  ASSERT_TRUE(b.parent);
  // The parent's incarnation here is not the one root has in this same answer. Decoding keeps the
  // reference as stored and does not compare lifetimes, so a stale parent is left for the code
  // that walks the chain.
  EXPECT_EQ(b.parent->text(), "root@" + other);
  EXPECT_EQ(snapshot->modules.at(ModuleId("dup")).key, "second");  // the later row wins
  ASSERT_EQ(snapshot->grants.size(), 1u);                          // modules not in the registry stay
  EXPECT_EQ(snapshot->grants[0].grantee.module.text(), "ghost");
  EXPECT_EQ(snapshot->grants[0].target.module.text(), "b-2");
  EXPECT_FALSE(snapshot->grants[0].enabled);

  // The root need not be among the rows: an answer without modules decodes into an empty snapshot,
  // not an error.
  auto empty = decode_registry_rows(ModuleId("root"), parse(rows("")));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->modules.empty());
  EXPECT_TRUE(empty->grants.empty());
}

TEST(DecodeRegistryRows, FailsWhole) {
  const std::string good_grant = fmt::format(
      R"({{"issuer":"module:root","issuer_incarnation":"{0}","grantee":"module:a","grantee_incarnation":"{0}",)"
      R"("target":"module:b","target_incarnation":"{0}","enabled":true}})",
      kInc);
  struct Case {
    std::string name, answer, want;
  };
  // Some answers are made by damaging a good one. "enabled as text" replaces the four letters of
  // the first "true" in the row, which is the value of enabled. "shape first" cuts the issuer out
  // of good_grant and puts 1 in its place; the 13 is the length of "module:root" with its two
  // quotes. Half a parent is refused both when the other member is null and when it is absent, and
  // the message repeats the id as the row wrote it.
  const Case cases[] = {
      {"no grants", R"({"modules":[]})", "json: missing field `grants`"},
      {"repeated member", R"({"modules":[],"grants":[],"modules":[]})", "json: duplicate field `modules`"},
      {"row without enabled", rows(R"({"id":"module:a","incarnation":")" + std::string(kInc) + "\"}"),
       "json: missing field `enabled`"},
      {"enabled as text", rows(row("module:a", "").replace(row("module:a", "").find("true"), 4, "\"yes\"")),
       "json: invalid type: string, expected a boolean"},
      {"half a parent", rows(row("module:a", R"(,"parent":"module:root","parent_incarnation":null)")),
       "database: module `module:a` has an incomplete parent lifetime reference"},
      {"half a parent, quoted id",
       rows(row("module:\u27E8a-1\u27E9", R"(,"parent_incarnation":")" + std::string(kInc) + "\"")),
       "database: module `module:\u27E8a-1\u27E9` has an incomplete parent lifetime reference"},
      {"bad key", rows(row("module:a", R"(,"key":"Docs")")), "database: invalid module address `Docs`"},
      {"bad parent id",
       rows(row("module:a", R"(,"parent":"user:root","parent_incarnation":")" + std::string(kInc) + "\"")),
       "database: module.parent must be a module record id, got `user:root`"},
      // A JSON fault in a grant wins over a value fault in an earlier module.
      {"shape first",
       rows(row("module:A"), good_grant.substr(0, good_grant.find("\"module:root\"")) + "1" +
                                 good_grant.substr(good_grant.find("\"module:root\"") + 13)),
       "json: invalid type: number, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = decode_registry_rows(ModuleId("root"), parse(c.answer));
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().text(), c.want);
  }
}

// Rows stored before ids were checked where they are made: one naming a
// module no address can carry leaves the rest of the registry readable.
TEST(DecodeRegistryRows, LeavesOutRowsOfModulesNoAddressCanName) {
  const std::string other = "01a28320-0000-7000-8000-000000000001";
  auto grant = [&](std::string_view grantee) {
    return fmt::format(
        R"({{"issuer":"module:root","issuer_incarnation":"{0}","grantee":"{1}","grantee_incarnation":"{0}",)"
        R"("target":"module:a","target_incarnation":"{0}","enabled":true}})",
        kInc, grantee);
  };
  // The key is made from the length of the parent's text: "module:root" has 11 characters, so its
  // children get "k11". Both a and Up are kept with that same key under one parent, so decoding
  // does not refuse siblings that share a key.
  const auto under = [&](std::string_view parent) {
    return fmt::format(R"(,"key":"k{}","parent":"{}","parent_incarnation":"{}")", parent.size(), parent, other);
  };
  // The id kid is good in itself. Its row is left out because its parent, "my docs", has a space
  // and cannot be an address.
  const auto answer = parse(rows(row("module:root") + "," + row("module:a", under("module:root")) + "," +
                                     row("module:\u27E8my docs\u27E9", under("module:root")) + "," +
                                     row("module:kid", under("module:\u27E8my docs\u27E9")) + "," +
                                     row("module:Up", under("module:root")),
                                 grant("module:\u27E8my docs\u27E9") + "," + grant("module:Up")));
  auto snapshot = decode_registry_rows(ModuleId("root"), answer);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : snapshot->modules) ids.push_back(id.text());
  // Capitals sort before small letters, so Up comes first. It stays because capitals are allowed
  // in a stored id.
  EXPECT_EQ(ids, (std::vector<std::string>{"Up", "a", "root"}));
  // A grant goes the same way as a module row: the one whose grantee is "my docs" is dropped, and
  // the one for Up remains.
  ASSERT_EQ(snapshot->grants.size(), 1u);
  EXPECT_EQ(snapshot->grants[0].grantee.module.text(), "Up");
}

TEST(ModuleRowReaders, Shapes) {
  // The row may be wrapped in nested lists, as in the result of a query with one statement. The
  // reader takes off the lists until it meets the object.
  auto one = parse_module_row(parse(R"([[{"id":"module:a"}]])"));
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(module_row_string_field(**one, "id").value(), "module:a");
  // No row is a success with an empty optional, so callers have to test the result first and the
  // optional after it.
  for (auto none : {"null", "[]", "[[]]"}) {
    SCOPED_TRACE(none);
    auto r = parse_module_row(parse(none));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  struct Bad {
    std::string_view input, want;
  };
  // Two rows are refused where one is expected, rather than taking the first. For "[5]" the
  // message shows 5, the value left once the list was taken off.
  const Bad bad_row[] = {
      {R"([{"a":1},{"b":2}])", R"(database: module row had an unexpected shape: [{"a":1},{"b":2}])"},
      {R"("x")", R"(database: module row had an unexpected shape: "x")"},
      {"[5]", "database: module row had an unexpected shape: 5"},
  };
  for (const auto& c : bad_row) {
    SCOPED_TRACE(c.input);
    auto r = parse_module_row(parse(c.input));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }

  auto two = parse_module_rows(parse(R"([[{"id":"module:a"},{"id":"module:b"}]])"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(module_row_string_field((*two)[1], "id").value(), "module:b");
  EXPECT_EQ(parse_module_rows(parse("null"))->size(), 0u);
  // A bare object counts as a list of one row.
  EXPECT_EQ(parse_module_rows(parse(R"({"id":"x"})"))->size(), 1u);
  // The message shows the element at fault when the list is sound, and the whole value when it is
  // no list at all. An outer list is taken off only when it holds a single list: with two lists
  // inside, the first is judged as a row and refused.
  const Bad bad_rows[] = {
      {R"([{"a":1},5])", "database: module row had an unexpected shape: 5"},
      {"true", "database: module rows had an unexpected shape: true"},
      {R"([[{"a":1}],[]])", R"(database: module row had an unexpected shape: [{"a":1}])"},
  };
  for (const auto& c : bad_rows) {
    SCOPED_TRACE(c.input);
    auto r = parse_module_rows(parse(c.input));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }

  const auto row = parse_module_row(parse(R"({"name":"","n":3})")).value().value();
  // An empty string is a present value. A number and an absent member give the same "missing"
  // error, so the message does not tell a wrong type from no field.
  EXPECT_EQ(module_row_string_field(row, "name").value(), "");
  EXPECT_EQ(module_row_string_field(row, "n").error().text(), "database: module row is missing `n`");
  EXPECT_EQ(module_row_string_field(row, "gone").error().text(), "database: module row is missing `gone`");
}

TEST(ModuleRowReaders, NoneLikeValuesAndHalfParents) {
  for (auto text : {R"(" None ")", R"("none")", R"("")", "null", R"("\u3000NONE\t")"}) {
    SCOPED_TRACE(text);
    const auto v = parse(text);
    EXPECT_TRUE(is_none_value(&v));
  }
  // Only null and text can count as none. False, zero and empty containers are real values, and
  // "NONEs" shows that the whole word must match.
  for (auto text : {R"("nil")", "false", "0", "[]", "{}", R"("NONEs")"}) {
    SCOPED_TRACE(text);
    const auto v = parse(text);
    EXPECT_FALSE(is_none_value(&v));
  }
  // A null pointer stands for a member the row does not have, so a lookup result can be passed on
  // without a test.
  EXPECT_TRUE(is_none_value(nullptr));

  struct Case {
    std::string_view row;
    bool incomplete;
  };
  // A reference is incomplete when just one of its two members is set. The text "NONE" counts as
  // unset, so a pair of them is as complete as an empty row. The values are not checked here: "x"
  // is enough for an incarnation.
  const Case cases[] = {
      {R"({"parent":"module:a","parent_incarnation":null})", true}, {R"({"parent_incarnation":"x"})", true},
      {R"({"parent":"NONE","parent_incarnation":"NONE"})", false},  {R"({})", false},
      {R"({"parent":"module:a","parent_incarnation":"x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(has_incomplete_parent_reference(parse_module_row(parse(c.row)).value().value()), c.incomplete);
  }
}

}  // namespace
}  // namespace kavro::registry
