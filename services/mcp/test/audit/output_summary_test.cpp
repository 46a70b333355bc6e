// Audit summaries of tool results, read as JSON or as YAML lines.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit/output_summary.hpp"

namespace kavro::audit {
namespace {

using njson = nlohmann::json;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(OutputSummary, Table) {
  struct Case {
    std::string tool;
    njson arguments;
    std::string result;
    njson want;
  };
  const njson count_facts = {{"path", "notes/a.md"}, {"chars", 120}, {"lines", 4}};
  const Case cases[] = {
      {"list_directory", njson::object(), R"({"path":"a"})", njson::object()},
      {"delete_file", njson::object(), "path: a", njson::object()},
      {"count_file", njson::object(), R"({"path":"notes/a.md","chars":120,"lines":4,"words":20})", count_facts},
      {"count_file", njson::object(), "path: notes/a.md\nchars: 120\nlines: 4\n", count_facts},
      {"count_file",
       njson::object(),
       "The file could not be counted today.",
       {{"path", nullptr}, {"chars", nullptr}, {"lines", nullptr}}},
      {"count_file", njson::object(), "", njson::object()},
      {"count_file", njson::object(), "a: 1\n---\nb: 2\n", njson::object()},
      {"count_file", njson::object(), "a: [1, 2\n", njson::object()},
      {"search_file",
       njson::object(),
       R"({"other":1})",
       {{"path", nullptr}, {"match_count", 0}, {"truncated", nullptr}}},
      {"search_file",
       njson::object(),
       R"({"path":"p","matches":[1,2],"truncated":false})",
       {{"path", "p"}, {"match_count", 2}, {"truncated", false}}},
      {"search_files",
       njson::object(),
       R"([[{"path":"a"},{"kind":"miss","path":"m"},{"path":"b","kind":"text"},{"score":1}]])",
       {{"hit_paths", {"a", "b"}}, {"hit_count", 3}}},
      {"search_files", njson::object(), R"({"path":"a"})", {{"hit_paths", {"a"}}, {"hit_count", 1}}},
      {"search_files", njson::object(), "null", {{"hit_paths", njson::array()}, {"hit_count", 0}}},
      {"search_files", njson::object(), R"(["x",{"kind":"Miss"}])", {{"hit_paths", njson::array()}, {"hit_count", 2}}},
      {"query",
       {{"sql", "SELECT * FROM repo_node; SELECT * FROM user;"}},
       "[[1,2],[3]]",
       {{"statement_count", 2}, {"returned_row_count", 3}, {"tables_touched", {"repo_node", "user"}}}},
      {"query",
       {{"sql", "SELECT 1; -- done"}},
       "[[1,2,3],null,{}]",
       {{"statement_count", 2}, {"returned_row_count", 4}, {"tables_touched", njson::array()}}},
      {"query",
       {{"sql", "select * from USERS; select ';' from MCP_AUDIT"}},
       R"({"a":1})",
       {{"statement_count", 2}, {"returned_row_count", 0}, {"tables_touched", {"mcp_audit", "user"}}}},
      {"query",
       njson::object(),
       "[[1]]",
       {{"statement_count", 0}, {"returned_row_count", 1}, {"tables_touched", njson::array()}}},
      {"current_user",
       njson::object(),
       R"({"user":{"id":"user:ab12"},"is_admin":true})",
       {{"user", "user:ab12"}, {"is_admin", true}}},
      {"current_user", njson::object(), R"({"user":"user:ab12"})", {{"user", nullptr}, {"is_admin", nullptr}}},
      {"outline_file",
       njson::object(),
       "path: a.md\nentries:\n  - one\n  - two\ntruncated: False\n",
       {{"path", "a.md"}, {"entry_count", 2}, {"truncated", false}}},
      {"read_file_section",
       njson::object(),
       R"({"path":"a","mode":"lines","found":true,"lines":["x"]})",
       {{"path", "a"}, {"mode", "lines"}, {"found", true}, {"line_count", 1}, {"truncated", nullptr}}},
      {"links",
       njson::object(),
       R"({"path":"a","outlinks":[1],"backlinks":[],"backlinks_truncated":true})",
       {{"path", "a"},
        {"outlink_count", 1},
        {"backlink_count", 0},
        {"outlinks_truncated", nullptr},
        {"backlinks_truncated", true}}},
      {"create_file",
       njson::object(),
       "path: a\nsize: 3\nsha256: '0012'\ncanonical_status: ~\n",
       {{"path", "a"}, {"size", 3}, {"sha256", "0012"}, {"canonical_status", nullptr}, {"sync_status", nullptr}}},
      {"create_module",
       njson::object(),
       R"({"module":"m","child":"c","name":"n","key":"k","x":1})",
       {{"module", "m"}, {"child", "c"}, {"name", "n"}, {"key", "k"}}},
      {"delete_module",
       njson::object(),
       R"({"status":"deleted","remaining":["a","b"]})",
       {{"status", "deleted"},
        {"module", nullptr},
        {"child", nullptr},
        {"name", nullptr},
        {"key", nullptr},
        {"remaining_count", 2}}},
      {"count_file", njson::object(), nested(129), njson::object()},
      {"search_files", njson::object(), nested(128), {{"hit_paths", njson::array()}, {"hit_count", 1}}},
      {"Count_file", njson::object(), R"({"path":"a"})", njson::object()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summarize_tool_outputs(c.tool, c.arguments, c.result), c.want) << c.tool << " " << c.result;
  }
}

TEST(OutputSummary, YamlScalarsFollowTheCoreSchema) {
  struct Case {
    std::string scalar;
    njson want;
  };
  const Case cases[] = {
      {"true", true},     {"True", true},     {"FALSE", false},  {"yes", "yes"},     {"on", "on"},
      {"y", "y"},         {"~", nullptr},     {"Null", nullptr}, {"nil", "nil"},     {"12", 12},
      {"-12", -12},       {"+12", 12},        {"007", 7},        {"0o17", 15},       {"0x1F", 31},
      {"0b11", "0b11"},   {"1_000", "1_000"}, {"1.5", 1.5},      {"-.5", -0.5},      {"1e3", 1000.0},
      {"1.", 1.0},        {".inf", nullptr},  {".nan", nullptr}, {"'true'", "true"}, {"\"12\"", "12"},
      {"!!str 12", "12"}, {"12:30", "12:30"}, {"0x", "0x"},
  };
  for (const auto& c : cases) {
    const auto read = read_tool_result("v: " + c.scalar);
    ASSERT_TRUE(read.ok) << c.scalar;
    EXPECT_EQ(read.value, (njson{{"v", c.want}})) << c.scalar;
  }
}

TEST(OutputSummary, DeepYamlIsRefusedBeforeParsing) {
  std::string block;
  for (int i = 0; i < 200; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_FALSE(read_tool_result(block).ok);
  EXPECT_FALSE(read_tool_result("a: " + std::string(100000, '[')).ok);
  std::string dashes;
  for (int i = 0; i < 300; ++i) dashes += "- ";
  EXPECT_FALSE(read_tool_result(dashes + "x").ok);
  std::string shallow;
  for (int i = 0; i < 100; ++i) shallow += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  EXPECT_TRUE(read_tool_result(shallow).ok);
}

TEST(OutputSummary, AliasesCannotBlowUpTheTree) {
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char name = 'b'; name <= 'j'; ++name) {
    bomb += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 8; ++i) bomb += std::string(i ? ", *" : "*") + prev;
    bomb += "]\n";
    prev = name;
  }
  EXPECT_FALSE(read_tool_result(bomb).ok);
  EXPECT_TRUE(read_tool_result("a: &a [1, 2]\nb: *a\n").ok);
}

TEST(OutputSummary, StatementsAndTables) {
  EXPECT_EQ(count_sql_statements(""), 0u);
  EXPECT_EQ(count_sql_statements(" ; \u00a0;"), 0u);
  EXPECT_EQ(count_sql_statements("SELECT ';'; RETURN 1"), 2u);
  EXPECT_EQ(count_sql_statements("/* only a comment */"), 1u);
  EXPECT_EQ(sql_tables_touched("fn::user_home(); repo_node_body; __ENTITY"),
            (std::vector<std::string>{"repo_node", "user", "__entity"}));
}

}  // namespace
}  // namespace kavro::audit
