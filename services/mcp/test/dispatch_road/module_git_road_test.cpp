// module_git and module_storage reached through use_tool from the template's
// declarations, against the admission tests' module tree and a real git
// http-backend on 127.0.0.1: configure with a saved secret connection,
// commit and push; the audit row that never holds the secret; the refusals
// of members; the storage account around a cap.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "audit_call_world.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "dispatch/inline_use_tool.hpp"
#include "file_helpers.hpp"
#include "git_command.hpp"
#include "git_http_server.hpp"
#include "module_git/credential_bindings.hpp"
#include "pack/pack_git.hpp"
#include "run_awaitable.hpp"
#include "scoped_env.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"

namespace kavro::github_enrollment {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::git_output;
using test::shown;
using test::value_in;

constexpr std::string_view kToken = "ghp_road_T0KEN_42";

audit::ToolResult use_tool_call(const tool_kit::ServiceContext& context, std::string tool, njson args) {
  tool_kit::UseToolArgs call{std::move(tool), "kid", std::move(args)};
  return test::run(dispatch::run_use_tool(std::move(call), context));
}

class ModuleToolsRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& w = admission_world();
    test::put_on_disk(w.kid, "system/declaration.json", "{}\n");
    for (const auto* name : {"module_git", "module_storage", "edit_file"}) {
      const auto declaration =
          test::read_file(test::source_dir() / fmt::format("module-template/system/tools/{}.md", name));
      test::put_on_disk(w.kid, fmt::format("system/tools/{}.md", name), declaration);
    }
  }
};

TEST_F(ModuleToolsRoad, ConfiguresCommitsAndPushesWithASavedSecret) {
  const auto& w = admission_world();
  test::TempDir served;
  git_output(served.path(), "init -q --bare --initial-branch main m.git");
  git_output(served.path() / "m.git", "config http.receivepack true");
  // https on a test host name that resolves to this machine: trusted
  // through the CA pass-through, admitted by the destination check's
  // allowance, and pinned to the address that passed.
  constexpr std::string_view kHost = "git.example.test";
  const auto certs = served.path() / "certs";
  std::filesystem::create_directories(certs);
  module_git::testing::make_test_certificate(certs, {std::string(kHost)});
  const test::ScopedEnv ca("GIT_SSL_CAINFO", (certs / "cert.pem").string());
  const test::ScopedEnv allow_private("KAVRO_OUTBOUND_ALLOW_PRIVATE", std::string("1"));
  const pack::ScopedPackGitNetwork network(
      pack::PackGitNetwork{[&](std::string_view host) -> std::expected<std::vector<std::string>, std::string> {
                             if (host == kHost || host == "127.0.0.1") return std::vector<std::string>{"127.0.0.1"};
                             return std::unexpected(std::string("unknown test host"));
                           },
                           pack::kPackGitTimeLimit});
  module_git::testing::GitHttpServer server(
      served.path(), {{"x-access-token", std::string(kToken), true}},
      module_git::testing::GitHttpServer::Tls{certs / "cert.pem", certs / "key.pem", std::string(kHost)});
  const auto url = server.url("m.git");
  ASSERT_TRUE(url.starts_with("https://git.example.test:")) << url;
  const auto admin = test::root_user_context("mg_admin", true);

  const auto saved = use_tool_call(admin, "module_git",
                                   {{"action", "save_connection"},
                                    {"connection_id", "connection:deploy"},
                                    {"connection_name", "Deploy"},
                                    {"secret", std::string(kToken)}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NE(saved->find(R"({"id":"connection:deploy","name":"Deploy","credential":"secret:GITHUB_connection_deploy"})"),
            std::string::npos)
      << *saved;
  const auto configured =
      use_tool_call(admin, "module_git",
                    {{"action", "configure"}, {"repository", url}, {"repository_connection", "connection:deploy"}});
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_NE(configured->find(R"("configured":true)"), std::string::npos) << *configured;
  EXPECT_NE(configured->find(R"("branch":"main")"), std::string::npos) << *configured;
  // The parent's listing shows where the child's repository is.
  EXPECT_EQ(value_in(w.registry, "RETURN (SELECT VALUE repository FROM ONLY module:kid);"), url);

  const auto committed = use_tool_call(admin, "module_git", {{"action", "commit"}, {"message", "First version"}});
  ASSERT_TRUE(committed) << committed.error();
  const auto commit = njson::parse(*committed)["current_commit"].get<std::string>();
  const auto pushed = use_tool_call(admin, "module_git", {{"action", "push"}});
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(git_output(served.path() / "m.git", "rev-parse main"), commit + "\n");
  EXPECT_EQ(git_output(served.path() / "m.git", "ls-remote . refs/heads/main"), commit + "\trefs/heads/main\n");
  EXPECT_EQ(git_output(served.path() / "m.git", "log -1 --format=%s main"), "First version\n");

  auto audit = test::audit_rows_of(w.kid, "mg_admin");
  EXPECT_EQ(audit.dump().find(kToken), std::string::npos) << audit.dump();
  EXPECT_EQ(audit.dump().find("First version"), std::string::npos) << audit.dump();
  // The rows of module_git and of the use_tool that ran it say whether a
  // secret and a commit message were given, and nothing of either.
  struct Row {
    std::string_view action;
    njson secret, message;
  };
  const std::vector<Row> rows = {{"save_connection", "[present]", nullptr},
                                 {"configure", nullptr, nullptr},
                                 {"commit", nullptr, "[present]"},
                                 {"push", nullptr, nullptr}};
  for (const auto& want : rows) {
    SCOPED_TRACE(want.action);
    int seen = 0;
    for (const auto& row : audit) {
      const auto tool = row.value("tool", "");
      if (tool != "module_git" && (tool != "use_tool" || row["inputs"].value("tool", "") != "module_git")) continue;
      const auto& inputs = tool == "module_git" ? row["inputs"] : row["inputs"]["args"];
      if (inputs.value("action", "") != want.action) continue;
      ++seen;
      // module_git's own row writes every member; use_tool's keeps the
      // arguments as they came, without those not given.
      const njson none = tool == "module_git" ? njson() : njson("absent");
      EXPECT_EQ(inputs.value("secret", njson("absent")), want.secret.is_null() ? none : want.secret) << row.dump();
      EXPECT_EQ(inputs.value("message", njson("absent")), want.message.is_null() ? none : want.message) << row.dump();
    }
    EXPECT_GE(seen, 2) << "a module_git row and its use_tool row: " << audit.dump();
  }

  // A second push with nothing new still goes through the resolved credential.
  EXPECT_TRUE(use_tool_call(admin, "module_git", {{"action", "push"}}));
  EXPECT_EQ(server.transcript().find(kToken), std::string::npos);

  // A commit made in another clone is adopted by a pull, which asks the
  // watcher for a repair pass.
  test::TempDir other;
  git_output(other.path(), fmt::format("clone -q '{}' clone", (served.path() / "m.git").string()));
  const auto clone = other.path() / "clone";
  test::write_file(clone / "from-elsewhere.md", "elsewhere\n");
  git_output(clone, "add from-elsewhere.md");
  git_output(clone, "-c user.name=Other -c user.email=other@example.test commit -q -m elsewhere");
  git_output(clone, "push -q origin HEAD:main");
  value_in(w.kid, "DELETE repo_reconciliation_request; RETURN true;");
  const auto pulled =
      use_tool_call(admin, "module_git", {{"action", "pull_upstream"}, {"pull_source", " repository "}});
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(njson::parse(*pulled)["current_commit"].get<std::string>() + "\n", git_output(clone, "rev-parse HEAD"));
  EXPECT_TRUE(test::on_disk(w.kid, "from-elsewhere.md"));
  EXPECT_EQ(value_in(w.kid, "RETURN repo_reconciliation_request:membership.repair;"), true);

  // The reviewed publication of the module's source to a fresh repository:
  // prepared, inspected, then pushed as reviewed.
  git_output(served.path(), "init -q --bare --initial-branch main pub.git");
  git_output(served.path() / "pub.git", "config http.receivepack true");
  const auto pub_url = server.url("pub.git");
  ASSERT_TRUE(use_tool_call(
      admin, "module_git",
      {{"action", "configure"}, {"repository", pub_url}, {"repository_connection", "connection:deploy"}}));
  const auto prepared =
      use_tool_call(admin, "module_git", {{"action", "prepare_source"}, {"message", "Publish source"}});
  ASSERT_TRUE(prepared) << prepared.error();
  const auto view = njson::parse(*prepared)["publication"];
  ASSERT_TRUE(view["commit"].is_string()) << *prepared;
  const auto inspected = use_tool_call(
      admin, "module_git", {{"action", "inspect_publication"}, {"publication_commit", view["commit"]}, {"limit", 1}});
  ASSERT_TRUE(inspected) << inspected.error();
  EXPECT_EQ(njson::parse(*inspected)["publication"]["commit"], view["commit"]);
  const auto published = use_tool_call(
      admin, "module_git",
      {{"action", "push_source"}, {"publication_commit", view["commit"]}, {"publication_review", view["review"]}});
  ASSERT_TRUE(published) << published.error();
  EXPECT_EQ(njson::parse(*published)["publication"]["published"], true) << *published;
  EXPECT_EQ(git_output(served.path() / "pub.git", "rev-parse main"), view["commit"].get<std::string>() + "\n");

  // A file edit points the settings at another server: no token goes there.
  test::TempDir elsewhere;
  git_output(elsewhere.path(), "init -q --bare --initial-branch main m.git");
  module_git::testing::GitHttpServer second(elsewhere.path(), {{"x-access-token", std::string(kToken), true}});
  // The repository member of the settings file, edited with the file tool.
  const auto config = test::read_file(w.folder_of(w.kid) / "system/module.config.json");
  const auto key_at = config.find("\"repository\"");
  ASSERT_NE(key_at, std::string::npos) << config;
  const auto url_at = config.find(pub_url, key_at);
  ASSERT_NE(url_at, std::string::npos) << config;
  const auto fragment = config.substr(key_at, url_at + pub_url.size() - key_at);
  auto edited_fragment = fragment;
  edited_fragment.replace(url_at - key_at, pub_url.size(), second.url("m.git"));
  const auto edited =
      use_tool_call(admin, "edit_file",
                    {{"path", "system/module.config.json"}, {"old_text", fragment}, {"new_text", edited_fragment}});
  ASSERT_TRUE(edited) << shown(edited) << "\n" << config;
  EXPECT_EQ(shown(use_tool_call(admin, "module_git", {{"action", "push"}})),
            "error: " + std::string(module_git::kRepositoryNotConfigured));
  EXPECT_EQ(second.transcript().find("Authorization"), std::string::npos) << second.transcript();
}

TEST_F(ModuleToolsRoad, RefusesMembersAndRequestsThatBreakTheActionRules) {
  const auto& w = admission_world();
  const auto member = test::root_user_context("mg_member", false);
  test::make_local_user(
      w.kid, "mg_member_kid", "Member", false,
      fmt::format(", root_subject = 'user:mg_member', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  for (const auto* tool : {"module_git", "module_storage"}) {
    SCOPED_TRACE(tool);
    const njson args = std::string_view(tool) == "module_git"
                           ? njson{{"module", "kid"}, {"action", "status"}}
                           : njson{{"module", "kid"}, {"action", "set_cap"}, {"cap_canonical_bytes", -1}};
    EXPECT_EQ(
        shown(test::run_builtin(member, tool, args)),
        fmt::format("error: {}: administrator_required: your admitted account must administer this module", tool));
  }

  const auto admin = test::root_user_context("mg_admin2", true);
  const std::string mismatch = "error: module_git: arguments do not match this action";
  const std::string id_forms = "error: module_git: connection_id must be tolvarn, connection:<name>, or secret:<name>";
  const struct {
    njson args;
    std::string expected;
  } cases[] = {
      {{{"action", "commit"}}, mismatch},
      {{{"action", "commit"}, {"message", " \n\u3000"}}, mismatch},
      {{{"action", "commit"}, {"message", std::string(4097, 'm')}}, mismatch},
      {{{"action", "save_connection"}, {"connection_name", "x"}}, id_forms},
      {{{"action", "save_connection"}, {"connection_id", "tolvarn"}}, mismatch},
      {{{"action", "status"}, {"offset", 0}}, mismatch},
      {{{"action", "inspect_publication"}, {"limit", 65}}, mismatch},
      {{{"action", "status"}, {"publication_commit", "abc"}}, mismatch},
      {{{"action", "commit"}, {"message", "m"}, {"exclude_paths", njson::array()}}, mismatch},
      {{{"action", "pull_upstream"}, {"pull_source", "Upstream"}}, mismatch},
      {{{"action", "status"}, {"pull_source", "  "}, {"message", "free"}}, R"()"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto got = shown(use_tool_call(admin, "module_git", c.args));
    if (c.expected.empty()) {
      EXPECT_EQ(got.find("error:"), std::string::npos) << got;  // absence-marker: structural (a tool result's prefix)
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(ModuleToolsRoad, StorageAccountFollowsTheCap) {
  const auto admin = test::root_user_context("ms_storage", true);
  const auto set = use_tool_call(admin, "module_storage", {{"action", "set_cap"}, {"cap_canonical_bytes", 5}});
  ASSERT_TRUE(set) << set.error();
  auto account = njson::parse(*set);
  EXPECT_EQ(account["storage_cap"], "set");
  EXPECT_EQ(account["storage_cap_canonical_bytes"], 5);
  const auto canonical = account["canonical_file_bytes"].get<std::int64_t>();
  EXPECT_EQ(account["canonical_bytes_above_cap"], canonical - 5);
  EXPECT_EQ(account["walk_depth_bound"], 1024);
  EXPECT_TRUE(account["shared_database_bytes"].is_null());
  EXPECT_TRUE(account["existing_write_caps"].is_object()) << *set;

  const auto zero = use_tool_call(admin, "module_storage", {{"action", "set_cap"}, {"cap_canonical_bytes", 0}});
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(njson::parse(*zero)["storage_cap_canonical_bytes"], 0);

  const auto cleared = use_tool_call(admin, "module_storage", {{"action", "clear_cap"}});
  ASSERT_TRUE(cleared) << cleared.error();
  account = njson::parse(*cleared);
  EXPECT_EQ(account["storage_cap"], "unset");
  EXPECT_TRUE(account["canonical_bytes_above_cap"].is_null());

  const struct {
    njson args;
    std::string expected;
  } refusals[] = {
      {{{"action", "set_cap"}, {"cap_canonical_bytes", -1}},
       "error: module_storage: the canonical storage cap must be zero or a positive number of bytes"},
      {{{"action", "set_cap"}, {"cap_canonical_bytes", nullptr}},
       "error: module_storage: set_cap requires cap_canonical_bytes, a zero or positive number of bytes"},
      {{{"action", "account"}, {"cap_canonical_bytes", 0}},
       "error: module_storage: account does not take cap_canonical_bytes"},
      {{{"action", "clear_cap"}, {"cap_canonical_bytes", 0}},
       "error: module_storage: clear_cap does not take cap_canonical_bytes"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    EXPECT_EQ(shown(use_tool_call(admin, "module_storage", r.args)), r.expected);
  }
  EXPECT_EQ(njson::parse(shown(use_tool_call(admin, "module_storage", {{"action", "account"}})))["storage_cap"],
            "unset");
}

}  // namespace
}  // namespace kavro::github_enrollment
