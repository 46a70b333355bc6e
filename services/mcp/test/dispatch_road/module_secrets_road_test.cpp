// module_secrets reached through use_tool from the template's declaration,
// against the admission tests' module tree: set, list and delete by an
// administrator, the refusals before any write, the rows of built-in groups
// it never touches, and the audit rows, which never hold a value.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audit_call_world.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "file_helpers.hpp"
#include "run_awaitable.hpp"
#include "source_dir.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::shown;
using test::value_in;

constexpr std::string_view kSecretValue = "s3cr3t-v4lue";

audit::ToolResult secrets_call(const ServiceContext& context, njson args) {
  UseToolArgs call{"module_secrets", "kid", std::move(args)};
  return test::run(dispatch::run_use_tool(std::move(call), context));
}

class ModuleSecretsRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& w = admission_world();
    test::put_on_disk(w.kid, "system/declaration.json", "{}\n");
    const auto declaration = test::read_file(test::source_dir() / "module-template/system/tools/module_secrets.md");
    test::put_on_disk(w.kid, "system/tools/module_secrets.md", declaration);
  }
};

TEST_F(ModuleSecretsRoad, SetsListsAndDeletesWithoutShowingTheValue) {
  const auto& w = admission_world();
  const auto admin = test::root_user_context("ms_admin", true);
  EXPECT_EQ(
      shown(secrets_call(admin, {{"action", "set"}, {"name", "DEPLOY_KEY"}, {"value", std::string(kSecretValue)}})),
      R"({"configured":true,"name":"DEPLOY_KEY"})");
  EXPECT_EQ(shown(secrets_call(admin, {{"action", "set"}, {"name", "blank"}, {"value", " "}})),
            R"({"configured":true,"name":"blank"})");
  EXPECT_EQ(value_in(w.kid, "RETURN (SELECT VALUE value FROM module_env WHERE name = 'blank')[0];"), " ");

  const auto listed = secrets_call(admin, {{"action", "list"}, {"name", nullptr}, {"value", nullptr}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->find(kSecretValue), std::string::npos);
  auto rows = njson::parse(*listed);
  ASSERT_EQ(rows.size(), 2U) << *listed;
  EXPECT_EQ(rows[0]["name"], "DEPLOY_KEY");
  EXPECT_EQ(rows[0]["value_length"], kSecretValue.size());
  EXPECT_FALSE(rows[0].contains("value"));
  EXPECT_EQ(rows[1]["name"], "blank");
  EXPECT_EQ(rows[1]["value_length"], 1);

  EXPECT_EQ(shown(secrets_call(admin, {{"action", "delete"}, {"name", "DEPLOY_KEY"}})),
            R"({"configured":false,"name":"DEPLOY_KEY"})");
  EXPECT_EQ(shown(secrets_call(admin, {{"action", "delete"}, {"name", "DEPLOY_KEY"}})),
            R"({"configured":false,"name":"DEPLOY_KEY"})");
  EXPECT_EQ(shown(secrets_call(admin, {{"action", "delete"}, {"name", "blank"}})),
            R"({"configured":false,"name":"blank"})");
  EXPECT_EQ(shown(secrets_call(admin, {{"action", "list"}})), "[]");

  auto audit = test::audit_rows_of(w.kid, "ms_admin");
  EXPECT_EQ(audit.dump().find(kSecretValue), std::string::npos) << audit.dump();
  bool redacted = false;
  for (auto& row : audit) {
    if (row["tool"] == "module_secrets" && row["inputs"]["value"] == "[REDACTED]") redacted = true;
  }
  EXPECT_TRUE(redacted) << audit.dump();
}

TEST_F(ModuleSecretsRoad, RefusesBeforeAnyWrite) {
  const auto& w = admission_world();
  // A member reaches the tool through its in-process route (the declaration
  // file is not projected for members yet).
  const auto member = test::root_user_context("ms_member", false);
  test::make_local_user(
      w.kid, "ms_member_kid", "Member", false,
      fmt::format(", root_subject = 'user:ms_member', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  const std::string not_admin =
      "error: module_secrets: administrator_required: your admitted account must administer this module";
  EXPECT_EQ(shown(test::run_builtin(member, "module_secrets",
                                    {{"module", "kid"}, {"action", "set"}, {"name", "MEMBER_KEY"}, {"value", "v"}})),
            not_admin);
  EXPECT_EQ(
      shown(test::run_builtin(member, "module_secrets", {{"module", "kid"}, {"action", "list"}, {"name", "bad name"}})),
      not_admin);

  const auto admin = test::root_user_context("ms_admin2", true);
  const std::string usage =
      "error: module_secrets: set requires a nonempty value; list accepts no name/value; delete accepts no value";
  const std::string bad_name = "error: module_secrets: name must contain 1..128 ASCII letters, digits or underscores";
  const std::string builtin =
      "error: module_secrets: that name belongs to a built-in settings group; use AI Providers or Git";
  const struct {
    njson args;
    std::string expected;
  } cases[] = {
      {{{"action", "list"}, {"name", ""}}, usage},
      {{{"action", "set"}, {"name", "KEY"}}, usage},
      {{{"action", "set"}, {"name", "KEY"}, {"value", ""}}, usage},
      {{{"action", "delete"}, {"name", "KEY"}, {"value", "v"}}, usage},
      {{{"action", "delete"}, {"name", "a key"}, {"value", "v"}}, bad_name},
      {{{"action", "set"}, {"value", "v"}}, bad_name},
      {{{"action", "set"}, {"name", std::string(129, 'a')}, {"value", "v"}}, bad_name},
      {{{"action", "set"}, {"name", "PACK_GIT_TOKEN"}, {"value", "v"}}, builtin},
      {{{"action", "set"}, {"name", "GITHUB_x"}, {"value", "v"}}, builtin},
      {{{"action", "delete"}, {"name", "AI_"}}, builtin},
      {{{"action", "set"}, {"name", "GEMINI_API_KEY"}, {"value", "v"}}, builtin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(shown(secrets_call(admin, c.args)), c.expected);
  }
  // The family tests are exact: near names are custom secrets.
  for (const auto* name : {"Github_x", "ai_key", "GEMINI_API_KEY2"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(shown(secrets_call(admin, {{"action", "set"}, {"name", name}, {"value", "v"}})),
              fmt::format(R"({{"configured":true,"name":"{}"}})", name));
  }
  EXPECT_EQ(shown(secrets_call(admin, {{"action", "set"}, {"name", std::string(128, 'a')}, {"value", "v"}})),
            fmt::format(R"({{"configured":true,"name":"{}"}})", std::string(128, 'a')));
  EXPECT_EQ(value_in(w.kid, "RETURN count(SELECT * FROM module_env WHERE name = 'MEMBER_KEY');"), 0);
  value_in(w.kid, "DELETE module_env WHERE group = NONE; RETURN true;");
}

// A set or delete of a name a built-in group holds leaves that row as it
// is: the custom row is refused by the unique name, not moved into group none.
TEST_F(ModuleSecretsRoad, NeverTakesOverABuiltinGroupsRow) {
  const auto& w = admission_world();
  value_in(w.kid, "CREATE module_env SET name = 'shared_token', value = 'git-held', group = 'git'; RETURN true;");
  const auto admin = test::root_user_context("ms_admin3", true);
  const auto set =
      secrets_call(admin, {{"action", "set"}, {"name", "shared_token"}, {"value", std::string(kSecretValue)}});
  EXPECT_EQ(shown(set), "error: module_secrets: that name is already used by a built-in setting");
  EXPECT_EQ(shown(secrets_call(admin, {{"action", "delete"}, {"name", "shared_token"}})),
            R"({"configured":false,"name":"shared_token"})");
  EXPECT_EQ(value_in(w.kid, "RETURN SELECT group, value FROM ONLY module_env WHERE name = 'shared_token' LIMIT 1;"),
            (njson{{"group", "git"}, {"value", "git-held"}}));
  EXPECT_EQ(shown(secrets_call(admin, {{"action", "list"}})), "[]");
  value_in(w.kid, "DELETE module_env WHERE name = 'shared_token'; RETURN true;");
}

}  // namespace
}  // namespace kavro::tool_kit
