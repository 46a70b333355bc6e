// use_tool over the tools a module declares, against the admission tests'
// module tree: database functions behind declared handlers, the argument
// contract, malformed and shadowed files, pack tools and their audience,
// and built-in tools named by a declaration (with the audit rows each
// leaves).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "audit_call_world.hpp"
#include "catalogue/find_tools.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "dispatch/module_catalogue.hpp"
#include "file_helpers.hpp"
#include "run_awaitable.hpp"

namespace kavro::dispatch {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::audit_rows_of;
using test::root_user_context;
using test::shown;
using test::value_in;

constexpr std::string_view kGreetSchema =
    R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})";

audit::ToolResult use_tool(const tool_kit::ServiceContext& context, std::string tool, njson args,
                           std::string module = "kid") {
  tool_kit::UseToolArgs call{std::move(tool), std::move(module), std::move(args)};
  return test::run(run_use_tool(std::move(call), context));
}

// The catalogue of the caller's admitted session in kid, as JSON: the
// declared names with their folders, then the problem paths.
njson catalogue_seen_by(const tool_kit::ServiceContext& context) {
  const dispatch::ModuleToolDispatcher dispatch =
      [](std::string, std::string, njson, request::RequestSession& s) -> boost::asio::awaitable<audit::ToolResult> {
    auto catalogue = co_await module_tool_catalogue(s);
    if (!catalogue) co_return std::unexpected(std::move(catalogue.error()));
    njson out{{"tools", njson::array()}, {"problems", njson::array()}};
    for (const auto& d : catalogue->declarations) out["tools"].push_back(d.dir + d.name);
    for (const auto& p : catalogue->problems) out["problems"].push_back(p["path"]);
    co_return out.dump();
  };
  tool_kit::UseToolArgs call{"catalogue", "kid", njson::object()};
  auto answer = test::run(dispatch::run_use_tool_inline(std::move(call), context, dispatch));
  if (!answer) return njson{{"error", answer.error().text}};
  return njson::parse(*answer);
}

// A projection row of a declaration file, as the watcher writes one.
void project(std::string_view dir, std::string_view name, const njson& properties, std::string_view body) {
  test::project_file_row(admission_world().kid, dir, name, properties, body);
}

class DeclaredToolRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& w = admission_world();
    test::put_on_disk(w.kid, "system/declaration.json", "{}\n");
    test::put_on_disk(w.grand, "system/declaration.json", "{}\n");
    value_in(w.kid,
             "DEFINE FUNCTION OVERWRITE fn::greet($args: object) { RETURN { hello: $args.name, n: 1 }; } "
             "PERMISSIONS FULL; RETURN true;");
    project("system/tools/", "greet",
            {{"handler", "greet"}, {"input_schema", njson::parse(kGreetSchema)}, {"summary", "Greets"}},
            "Greets someone by name.");
    // A malformed module file beside a valid pack file of the same name.
    project("system/tools/", "x", {{"handler", "x_fn"}}, "Has no input schema.");
    project("system/packs/crm/tools/", "x", {{"handler", "x_fn"}, {"input_schema", R"({"type":"object"})"}},
            "A pack's x.");
    // A pack tool open to members by its own frontmatter.
    project("system/packs/crm/tools/", "ptool",
            {{"handler", "greet"}, {"input_schema", R"({"type":"object"})"}, {"audience", "member"}}, "A pack tool.");
    // A handler naming a built-in tool.
    project("system/tools/", "edit_file",
            {{"handler", "builtin_edit_file"}, {"consent", "ask"}, {"input_schema", R"({"type":"object"})"}},
            "Edits a file.");
    project("system/tools/", "current_user",
            {{"handler", "builtin_current_user"}, {"input_schema", R"({"type":"object"})"}}, "Who am I.");
    project("system/tools/", "packages",
            {{"handler", "builtin_web_app_packages"}, {"input_schema", R"({"type":"object"})"}}, "Packages.");
    project("system/tools/", "strict", {{"handler", "greet"}, {"input_schema", R"({"type":"object","colour":"red"})"}},
            "Unknown keyword.");
  }
};

TEST_F(DeclaredToolRoad, RunsTheDeclaredFunctionUnderItsContract) {
  const auto admin = root_user_context("dt_admin", true);
  EXPECT_EQ(shown(use_tool(admin, "greet", {{"name", "Ada"}})), R"({"hello":"Ada","n":1})");
  EXPECT_EQ(shown(use_tool(admin, "greet", njson::object())),
            "error: use_tool: argument_contract_refused: / required name");
  EXPECT_EQ(shown(use_tool(admin, "greet", {{"name", 5}})), "error: use_tool: argument_contract_refused: /name type");
  EXPECT_EQ(shown(use_tool(admin, "strict", {{"name", "x"}})), "error: use_tool: argument_contract_refused: / schema");
  EXPECT_EQ(shown(use_tool(admin, "Greet", {{"name", "Ada"}})), "error: " + std::string(kToolUnavailableText));
  // The Web App package operation runs in the admitted session: kid has no Web App source.
  EXPECT_EQ(shown(use_tool(admin, "packages", njson::object())),
            "error: web_app_packages: source_unavailable: open module web-app source: No such file or directory (os "
            "error 2)");

  value_in(admission_world().kid, "REMOVE FUNCTION fn::greet; RETURN true;");
  EXPECT_EQ(shown(use_tool(admin, "greet", {{"name", "Ada"}})),
            "error: use_tool: function_missing: the declared handler or a function it calls is absent; check the "
            "handler and apply_schema to install its definition");
  value_in(admission_world().kid,
           "DEFINE FUNCTION OVERWRITE fn::greet($args: object) { RETURN { hello: $args.name, n: 1 }; } "
           "PERMISSIONS FULL; RETURN true;");
}

// Before the watcher's first membership pass, an administrator finds the
// module's own declaration files on disk; a member does not.
TEST_F(DeclaredToolRoad, UnprojectedFilesServeOnlyAdministrators) {
  const auto& w = admission_world();
  test::put_on_disk(w.kid, "system/tools/disk_only.md",
                    "---\nhandler: greet\ninput_schema: " + std::string(kGreetSchema) + "\n---\nOn disk only.\n");
  test::put_on_disk(w.kid, "system/tools/garbled.md", "\xFF\xFE not text");
  const auto admin = root_user_context("dt_disk_admin", true);
  EXPECT_EQ(shown(use_tool(admin, "disk_only", {{"name", "Di"}})), R"({"hello":"Di","n":1})");
  EXPECT_EQ(shown(use_tool(admin, "garbled", njson::object())),
            "error: use_tool: tool_malformed: `garbled` markdown definition must open with a frontmatter fence");

  const auto member = root_user_context("dt_disk_member", false);
  test::make_local_user(
      w.kid, "dt_disk_member_kid", "Disk member", false,
      fmt::format(", root_subject = 'user:dt_disk_member', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  value_in(w.kid,
           "CREATE access_grant SET user = user:dt_disk_member_kid, path_prefix = 'system/', access = 'file'; "
           "RETURN true;");
  EXPECT_EQ(shown(use_tool(member, "disk_only", {{"name", "Di"}})), "error: " + std::string(kToolUnavailableText));
}

TEST_F(DeclaredToolRoad, MalformedModuleFileShadowsThePackFile) {
  const auto admin = root_user_context("dt_malformed", true);
  EXPECT_EQ(shown(use_tool(admin, "x", njson::object())),
            "error: use_tool: tool_malformed: `x` tool `x` input_schema is missing");
}

TEST_F(DeclaredToolRoad, PackToolNeedsAnAdministratorUntilPacksAreListed) {
  const auto admin = root_user_context("dt_pack_admin", true);
  EXPECT_EQ(shown(use_tool(admin, "ptool", {{"name", "Bo"}})), R"({"hello":"Bo","n":1})");

  const auto member = root_user_context("dt_member", false);
  const auto& w = admission_world();
  test::make_local_user(
      w.kid, "dt_member_kid", "Member", false,
      fmt::format(", root_subject = 'user:dt_member', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  value_in(w.kid,
           "CREATE access_grant SET user = user:dt_member_kid, path_prefix = 'system/', access = 'file'; RETURN true;");
  EXPECT_EQ(shown(use_tool(member, "ptool", {{"name", "Bo"}})),
            "error: use_tool: pack_audience: an administrator has to open this tool");

  // The catalogue: an administrator sees the pack tool, a member does not;
  // both see the malformed module file, and the administrator the pack file
  // it shadows (whose "admin" audience hides its row from the member).
  const auto everything = catalogue_seen_by(admin);
  const auto members = catalogue_seen_by(member);
  ASSERT_TRUE(everything.contains("tools")) << everything.dump();
  ASSERT_TRUE(members.contains("tools")) << members.dump();
  const auto holds = [](const njson& list, std::string_view item) {
    return std::find(list.begin(), list.end(), njson(item)) != list.end();
  };
  EXPECT_TRUE(holds(everything["tools"], "system/packs/crm/tools/ptool")) << everything.dump();
  EXPECT_FALSE(holds(members["tools"], "system/packs/crm/tools/ptool")) << members.dump();
  EXPECT_TRUE(holds(members["tools"], "system/tools/greet")) << members.dump();
  for (const auto* seen : {&everything, &members}) {
    EXPECT_FALSE(holds((*seen)["tools"], "system/tools/x"));
    EXPECT_TRUE(holds((*seen)["problems"], "system/tools/x.md")) << seen->dump();
  }
  EXPECT_TRUE(holds(everything["problems"], "system/packs/crm/tools/x.md")) << everything.dump();
  EXPECT_FALSE(holds(members["problems"], "system/packs/crm/tools/x.md")) << members.dump();
  EXPECT_EQ(shown(use_tool(member, "greet", {{"name", "Cy"}})), R"({"hello":"Cy","n":1})");
}

// Once crm is an installed pack of kid (its pack row and folder on disk), the
// tool its frontmatter opens to members serves them; a folder that is no
// installed pack keeps its tools with administrators.
TEST_F(DeclaredToolRoad, AnInstalledPacksMemberToolServesMembers) {
  const auto& w = admission_world();
  const auto member = root_user_context("dt_installed_member", false);
  test::make_local_user(
      w.kid, "dt_installed_member_kid", "Member", false,
      fmt::format(", root_subject = 'user:dt_installed_member', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  value_in(w.kid,
           "CREATE access_grant SET user = user:dt_installed_member_kid, path_prefix = 'system/', access = 'file'; "
           "RETURN true;");
  const auto root = w.folder_of(w.kid);
  test::put_on_disk(w.kid, "system/packs/crm/pack.json",
                    R"({"id":"crm","name":"crm","version":"1.0.0","prefix":"crm","kavro":"*"})");
  EXPECT_EQ(shown(use_tool(member, "ptool", {{"name", "Bo"}})),
            "error: use_tool: pack_audience: an administrator has to open this tool");
  test::put_on_disk(w.kid, ".kavro/pack-install/crm.json", R"({"name":"crm","audience_override":[]})");
  EXPECT_EQ(shown(use_tool(member, "ptool", {{"name", "Bo"}})), R"({"hello":"Bo","n":1})");
  std::filesystem::remove_all(root / ".kavro/pack-install");
  std::filesystem::remove(root / "system/packs/crm/pack.json");
}

TEST_F(DeclaredToolRoad, BuiltinHandlersRunInTheAdmittedModule) {
  const auto& w = admission_world();
  const auto admin = root_user_context("dt_builtin", true);
  test::put_on_disk(w.kid, "dt/a.md", "hello\n");
  const auto edited = use_tool(admin, "edit_file",
                               {{"module", "kid"}, {"path", "dt/a.md"}, {"old_text", "hello"}, {"new_text", "bye"}});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(test::read_file(w.folder_of(w.kid) / "dt/a.md"), "bye\n");
  auto rows = audit_rows_of(w.kid, "dt_builtin");
  std::vector<std::string> tools;
  for (const auto& row : rows) tools.push_back(row["tool"]);
  EXPECT_EQ(tools, (std::vector<std::string>{"use_tool", "edit_file"})) << rows.dump();

  const auto me = use_tool(admin, "current_user", {{"ignored", true}});
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ(audit_rows_of(w.kid, "dt_builtin").size(), 3U);

  // A tool the module does not declare is not run by its bare name.
  EXPECT_EQ(shown(use_tool(admin, "list_directory", njson::object())), "error: " + std::string(kToolUnavailableText));
}

// use_tool's row and the row of the built-in it runs are written in the
// same requests; each row still ends as it would on its own, and the
// built-in's row exists only where its handler got that far.
TEST_F(DeclaredToolRoad, BuiltinRowsEndAsUseToolsRowSays) {
  const auto& w = admission_world();
  const auto admin = root_user_context("dt_rows", true);
  test::put_on_disk(w.kid, "dt/rows.md", "alpha\n");
  struct Case {
    const char* name;
    njson args;
    std::vector<std::string> tools;     // rows written, in order
    std::vector<std::string> outcomes;  // their outcomes
  };
  const std::vector<Case> cases{
      {"the built-in succeeds",
       {{"module", "kid"}, {"path", "dt/rows.md"}, {"old_text", "alpha"}, {"new_text", "beta"}},
       {"use_tool", "edit_file"},
       {"ok", "ok"}},
      {"the built-in's body fails",
       {{"module", "kid"}, {"path", "dt/rows.md"}, {"old_text", "not there"}, {"new_text", "gamma"}},
       {"use_tool", "edit_file"},
       {"error", "error"}},
      {"the built-in refuses its arguments", {{"module", "kid"}, {"old_text", "beta"}}, {"use_tool"}, {"error"}},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = use_tool(admin, "edit_file", c.args);
    const auto all = audit_rows_of(w.kid, "dt_rows");
    ASSERT_EQ(all.size(), seen + c.tools.size()) << all.dump();
    std::vector<std::string> tools;
    std::vector<std::string> outcomes;
    for (std::size_t i = seen; i < all.size(); ++i) {
      tools.push_back(all[i]["tool"]);
      outcomes.push_back(all[i]["outcome"]);
    }
    seen = all.size();
    EXPECT_EQ(tools, c.tools) << all.dump();
    EXPECT_EQ(outcomes, c.outcomes) << all.dump();
    const auto& own = all[all.size() - c.tools.size()];
    if (result) {
      for (std::size_t i = all.size() - c.tools.size(); i < all.size(); ++i) {
        EXPECT_FALSE(all[i].contains("error") && !all[i]["error"].is_null()) << all.dump();
      }
      continue;
    }
    // use_tool's row holds the failure the caller got; the built-in's row,
    // where there is one, the same text.
    EXPECT_EQ(own["error"]["message"], result.error().text) << own.dump();
    if (c.tools.size() == 2) {
      EXPECT_EQ(all[seen - 1]["error"]["message"], result.error().text) << all.dump();
    }
  }
  EXPECT_EQ(test::read_file(w.folder_of(w.kid) / "dt/rows.md"), "beta\n");
}

// The database's plan of a catalogue read in kid (its final `;` becomes
// EXPLAIN), with a tool name bound.
std::string plan_in_kid(std::string statement) {
  statement.pop_back();
  return value_in(admission_world().kid, "LET $target = 'greet'; " + statement + " EXPLAIN;").dump();
}

// A read of the tool catalogue that scans the table reads every note of the
// module, each through the table's permission: every tool call then grows
// with the module. Each one reads through an index.
TEST_F(DeclaredToolRoad, CatalogueReadsGoThroughAnIndex) {
  struct Read {
    const char* name;
    std::string statement;
    const char* index;
  };
  const std::vector<Read> reads{
      {"the declared tool's lookup", single_tool_query(), "repo_node_name_file_type_idx"},
      {"the catalogue", catalogue_statement(kModuleToolsFolder), "repo_node_path_unique"},
      {"the stored vectors", catalogue::stored_vectors_statement(), "repo_node_path_unique"},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    const auto plan = plan_in_kid(read.statement);
    EXPECT_EQ(plan.find("TableScan"), std::string::npos)
        << plan;  // absence-marker: structural (an operator name of the plan)
    EXPECT_NE(plan.find(read.index), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace kavro::dispatch
