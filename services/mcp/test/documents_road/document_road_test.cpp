// The document tools and search_files on the in-process road: started by
// name from the built-in table, admitted to the module, run in their audited
// handler over the module's files and projection, one mcp_audit row each.

#include <gtest/gtest.h>

#include "audit/in_process_route.hpp"
#include "audit_call_world.hpp"
#include "run_awaitable.hpp"

namespace kavro::documents {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::audit_rows_of;
using test::root_admin_context;
using test::run_builtin;
using test::shown;

// The calls below run in a fixed order, because the audit checks at the end address the rows by
// position. Adding or moving a call shifts those indexes and the expected tool list.
TEST(DocumentRoad, EachToolIsAdmittedAuditedAndReadsTheModulesFiles) {
  const auto& w = admission_world();
  const auto context = root_admin_context("doc_road");
  test::put_on_disk(w.kid, "docroad/Guide.md", "# A\ntext\n## B\nmore TODO");
  auto with = [](njson extra) {
    njson args{{"module", "kid"}, {"path", "docroad/Guide.md"}};
    if (!extra.is_null()) args.update(extra);
    return args;
  };
  EXPECT_EQ(shown(run_builtin(context, "count_file", with(njson::object()))),
            R"({"blank_lines":0,"chars":23,"lines":4,"longest_line":9,"path":"docroad/Guide.md","words":7})");
  EXPECT_EQ(njson::parse(shown(run_builtin(context, "read_file_section", with({{"start", 1}}))))["header"], "## B");
  // Line numbers start at zero here, so the match on the fourth line is reported as 3.
  EXPECT_EQ(
      njson::parse(shown(run_builtin(context, "search_file", with({{"pattern", "TODO"}}))))["matches"][0]["line_no"],
      3);
  EXPECT_EQ(njson::parse(shown(run_builtin(context, "outline_file", with(njson::object()))))["entries"].size(), 2U);
  EXPECT_EQ(
      shown(run_builtin(context, "outline_file", with({{"header_pat", "(a)\\1"}}))),
      R"(error: outline_file: invalid_pattern: invalid escape sequence: \1. Example: {"path":"docs/Guide.md","pattern":"TODO"})");
  // A path that matches nothing is an empty list and not an error, which the audit outcome of this
  // call confirms below.
  EXPECT_EQ(shown(run_builtin(context, "search_files",
                              njson{{"module", "kid"}, {"fields", {"path"}}, {"node_path", "docroad/none.md"}})),
            "[]");
  EXPECT_EQ(
      shown(run_builtin(context, "search_files", njson{{"module", "kid"}})),
      R"(error: search_files: fields is required. Request only the fields you need (for example ["path","name","summary"]). All search uses module tables — for line regex on one known file use search_file against the canonical bucket.)");
  // The required fields argument is absent too, yet the misspelt name is what gets reported.
  // Comparing rfind from position 0 with 0 is a prefix test, so the rest of the message is left
  // open.
  EXPECT_EQ(shown(run_builtin(context, "search_files", njson{{"module", "kid"}, {"limt", 1}}))
                .rfind("error: search_files: invalid arguments: unknown field `limt`", 0),
            0U);

  // Refused calls leave a row as well: seven calls give seven rows, in call order.
  const auto rows = audit_rows_of(w.kid, "doc_road");
  std::vector<std::string> tools;
  for (const auto& row : rows) tools.push_back(row["tool"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"count_file", "read_file_section", "search_file", "outline_file",
                                             "outline_file", "search_files", "search_files"}));
  // The caller never passed representation; the row holds the arguments with that default filled
  // in.
  EXPECT_EQ(rows[0]["inputs"],
            (njson{{"module", "kid"}, {"path", "docroad/Guide.md"}, {"representation", "canonical"}}));
  // Row 4 is the outline call with the bad pattern, and row 5 is the search that found nothing.
  EXPECT_EQ(rows[4]["outcome"], "error");
  EXPECT_EQ(rows[5]["outcome"], "ok");
}

}  // namespace
}  // namespace kavro::documents
