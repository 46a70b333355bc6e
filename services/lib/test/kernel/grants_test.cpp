// Path keys and the grant ladder in the database: who may read or write
// which repository path, the default capability grants, the pack tool
// audience test and the bucket's refusal of keys outside the repository.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel_test_fixture.hpp"

namespace kavro::test {
namespace {

using njson = nlohmann::json;

struct GrantCase {
  std::string_view path;
  std::string_view need;
  bool want;
};

class GrantsTest : public KernelTest {
 protected:
  void grant(std::string_view user, std::string_view prefix, std::string_view access, bool enabled = true) {
    root("CREATE access_grant SET user = " + std::string(user) + ", path_prefix = " + sql_text(prefix) +
         ", access = " + sql_text(access) + ", enabled = " + (enabled ? "true" : "false") + " RETURN NONE;");
  }

  // Asks fn::has_grant for every case in one query, as `who`.
  void expect_grants(const Principal& who, const std::vector<GrantCase>& cases) {
    std::string sql;
    for (const auto& c : cases) sql += "RETURN fn::has_grant(" + sql_text(c.path) + ", " + sql_text(c.need) + ");\n";
    const auto answer = as(who, sql);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    ASSERT_EQ(answer.body.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(cases[i].path) + " / " + std::string(cases[i].need));
      ASSERT_EQ(answer.body[i].value("status", ""), "OK") << answer.body[i].dump();
      EXPECT_EQ(answer.body[i]["result"], cases[i].want);
    }
  }

  void write_module_file(const std::string& rel, std::string_view text) {
    const auto path = module_root() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(GrantsTest, PathKeys) {
  const auto got = root(
      "RETURN fn::grant_path(NONE, 'README', 'md');"
      "RETURN fn::grant_path('a', 'Makefile', '');"
      "RETURN fn::grant_path('a/b/', 'x', 'md');"
      "RETURN fn::dir_key(NONE);"
      "RETURN fn::dir_key('docs');"
      "RETURN fn::dir_key('docs/');"
      "RETURN fn::dir_depth('');"
      "RETURN fn::dir_depth('a/b/');"
      "RETURN fn::grant_rank('write');"
      "RETURN fn::grant_rank('file');"
      "RETURN fn::grant_rank('anything');");
  EXPECT_EQ(got, njson({"README.md", "a/Makefile", "a/b/x.md", "", "docs/", "docs/", 0, 2, 3, 2, 1}));
}

TEST_F(GrantsTest, MalformedAndExcludedPathsAreRefusedToEveryone) {
  grant("user:person", "a/", "write");
  grant("user:person", "docs/", "write");
  // Grants cover whole folders, so without the path rules a grant on docs/
  // would reach git metadata, environment files and build output below it.
  const std::vector<GrantCase> cases{
      {"", "summary", false},
      {"/", "summary", false},
      {"a//b", "write", false},
      {"a/./b", "write", false},
      {"a/../b", "file", false},
      {"a\\b.md", "file", false},
      {"a/ b.md", "write", false},
      {"docs/.git/config", "file", false},
      {"docs/.env", "file", false},
      {"docs/node_modules/x.js", "file", false},
      {"docs/draft.md~", "write", false},
      {"docs/x.tmp", "write", false},
      {"docs/.kavro/db", "file", false},
      // Near misses of those rules stay ordinary files.
      {"docs/a.env", "write", true},
      {"docs/.env.local", "write", true},
      {"a/b.md", "write", true},
      {"/a/b.md", "write", true},
  };
  expect_grants(person(), cases);
  // Administrators and the projection writer hold no extra rights here.
  expect_grants(admin(), {{"a//b", "summary", false}, {"docs/.git/config", "file", false}, {"", "file", false}});
}

TEST_F(GrantsTest, DirectoryAndExactGrants) {
  grant("user:person", "docs/", "file");
  grant("user:person", "notes/x.md", "write");
  grant("user:person", "off/", "write", false);
  grant("user:agent", "other/", "write");
  expect_grants(person(), {
                              {"docs", "file", true},
                              {"docs/", "file", true},
                              {"docs/x.md", "summary", true},
                              {"docs/deep/x.md", "file", true},
                              {"docs", "write", false},
                              {"docs/x.md", "write", false},
                              {"docsx/y.md", "file", false},
                              {"notes/x.md", "write", true},
                              {"notes/x.md", "file", true},
                              {"notes/x.md/", "file", false},
                              {"notes/y.md", "summary", false},
                              {"off/x.md", "summary", false},
                              {"other/x.md", "summary", false},
                          });
}

TEST_F(GrantsTest, HomesAgentsAndCortex) {
  const auto ann =
      create_and_sign_in({.key = "ann", .email = "ann@example.com", .password = "ann-password-1", .home_key = "ann"});
  expect_grants(ann, {
                         {"users/ann/notes.md", "write", true},
                         {"users/ann/", "write", true},
                         {"users/ann", "write", false},
                         {"users/ann", "file", true},
                         {"users/annex/x.md", "file", false},
                         {"system/cortex/intro.md", "file", true},
                         {"system/templates/cortex/a.md", "summary", true},
                         {"system/cortex/intro.md", "write", false},
                     });
  // An agent has no home but may read a person's home README, nothing else.
  expect_grants(agent(), {
                             {"users/ann/README.md", "file", true},
                             {"users/ann/README.md", "write", false},
                             {"users/ann/other.md", "file", false},
                             {"users/ann/sub/README.md", "file", false},
                             {"system/cortex/intro.md", "summary", true},
                         });
  // A disabled person's home grants nothing.
  root("UPDATE user:ann SET enabled = false RETURN NONE;");
  EXPECT_EQ(root_value("RETURN fn::user_home();"), njson());
}

TEST_F(GrantsTest, CapabilityPathsAreDefaultsThatKeepAdministratorDecisions) {
  create_user({.key = "bob", .email = "bob@example.com", .password = "bob-password-1"});
  create_user({.key = "cat", .email = "cat@example.com", .password = "cat-password-1"});
  const std::string count =
      "RETURN count(SELECT id FROM access_grant WHERE user = user:bob AND path_prefix IN "
      "['system/tools/', 'system/techniques/', 'system/heartbeats/', 'system/packs/']);";
  // Without a system declaration the module has no capability folders.
  root("RETURN fn::grant_capability_paths(user:bob);");
  EXPECT_EQ(root_value(count), 0);

  write_module_file("system/declaration.json", "{}");
  root("RETURN fn::grant_capability_paths(user:bob); RETURN fn::grant_capability_paths(user:bob);");
  EXPECT_EQ(root_value(count), 4);
  const auto row = root_value(
      "RETURN (SELECT access, enabled, record::id(id) = crypto::sha256('user:bob|system/tools/') AS keyed "
      "FROM access_grant WHERE user = user:bob AND path_prefix = 'system/tools/')[0];");
  EXPECT_EQ(row, njson({{"access", "file"}, {"enabled", true}, {"keyed", true}}));

  // An administrator's rows win: a disabled tools grant stays, and the
  // packs/ decision is copied onto system/packs/.
  grant("user:cat", "system/tools/", "summary", false);
  grant("user:cat", "packs/", "write", false);
  root("RETURN fn::grant_capability_paths(user:cat);");
  const auto rows = root_value(
      "RETURN SELECT path_prefix, access, enabled FROM access_grant WHERE user = user:cat ORDER BY path_prefix;");
  EXPECT_EQ(rows, njson::parse(R"([
    {"path_prefix": "packs/", "access": "write", "enabled": false},
    {"path_prefix": "system/heartbeats/", "access": "file", "enabled": true},
    {"path_prefix": "system/packs/", "access": "write", "enabled": false},
    {"path_prefix": "system/techniques/", "access": "file", "enabled": true},
    {"path_prefix": "system/tools/", "access": "summary", "enabled": false}
  ])"));
}

// An account's defaults do not hang on the moment it is made. A bucket
// defined as an earlier kernel did, for a module whose root folder holds a
// capital letter, looks for every file under the lower-case spelling of the
// path, so it does not find the declaration that lies on disk (as for a root
// moved or placed again after its bucket was defined); the watcher, which
// reads the root itself, projects the declaration. Accounts made before,
// during and after that first projection all end with the four grants, and
// a grant an administrator removed stays removed when the declaration is
// projected again or the defaults are asked for once more.
TEST_F(GrantsTest, EveryAccountGetsItsDefaultsOnceTheDeclarationIsProjected) {
  const auto cased = module_root() / "Module";
  std::filesystem::create_directories(cased / "system");
  std::ofstream(cased / "system/declaration.json") << "{}";
  root("DEFINE BUCKET OVERWRITE repo BACKEND " + sql_text("file:" + cased.string()) + " PERMISSIONS NONE;");
  ASSERT_EQ(root_value("RETURN file::exists(f\"repo:/system/declaration.json\");"), false);

  const auto defaults = [&](std::string_view user) {
    return root_value(
        "RETURN array::sort(SELECT VALUE path_prefix FROM access_grant WHERE user = user:" + std::string(user) + ");");
  };
  const njson all_four =
      njson::parse(R"(["system/heartbeats/", "system/packs/", "system/techniques/", "system/tools/"])");
  const auto make = [&](std::string_view key) {
    as_value(admin(), "CREATE user:" + std::string(key) + " SET email = " +
                          sql_text(std::string(key) + "@example.com") + ", password_hash = 'x' RETURN NONE;");
  };
  const auto project = [&](std::string_view dir, std::string_view name, std::string_view type) {
    as_value(writer(), "CREATE repo_node SET dir = " + sql_text(dir) + ", name = " + sql_text(name) +
                           ", file_type = " + sql_text(type) + " RETURN NONE;");
  };

  make("before");
  EXPECT_EQ(defaults("before"), njson::array());
  project("notes/", "first", "md");
  make("during");
  EXPECT_EQ(defaults("during"), njson::array());
  project("system/", "declaration", "json");
  project("system/tools/", "search", "md");
  make("after");
  for (const auto* user : {"admin", "before", "during", "after"}) EXPECT_EQ(defaults(user), all_four) << user;

  // An administrator takes one away; the declaration projected again, the
  // defaults asked for again (as every schema apply does) and for that
  // account alone leave it away.
  as_value(admin(), "DELETE access_grant WHERE user = user:before AND path_prefix = 'system/heartbeats/';");
  as_value(writer(), "DELETE repo_node WHERE dir = 'system/' AND name = 'declaration';");
  project("system/", "declaration", "json");
  root("RETURN fn::grant_capability_paths_missing(); RETURN fn::grant_capability_paths(user:before);");
  EXPECT_EQ(defaults("before"), njson::parse(R"(["system/packs/", "system/techniques/", "system/tools/"])"));

  // A deleted account takes its mark along: the same id made again is a new
  // account (its home elsewhere: the old one keeps its files) and gets its
  // defaults.
  as_value(admin(), "DELETE user:during;");
  EXPECT_EQ(root_value("RETURN record::exists(capability_grant_given:during);"), false);
  as_value(admin(),
           "CREATE user:during SET email = 'during@example.com', home_key = 'during-again', password_hash = 'x';");
  EXPECT_EQ(defaults("during"), all_four);
}

TEST_F(GrantsTest, PackToolAudience) {
  const auto open = [&](const Principal& who, std::string_view dir, std::string_view name, std::string_view type,
                        std::string_view properties) {
    return as_value(who, "RETURN fn::pack_tool_open(" + sql_text(dir) + ", " + sql_text(name) + ", " + sql_text(type) +
                             ", " + std::string(properties) + ");");
  };
  // The install record's override rules decide over a tool file's own
  // audience, also for members, who may not read the record itself.
  EXPECT_EQ(as_value(person(), "SELECT * FROM pack_install;"), njson::array());
  root(R"(
    CREATE pack_install SET name = 'p', body = { audience_override: [
      { kind: 'tool', name: 'closed', audience: 'admin' },
      { kind: 'tool', name: 'opened', audience: 'member' },
      { kind: 'bot', name: 'plain', audience: 'admin' }
    ] } RETURN NONE;
  )");
  // Paths that are not a pack's tool folder are never closed.
  EXPECT_EQ(open(person(), "packs/p/tools/", "t", "json", "{}"), true);
  EXPECT_EQ(open(person(), "docs/tools/", "t", "md", "{}"), true);
  EXPECT_EQ(open(person(), "packs/p/sub/tools/", "t", "md", "{}"), true);
  EXPECT_EQ(open(person(), "packs/tools/", "t", "md", "{}"), true);
  // A pack tool is closed unless its audience is "member".
  EXPECT_EQ(open(person(), "packs/p/tools/", "t", "md", "{}"), false);
  EXPECT_EQ(open(person(), "system/packs/p/tools/", "t", "md", "{ audience: 'member' }"), true);
  EXPECT_EQ(open(person(), "system/packs/p/tools/", "t", "md", "{ audience: 'everyone' }"), false);
  EXPECT_EQ(open(admin(), "packs/p/tools/", "t", "md", "{}"), true);

  EXPECT_EQ(open(person(), "packs/p/tools/", "closed", "md", "{ audience: 'member' }"), false);
  EXPECT_EQ(open(person(), "packs/p/tools/", "opened", "md", "{}"), true);
  EXPECT_EQ(open(person(), "packs/p/tools/", "plain", "md", "{ audience: 'member' }"), true);
  EXPECT_EQ(open(admin(), "packs/p/tools/", "closed", "md", "{}"), true);
  // Without an install record the declared audience decides.
  EXPECT_EQ(open(person(), "packs/q/tools/", "closed", "md", "{ audience: 'member' }"), true);
}

TEST_F(GrantsTest, BucketKeysStayInsideTheRepository) {
  // The bucket is backed by the whole module root, so its clause first holds
  // every action to the keys the repository path rules allow: module state
  // (with the database password), git metadata, environment files and child
  // modules stay out of reach, administrators included.
  struct Case {
    std::string_view key;
    bool want;
  };
  const std::vector<Case> cases{
      {"/docs/a.md", true},
      {"docs/a.md", true},
      {"/docs/", true},
      {"/docs/a.env", true},
      {"/", false},
      {"", false},
      {"/.kavro/dev.env", false},
      {"/.git/config", false},
      {"/.env", false},
      {"/docs/.env", false},
      {"/modules/child/README.md", false},
      {"/system/modules/c/x.md", false},
      {"/docs/../.kavro/dev.env", false},
      {"/docs//a.md", false},
      {"/web/node_modules/x.js", false},
      {"/docs/a.md~", false},
      {"/database/snapshots/1.surql", false},
      {"/system/database/snapshots", false},
      {"/docs/ a.md", false},
  };
  std::string sql;
  for (const auto& c : cases) sql += "RETURN fn::bucket_key_allowed(" + sql_text(c.key) + ");\n";
  const auto got = root(sql);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].key));
    EXPECT_EQ(got[i], cases[i].want);
  }
}

TEST_F(GrantsTest, BucketTextHelpers) {
  write_module_file("docs/a.md", "hello");
  grant("user:person", "docs/", "write");
  EXPECT_EQ(as_value(person(), "RETURN fn::bucket_text(f\"repo:/docs/a.md\");"), "hello");
  EXPECT_EQ(as_value(person(), "RETURN fn::bucket_text(f\"repo:/docs/missing.md\");"), "");
  as_value(person(), "RETURN fn::bucket_put_text(f\"repo:/docs/b.md\", 'written');");
  std::ifstream in(module_root() / "docs/b.md");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "written");
}

}  // namespace
}  // namespace kavro::test
