#include "schema_guard/surql_lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavro::schema_guard {
namespace {

// A compact picture of the spans: C(code) K(comment) Q(closed quote) U(unclosed
// quote), each with its text.
std::string picture(std::string_view text) {
  std::string out;
  for (const auto& s : surql_spans(text)) {
    const char tag = s.kind == SpanKind::kCode      ? 'C'
                     : s.kind == SpanKind::kComment ? 'K'
                     : s.kind == SpanKind::kRegex   ? (s.closed ? 'R' : 'r')
                     : s.closed                     ? 'Q'
                                                    : 'U';
    out += tag;
    out += '[';
    out += text.substr(s.start, s.end - s.start);
    out += ']';
  }
  return out;
}

TEST(SurqlSpans, LexesCommentsQuotesAndCode) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"hyphens inside a string are no comment", "a '--x' b -- c\nd", "C[a ]Q['--x']C[ b ]K[-- c]C[\nd]"},
      {"double-slash comment", "x // y\rz", "C[x ]K[// y]C[\rz]"},
      {"hash comment", "#a\n", "K[#a]C[\n]"},
      {"comment ends before U+2028", "--a\xE2\x80\xA8z", "K[--a]C[\xE2\x80\xA8z]"},
      {"comment ends before U+0085", "--a\xC2\x85z", "K[--a]C[\xC2\x85z]"},
      {"empty block comment", "/**/x", "K[/**/]C[x]"},
      {"opener star does not close", "/*/ x", "K[/*/ x]"},
      {"unterminated block comment", "a/* b", "C[a]K[/* b]"},
      {"escaped single quote", R"('a\'b' c)", R"(Q['a\'b']C[ c])"},
      {"escaped backtick", R"(`a\`b`)", R"(Q[`a\`b`])"},
      {"backslash takes any character", R"("a\\" x)", R"(Q["a\\"]C[ x])"},
      {"angle identifier",
       "\xE2\x9F\xA8"
       "a;b"
       "\xE2\x9F\xA9"
       ";",
       "Q[\xE2\x9F\xA8"
       "a;b"
       "\xE2\x9F\xA9"
       "]C[;]"},
      {"escaped angle closer",
       "\xE2\x9F\xA8"
       "a\\\xE2\x9F\xA9"
       "b"
       "\xE2\x9F\xA9",
       "Q[\xE2\x9F\xA8"
       "a\\\xE2\x9F\xA9"
       "b"
       "\xE2\x9F\xA9"
       "]"},
      {"lone single quote", "x 'abc", "C[x ]U['abc]"},
      {"lone backslash at the end", "'a\\", "U['a\\]"},
      {"comment opener inside a quote", "\"/* x\" y", "Q[\"/* x\"]C[ y]"},
      {"quote inside a comment", "-- it's\nz", "K[-- it's]C[\nz]"},
      {"double quotes do not close single", "'a\"b' c", "Q['a\"b']C[ c]"},
      {"empty text", "", ""},
      {"regex holding comment openers", "x = /a--b#c/; y", "C[x = ]R[/a--b#c/]C[; y]"},
      {"regex holding quotes", "f(/'/, /\"`/)", "C[f(]R[/'/]C[, ]R[/\"`/]C[)]"},
      {"escaped slash in a regex", R"(/a\/b/ c)", R"(R[/a\/b/]C[ c])"},
      {"division after a number, a param and a bracket", "4 / 2; $v / 2; (a) / 2", "C[4 / 2; $v / 2; (a) / 2]"},
      {"double slash where a value comes is a comment", "a = //x", "C[a = ]K[//x]"},
      {"unclosed regex", "= /abc", "C[= ]r[/abc]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picture(c.text), c.want);
  }
}

TEST(SurqlSpans, CoverTheTextWithoutGapsOrCutCharacters) {
  const std::string_view texts[] = {"DEFINE TABLE `ü` COMMENT 'ä€'; -- ö\n/* 😀 */ x", "\xE2\x9F\xA8\xF0\x9F\x98\x80",
                                    "a\xFF'b\xC3", "\xC3"};
  for (auto text : texts) {
    std::size_t at = 0;
    for (const auto& s : surql_spans(text)) {
      EXPECT_EQ(s.start, at);
      EXPECT_LT(s.start, s.end);
      at = s.end;
    }
    EXPECT_EQ(at, text.size());
    EXPECT_EQ(blank_strings_and_comments(text).size(), text.size());
  }
}

TEST(FirstUnclearSlash, FindsOnlySlashesWhoseReadingsDiffer) {
  struct Case {
    std::string_view name, text;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"regex after a keyword hiding a quote", "RETURN /'/ = 'x';", 7},
      {"regex after a keyword with nothing to hide", "RETURN /^a$/ = 'x';", std::nullopt},
      {"division without a second slash", "SELECT a / b FROM t; RETURN 1;", std::nullopt},
      {"division after a field path", "$x.y /'/ + '/'", std::nullopt},
      {"after a block", "IF x { 1 } /a;b/ 1", 11},
      {"closer that a division would read as a comment", "RETURN /a//b", 7},
      {"regex where a value comes", "x = /'/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_unclear_slash(c.text), c.want);
  }
}

TEST(SurqlUnescape, DecodesTheDatabaseEscapes) {
  EXPECT_EQ(surql_unescape(R"(a\nb\t\\\'\"\`\0)"), std::string("a\nb\t\\'\"`") + std::string(1, '\0'));
  EXPECT_EQ(surql_unescape(R"(\u{1F600}\u00e9)"), "\xF0\x9F\x98\x80\xC3\xA9");
  for (std::string_view refused : {R"(\/)", R"(\q)", R"(\u{110000})", R"(\uD800)", R"(\u12)", R"(\)"}) {
    EXPECT_EQ(surql_unescape(refused), std::nullopt) << refused;
  }
}

TEST(QuoteCloser, KnowsTheFourQuotes) {
  EXPECT_EQ(quote_closer(U'"'), U'"');
  EXPECT_EQ(quote_closer(U'\''), U'\'');
  EXPECT_EQ(quote_closer(U'`'), U'`');
  EXPECT_EQ(quote_closer(0x27E8), char32_t{0x27E9});
  EXPECT_EQ(quote_closer(0x27E9), std::nullopt);
  EXPECT_EQ(quote_closer(U'<'), std::nullopt);
}

TEST(BlankStringsAndComments, KeepsLengthLinesAndQuotes) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"three-character string", "x 'abc' y", "x '   ' y"},
      {"two-byte character in a comment", "a -- \xC3\xA4\nb", "a      \nb"},
      {"carriage return in a comment becomes a space", "/*a\r\nb*/c", "    \n   c"},
      {"unclosed quote blanks to the end", "x 'a;b", "x '   "},
      {"angle identifier keeps its brackets",
       "\xE2\x9F\xA8"
       "ab"
       "\xE2\x9F\xA9",
       "\xE2\x9F\xA8"
       "  "
       "\xE2\x9F\xA9"},
      {"escape inside a string", R"('a\'b';)", "'    ';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blank_strings_and_comments(c.text), c.want);
  }
}

TEST(StripSurqlComments, DropsCommentsAndTrims) {
  EXPECT_EQ(strip_surql_comments("  a/* x */b -- y\n c # z"), "ab \n c");
  EXPECT_EQ(strip_surql_comments("'--' -- gone"), "'--'");
  EXPECT_EQ(strip_surql_comments("\xE3\x80\x80 x \xC2\xA0"), "x");  // U+3000 and U+00A0 trimmed
}

TEST(SplitSurqlStatements, CutsAtCodeSemicolonsOnly) {
  EXPECT_EQ(split_surql_statements("a; b;"), (std::vector<std::string>{"a", " b", ""}));
  EXPECT_EQ(split_surql_statements("x 'a;b' -- c;d\n y"), (std::vector<std::string>{"x 'a;b' -- c;d\n y"}));
  EXPECT_EQ(split_surql_statements("{ a; b }"), (std::vector<std::string>{"{ a", " b }"}));
  EXPECT_EQ(split_surql_statements(""), (std::vector<std::string>{""}));
}

TEST(SurqlWords, UpperCasesCodeWordsAndMarksQuotedIdentifiers) {
  using W = std::vector<std::string>;
  EXPECT_EQ(surql_words("DEFINE TABLE `use` COMMENT 'we use it';"), (W{"DEFINE", "TABLE", "QUOTED", "COMMENT"}));
  EXPECT_EQ(surql_words("use ns x -- USE db\n/* use */"), (W{"USE", "NS", "X"}));
  EXPECT_EQ(surql_words("fn::a_b(1x, $v) \xE2\x9F\xA8t\xE2\x9F\xA9"), (W{"FN", "A_B", "X", "V", "QUOTED"}));
  EXPECT_EQ(surql_words("`unclosed"), (W{"QUOTED"}));
  EXPECT_EQ(surql_words("\"x\" 'y'"), W{});
}

}  // namespace
}  // namespace kavro::schema_guard
