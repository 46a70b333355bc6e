// The file tools on the in-process road: started by name from the built-in
// table, each call admitted to the module, run in its audited handler and
// recorded in one mcp_audit row with the record as inputs; and reached
// through use_tool run inline, recorded once as "use_tool".

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "audit/in_process_route.hpp"
#include "audit_call_world.hpp"
#include "catalogue/find_tools.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "file_helpers.hpp"
#include "run_awaitable.hpp"
#include "source_dir.hpp"

namespace kavro::file_tools {
namespace {

using audit::ToolResult;
using njson = nlohmann::json;
using test::admission_world;
using test::audit_rows_of;
using test::root_admin_context;
using test::run_builtin;
using test::shown;

TEST(FileToolRoad, EachCallIsAdmittedAuditedAndRunOnTheModulesFiles) {
  const auto& w = admission_world();
  const auto context = root_admin_context("ft_road");
  const njson kid{{"module", "kid"}};
  auto with = [&](njson extra) {
    njson args = kid;
    args.update(extra);
    return args;
  };

  ASSERT_TRUE(run_builtin(context, "create_file", with({{"path", "road/a.md"}, {"body", "hello"}})));
  EXPECT_TRUE(test::on_disk(w.kid, "road/a.md"));
  EXPECT_FALSE(test::on_disk(w.kid, "../road/a.md"));
  ASSERT_TRUE(run_builtin(context, "create_file", with({{"path", "road/b.md"}, {"body", "b"}})));
  EXPECT_EQ(
      njson::parse(shown(run_builtin(
          context, "edit_file", with({{"path", "road/a.md"}, {"old_text", "hello"}, {"new_text", "bye"}}))))["size"],
      3);
  EXPECT_EQ(shown(run_builtin(context, "move_file", with({{"from_path", "road/a.md"}, {"to_path", "road/b.md"}}))),
            "error: move_file: destination already exists: road/b.md");
  const auto listed = njson::parse(shown(run_builtin(context, "list_directory", with({{"path", "road"}}))));
  EXPECT_EQ(listed["entries"].size(), 2U);
  EXPECT_EQ(shown(run_builtin(context, "delete_file", with({{"path", "road/b.md"}}))),
            R"({"canonical_status":"deleted","path":"road/b.md","sync_status":"pending"})");
  test::put_on_disk(w.kid, "road/empty/.keep", "");
  std::filesystem::remove(w.folder_of(w.kid) / "road/empty/.keep");
  const auto preview = njson::parse(shown(run_builtin(context, "delete_directory", with({{"path", "road/empty"}}))));
  EXPECT_EQ(njson::parse(shown(
                run_builtin(context, "delete_directory",
                            with({{"path", "road/empty"}, {"revision", preview["revision"]}}))))["canonical_status"],
            "committed");
  EXPECT_EQ(njson::parse(shown(run_builtin(context, "links", with({{"path", "road/a.md"}}))))["outlinks"],
            njson::array());

  // Arguments that do not read: the called name in the text, nothing
  // admitted, no row.
  EXPECT_EQ(shown(run_builtin(context, "create_file", kid)),
            "error: create_file: invalid arguments: missing field `path`");

  const auto rows = audit_rows_of(w.kid, "ft_road");
  std::vector<std::string> tools;
  for (const auto& row : rows) tools.push_back(row["tool"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"create_file", "create_file", "edit_file", "move_file", "list_directory",
                                             "delete_file", "delete_directory", "delete_directory", "links"}));
  EXPECT_EQ(rows[0]["inputs"], (njson{{"body", "hello"}, {"module", "kid"}, {"path", "road/a.md"}}));
  EXPECT_EQ(rows[0]["outcome"], "ok");
  EXPECT_EQ(rows[3]["outcome"], "error");
  EXPECT_EQ(rows[3]["error"]["message"], "move_file: destination already exists: road/b.md");
  EXPECT_EQ(rows[4]["inputs"],
            (njson{{"after", nullptr}, {"depth", nullptr}, {"limit", nullptr}, {"module", "kid"}, {"path", "road"}}));
}

// The module template's declarations of the built-in tools a fresh module
// publishes, on disk in `module` (read from there by an administrator
// before the watcher has projected them).
void declare_template_tools(const test::TestDatabase& module) {
  const auto template_system = test::source_dir() / "module-template/system";
  test::put_on_disk(module, "system/declaration.json", test::read_file(template_system / "declaration.json"));
  for (const auto& entry : std::filesystem::directory_iterator(template_system / "tools")) {
    test::put_on_disk(module, "system/tools/" + entry.path().filename().string(), test::read_file(entry.path()));
  }
}

// use_tool with the service's dispatcher: the declared built-in tool runs in
// process in the module use_tool admitted, whatever module its args name.
audit::ToolResult use_tool(const tool_kit::ServiceContext& context, std::string tool, std::string module, njson args) {
  const dispatch::ModuleToolDispatcher dispatch = [context](std::string name, std::string, njson a,
                                                            request::RequestSession& s) {
    return dispatch::dispatch_declared_tool(std::move(name), std::move(a), s, context);
  };
  tool_kit::UseToolArgs call{std::move(tool), std::move(module), std::move(args)};
  return kavro::test::run(dispatch::run_use_tool_inline(std::move(call), context, dispatch));
}

TEST(FileToolRoad, ReachedThroughUseTool) {
  const auto& w = admission_world();
  declare_template_tools(w.kid);
  declare_template_tools(w.grand);
  const auto context = root_admin_context("ft_use");
  auto created = use_tool(context, "create_file", "kid", njson{{"path", "via/use.md"}, {"body", "u"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(njson::parse(*created)["path"], "via/use.md");
  EXPECT_TRUE(test::on_disk(w.kid, "via/use.md"));

  // The outer module decides: an args.module equal to it passes, the tool
  // then runs there under the module's id.
  EXPECT_EQ(shown(use_tool(context, "read_file_section", "kid", njson{{"module", "kid"}, {"path", "via/use.md"}}))
                .find("error:"),
            std::string::npos);
  EXPECT_EQ(shown(use_tool(context, "delete_file", "kid", njson{{"module", "grand"}, {"path", "via/use.md"}})),
            "error: use_tool: conflicting_module: args.module must equal the outer module, or be omitted");

  // Names the dispatcher does not run, and arguments the tool refuses.
  const std::string unavailable = "error: " + std::string(dispatch::kToolUnavailableText);
  for (const auto* name : {"query", "no_such_tool", "build_web_app", "Create_file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown(use_tool(context, name, "kid", njson::object())), unavailable);
  }
  EXPECT_EQ(shown(use_tool(context, "create_file", "kid", njson{{"body", "x"}})),
            "error: create_file: invalid arguments: missing field `path`");

  // current_user describes the caller in use_tool's own session.
  const auto me = use_tool(context, "current_user", "kid", njson{{"ignored", true}});
  ASSERT_TRUE(me) << me.error();
  EXPECT_TRUE(njson::parse(*me).contains("user")) << *me;

  const auto rows = audit_rows_of(w.kid, "ft_use");
  std::vector<std::string> tools;
  for (const auto& row : rows) tools.push_back(row["tool"]);
  // The unavailable names, the refused arguments and current_user leave the
  // use_tool row alone; the conflicting module leaves none.
  EXPECT_EQ(tools, (std::vector<std::string>{"use_tool", "create_file", "use_tool", "read_file_section", "use_tool",
                                             "use_tool", "use_tool", "use_tool", "use_tool", "use_tool"}))
      << rows.dump();

  // A key path names the module to use_tool; the tool gets the module's id.
  const auto listed = use_tool(context, "list_directory", "kid/grand", njson::object());
  ASSERT_TRUE(listed) << listed.error();
  const auto grand_rows = audit_rows_of(w.grand, "ft_use");
  ASSERT_EQ(grand_rows.size(), 2U) << grand_rows.dump();
  EXPECT_EQ(grand_rows[0]["inputs"]["module"], "kid/grand");
  EXPECT_EQ(grand_rows[1]["tool"], "list_directory");
  EXPECT_EQ(grand_rows[1]["inputs"]["module"], "grand");
}

// use_tool as the service runs it: the reads the tool's body starts with go
// ahead with the admission.
audit::ToolResult service_use_tool(const tool_kit::ServiceContext& context, std::string tool, njson args) {
  tool_kit::UseToolArgs call{std::move(tool), std::string("kid"), std::move(args)};
  return kavro::test::run(dispatch::run_use_tool(std::move(call), context));
}

// The answers that went ahead stand for the body's own reads: each call
// answers as the road that asks them one by one does, and a grant or a
// setting changed between two calls is seen by the very next one.
TEST(FileToolRoad, ReadsAheadAnswerAsTheBodysOwnReads) {
  const auto& w = admission_world();
  declare_template_tools(w.kid);
  const auto member = test::root_user_context("ft_ahead", false);
  test::make_local_user(
      w.kid, "ft_ahead_kid", "Member", false,
      fmt::format(", root_subject = 'user:ft_ahead', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  const auto grant = [&](std::string_view prefix) {
    test::value_in(w.kid, fmt::format("CREATE access_grant SET user = user:ft_ahead_kid, path_prefix = '{}', "
                                      "access = 'write' RETURN NONE;",
                                      prefix));
  };
  grant("ahead/");
  grant("system/");
  // A member finds the declarations through their projection rows; they
  // go again at the end, so the other tests see the module as it was.
  const njson schema{{"type", "object"}};
  for (const auto* tool : {"create_file", "list_directory", "search_files"}) {
    test::project_file_row(w.kid, "system/tools/", tool,
                           {{"handler", "builtin_" + std::string(tool)}, {"input_schema", schema}}, "A built-in tool.");
  }
  struct Unproject {
    const test::TestDatabase& kid;
    ~Unproject() {
      test::value_in(kid,
                     "DELETE repo_node WHERE dir IN ['system/tools/', 'ahead/', 'hidden/'] AND name IN "
                     "['create_file', 'list_directory', 'search_files', 'seen', 'unseen'];");
    }
  } unproject{w.kid};
  test::put_on_disk(w.kid, "ahead/seen.md", "seen\n");
  test::put_on_disk(w.kid, "hidden/unseen.md", "unseen\n");
  test::project_file_row(w.kid, "ahead/", "seen", njson::object(), "seen");
  test::project_file_row(w.kid, "hidden/", "unseen", njson::object(), "unseen");

  // Calls that change nothing, and refusals: the same answer both ways.
  const struct {
    std::string tool;
    njson args;
  } same[] = {
      {"list_directory", {{"path", "ahead"}}},
      {"list_directory", {{"path", "ahead/"}, {"depth", 2}}},
      {"list_directory", {{"path", "hidden"}}},
      {"list_directory", njson::object()},
      {"list_directory", {{"path", "system"}}},
      {"list_directory", {{"path", "../up"}}},
      {"list_directory", {{"path", "ahead"}, {"depth", 0}}},
      {"search_files", {{"search_name", "seen"}, {"fields", {"path"}}}},
      {"search_files", {{"search_name", "unseen"}, {"fields", {"path"}}}},
      {"search_files", {{"search_name", "seen"}}},
      {"create_file", {{"path", "hidden/new.md"}, {"body", "x"}}},
      {"create_file", {{"path", "ahead/../escape.md"}, {"body", "x"}}},
      {"create_file", {{"path", "ahead/seen.md"}, {"body", "x"}}},
      {"create_file", {{"path", "ahead/no-body.md"}}},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(shown(service_use_tool(member, c.tool, c.args)), shown(use_tool(member, c.tool, "kid", c.args)));
  }
  EXPECT_EQ(shown(service_use_tool(member, "create_file", {{"path", "hidden/new.md"}, {"body", "x"}})),
            "error: create_file: target record is not authorized to write: hidden/new.md");
  EXPECT_FALSE(test::on_disk(w.kid, "hidden/new.md"));

  const auto created = service_use_tool(member, "create_file", {{"path", "ahead/Made.MD"}, {"body", "made"}});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(njson::parse(*created)["path"], "ahead/Made.md");
  EXPECT_EQ(test::read_file(w.folder_of(w.kid) / "ahead/Made.md"), "made");

  // The grant withdrawn: the next call is refused, to write and to list.
  test::value_in(w.kid, "DELETE access_grant WHERE user = user:ft_ahead_kid AND path_prefix = 'ahead/';");
  EXPECT_EQ(shown(service_use_tool(member, "create_file", {{"path", "ahead/after.md"}, {"body", "x"}})),
            "error: create_file: target record is not authorized to write: ahead/after.md");
  EXPECT_EQ(shown(service_use_tool(member, "list_directory", {{"path", "ahead"}})),
            "error: list_directory: not authorized to list ahead");
  EXPECT_FALSE(test::on_disk(w.kid, "ahead/after.md"));
  grant("ahead/");

  // A setting changed between two calls holds from the next one on.
  const auto before = test::value_in(w.kid, "RETURN fn::files_settings_get();");
  test::value_in(w.kid, "RETURN fn::files_settings_set({ create_body_bytes: 1024, snapshot_depth_max: 2 });");
  EXPECT_EQ(
      shown(service_use_tool(member, "create_file", {{"path", "ahead/long.md"}, {"body", std::string(1025, 'x')}})),
      "error: create_file: body is 1025 bytes; maximum is 1024. Raise Settings → Files → Create file body or pass a "
      "smaller body.");
  EXPECT_EQ(shown(service_use_tool(member, "create_file", {{"path", "ahead/b/c/deep.md"}, {"body", "x"}})),
            "error: create_file: invalid relative directory: this path is 3 folders deep. Repository capture allows 2 "
            "folder levels (Settings → Files → Capture).");
  test::value_in(w.kid,
                 fmt::format("RETURN fn::files_settings_set({{ create_body_bytes: {}, snapshot_depth_max: {} }});",
                             before["create_body_bytes"].dump(), before["snapshot_depth_max"].dump()));
  EXPECT_FALSE(test::on_disk(w.kid, "ahead/b"));
  EXPECT_TRUE(service_use_tool(member, "create_file", {{"path", "ahead/b/c/deep.md"}, {"body", "x"}}));
}

}  // namespace
}  // namespace kavro::file_tools

namespace kavro::catalogue {
namespace {

using njson = nlohmann::json;

audit::ToolResult find(const tool_kit::ServiceContext& context, tool_kit::FindToolsArgs args) {
  return kavro::test::run(find_tools_handler(context, std::move(args)));
}

// find_tools: one audited search per named module, the rows joined in module
// order, and the refusals that end the call before anything is searched.
TEST(FindToolsRoad, SearchesEachNamedModuleOnceInItsOwnAuditedStep) {
  const auto& w = test::admission_world();
  const auto context = test::root_admin_context("ft_find");
  // The declarations the modules' projection rows carry (no watcher here).
  for (const auto* module : {&w.registry, &w.kid, &w.grand}) {
    test::put_on_disk(*module, "system/declaration.json", "{}\n");
  }
  const njson schema{{"type", "object"}};
  for (const auto* module : {&w.kid, &w.grand}) {
    test::project_file_row(*module, "system/tools/", "read_file_section",
                           {{"handler", "builtin_read_file_section"}, {"input_schema", schema}},
                           "Reads part of a file.");
  }
  test::project_file_row(w.kid, "system/tools/", "links", {{"handler", "builtin_links"}, {"input_schema", schema}},
                         "Lists the links of a file.");

  tool_kit::FindToolsArgs args;
  args.query = "read_file_section";
  args.module = " kid ";
  args.modules = std::vector<std::string>{"kid", "kid/grand"};
  const auto found = find(context, args);
  ASSERT_TRUE(found) << found.error();
  const auto rows = njson::parse(*found);
  ASSERT_EQ(rows.size(), 2u) << *found;
  EXPECT_EQ(rows[0]["name"], "read_file_section");
  EXPECT_EQ(rows[0]["module"], "kid");
  EXPECT_EQ(rows[1]["module"], "grand");
  EXPECT_EQ(test::audit_rows_of(w.kid, "ft_find").size(), 1u);
  const auto grand_rows = test::audit_rows_of(w.grand, "ft_find");
  ASSERT_EQ(grand_rows.size(), 1u);
  EXPECT_EQ(grand_rows[0]["tool"], "find_tools");
  EXPECT_EQ(grand_rows[0]["inputs"]["query"], "read_file_section");

  // Without a name, the connection's module; a query that matches nothing
  // is one miss row.
  tool_kit::FindToolsArgs miss;
  miss.query = "  Nothing Like It ";
  const auto missed = find(context, miss);
  ASSERT_TRUE(missed) << missed.error();
  EXPECT_EQ(njson::parse(*missed),
            njson::parse(R"([{"detail":"No tool matched. List them with find_tools and no query.","kind":"miss",)"
                         R"("module":"root","query":"nothing like it"}])"));

  // Bot turns start the same handler from the in-process table.
  const auto in_process = test::run_builtin(context, "find_tools", njson{{"module", "kid"}, {"query", "links"}});
  ASSERT_TRUE(in_process) << in_process.error();
  EXPECT_EQ(njson::parse(*in_process)[0]["name"], "links");
  EXPECT_EQ(test::audit_rows_of(w.kid, "ft_find").size(), 2u);

  tool_kit::FindToolsArgs bad;
  bad.limit = 0;
  EXPECT_EQ(find(context, bad).error().text, "find_tools: limit must be between 1 and 100000");
  bad.module = "No Such Module";
  EXPECT_EQ(find(context, bad).error().text, "module must be a valid module identifier or key path");
  tool_kit::FindToolsArgs retired;
  retired.kind = "technique";
  EXPECT_EQ(find(context, retired).error().text.rfind("find_tools: kind=technique is retired.", 0), 0u);
}

}  // namespace
}  // namespace kavro::catalogue
