// The file tools on the in-process road: started by name from the built-in
// table, each call admitted to the module, run in its audited handler and
// recorded in one mcp_audit row with the record as inputs; and reached
// through use_tool run inline, recorded once as "use_tool".

#include <gtest/gtest.h>

#include "audit/inline_use_tool.hpp"
#include "audit_call_world.hpp"
#include "run_awaitable.hpp"
#include "tools/in_process_calls.hpp"

namespace kavro::file_tools {
namespace {

using audit::ToolResult;
using nlohmann::json;
using test::admission_world;
using test::audit_rows_of;
using test::root_admin_context;
using test::run_builtin;
using test::shown;


TEST(FileToolRoad, EachCallIsAdmittedAuditedAndRunOnTheModulesFiles) {
  const auto& w = admission_world();
  const auto context = root_admin_context("ft_road");
  const json kid{{"module", "kid"}};
  auto with = [&](json extra) {
    json args = kid;
    args.update(extra);
    return args;
  };

  ASSERT_TRUE(run_builtin(context, "create_file", with({{"path", "road/a.md"}, {"body", "hello"}})));
  EXPECT_TRUE(test::on_disk(w.kid, "road/a.md"));
  EXPECT_FALSE(test::on_disk(w.kid, "../road/a.md"));
  ASSERT_TRUE(run_builtin(context, "create_file", with({{"path", "road/b.md"}, {"body", "b"}})));
  EXPECT_EQ(json::parse(shown(run_builtin(context, "edit_file",
                                          with({{"path", "road/a.md"}, {"old_text", "hello"}, {"new_text", "bye"}}))))["size"],
            3);
  EXPECT_EQ(shown(run_builtin(context, "move_file", with({{"from_path", "road/a.md"}, {"to_path", "road/b.md"}}))),
            "error: move_file: destination already exists: road/b.md");
  const auto listed = json::parse(shown(run_builtin(context, "list_directory", with({{"path", "road"}}))));
  EXPECT_EQ(listed["entries"].size(), 2U);
  EXPECT_EQ(shown(run_builtin(context, "delete_file", with({{"path", "road/b.md"}}))),
            R"({"canonical_status":"deleted","path":"road/b.md","sync_status":"pending"})");
  test::put_on_disk(w.kid, "road/empty/.keep", "");
  std::filesystem::remove(w.folder_of(w.kid) / "road/empty/.keep");
  const auto preview = json::parse(shown(run_builtin(context, "delete_directory", with({{"path", "road/empty"}}))));
  EXPECT_EQ(json::parse(shown(run_builtin(context, "delete_directory",
                                          with({{"path", "road/empty"}, {"revision", preview["revision"]}}))))
                ["canonical_status"],
            "committed");
  EXPECT_EQ(json::parse(shown(run_builtin(context, "links", with({{"path", "road/a.md"}}))))["outlinks"], json::array());

  // Arguments that do not read: the called name in the text, nothing
  // admitted, no row.
  EXPECT_EQ(shown(run_builtin(context, "create_file", kid)), "error: create_file: invalid arguments: missing field `path`");

  const auto rows = audit_rows_of(w.kid, "ft_road");
  std::vector<std::string> tools;
  for (const auto& row : rows) tools.push_back(row["tool"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"create_file", "create_file", "edit_file", "move_file", "list_directory",
                                             "delete_file", "delete_directory", "delete_directory", "links"}));
  EXPECT_EQ(rows[0]["inputs"], (json{{"body", "hello"}, {"module", "kid"}, {"path", "road/a.md"}}));
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[3]["outcome"], "error");
  EXPECT_EQ(rows[3]["error"]["message"], "move_file: destination already exists: road/b.md");
  EXPECT_EQ(rows[4]["inputs"],
            (json{{"after", nullptr}, {"depth", nullptr}, {"limit", nullptr}, {"module", "kid"}, {"path", "road"}}));
}

// The dispatcher a module catalogue gives use_tool: a declared name whose
// handler is a built-in tool runs that tool's in-process route.
struct BuiltinDispatcher {
  tools::ServiceContext context;

  boost::asio::awaitable<ToolResult> operator()(std::string tool, std::string, json args,
                                                session::RequestSession&) const {
    static const auto table = tools::builtin_in_process_tools();
    const auto* route = table.find(tool);
    if (route == nullptr) co_return std::unexpected(std::string("unknown tool"));
    auto boxed = route->start(context, tool, std::move(args));
    if (!boxed) co_return std::unexpected(std::move(boxed.error()));
    auto result = co_await std::move(*boxed);
    co_return result;
  }
};

TEST(FileToolRoad, ReachedThroughUseTool) {
  const auto& w = admission_world();
  const auto context = root_admin_context("ft_use");
  const BuiltinDispatcher dispatch{context};
  tools::UseToolArgs call{"create_file", "kid", json{{"module", "kid"}, {"path", "via/use.md"}, {"body", "u"}}};
  auto result = kavro::test::run(audit::run_use_tool_inline(std::move(call), context, dispatch));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(json::parse(*result)["path"], "via/use.md");
  EXPECT_TRUE(test::on_disk(w.kid, "via/use.md"));
  const auto rows = audit_rows_of(w.kid, "ft_use");
  ASSERT_EQ(rows.size(), 2U) << rows.dump();
  EXPECT_EQ(rows[0]["tool"], "use_tool");
  EXPECT_EQ(rows[1]["tool"], "create_file");
}

}  // namespace
}  // namespace kavro::file_tools
