// The permission clause of the repository bucket: keys the repository path
// rules exclude (module state, git metadata, environment files, child
// modules) are refused to every record session, administrators included;
// other keys follow administrator status and path grants.

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kernel_test_fixture.hpp"

namespace kavro::test {
namespace {

// The WHERE expression of the bucket definition, as the file states it.
std::string bucket_clause() {
  std::ifstream in(kernel_schema_dir() / "030_buckets/repo.surql");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string open = "PERMISSIONS WHERE ";
  const auto start = text.find(open);
  const auto end = text.find("\n  COMMENT", start);
  if (start == std::string::npos || end == std::string::npos) throw std::runtime_error("no bucket clause");
  return text.substr(start + open.size(), end - start - open.size());
}

// The clause with its two inputs spelled out, evaluated in `who`'s session
// the way the server evaluates it for that session's file action.
std::string clause_for(std::string_view action, std::string_view key) {
  std::string clause = bucket_clause();
  const std::string file = "type::file('repo', " + nlohmann::json(std::string(key)).dump() + ")";
  const std::string act = nlohmann::json(std::string(action)).dump();
  for (auto pos = clause.find("$file"); pos != std::string::npos; pos = clause.find("$file", pos + file.size())) {
    clause.replace(pos, 5, file);
  }
  for (auto pos = clause.find("$action"); pos != std::string::npos; pos = clause.find("$action", pos + act.size())) {
    clause.replace(pos, 7, act);
  }
  return "RETURN " + clause + ";";
}

using BucketTest = KernelTest;

TEST_F(BucketTest, ClauseRefusesExcludedKeysAndFollowsGrants) {
  person();
  root("CREATE access_grant SET user = user:person, path_prefix = 'docs/', access = 'file', enabled = true;"
       "CREATE access_grant SET user = user:person, path_prefix = 'shared/', access = 'write', enabled = true;"
       "CREATE access_grant SET user = user:person, path_prefix = 'off/', access = 'write', enabled = false;");
  struct Case {
    Role role;
    const char* action;
    const char* key;
    bool allowed;
  };
  const Case cases[] = {
      // Administrators (and the projection writer, an administrator-shaped
      // principal) act on repository keys, never on excluded ones.
      {Role::kAdmin, "get", "notes/a.md", true},
      {Role::kAdmin, "put", "notes/a.md", true},
      {Role::kAdmin, "delete", "/notes/a.md", true},
      {Role::kAdmin, "get", ".kavro/dev.env", false},
      {Role::kAdmin, "list", ".kavro/", false},
      {Role::kAdmin, "put", ".git/config", false},
      {Role::kAdmin, "get", "sub/.git/HEAD", false},
      {Role::kAdmin, "get", ".env", false},
      {Role::kAdmin, "get", "app/.env", false},
      {Role::kAdmin, "get", "modules/child/README.md", false},
      {Role::kAdmin, "get", "system/modules/child/a.md", false},
      {Role::kAdmin, "get", "web/node_modules/x/index.js", false},
      {Role::kAdmin, "get", "system/database/snapshots/s.surql", false},
      {Role::kAdmin, "get", "notes/../.kavro/dev.env", false},
      {Role::kAdmin, "get", "", false},
      {Role::kWriter, "put", "notes/a.md", true},
      {Role::kWriter, "get", ".kavro/dev.env", false},
      // A person: reading needs a file grant, writing a write grant; their
      // own home needs none.
      {Role::kPerson, "get", "docs/x.md", true},
      {Role::kPerson, "head", "docs/x.md", true},
      {Role::kPerson, "exists", "docs/x.md", true},
      {Role::kPerson, "list", "docs/", true},
      {Role::kPerson, "put", "docs/x.md", false},
      {Role::kPerson, "put", "shared/x.md", true},
      {Role::kPerson, "copy", "shared/x.md", true},
      {Role::kPerson, "rename", "shared/x.md", true},
      {Role::kPerson, "delete", "shared/x.md", true},
      {Role::kPerson, "put", "off/x.md", false},
      {Role::kPerson, "get", "other/x.md", false},
      {Role::kPerson, "put", "users/person/notes.md", true},
      {Role::kPerson, "get", "users/admin/notes.md", false},
      {Role::kPerson, "get", "shared/.env", false},
      {Role::kPerson, "put", "shared/.git/config", false},
      {Role::kPerson, "frobnicate", "shared/x.md", false},
      // An agent reads people's home READMEs and nothing else there.
      {Role::kAgent, "get", "users/person/README.md", true},
      {Role::kAgent, "get", "users/person/notes.md", false},
      {Role::kAgent, "put", "users/person/README.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(role_name(c.role)) + " " + c.action + " " + c.key);
    const auto answer = as(principal(c.role), clause_for(c.action, c.key));
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body[0]["result"], c.allowed) << answer.body.dump();
  }
}

// Engine 3.0.2 does not evaluate a bucket's WHERE clause for object
// actions (it lets them through) and refuses every record-session listing;
// only PERMISSIONS NONE closes object actions. This test records that, so a
// changed engine shows up here: the clause above then takes effect as
// written.
TEST_F(BucketTest, EngineDoesNotEvaluateTheClauseForObjectActions) {
  const auto& me = person();
  const auto put = as(me, "file::put(f\"repo:/nogrant/a.md\", 'x');");
  EXPECT_EQ(first_error(put), "");
  const auto list = as(me, "file::list('repo', { prefix: 'users/person/' });");
  EXPECT_NE(first_error(list).find("permission to list"), std::string::npos) << list.body.dump();
}

}  // namespace
}  // namespace kavro::test
