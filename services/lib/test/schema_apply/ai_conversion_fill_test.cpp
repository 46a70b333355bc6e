// Reading the ai_settings conversion limit declarations: only real
// statements count (never one inside a comment), DEFAULT is a clause keyword
// (never a word inside a string), and the fill transaction's text.

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "schema_apply/ai_conversion_fill.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply {
namespace {
using test::write_file;

// A valid declaration placed below in a file whose extension is in capitals. Its field must not
// turn up in the result, which shows that the extension is matched by exact case.
constexpr std::string_view kBytes =
    "DEFINE FIELD OVERWRITE conversion_max_input_bytes ON ai_settings TYPE int DEFAULT 4096 COMMENT 'bytes';\n";

TEST(AiConversionFill, DeclarationsComeFromStatementsOnly) {
  test::TempDir dir;
  const auto s = dir.path() / "schema";
  // A missing folder is a success with nothing in it, not an error.
  EXPECT_FALSE(*read_ai_conversion_declarations(dir.path() / "missing"));
  // The value 10 appears twice as bait, once in a comment line and once in a COMMENT string, and
  // the real default is 30. The second field spells the keyword in lowercase, which must count as
  // well.
  write_file(s / "010.surql",
             "-- DEFINE FIELD OVERWRITE conversion_timeout_seconds ON ai_settings TYPE int DEFAULT 10;\n"
             "DEFINE FIELD OVERWRITE conversion_timeout_seconds ON ai_settings TYPE int COMMENT 'the default 10 is "
             "below' DEFAULT 30;\n"
             "DEFINE FIELD OVERWRITE conversion_excluded_path_prefixes ON ai_settings TYPE array<string> default [] "
             "COMMENT 'p';\n"
             "DEFINE FIELD OVERWRITE conversion_excluded_path_prefixes.* ON ai_settings TYPE string COMMENT 'e';\n");
  write_file(s / "notes.SURQL", std::string(kBytes));
  auto d = read_ai_conversion_declarations(s);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE(*d);
  EXPECT_EQ((*d)->fills, (std::vector<ConversionDefault>{{"conversion_timeout_seconds", "30"},
                                                         {"conversion_excluded_path_prefixes", "[]"}}));
  // Three statements but two fills: the ".*" element field has no default, so it is kept as a
  // statement and adds nothing to fill.
  EXPECT_EQ((*d)->statements.size(), 3u);
  EXPECT_TRUE((*d)->statements.at("conversion_excluded_path_prefixes.*").ends_with("COMMENT 'e';"));

  // Repeats the field in a second file with the same default of 30. Even an agreeing duplicate is
  // refused.
  write_file(s / "020.surql",
             "DEFINE FIELD OVERWRITE conversion_timeout_seconds ON ai_settings TYPE int DEFAULT 30;\n");
  EXPECT_EQ(read_ai_conversion_declarations(s).error().text(),
            "database: occupied ai_settings conversion limits: conversion_timeout_seconds is declared more than once");
}

// A default is accepted only as bare digits or an empty list, and it is kept as text, so 007 stays
// 007. Signs, separators, units and trailing parts are refused.
TEST(AiConversionFill, Defaults) {
  struct Case {
    std::string_view tail;
    std::string_view want;  // empty: refused
  };
  const Case cases[] = {{"DEFAULT 4096;", "4096"}, {"default [];", "[]"},  {"DEFAULT 007 ;", "007"},
                        {"DEFAULT -1;", ""},       {"DEFAULT 1_000;", ""}, {"DEFAULT 5s;", ""},
                        {"DEFAULT [1];", ""},      {"DEFAULT [],1;", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    // Each case needs its own folder, or the field would be declared twice and fail for that
    // reason instead.
    test::TempDir dir;
    write_file(dir.path() / "a.surql",
               "DEFINE FIELD OVERWRITE conversion_max_input_bytes ON ai_settings TYPE any " + std::string(c.tail));
    auto d = read_ai_conversion_declarations(dir.path());
    if (c.want.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(),
                "database: occupied ai_settings conversion limits: schema default is not a bare integer or []");
    } else {
      ASSERT_TRUE(d && *d);
      EXPECT_EQ((*d)->fills[0].value, c.want);
    }
  }
  test::TempDir dir;
  write_file(dir.path() / "a.surql", "DEFINE FIELD OVERWRITE conversion_max_input_bytes ON ai_settings TYPE int;");
  EXPECT_EQ(read_ai_conversion_declarations(dir.path()).error().text(),
            "database: occupied ai_settings conversion limits: conversion_max_input_bytes has no schema default");
  // An element field alone counts as no declaration at all, so its missing default raises no
  // error.
  test::TempDir only_element;
  write_file(only_element.path() / "a.surql",
             "DEFINE FIELD OVERWRITE conversion_excluded_path_prefixes.* ON ai_settings TYPE string;");
  EXPECT_FALSE(*read_ai_conversion_declarations(only_element.path()));
}

TEST(AiConversionFill, TransactionAndLiveFields) {
  EXPECT_EQ(
      ai_fill_transaction({"DEFINE FIELD OVERWRITE a ON ai_settings TYPE int DEFAULT 1;"}, {{"a", "1"}, {"b", "[]"}}),
      "BEGIN TRANSACTION;\nDEFINE FIELD OVERWRITE a ON ai_settings TYPE int DEFAULT 1;\n"
      "UPDATE ai_settings SET a = a ?? 1, b = b ?? [] WHERE a = NONE OR b = NONE;\nCOMMIT TRANSACTION;\n");
  // The live schema spells array elements as p[*] while the declaration writes p.*, so the lookup
  // has to treat the two as one name.
  const std::set<std::string> live{"p", "p[*]"};
  EXPECT_TRUE(live_field_listed(live, "p.*"));
  EXPECT_FALSE(live_field_listed(live, "q.*"));
}

}  // namespace
}  // namespace kavro::schema_apply
