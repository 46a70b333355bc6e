// People's homes, Cortexes and the default saved views.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "file_helpers.hpp"
#include "kernel_test_fixture.hpp"
#include "password_hash.hpp"
#include "repo_notes.hpp"

namespace kavro::test {
namespace {

using njson = nlohmann::json;
using ::testing::HasSubstr;

class HomesTest : public KernelTest {
 protected:
  // The names in a folder of the module root, as the disk holds them.
  std::set<std::string> names_on_disk(std::string_view folder) {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(module_root() / folder)) {
      out.insert(entry.path().filename().string());
    }
    return out;
  }
  Principal person_with_key(std::string_view key) {
    NewUser user{.key = std::string(key), .email = std::string(key) + "@example.com", .password = "long-password"};
    user.name = std::string(key);
    user.home_key = std::string(key);
    return create_and_sign_in(user);
  }
  std::string relocate_error(const Principal* who, std::string_view from, std::string_view to) {
    const std::string sql = "fn::user_home_relocate(" + sql_text(from) + ", " + sql_text(to) + ");";
    if (who == nullptr) return first_error(SqlAnswer{200, root_raw(sql)});
    return first_error(as(*who, sql));
  }
};

TEST_F(HomesTest, ChangingTheHomeKeyMovesTheWholeHome) {
  const auto ann = person_with_key("ann");
  ASSERT_TRUE(file_exists(*this, "users/ann/README.md"));
  ASSERT_TRUE(file_exists(*this, "users/ann/cortex/README.md"));
  // Only the leading home prefix changes.
  put_note(*this, "users/ann/notes/users/ann/", "x", "nested");
  // The backend lower-cases keys: names with capitals, ASCII or not, move
  // as themselves and never as their lower-case siblings.
  const std::vector<std::pair<std::string, std::string>> cased = {{"Notes/A.md", "upper ascii"},
                                                                  {"notes/a.md", "lower ascii"},
                                                                  {"\xC3\x9C"
                                                                   "ber/n.md",
                                                                   "upper umlaut"},
                                                                  {"\xC3\xBC"
                                                                   "ber/n.md",
                                                                   "lower umlaut"}};
  // Straight on disk: the bucket itself would write the lower-case spelling.
  const auto disk = [this](const std::string& path) { return module_root() / path; };
  for (const auto& [path, text] : cased) {
    std::filesystem::create_directories(disk("users/ann/" + path).parent_path());
    std::ofstream(disk("users/ann/" + path), std::ios::binary) << text;
  }

  EXPECT_EQ(as_value(ann, "RETURN fn::user_change_home_key('bob');"), "bob");

  for (const auto* path : {"users/bob/README.md", "users/bob/cortex/README.md", "users/bob/notes/users/ann/x.md"}) {
    EXPECT_TRUE(file_exists(*this, path)) << path;
  }
  for (const auto* path : {"users/ann/README.md", "users/ann/cortex/README.md", "users/ann/notes/users/ann/x.md"}) {
    EXPECT_FALSE(file_exists(*this, path)) << path;
  }
  EXPECT_EQ(file_text(*this, "users/bob/notes/users/ann/x.md"), "nested");
  for (const auto& [path, text] : cased) {
    SCOPED_TRACE(path);
    std::ifstream in(disk("users/bob/" + path), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    EXPECT_FALSE(std::filesystem::exists(disk("users/ann/" + path)));
  }
}

// A system session may list the bucket, so files the watcher has not
// projected yet move as well; the engine refuses listings to record sessions.
TEST_F(HomesTest, SystemKeyChangeAlsoMovesUnprojectedFiles) {
  person_with_key("cy");
  put_file(*this, "users/cy/loose.txt", "not projected yet");
  root("UPDATE user:cy SET home_key = 'dee';");
  EXPECT_EQ(file_text(*this, "users/dee/loose.txt"), "not projected yet");
  EXPECT_FALSE(file_exists(*this, "users/cy/loose.txt"));
  EXPECT_TRUE(file_exists(*this, "users/dee/README.md"));
}

// The account events run the home and Cortex functions in the creating
// administrator's session, not only in system sessions. The files land on
// disk under the names they were made with, nothing beside them.
TEST_F(HomesTest, AdministratorCreatesAPersonWithHomeAndCortex) {
  as_value(admin(), "CREATE user:eve SET email = 'eve@example.com', name = 'Eve', password_hash = " +
                        quick_password_hash_sql("long-password") + " RETURN NONE;");
  root("CREATE user:gil SET email = 'gil@example.com', name = 'Gil', password_hash = 'x' RETURN NONE;");
  for (const auto* key : {"eve", "gil"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(names_on_disk("users/" + std::string(key)), (std::set<std::string>{"README.md", "cortex"}));
    EXPECT_EQ(names_on_disk("users/" + std::string(key) + "/cortex"), std::set<std::string>{"README.md"});
  }
  EXPECT_TRUE(read_file(module_root() / "users/eve/README.md").starts_with("# Eve\n"));
  EXPECT_EQ(read_file(module_root() / "users/eve/cortex/README.md"),
            root_value("RETURN fn::cortex_template()[0].text;"));
  as_value(admin(), "CREATE user:fay SET email = 'fay@example.com', is_admin = true, password_hash = " +
                        quick_password_hash_sql("long-password") + " RETURN NONE;");
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM view);"), 2);
}

// Whatever already lies under users/<key>/ belongs to someone: an account an
// administrator creates with that key is refused and leaves it all as it was.
TEST_F(HomesTest, AdministratorCannotCreateAPersonIntoAnOccupiedFolder) {
  const auto create = [&](std::string_view key) {
    return as(admin(), "CREATE user:" + std::string(key) +
                           " SET email = " + sql_text(std::string(key) + "@example.com") +
                           ", home_key = " + sql_text(key) + ", password_hash = 'x' RETURN NONE;");
  };
  struct Case {
    std::string_view key, seed, file;
  };
  const std::vector<Case> occupied{
      {"loose", "", "users/loose/notes.txt"},
      // Only a deeper folder: a listing of the home shows no file.
      {"deep", "", "users/deep/a/b/c.md"},
      {"row", "CREATE repo_node SET dir = 'users/row/notes/', name = 'x', file_type = 'md' RETURN NONE;", ""},
      {"top", "CREATE repo_node SET dir = 'users/top/', name = 'x', file_type = 'md' RETURN NONE;", ""},
      {"grant", "CREATE access_grant SET user = user:admin, path_prefix = 'users/grant/shared/', access = 'write';",
       ""},
      {"bare", "CREATE access_grant SET user = user:admin, path_prefix = 'users/bare', access = 'file';", ""},
  };
  admin();
  for (const auto& c : occupied) {
    SCOPED_TRACE(std::string(c.key));
    if (!c.seed.empty()) root(c.seed);
    if (!c.file.empty()) put_file(*this, c.file, "older");
    EXPECT_THAT(first_error(create(c.key)), HasSubstr("user home destination is occupied"));
    EXPECT_EQ(root_value("RETURN count(SELECT id FROM user:" + std::string(c.key) + ");"), 0);
    EXPECT_FALSE(file_exists(*this, "users/" + std::string(c.key) + "/README.md"));
    EXPECT_FALSE(file_exists(*this, "users/" + std::string(c.key) + "/cortex/README.md"));
    if (!c.file.empty()) {
      EXPECT_EQ(file_text(*this, c.file), "older");
    }
  }
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM repo_node WHERE dir = 'users/row/notes/');"), 1);
  EXPECT_EQ(root_value("RETURN count(SELECT id FROM access_grant WHERE string::starts_with(path_prefix, 'users/'));"),
            2);

  // Neighbours whose names only begin with the key leave it free, and so
  // does another spelling of it, which is another folder here.
  put_file(*this, "users/kit-2/x.md", "neighbour");
  put_file(*this, "users/Kit/x.md", "another spelling");
  root(
      "CREATE repo_node SET dir = 'users/kit-3/', name = 'x', file_type = 'md' RETURN NONE;"
      "CREATE repo_node SET dir = 'users/kit0/', name = 'x', file_type = 'md' RETURN NONE;"
      "CREATE repo_node SET dir = 'users/', name = 'kit', file_type = 'md' RETURN NONE;"
      "CREATE access_grant SET user = user:admin, path_prefix = 'users/kitten/', access = 'file';");
  EXPECT_EQ(first_error(create("kit")), "");
  EXPECT_TRUE(file_exists(*this, "users/kit/README.md"));
}

// A key derived from the name passes over every home something lies at, as
// the creation itself would refuse it, in a system session and in an
// administrator's: the folder a deleted account left, a projected row, a
// path grant. A key that is given stays a refusal.
TEST_F(HomesTest, ADerivedKeyPassesOverOccupiedHomes) {
  admin();
  struct Road {
    std::string name;
    const Principal* who;  // nullptr: a system session
  };
  const std::vector<Road> roads{{"Lee", nullptr}, {"Max", &admin()}};
  int n = 0;
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    const std::string key = road.name == "Lee" ? "lee" : "max";
    put_file(*this, "users/" + key + "/README.md", "left by a deleted account");
    root("CREATE repo_node SET dir = 'users/" + key + "-2/notes/', name = 'x', file_type = 'md' RETURN NONE;");
    root("CREATE access_grant SET user = user:admin, path_prefix = 'users/" + key + "-3/', access = 'file';");
    const auto create = [&](std::string_view extra) {
      const std::string id = "h" + std::to_string(n++);
      const std::string sql = "RETURN (CREATE ONLY user:" + id + " SET name = " + sql_text(road.name) +
                              ", email = " + sql_text(id + "@example.com") + ", password_hash = 'x'" +
                              std::string(extra) + " RETURN VALUE home_key);";
      return road.who == nullptr ? SqlAnswer{200, root_raw(sql)} : as(*road.who, sql);
    };
    const auto made = create("");
    ASSERT_EQ(first_error(made), "");
    EXPECT_EQ(made.body.back()["result"], key + "-4");
    EXPECT_EQ(file_text(*this, "users/" + key + "/README.md"), "left by a deleted account");
    EXPECT_TRUE(file_exists(*this, "users/" + key + "-4/README.md"));
    EXPECT_THAT(first_error(create(", home_key = '" + key + "'")), HasSubstr("user home destination is occupied"));
  }
}

TEST_F(HomesTest, RelocationRefusesBeforeMovingAnything) {
  const auto cy = person_with_key("cy");
  person_with_key("dee");
  put_note(*this, "users/old/", "a", "a");
  put_file(*this, "users/gone/README.md", "readme");
  put_file(*this, "users/taken/README.md", "someone else's");

  EXPECT_EQ(relocate_error(nullptr, "old", "old"), "");
  EXPECT_THAT(relocate_error(nullptr, "Ann", "bob"), HasSubstr("invalid user home key"));
  EXPECT_THAT(relocate_error(nullptr, "old", "b--c"), HasSubstr("invalid user home key"));
  EXPECT_THAT(relocate_error(nullptr, "dee", "zed"), HasSubstr("cannot relocate a living home"));
  // A person may only move a home into their own.
  EXPECT_THAT(relocate_error(&cy, "old", "other"), HasSubstr("cannot relocate into another home"));
  // The files themselves move only where the bucket is reachable: in a
  // system session or in the account table's relocation event. A record
  // session calling the function directly meets the closed bucket.
  EXPECT_THAT(relocate_error(&admin(), "gone", "elsewhere"), HasSubstr("permission to"));
  EXPECT_TRUE(file_exists(*this, "users/gone/README.md"));
  EXPECT_FALSE(file_exists(*this, "users/elsewhere/README.md"));
  EXPECT_THAT(relocate_error(nullptr, "gone", "taken"), HasSubstr("user home destination is occupied"));
  EXPECT_TRUE(file_exists(*this, "users/gone/README.md"));
  EXPECT_EQ(file_text(*this, "users/taken/README.md"), "someone else's");

  // A file already at a destination refuses the whole move.
  put_file(*this, "users/new/a.md", "in the way");
  EXPECT_THAT(relocate_error(nullptr, "old", "new"), HasSubstr("user home destination is occupied"));
  EXPECT_EQ(file_text(*this, "users/old/a.md"), "a");
  EXPECT_EQ(file_text(*this, "users/new/a.md"), "in the way");
}

TEST_F(HomesTest, HomeKeyChangeChecks) {
  EXPECT_THAT(first_error(as(person(), "RETURN fn::user_change_home_key(string::repeat('a', 81));")),
              HasSubstr("invalid user home key"));
  EXPECT_THAT(first_error(as(person(), "RETURN fn::user_change_home_key('Not_Valid');")),
              HasSubstr("invalid user home key"));
  EXPECT_THAT(first_error(SqlAnswer{200, root_raw("RETURN fn::user_change_home_key('abc');")}),
              HasSubstr("not a record user"));
  EXPECT_THAT(first_error(as(writer(), "RETURN fn::user_change_home_key('abc');")), HasSubstr("not a record user"));
  // A key another account holds fails on the unique index.
  person_with_key("held");
  EXPECT_NE(first_error(as(person(), "RETURN fn::user_change_home_key('held');")), "");
}

TEST_F(HomesTest, CortexFolders) {
  EXPECT_EQ(root_value("RETURN fn::cortex_home('bot', 'scribe-1');"), "bots/scribe-1/cortex/");
  EXPECT_EQ(root_value("RETURN fn::cortex_home('user', 'ann');"), "users/ann/cortex/");
  EXPECT_THAT(first_error(SqlAnswer{200, root_raw("RETURN fn::cortex_home('team', 'x');")}),
              HasSubstr("unknown cortex owner kind team"));
  EXPECT_THAT(first_error(SqlAnswer{200, root_raw("RETURN fn::cortex_home('user', 'A');")}),
              HasSubstr("invalid cortex owner key"));

  const auto forked = as_value(admin(), "RETURN fn::cortex_fork('/projects/alpha');");
  EXPECT_EQ(forked, njson({{"dir", "projects/alpha/"}, {"written", njson::array({"projects/alpha/README.md"})}}));
  EXPECT_EQ(names_on_disk("projects/alpha"), std::set<std::string>{"README.md"});
  const auto readme = file_text(*this, "projects/alpha/README.md");
  EXPECT_EQ(readme, root_value("RETURN fn::cortex_template()[0].text;"));
  EXPECT_THAT(
      readme,
      HasSubstr("---\ncortex: 1\ntemplate: /system/templates/cortex/\nobjective: \"\"\nnext: \"\"\n---\n# Cortex\n\n"));

  struct Case {
    std::string_view dir, error;
  };
  const std::vector<Case> refused{
      {"projects/alpha",
       "occupied projects/alpha/: it already has a README.md; add a cortex: frontmatter block to that "
       "README to make it a Cortex"},
      {"system/x", "reserved cortex directory system/x/"},
      {"modules/m", "reserved cortex directory modules/m/"},
      {"a/../b", "invalid cortex directory a/../b"},
      {"a//b", "invalid cortex directory a//b"},
      {"", "invalid cortex directory "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.dir));
    EXPECT_THAT(first_error(as(admin(), "RETURN fn::cortex_fork(" + sql_text(c.dir) + ");")), HasSubstr(c.error));
  }
  const std::string deep = "p/" + std::string(175, 'q');
  EXPECT_THAT(first_error(as(admin(), "RETURN fn::cortex_fork('" + deep + "');")),
              HasSubstr("cortex path too long " + deep + "/README.md"));

  // A stray file in the folder is never written over.
  put_file(*this, "projects/beta/README.md.tmp", "x");
  put_file(*this, "projects/gamma/README.md", "mine");
  EXPECT_THAT(first_error(as(admin(), "RETURN fn::cortex_fork('projects/gamma');")),
              HasSubstr("occupied projects/gamma/"));
  EXPECT_EQ(file_text(*this, "projects/gamma/README.md"), "mine");
}

TEST_F(HomesTest, CortexCreateNeedsAWriteGrant) {
  EXPECT_THAT(first_error(as(person(), "RETURN fn::cortex_create({ dir: 'projects/alpha' });")),
              HasSubstr("no write grant for projects/alpha/README.md"));
  EXPECT_FALSE(file_exists(*this, "projects/alpha/README.md"));
  EXPECT_THAT(first_error(as(person(), "RETURN fn::cortex_create({});")), HasSubstr("dir is required"));
  EXPECT_THAT(first_error(as(writer(), "RETURN fn::cortex_create({ dir: 'x' });")),
              HasSubstr("not an enabled record user"));

  root("CREATE access_grant SET user = user:person, path_prefix = 'projects/', access = 'write', enabled = true;");
  EXPECT_EQ(as_value(person(), "RETURN fn::cortex_create({ dir: 'projects/alpha' });")["dir"], "projects/alpha/");
  EXPECT_TRUE(file_exists(*this, "projects/alpha/README.md"));
}

TEST_F(HomesTest, DefaultViewsAreCreatedOnceAndNeverReplaced) {
  // Without an administrator nothing is created.
  root("fn::ensure_default_views();");
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM view);"), 0);

  admin();
  root("fn::ensure_default_views();");
  const auto files = root_value("SELECT name, renderer, query, spec, visibility, owner FROM ONLY view:files;");
  EXPECT_EQ(files["name"], "Files");
  EXPECT_EQ(files["renderer"], "files");
  EXPECT_EQ(
      files["query"],
      "LIVE SELECT id, dir, name, file_type, type::record('repo_node_body', record::id(id)).properties.summary AS "
      "summary, byte_size, body_len, updated_at, created_at FROM repo_node");
  EXPECT_EQ(files["spec"], njson::object());
  EXPECT_EQ(files["visibility"], "module");
  EXPECT_EQ(files["owner"], "user:admin");
  const auto links = root_value("SELECT name, renderer, query FROM ONLY view:links;");
  EXPECT_EQ(links, njson({{"name", "Graph"}, {"renderer", "graph"}, {"query", "LIVE SELECT * FROM repo_link"}}));

  root("UPDATE view:links SET name = 'My graph'; DELETE view:files;");
  as_value(admin(), "fn::ensure_default_views();");
  EXPECT_EQ(root_value("SELECT VALUE name FROM ONLY view:links;"), "My graph");
  EXPECT_EQ(root_value("SELECT VALUE name FROM ONLY view:files;"), "Files");
  EXPECT_EQ(root_value("RETURN count(SELECT * FROM view);"), 2);

  EXPECT_NE(first_error(as(person(), "fn::ensure_default_views();")), "");
}

}  // namespace
}  // namespace kavro::test
