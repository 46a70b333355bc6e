// The repository bucket and the way record sessions reach it. The bucket
// backs the whole module root, so module state (with the database password),
// git metadata, environment files and child modules sit beside the
// repository files. Record sessions are refused on the bucket itself; the
// bucket functions act for them through request rows whose create
// permission is the bucket rule: repository keys only, then administrator
// status or the path grant the action needs.

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel_test_fixture.hpp"
#include "repo_notes.hpp"

namespace kavro::test {
namespace {

using ::testing::HasSubstr;

class BucketTest : public KernelTest {
 protected:
  // Module state and repository files, and the person's grants: read and
  // write on docs/, read only on shared/, a disabled write grant on off/.
  void seed() {
    std::filesystem::create_directories(module_root() / ".kavro");
    std::ofstream(module_root() / ".kavro/dev.env") << "SURREALDB_PASSWORD=secret\n";
    put_file(*this, "docs/x.md", "granted");
    put_file(*this, "shared/x.md", "shared");
    put_file(*this, "other/x.md", "not granted");
    person();
    root(
        "CREATE access_grant SET user = user:person, path_prefix = 'docs/', access = 'write', enabled = true;"
        "CREATE access_grant SET user = user:person, path_prefix = 'shared/', access = 'file', enabled = true;"
        "CREATE access_grant SET user = user:person, path_prefix = 'off/', access = 'write', enabled = false;");
  }

  std::string module_state() {
    std::ifstream in(module_root() / ".kavro/dev.env");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

constexpr const char* kRefused = "permission to";

// No record session reads or writes a file by naming the bucket itself:
// module state stays out of reach, and so does a repository file the
// session holds no grant for. Grants and administrator status count only
// through the bucket functions.
TEST_F(BucketTest, RecordSessionsCannotActOnTheBucketDirectly) {
  seed();
  struct Case {
    Role role;
    const char* sql;
  };
  const Case cases[] = {
      {Role::kPerson, "RETURN <string>file::get(f\"repo:/.kavro/dev.env\");"},
      {Role::kPerson, "RETURN <string>file::get(f\"repo:/.KAVRO/DEV.ENV\");"},
      {Role::kPerson, "RETURN <string>file::get(f\"repo:/other/x.md\");"},
      {Role::kPerson, "RETURN file::exists(f\"repo:/other/x.md\");"},
      {Role::kPerson, "RETURN file::put(f\"repo:/other/x.md\", 'overwritten');"},
      {Role::kPerson, "RETURN file::put(f\"repo:/.kavro/dev.env\", 'overwritten');"},
      {Role::kPerson, "RETURN <string>file::get(f\"repo:/docs/x.md\");"},
      {Role::kPerson, "RETURN file::list('repo', { prefix: 'users/person/' });"},
      {Role::kAgent, "RETURN <string>file::get(f\"repo:/.kavro/dev.env\");"},
      {Role::kAdmin, "RETURN <string>file::get(f\"repo:/.kavro/dev.env\");"},
      {Role::kAdmin, "RETURN file::put(f\"repo:/docs/x.md\", 'overwritten');"},
      {Role::kWriter, "RETURN <string>file::get(f\"repo:/.kavro/dev.env\");"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(role_name(c.role)) + ": " + c.sql);
    const auto answer = as(principal(c.role), c.sql);
    EXPECT_THAT(first_error(answer), HasSubstr(kRefused)) << answer.body.dump();
  }
  EXPECT_EQ(file_text(*this, "other/x.md"), "not granted");
  EXPECT_EQ(file_text(*this, "docs/x.md"), "granted");
  EXPECT_EQ(module_state(), "SURREALDB_PASSWORD=secret\n");
}

// The bucket rule for each principal, action and key, evaluated in that
// principal's session as the request rows evaluate it.
TEST_F(BucketTest, RuleRefusesExcludedKeysAndFollowsGrants) {
  seed();
  struct Case {
    Role role;
    const char* action;
    const char* key;
    bool allowed;
  };
  const Case cases[] = {
      // Administrators (and the projection writer, an administrator-shaped
      // principal) act on repository keys, never on excluded ones, whatever
      // their spelling: the engine lower-cases keys on disk.
      {Role::kAdmin, "get", "notes/a.md", true},
      {Role::kAdmin, "put", "notes/a.md", true},
      {Role::kAdmin, "delete", "/notes/a.md", true},
      {Role::kAdmin, "get", ".kavro/dev.env", false},
      {Role::kAdmin, "get", ".KAVRO/dev.env", false},
      {Role::kAdmin, "list", ".kavro/", false},
      {Role::kAdmin, "put", ".git/config", false},
      {Role::kAdmin, "get", "sub/.Git/HEAD", false},
      {Role::kAdmin, "get", ".env", false},
      {Role::kAdmin, "get", "app/.ENV", false},
      {Role::kAdmin, "get", "modules/child/README.md", false},
      {Role::kAdmin, "get", "Modules/child/README.md", false},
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
      {Role::kPerson, "put", "docs/x.md", true},
      {Role::kPerson, "put_if_not_exists", "docs/y.md", true},
      {Role::kPerson, "get", "shared/x.md", true},
      {Role::kPerson, "put", "shared/x.md", false},
      {Role::kPerson, "put_if_not_exists", "shared/y.md", false},
      {Role::kPerson, "delete", "docs/x.md", true},
      {Role::kPerson, "put", "off/x.md", false},
      {Role::kPerson, "get", "other/x.md", false},
      {Role::kPerson, "put", "users/person/notes.md", true},
      {Role::kPerson, "get", "users/admin/notes.md", false},
      {Role::kPerson, "get", "docs/.env", false},
      {Role::kPerson, "put", "docs/.git/config", false},
      {Role::kPerson, "frobnicate", "docs/x.md", false},
      // An agent reads people's home READMEs and nothing else there.
      {Role::kAgent, "get", "users/person/README.md", true},
      {Role::kAgent, "get", "users/person/notes.md", false},
      {Role::kAgent, "put", "users/person/README.md", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(role_name(c.role)) + " " + c.action + " " + c.key);
    const auto answer =
        as(principal(c.role), "RETURN fn::bucket_action_allowed(" + sql_text(c.key) + ", " + sql_text(c.action) + ");");
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body[0]["result"], c.allowed) << answer.body.dump();
  }
}

// The bucket functions end to end, per principal: what a call answers (or
// that it is refused), and what a write leaves on disk.
TEST_F(BucketTest, FunctionsActForRecordSessionsUnderTheRule) {
  seed();
  struct Case {
    Role role;
    std::string sql;
    nlohmann::json want;  // null: refused
  };
  const auto text = [](const char* key) { return "RETURN fn::bucket_text(f\"repo:/" + std::string(key) + "\");"; };
  const auto exists = [](const char* key) { return "RETURN fn::bucket_exists(f\"repo:/" + std::string(key) + "\");"; };
  const auto put = [](const char* key, const char* body) {
    return "RETURN fn::bucket_put_text(f\"repo:/" + std::string(key) + "\", " + sql_text(body) + ");";
  };
  const auto put_new = [](const char* key, const char* body) {
    return "RETURN fn::bucket_put_new_text(f\"repo:/" + std::string(key) + "\", " + sql_text(body) + ");";
  };
  const Case cases[] = {
      {Role::kPerson, text("docs/x.md"), "granted"},
      {Role::kPerson, text("docs/missing.md"), ""},
      {Role::kPerson, text("shared/x.md"), "shared"},
      {Role::kPerson, text("other/x.md"), nullptr},
      {Role::kPerson, text("other/missing.md"), nullptr},
      {Role::kPerson, text(".kavro/dev.env"), nullptr},
      {Role::kPerson, text(".KAVRO/DEV.ENV"), nullptr},
      {Role::kPerson, exists("docs/x.md"), true},
      {Role::kPerson, exists("docs/missing.md"), false},
      {Role::kPerson, exists("other/x.md"), nullptr},
      {Role::kPerson, put("docs/new.md", "by person"), nlohmann::json::object()},
      {Role::kPerson, put("shared/x.md", "overwritten"), nullptr},
      {Role::kPerson, put(".kavro/dev.env", "overwritten"), nullptr},
      {Role::kPerson, put_new("docs/fresh.md", "fresh"), nlohmann::json::object()},
      {Role::kPerson, put_new("other/fresh.md", "fresh"), nullptr},
      {Role::kAgent, text("users/person/README.md"), "home"},
      {Role::kAgent, text("docs/x.md"), nullptr},
      {Role::kAgent, put("users/person/README.md", "overwritten"), nullptr},
      {Role::kAdmin, text("other/x.md"), "not granted"},
      {Role::kAdmin, text(".kavro/dev.env"), nullptr},
      {Role::kAdmin, text(".Kavro/dev.env"), nullptr},
      {Role::kAdmin, put("other/admin.md", "by admin"), nlohmann::json::object()},
      {Role::kAdmin, put(".kavro/dev.env", "overwritten"), nullptr},
      {Role::kWriter, text("other/x.md"), "not granted"},
      {Role::kWriter, text(".kavro/dev.env"), nullptr},
      {Role::kDisabled, text("docs/x.md"), nullptr},
  };
  put_file(*this, "users/person/README.md", "home");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(role_name(c.role)) + ": " + c.sql);
    const auto answer = as(principal(c.role), c.sql);
    if (c.want.is_null()) {
      EXPECT_NE(first_error(answer), "") << answer.body.dump();
      continue;
    }
    ASSERT_EQ(first_error(answer), "") << answer.body.dump();
    // A write answers nothing.
    const auto& result = answer.body[0];
    if (c.want.is_object()) {
      EXPECT_FALSE(result.contains("result") && !result["result"].is_null()) << result.dump();
    } else {
      EXPECT_EQ(result["result"], c.want);
    }
  }
  EXPECT_EQ(file_text(*this, "docs/new.md"), "by person");
  EXPECT_EQ(file_text(*this, "docs/fresh.md"), "fresh");
  EXPECT_EQ(file_text(*this, "other/admin.md"), "by admin");
  EXPECT_EQ(file_text(*this, "shared/x.md"), "shared");
  EXPECT_EQ(file_text(*this, "users/person/README.md"), "home");
  EXPECT_FALSE(file_exists(*this, "other/fresh.md"));
  EXPECT_EQ(module_state(), "SURREALDB_PASSWORD=secret\n");
  // A request row lives only inside the call that made it.
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM bucket_request);"), 0);
  // A file that exists is not written over by a new-file write.
  EXPECT_EQ(first_error(as(person(), put_new("docs/x.md", "again"))), "");
  EXPECT_EQ(file_text(*this, "docs/x.md"), "granted");
}

// A request row made by hand gets no more than the functions give: the
// create permission is the bucket rule, the requester is the caller, and
// only the caller sees or removes its row; nobody changes one.
TEST_F(BucketTest, RequestRowsAreTheCallersOwn) {
  seed();
  agent();
  for (const char* key : {"/.kavro/dev.env", "/.KAVRO/dev.env", "/other/x.md"}) {
    SCOPED_TRACE(key);
    const auto answer = as(person(), "CREATE bucket_request SET action = 'get', key = " + sql_text(key) + ";");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(root_value("RETURN count(SELECT id FROM bucket_request);"), 0) << answer.body.dump();
  }
  EXPECT_NE(first_error(as(person(), "CREATE bucket_request SET action = 'delete', key = '/docs/x.md';")), "");
  as_value(person(), "CREATE bucket_request:mine SET action = 'get', key = '/docs/x.md', requester = user:agent;");
  EXPECT_EQ(root_value("RETURN bucket_request:mine.requester;"), "user:person");
  EXPECT_EQ(as_value(person(), "RETURN bucket_request:mine.result;"), "granted");
  EXPECT_EQ(as_value(agent(), "SELECT * FROM bucket_request;"), nlohmann::json::array());
  as(agent(), "DELETE bucket_request:mine;");
  as(person(), "UPDATE bucket_request:mine SET key = '/.kavro/dev.env', result = 'changed';");
  EXPECT_EQ(root_value("SELECT key, result FROM ONLY bucket_request:mine;"),
            (nlohmann::json{{"key", "/docs/x.md"}, {"result", "granted"}}));
  as_value(person(), "DELETE bucket_request:mine;");
  EXPECT_EQ(root_value("RETURN record::exists(bucket_request:mine);"), false);
}

// Engine 3.0.2 lets object actions past a bucket's WHERE clause (and
// refuses every record-session listing); only PERMISSIONS NONE closes a
// bucket. This is why the repo bucket is closed and the rule sits on the
// request rows; a changed engine shows up here.
TEST_F(BucketTest, EngineLetsObjectActionsPastAWhereClause) {
  person();
  root("DEFINE BUCKET probe BACKEND \"file:" + module_root().string() + "\" PERMISSIONS WHERE false COMMENT 'probe';");
  const auto put = as(person(), "file::put(f\"probe:/nogrant/a.md\", 'x');");
  EXPECT_EQ(first_error(put), "") << put.body.dump();
  EXPECT_TRUE(std::filesystem::exists(module_root() / "nogrant/a.md"));
  const auto list = as(person(), "file::list('probe', { prefix: 'nogrant/' });");
  EXPECT_THAT(first_error(list), HasSubstr(kRefused)) << list.body.dump();
}

}  // namespace
}  // namespace kavro::test
