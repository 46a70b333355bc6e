// The frontmatter functions of the kernel, run in the database: splitting a
// note, the YAML subset, the properties bag and the summary writer.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel_test_fixture.hpp"

namespace kavro::test {
namespace {

using njson = nlohmann::json;

// A SurrealQL string literal.
struct Case {
  // Shown in the failure trace, so it has to tell the cases apart. It is a view that owns nothing:
  // the tables pass string literals, which outlive the vector, while a temporary string would
  // leave it dangling. The expression is an owned string because most are concatenated on the
  // spot.
  std::string_view name;
  std::string expr;  // a SurrealQL expression
  njson want;
};

// Turns a table of SurrealQL expressions and expected JSON values into one query and matches the
// answers to the cases by position, so a new case needs no code beyond its row.
class FrontmatterTest : public KernelTest {
 protected:
  // A failed ASSERT leaves this helper but not the calling test. A statement whose status is not
  // OK therefore hides the cases after it, while a wrong value is reported and the loop goes on.
  // An answer without a result counts as JSON null.
  void run(const std::vector<Case>& cases) {
    // One query for the whole table keeps the test fast; each statement
    // answers for its own case.
    std::string sql;
    // The expression must be a single one without its own semicolon: three cases have to give
    // three answers, or the size check below fails before anything is compared.
    for (const auto& c : cases) sql += "RETURN " + c.expr + ";\n";
    const auto answer = root_raw(sql);
    ASSERT_TRUE(answer.is_array());
    ASSERT_EQ(answer.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].name));
      ASSERT_EQ(answer[i].value("status", ""), "OK") << answer[i].dump();
      const njson got = answer[i].contains("result") ? answer[i]["result"] : njson();
      EXPECT_EQ(got, cases[i].want) << cases[i].expr;
    }
  }
};

// When no block is recognised, the whole text comes back as the body with an empty yaml part, so
// nothing of the note is lost. Either --- or ... closes a block.
TEST_F(FrontmatterTest, SplitsTheFrontmatterBlock) {
  // In nlohmann JSON a braced list of pairs that start with a string becomes an object, which is
  // how the has, yaml and body results are written.
  run({
      {"closed block, empty body",
       "fn::split_markdown_frontmatter(" + sql_text("---\ntitle: A\n---") + ")",
       {{"has", true}, {"yaml", "title: A"}, {"body", ""}}},
      {"unclosed block is no frontmatter",
       "fn::split_markdown_frontmatter(" + sql_text("---\ntitle: A\nbody") + ")",
       {{"has", false}, {"yaml", ""}, {"body", "---\ntitle: A\nbody"}}},
      {"CRLF lines become LF in the body",
       "fn::split_markdown_frontmatter(" + sql_text("---\r\na: 1\r\n...\r\nx\r\ny") + ")",
       {{"has", true}, {"yaml", "a: 1"}, {"body", "x\ny"}}},
      {"fence must open the text",
       "fn::split_markdown_frontmatter(" + sql_text(" ---\na: 1\n---\n") + ")",
       {{"has", false}, {"yaml", ""}, {"body", " ---\na: 1\n---\n"}}},
      {"NONE is empty", "fn::split_markdown_frontmatter(NONE)", {{"has", false}, {"yaml", ""}, {"body", ""}}},
  });
}

// Errors differ in reach. An unclosed inline list empties the whole result, so even the valid
// title is gone, whereas a key with mixed children drops out alone and k survives. Text that is
// not a plain number or a true value stays text: 007 becomes 7, but 1e3 and yes are kept as
// written.
TEST_F(FrontmatterTest, ParsesTheYamlSubset) {
  // An empty object must be spelled njson::object(), since bare braces would mean null. Comparison
  // treats 2 and 2.0 as equal but never a number and its text, so the cases do tell 7 from "007".
  run({
      {"unclosed inline list gives nothing", "fn::parse_frontmatter_yaml(" + sql_text("title: x\ntags: [a, b") + ")",
       njson::object()},
      {"inline list", "fn::parse_frontmatter_yaml(" + sql_text("tags: [a, b]") + ")", {{"tags", {"a", "b"}}}},
      {"keys with a blank and indented lines before the first key are ignored",
       "fn::parse_frontmatter_yaml(" + sql_text("  early: 1\nmy key: 1\nok: 2") + ")",
       {{"ok", 2}}},
      {"block list of scalars",
       "fn::parse_frontmatter_yaml(" + sql_text("tags:\n  - x\n  - 3") + ")",
       {{"tags", {"x", 3}}}},
      {"mixed children give nothing",
       "fn::parse_frontmatter_yaml(" + sql_text("mix:\n  - x\n  a: b\nk: v") + ")",
       {{"k", "v"}}},
      {"one level of nested map",
       "fn::parse_frontmatter_yaml(" + sql_text("map:\n  a: 1\n  b: 'q'\n  # note") + ")",
       {{"map", {{"a", 1}, {"b", "q"}}}}},
      {"literal block keeps lines, drops indentation",
       "fn::parse_frontmatter_yaml(" + sql_text("summary: |\n  line one\n    line two\nnext: 1") + ")",
       {{"summary", "line one\nline two"}, {"next", 1}}},
      {"scalars",
       "fn::parse_frontmatter_yaml(" + sql_text("count: 007\nratio: 1.50\ne: 1e3\nflag: yes\non: True\nq: \"a\\\"b\"") +
           ")",
       {{"count", 7}, {"ratio", 1.5}, {"e", "1e3"}, {"flag", "yes"}, {"on", true}, {"q", "a\"b"}}},
      // A cast would throw and take the note's whole projection down.
      {"integer beyond 64 bits stays text",
       "fn::parse_frontmatter_yaml(" + sql_text("big: 99999999999999999999\nmax: 9223372036854775807") + ")",
       {{"big", "99999999999999999999"}, {"max", 9223372036854775807LL}}},
      {"colons after the first stay in the value",
       "fn::parse_frontmatter_yaml(" + sql_text("url: http://x:8/a\nodd: a::b") + ")",
       {{"url", "http://x:8/a"}, {"odd", "a::b"}}},
  });
}

// Aliases come back sorted, not in written order: [B, A] gives A, B. Entries that are not text, or
// are empty once trimmed, are dropped. The aliases and tags lists are filled in for valid Markdown
// frontmatter; a txt file or invalid YAML gives an empty properties object without them.
TEST_F(FrontmatterTest, BuildsThePropertiesBag) {
  // Longer than the 2000 limit, so the length checked below can only come from the cut.
  const std::string long_summary(2500, 'x');
  // One-element braces such as {"x"} build a list holding that text, not the text itself. The
  // blank summary is compared with NONE inside the expression because run() would report a missing
  // result as null.
  run({
      {"tags are trimmed of hashes and deduplicated",
       "fn::frontmatter_tags({ tags: " + sql_text("#a, ##b, a") + " })",
       {"a", "b"}},
      {"tag falls back to the singular key", "fn::frontmatter_tags({ tag: [' x ', 3, '#'] })", {"x"}},
      {"aliases: texts only, trimmed, once each",
       "fn::frontmatter_aliases({ aliases: [' b ', 'a', 3, '', 'a'] })",
       {"a", "b"}},
      {"alias as one text", "fn::frontmatter_aliases({ alias: 'solo' })", {"solo"}},
      {"summary capped at 2000", "string::len(fn::frontmatter_summary({ summary: " + sql_text(long_summary) + " }))",
       2000},
      {"blank summary is none", "fn::frontmatter_summary({ summary: '   ' }) = NONE", true},
      {"bag always has aliases and tags, never retained_from",
       "fn::project_frontmatter(" + sql_text("---\ntitle: T\nretained_from: x\n---\nbody") + ", 'md')",
       {{"properties", {{"title", "T"}, {"aliases", njson::array()}, {"tags", njson::array()}}}}},
      {"summary travels in the bag and beside it",
       "fn::project_frontmatter(" + sql_text("---\nsummary: short\naliases: [B, A]\n---\n") + ", 'md')",
       {{"properties", {{"aliases", {"A", "B"}}, {"tags", njson::array()}, {"summary", "short"}}},
        {"summary", "short"}}},
      {"only Markdown is projected",
       "fn::project_frontmatter(" + sql_text("---\ntitle: T\n---\n") + ", 'txt')",
       {{"properties", njson::object()}}},
      {"invalid YAML projects nothing",
       "fn::project_frontmatter(" + sql_text("---\ntags: [a\n---\n") + ", 'md')",
       {{"properties", njson::object()}}},
  });
}

// A summary of several lines is written as a literal block indented by two spaces, a single line
// as a scalar. An existing key is replaced where it stands, together with its indented lines; a
// new one goes first, and the rewritten block uses LF and --- even if it came with CRLF and a
// closing ... line. The key search has to work on text the YAML parser rejects, such as [x without
// its bracket.
TEST_F(FrontmatterTest, WritesTheSummaryKey) {
  // Inputs with quotes, backslashes or line breaks go through sql_text, as the apostrophe in it's
  // would end a single-quoted literal. Expected values carry C++ escaping alone: the four
  // characters a, backslash, quote, b become a, two backslashes, a backslash and quote, then b,
  // all inside double quotes.
  run({
      {"bare token", "fn::yaml_escape_scalar('plain-text_1.0/x')", "plain-text_1.0/x"},
      {"colon is quoted", "fn::yaml_escape_scalar('a: b')", "\"a: b\""},
      {"leading blank is quoted", "fn::yaml_escape_scalar(' a')", "\" a\""},
      {"apostrophe is quoted", "fn::yaml_escape_scalar(" + sql_text("it's") + ")", "\"it's\""},
      {"backslash and quote are escaped", "fn::yaml_escape_scalar(" + sql_text("a\\\"b") + ")", "\"a\\\\\\\"b\""},
      {"empty text", "fn::yaml_escape_scalar('')", "\"\""},
      {"no frontmatter, empty summary: unchanged", "fn::set_frontmatter_summary('hello', '  ')", "hello"},
      {"no frontmatter: one key is prepended", "fn::set_frontmatter_summary('hello', 'one line')",
       "---\nsummary: one line\n---\nhello"},
      {"replacing a literal summary keeps the other keys in place",
       "fn::set_frontmatter_summary(" +
           sql_text("---\ntitle: A\nsummary: |\n  old one\n  old two\ntags: [x]\n---\nbody") + ", " +
           sql_text("new\nlines") + ")",
       "---\ntitle: A\nsummary: |\n  new\n  lines\ntags: [x]\n---\nbody"},
      {"clearing the only key removes the block",
       "fn::set_frontmatter_summary(" + sql_text("---\nsummary: x\n---\nbody") + ", '')", "body"},
      {"a summary is inserted at the top",
       "fn::set_frontmatter_summary(" + sql_text("---\r\ntitle: A\r\n...\r\nbody") + ", 'S')",
       "---\nsummary: S\ntitle: A\n---\nbody"},
      {"summary key is found in broken YAML",
       "fn::frontmatter_names_summary(" + sql_text("---\nsummary: [x\n---\n") + ")", true},
      {"indented summary is not a top-level key",
       "fn::frontmatter_names_summary(" + sql_text("---\nm:\n  summary: x\n---\n") + ")", false},
  });
}

}  // namespace
}  // namespace kavro::test
