// The document tools' work on a text in memory: the line model, the counts,
// the caller's regular expressions, and the sections, matches and outlines
// cut out of a text.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "documents/document_lines.hpp"
#include "documents/document_pattern.hpp"
#include "documents/document_sections.hpp"

namespace kavro::documents {
namespace {

using njson = nlohmann::json;

// Lines are counted as line feeds plus one, so an empty text has one blank line, and a text ending
// in a line feed has a blank last line.
TEST(DocumentText, CountsFollowTheLineModel) {
  struct Case {
    std::string text;
    DocumentTextCounts want;  // chars, lines, words, blank_lines, longest_line
  };
  // Characters are code points, not bytes: the third text is 14 bytes but 12 characters. A
  // carriage return belongs to its line, so "ab\r" has length 3. In the last text the line with
  // only U+00A0 and the empty last line are both blank, which gives 2.
  const Case cases[] = {
      {"", {0, 1, 0, 1, 0}},
      {"a\n", {2, 2, 1, 1, 1}},
      {"h\xC3\xA9llo w\xC3\xB6rld\n", {12, 2, 2, 1, 11}},
      {"ab\r\ncd\r\n", {8, 3, 2, 1, 3}},
      // U+3000 and U+00A0 are White_Space: neither a word nor a non-blank line.
      {"x\xE3\x80\x80y\n\xC2\xA0\n", {6, 3, 2, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = document_text_counts(c.text);
    EXPECT_EQ(got.chars, c.want.chars);
    EXPECT_EQ(got.lines, c.want.lines);
    EXPECT_EQ(got.words, c.want.words);
    EXPECT_EQ(got.blank_lines, c.want.blank_lines);
    EXPECT_EQ(got.longest_line, c.want.longest_line);
  }
  // Only the line feed separates lines, so "a" keeps its carriage return, and the text after the
  // last line feed is a line even when empty.
  EXPECT_EQ(split_document_lines("a\r\nb\n"), (std::vector<std::string_view>{"a\r", "b", ""}));
}

TEST(DocumentText, PatternsAreBoundedAndUnicodeAware) {
  struct Case {
    std::string pattern;
    std::string line;
    bool want;
  };
  const Case cases[] = {
      {"^#{1,6}\\s", "## B", true},
      {"^#{1,6}\\s", "####### x", false},
      {"^#{1,6}\\s", "#word", false},
      // The Perl classes are Unicode-aware: U+3000 is white space, ٣ a digit, é a word character.
      {"^#\\s", "#\xE3\x80\x80x", true},
      {"a\\Sb",
       "a\xE3\x80\x80"
       "b",
       false},
      {"^\\d+$", "\xD9\xA3", true},
      {"^\\w+$", "caf\xC3\xA9", true},
      {"^[\\s\\d]+$", " \xD9\xA3\xC2\xA0", true},
      {"^[^\\s]+$",
       "a\xC2\xA0"
       "b",
       false},
      {"\\W", "\xC3\xA9", false},
      // Inline flags change the defaults; escapes elsewhere stay as they are.
      {"(?i)todo", "a TODO", true},
      {"todo", "a TODO", false},
      {"\\Q\\s\\E", "x\\sy", true},
      {"[]\\s]", "]", true},
      {"TODO$", "TODO\r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " / " + c.line);
    auto re = compile_document_pattern(c.pattern);
    ASSERT_TRUE(re) << re.error();
    EXPECT_EQ(re->matches(c.line), c.want);
  }

  // Each compile error ends with this same example, whatever the reason before it.
  const std::string example = R"(. Example: {"path":"docs/Guide.md","pattern":"TODO"})";
  // Sixteen groups are the deepest nesting allowed and seventeen the first that is refused, so
  // these two patterns test both sides of the limit.
  const std::string sixteen = std::string(16, '(') + "a" + std::string(16, ')');
  const std::string seventeen = std::string(17, '(') + "a" + std::string(17, ')');
  EXPECT_TRUE(compile_document_pattern(sixteen));
  EXPECT_EQ(compile_document_pattern(seventeen).error(),
            "invalid_pattern: pattern nests deeper than 16 groups and classes" + example);
  // Two groups and the class inside them make 3. The parenthesis within the class and the two
  // escaped ones open nothing and are not counted.
  EXPECT_EQ(pattern_nesting_depth("(([a(]))\\(\\("), 3U);
  // Backreferences and lookahead are refused when the pattern is compiled, so a caller gets an
  // error and not a search that silently finds nothing.
  EXPECT_EQ(compile_document_pattern("(a)\\1").error(), "invalid_pattern: invalid escape sequence: \\1" + example);
  EXPECT_EQ(compile_document_pattern("(?=a)").error(), "invalid_pattern: invalid perl operator: (?=" + example);
  EXPECT_EQ(compile_document_pattern("a(").error(), "invalid_pattern: missing ): a(" + example);
  // The program's bound: a thousand Unicode word classes compile past 1 MiB; a thousand letters do not.
  EXPECT_TRUE(compile_document_pattern("a{1000}"));
  EXPECT_EQ(compile_document_pattern("\\w{1000}").error(),
            "invalid_pattern: pattern too large - compile failed" + example);
}

// There is no final line feed, so this has exactly five lines, numbered 0 to 4, with no empty line
// at the end.
const std::string kFiveLines = "l0\nl1\nl2\nl3\nl4";

TEST(DocumentText, NumericSections) {
  EXPECT_EQ(numeric_document_section(kFiveLines, 3, 10), (njson{{"mode", "numeric"},
                                                                {"found", true},
                                                                {"line_start", 3},
                                                                {"line_end", 4},
                                                                {"truncated", false},
                                                                {"lines", {"l3", "l4"}}}));
  EXPECT_EQ(numeric_document_section(kFiveLines, 1, 2), (njson{{"mode", "numeric"},
                                                               {"found", true},
                                                               {"line_start", 1},
                                                               {"line_end", 2},
                                                               {"truncated", true},
                                                               {"lines", {"l1", "l2"}}}));
  // A start past the end is not an error: the section is found but empty, and its line_end is one
  // less than its line_start.
  EXPECT_EQ(numeric_document_section(kFiveLines, 7, 1), (njson{{"mode", "numeric"},
                                                               {"found", true},
                                                               {"line_start", 7},
                                                               {"line_end", 6},
                                                               {"truncated", false},
                                                               {"lines", njson::array()}}));
  EXPECT_EQ(numeric_document_section("", 0, 1)["line_end"], 0);
  // Start plus count would overflow 64 bits here. The end must stop at the last line and not wrap
  // round to a small number.
  EXPECT_EQ(numeric_document_section(kFiveLines, 2, UINT64_MAX)["lines"], (njson{"l2", "l3", "l4"}));
}

TEST(DocumentText, BoundarySections) {
  const std::string text = "intro\n# A\na1\na2\n## B\nb1\n";
  auto first = boundary_document_section(text, "^#{1,6}\\s", 0, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (njson{{"mode", "boundary"},
                           {"found", true},
                           {"index", 1},
                           {"header", "# A"},
                           {"line_start", 1},
                           {"line_end", 3},
                           {"truncated", false},
                           {"lines", {"# A", "a1", "a2"}},
                           {"boundary_pat", "^#{1,6}\\s"}}));
  // The last section runs to the final empty line.
  auto second = boundary_document_section(text, "^#{1,6}\\s", 1, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["lines"], (njson{"## B", "b1"}));
  EXPECT_EQ((*second)["line_end"], 6);
  EXPECT_EQ((*second)["truncated"], true);
  const njson none{{"mode", "boundary"}, {"found", false}, {"lines", njson::array()}, {"truncated", false}};
  // The text has two headers, so section 2 does not exist. That is an ordinary reply with found
  // set to false, and not an error.
  EXPECT_EQ(*boundary_document_section(text, "^#{1,6}\\s", 2, 5), none);
  // A pattern with blanks around it is used as it is; the header is trimmed.
  auto spaced = boundary_document_section("x\n  ## B  \ny", " ## ", 0, 5);
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)["header"], "## B");
  EXPECT_EQ((*spaced)["boundary_pat"], " ## ");
  EXPECT_TRUE(boundary_document_section(text, "(a)\\1", 0, 5).error().starts_with("invalid_pattern: "));
}

TEST(DocumentText, LineSearchWithContext) {
  std::string text;
  for (int i = 0; i < 11; ++i) text += (i == 2 || i == 5 || i == 9 ? "hit " : "line ") + std::to_string(i) + "\n";
  // The context is 1 and the limit is 1. Two more hits follow the first, so the reply is marked
  // truncated. With a limit of 3, just as many as there are hits, it is not.
  auto one = search_document_lines(text, "hit", 1, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(
      *one,
      (njson{{"matches",
              {{{"line_no", 2}, {"line", "hit 2"}, {"context_start", 1}, {"context", {"line 1", "hit 2", "line 3"}}}}},
             {"truncated", true}}));
  auto three = search_document_lines(text, "hit", 1, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ((*three)["matches"].size(), 3U);
  EXPECT_EQ((*three)["truncated"], false);
  EXPECT_EQ((*three)["matches"][2]["context"], (njson{"line 8", "hit 9", "line 10"}));

  auto edges = search_document_lines("a\nb\nc\nd", "^[ad]$", 2, 10);
  ASSERT_TRUE(edges);
  EXPECT_EQ((*edges)["matches"][0]["context"], (njson{"a", "b", "c"}));
  // Overlapping windows: the second begins after the first.
  EXPECT_EQ((*edges)["matches"][1]["context_start"], 3);
  EXPECT_EQ((*edges)["matches"][1]["context"], (njson{"d"}));
  // An empty line: the final one of a text ending with a line feed.
  auto empty = search_document_lines("a\n", "^$", 0, 10);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["matches"], (njson{{{"line_no", 1}, {"line", ""}, {"context_start", 1}, {"context", {""}}}}));
  // Saturating additions: the largest limit and context.
  auto huge = search_document_lines("x\nx", "x", UINT64_MAX, UINT64_MAX);
  ASSERT_TRUE(huge);
  EXPECT_EQ((*huge)["matches"][0]["context"], (njson{"x", "x"}));
  // The first context already held both lines, so the second match is still reported but has no
  // context left to give.
  EXPECT_EQ((*huge)["matches"][1]["context"], njson::array());
}

// Every line matching and the widest context: each line is given once, and
// the matches stop where their written JSON would pass the budget.
TEST(DocumentText, LineSearchStopsAtItsCharacterBudget) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "line " + std::to_string(i) + "\n";
  struct Case {
    std::uint64_t context;
    std::size_t budget;
  };
  // Wide context, none, and a small overlap each have to stay inside the budget. A budget of 10
  // has no room for even one match, so the list is empty and the reply still says it was cut.
  for (const auto& c : {Case{100000, 8000}, Case{0, 8000}, Case{3, 500}, Case{100000, 10}}) {
    SCOPED_TRACE(c.context);
    // The pattern needs one character, so the empty last line does not match and there are exactly
    // 100,000 matches. The limit equals that number, so only the budget can cut the reply.
    auto found = search_document_lines(text, ".", c.context, 100000, c.budget);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["truncated"], true);
    EXPECT_LE((*found)["matches"].dump().size(), c.budget);
    std::uint64_t next = 0;  // the contexts tile the text from its start
    for (const auto& m : (*found)["matches"]) {
      EXPECT_EQ(m["context_start"], next);
      next += m["context"].size();
    }
  }
  // Within the budget nothing changes.
  auto small = search_document_lines("a\nb\na", "a", 0, 10, 8000);
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["matches"].size(), 2U);
  EXPECT_EQ((*small)["truncated"], false);
}

TEST(DocumentText, Outlines) {
  const std::string text = "# A\ntext\n## B\nmore";
  // char_len counts the line feeds inside a section but not the one that separates it from the
  // next: "# A", a line feed and "text" make 3 + 1 + 4 = 8.
  auto all = outline_document(text, "^#{1,6}\\s", 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (njson{{"entries",
                          {{{"index", 0}, {"header", "# A"}, {"line_start", 0}, {"line_end", 1}, {"char_len", 8}},
                           {{"index", 2}, {"header", "## B"}, {"line_start", 2}, {"line_end", 3}, {"char_len", 9}}}},
                         {"truncated", false}}));
  auto one = outline_document(text, "^#{1,6}\\s", 1);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["entries"].size(), 1U);
  // The limit drops later entries but does not stretch the last one kept. It still ends before the
  // next header, although that header is not listed.
  EXPECT_EQ((*one)["entries"][0]["line_end"], 1);
  EXPECT_EQ((*one)["truncated"], true);

  auto headings = outline_document("####### x\n#word\n### Title  \n\xC3\xA9\n", "^#{1,6}\\s", 10);
  ASSERT_TRUE(headings);
  // The header is trimmed but the length is not: 11 characters with the two trailing blanks, a
  // line feed, one for the accented letter, and another line feed make 14.
  EXPECT_EQ((*headings)["entries"],
            (njson{{{"index", 2}, {"header", "### Title"}, {"line_start", 2}, {"line_end", 4}, {"char_len", 14}}}));
}

}  // namespace
}  // namespace kavro::documents
