// The pack tool reached through use_tool from the template's declaration, in
// kid's folder of the admission tests' module tree, with packs served over
// HTTPS by git http-backend and kid's schema applied by the schema-sync
// stand-in: install after acceptance, list and purge with the database
// rows they leave; the refusals before any action (members, a second pack
// action, a token); the undo of a change the schema apply refuses; the web
// app rebuilt after a change, with the real toolchain; and the leftover pack
// token adopted into a saved connection.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "audit_call_world.hpp"
#include "dispatch/builtin_dispatch.hpp"
#include "file_helpers.hpp"
#include "git_run/git_home.hpp"
#include "module_git/connection_actions.hpp"
#include "module_git/connection_book.hpp"
#include "module_web_app/toolchain.hpp"
#include "pack_git_fixture.hpp"
#include "pack_tools/pack_tool.hpp"
#include "run_awaitable.hpp"
#include "scoped_env.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

extern char** environ;

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;
using test::admission_world;
using test::shown;
namespace stdfs = std::filesystem;

constexpr const char* kLedgerSchema =
    "DEFINE TABLE ledger__deal SCHEMAFULL COMMENT 'deals';\n"
    "DEFINE FIELD ledger__status ON ledger__deal TYPE option<string> COMMENT 'status';\n";

std::string manifest(const std::string& name, const std::string& version = "1.0.0") {
  return fmt::format(R"({{"id":"{0}","name":"{0}","version":"{1}","prefix":"{0}","kavro":"*"}})", name, version) + "\n";
}

audit::ToolResult pack_call(const ServiceContext& context, njson args) {
  UseToolArgs call{"pack", "kid", std::move(args)};
  return test::run(dispatch::run_use_tool(std::move(call), context));
}

// The answer of a call that must succeed, parsed.
njson answered(const ServiceContext& context, njson args) {
  auto reply = pack_call(context, std::move(args));
  EXPECT_TRUE(reply) << shown(reply);
  return reply ? njson::parse(*reply) : njson();
}

// Every regular file under `root` with its bytes, by path; the pack action
// lock's own file is the call's, not the module's work.
std::map<std::string, std::string> files_under(const stdfs::path& root) {
  std::map<std::string, std::string> files;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const auto relative = stdfs::relative(it->path(), root).generic_string();
    if (relative == ".kavro/packs.lock") continue;
    files.emplace(relative, test::read_file(it->path()));
  }
  return files;
}

// Every folder under `root`, so a change that leaves empty ones shows.
std::set<std::string> folders_under(const stdfs::path& root) {
  std::set<std::string> folders;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && !it->is_symlink()) folders.insert(stdfs::relative(it->path(), root).generic_string());
  }
  return folders;
}

// The folders only one of two listings has, for a failure message.
std::string folders_apart(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string out;
  for (const auto& f : a) {
    if (!b.contains(f)) out += "-" + f + " ";
  }
  for (const auto& f : b) {
    if (!a.contains(f)) out += "+" + f + " ";
  }
  return out;
}

// One administrator for every test of the program: the account is made once.
const ServiceContext& pack_admin() {
  static const ServiceContext context = test::root_admin_context("pk_admin");
  return context;
}

stdfs::path kid_root() { return admission_world().folder_of(admission_world().kid); }

// The kid module's connection book as a test found it; restore() puts it
// back, so a test that changes the book leaves it as it was.
struct KeptConnectionBook {
  stdfs::path file = git_run::git_home_of(kid_root()) / "connections.json";
  bool existed = stdfs::exists(file);
  std::string text = existed ? test::read_file(file) : std::string();

  void restore() const {
    if (existed) {
      test::put_on_disk(admission_world().kid, ".kavro/module-git/connections.json", text);
    } else {
      stdfs::remove(file);
    }
  }
};

// Another process holding the module's pack action lock until it is ended.
class LockHolder {
 public:
  explicit LockHolder(const stdfs::path& file) {
    // The shell takes the lock on its own descriptor and becomes the sleep,
    // so ending that one process releases it.
    std::vector<std::string> argv_text{"sh", "-c", "exec 9>>\"$0\" && flock --exclusive 9 && exec sleep 60",
                                       file.string()};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "sh", nullptr, nullptr, argv.data(), environ), 0);
    // Held once a try of our own is refused; a loaded machine may take a while.
    for (int i = 0; i < 6000 && lock_is_free(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  static bool lock_is_free(const stdfs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }
  ~LockHolder() { end(); }
  void end() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  pid_t pid_ = -1;
};

class PackRoad : public pack::testing::PackGitRemotes {
 protected:
  static void SetUpTestSuite() {
    const auto& w = admission_world();
    test::put_on_disk(w.kid, "system/declaration.json", "{}\n");
    const auto declaration = test::read_file(test::source_dir() / "module-template/system/tools/pack.md");
    test::put_on_disk(w.kid, "system/tools/pack.md", declaration);
  }

  void SetUp() override {
    PackGitRemotes::SetUp();
    stdfs::create_directories(open_root());
    open_ = std::make_unique<module_git::testing::GitHttpServer>(
        open_root(), std::vector<module_git::testing::GitHttpServer::Account>{},
        module_git::testing::GitHttpServer::Tls{certs_ / "cert.pem", certs_ / "key.pem", pack::testing::kPackHost});
    ledger_commit_ = make_remote(open_root(), "ledger",
                                 {{"pack.json", manifest("ledger")},
                                  {"database/schema/tables.surql", kLedgerSchema},
                                  {"README.md", "ledger one\n"}});
    ledger_ = open_->url("ledger.git");
    const auto& w = admission_world();
    test::put_on_disk(w.kid, "system/database/deruvudira.toml",
                      "[project]\nschema = \"database/schema\"\nseed = \"database/seed\"\n"
                      "setup = \"database/setup.surql\"\n");
    test::put_on_disk(w.kid, "system/database/schema/010_tables/pk_book.surql",
                      "DEFINE TABLE pk_book SCHEMAFULL PERMISSIONS FULL COMMENT 'books';\n");
  }

  void TearDown() override {
    const auto root = kid_root();
    // Other tests of the program keep packs of their own in kid: only what
    // these tests make goes.
    for (const char* path :
         {"system/database", "system/packs/ledger", "system/packs/notes", "system/pack-lock.json",
          "system/tools/lead.md", "system/heartbeats/ping-daily.md", "system/web-app", "system/packs/desk",
          ".kavro/packs/desk.json", ".gitignore", ".kavro/packs/ledger.json", ".kavro/packs/notes.json",
          ".kavro/pack-git", ".kavro/pack-install", ".kavro/pack-rollback"}) {
      stdfs::remove_all(root / path);
    }
    // Folders of packs these tests emptied go too (an empty one is what a
    // module never had); those still holding other tests' packs stay.
    for (const char* folder : {".kavro/packs", ".kavro/pack-install", "system/packs"}) {
      std::error_code ec;
      stdfs::remove(root / folder, ec);
    }
    test::value_in(admission_world().kid, "DELETE pack_install;");
  }

  [[nodiscard]] stdfs::path open_root() const { return root() / "open-srv"; }

  njson install_ledger(const ServiceContext& admin) {
    return answered(admin, {{"action", "install"}, {"repository", ledger_}, {"accept_commit", ledger_commit_}});
  }

  test::ScopedEnv deruvudira_{"DERUVUDIRA_BINARY", std::string(DERUVUDIRA_PROGRAM)};
  test::ScopedEnv attended_{"KAVRO_ATTENDED_MIGRATION", std::nullopt};
  // No toolchain unless a test brings one: the rebuild then reports the
  // build's own refusal.
  test::ScopedEnv toolchain_{"KAVRO_WEB_APP_TOOLCHAIN", std::nullopt};
  std::unique_ptr<module_git::testing::GitHttpServer> open_;
  std::string ledger_commit_;
  std::string ledger_;
};

TEST_F(PackRoad, InstallsAfterAcceptanceListsAndPurges) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();

  const auto preview = answered(admin, {{"action", "install"}, {"repository", ledger_}});
  EXPECT_EQ(preview["result"]["outcome"], "needs_acceptance");
  EXPECT_EQ(preview["result"]["commit"], ledger_commit_);
  EXPECT_NE(preview["result"]["warning"].get<std::string>().find("Touches: tables ledger__deal;"), std::string::npos);
  EXPECT_EQ(preview["schema_applied"], nullptr);
  EXPECT_EQ(preview["database_record"], nullptr);
  EXPECT_FALSE(stdfs::exists(kid_root() / "system/packs/ledger"));

  const auto installed = install_ledger(admin);
  EXPECT_EQ(installed["result"]["outcome"], "installed") << installed.dump();
  EXPECT_EQ(installed["result"]["commit"], ledger_commit_);
  EXPECT_EQ(installed["schema_applied"], true) << installed.dump();
  EXPECT_EQ(installed["database_record"], true) << installed.dump();
  EXPECT_EQ(installed["web_app"], nullptr);
  EXPECT_EQ(installed["web_app_error"],
            module_web_app::toolchain_unavailable_error("this host's launcher supplied no Web App toolchain path",
                                                        "/modules/kid/"));
  const auto id = installed["result"]["id"].get<std::string>();
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE name FROM pack_install;"), njson::array({"ledger"}));
  EXPECT_TRUE(stdfs::is_regular_file(kid_root() / ".kavro/pack-install" / (id + ".json")));
  EXPECT_TRUE(test::value_in(w.kid, "INFO FOR DB;")["tables"].contains("ledger__deal"));

  const auto listed = answered(admin, {{"action", "list"}});
  ASSERT_EQ(listed["result"].size(), 1U) << listed.dump();
  EXPECT_EQ(listed["result"][0]["name"], "ledger");
  const auto text = *pack_call(admin, {{"action", "list"}});
  EXPECT_TRUE(text.starts_with(R"({"action":"list","apply_error":null,"bots_applied":null,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("web_app":null,"web_app_error":null})")) << text;

  const auto purged = answered(admin, {{"action", "remove"}, {"name", "ledger"}, {"mode", "purge"}});
  EXPECT_EQ(purged["statements_applied"], true) << purged.dump();
  EXPECT_EQ(purged["sync_state_forgotten"], true) << purged.dump();
  EXPECT_EQ(purged["database_record"], true) << purged.dump();
  EXPECT_EQ(purged["result"]["applied"], true);
  EXPECT_FALSE(stdfs::exists(kid_root() / "system/packs/ledger"));
  EXPECT_FALSE(stdfs::exists(kid_root() / ".kavro/pack-install" / (id + ".json")));
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE name FROM pack_install;"), njson::array());
  EXPECT_FALSE(test::value_in(w.kid, "INFO FOR DB;")["tables"].contains("ledger__deal"));
}

TEST_F(PackRoad, LockReportsAndARemovalThatKeepsTheFiles) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();
  ASSERT_EQ(install_ledger(admin)["database_record"], true);

  const auto migrated = answered(admin, {{"action", "migrate"}});
  EXPECT_EQ(
      migrated["result"]["locked"],
      njson::array(
          {{{"bound_prefix", "ledger"}, {"commit", ledger_commit_}, {"name", "ledger"}, {"repository", ledger_}}}))
      << migrated.dump();
  EXPECT_EQ(migrated["result"]["needs_repository"], njson::array());

  const auto newest = answered(admin, {{"action", "outdated"}});
  ASSERT_EQ(newest["result"]["packs"].size(), 1U) << newest.dump();
  const auto& status = newest["result"]["packs"][0];
  EXPECT_EQ(status["behind"], false) << status.dump();
  EXPECT_EQ(status["newest_commit"], ledger_commit_);
  EXPECT_FALSE(status.contains("error"));
  EXPECT_EQ(newest["result"]["note"], "This changes nothing. update moves the lock.");

  const auto dry = answered(admin, {{"action", "remove"}, {"name", "ledger"}});
  EXPECT_EQ(dry["result"]["applied"], false);
  EXPECT_EQ(dry["result"]["mode"], "dry_run");
  EXPECT_EQ(dry["statements_applied"], nullptr);
  EXPECT_EQ(dry["database_record"], nullptr);
  EXPECT_EQ(dry["web_app_error"], nullptr);

  const auto detached = answered(admin, {{"action", "remove"}, {"name", "ledger"}, {"mode", "detach"}});
  EXPECT_EQ(detached["result"]["applied"], true) << detached.dump();
  EXPECT_EQ(detached["statements_applied"], nullptr);  // a detach runs none
  EXPECT_EQ(detached["database_record"], true);
  EXPECT_TRUE(stdfs::exists(kid_root() / "system/packs/ledger/README.md"));
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE name FROM pack_install;"), njson::array());
  EXPECT_TRUE(test::value_in(w.kid, "INFO FOR DB;")["tables"].contains("ledger__deal"));
}

TEST_F(PackRoad, RefusesMembersASecondActionAndTokens) {
  const auto& w = admission_world();
  const auto member = test::root_user_context("pk_member", false);
  test::make_local_user(
      w.kid, "pk_member_kid", "Member", false,
      fmt::format(", root_subject = 'user:pk_member', module_incarnation = <uuid>'{}'", w.kid_incarnation));
  // A member is offered no pack tool through use_tool; the tool itself
  // refuses them too.
  EXPECT_EQ(shown(test::run_builtin(member, "pack", {{"module", "kid"}, {"action", "list"}})),
            "error: pack: an administrator has to do this");

  const auto& admin = pack_admin();
  stdfs::create_directories(kid_root() / ".kavro");
  {
    const LockHolder holder(kid_root() / ".kavro/packs.lock");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the holder has it
    const pack_tools::ScopedPackLockWait short_wait(std::chrono::milliseconds(200));
    EXPECT_EQ(shown(pack_call(admin, {{"action", "install"}, {"repository", ledger_}})),
              "error: pack: another pack action is already running in this module");
  }
  EXPECT_FALSE(stdfs::exists(kid_root() / "system/packs/ledger"));
  {
    // A holder that lets go within the wait hands the lock over.
    LockHolder holder(kid_root() / ".kavro/packs.lock");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pack_tools::ScopedPackLockWait long_wait(std::chrono::seconds(120));
    std::thread ending([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      holder.end();
    });
    const auto listed = pack_call(admin, {{"action", "list"}});
    ending.join();
    EXPECT_TRUE(listed) << shown(listed);
  }

  EXPECT_EQ(shown(pack_call(admin, {{"action", "credential"}, {"token", "ghp_leftover_token_value"}})),
            "error: Packs use a saved Git connection. Add it in Settings → Git.");
  EXPECT_EQ(shown(pack_call(admin, {{"action", "credential"}, {"mode", "Adopt"}})),
            "error: pack: credential mode is adopt or remove");
  // A token typed into the repository address is refused, and the audit
  // row keeps the address without it.
  EXPECT_EQ(
      shown(pack_call(admin, {{"action", "preview"},
                              {"repository", "https://user:ghp_QzWvKxMrTnPyLsJh@packs.example.test/l.git"}})),
      "error: pack: a pack repository URL cannot carry credentials; they would be stored with the install record");
  bool recorded = false;
  bool address_recorded = false;
  for (auto& row : test::audit_rows_of(w.kid, "pk_admin")) {
    if (row["tool"] != "pack") continue;
    EXPECT_FALSE(row["inputs"].contains("token")) << row.dump();
    EXPECT_EQ(row.dump().find("ghp_leftover"), std::string::npos) << row.dump();
    EXPECT_EQ(row.dump().find("QzWvKxMrTnPyLsJh"), std::string::npos) << row.dump();
    const auto repository = row["inputs"].find("repository");
    if (repository != row["inputs"].end() && *repository == "https://[redacted]@packs.example.test/l.git") {
      address_recorded = true;
    }
    if (row["inputs"]["action"] == "credential") recorded = true;
  }
  EXPECT_TRUE(recorded);
  EXPECT_TRUE(address_recorded);
}

TEST_F(PackRoad, ARefusedApplyUndoesTheUpdateAndTheNewPack) {
  const auto& admin = pack_admin();
  ASSERT_EQ(install_ledger(admin)["schema_applied"], true);
  commit_on_remote(open_root() / "ledger.git", "main",
                   {{"README.md", "ledger two\n"}, {"pack.json", manifest("ledger", "1.1.0")}});
  {
    const test::ScopedEnv broken("DERUVUDIRA_BINARY", std::string("/nonexistent/deruvudira"));
    const auto updated = answered(admin, {{"action", "update"}, {"name", "ledger"}});
    EXPECT_EQ(updated["restored"], true) << updated.dump();
    EXPECT_EQ(updated["schema_applied"], false);
    EXPECT_TRUE(updated["apply_error"].is_string()) << updated.dump();
    EXPECT_EQ(updated["database_record"], false);
    EXPECT_EQ(updated["discarded"], nullptr);
    EXPECT_EQ(updated["web_app_error"], nullptr);
    EXPECT_EQ(test::read_file(kid_root() / "system/packs/ledger/README.md"), "ledger one\n");

    // A new pack the apply refuses is taken out again, and the call is the
    // error that refused it.
    const auto created =
        pack_call(admin, {{"action", "init"}, {"name", "notes"}, {"prefix", "notes"}, {"version", "0.1.0"}});
    EXPECT_TRUE(shown(created).starts_with("error: pack: init was undone: apply_schema: ")) << shown(created);
    EXPECT_FALSE(stdfs::exists(kid_root() / "system/packs/notes"));
    EXPECT_EQ(test::value_in(admission_world().kid, "SELECT VALUE name FROM pack_install;"), njson::array({"ledger"}));
  }
  const auto listed = answered(admin, {{"action", "list"}});
  ASSERT_EQ(listed["result"].size(), 1U) << listed.dump();
  EXPECT_EQ(listed["result"][0]["version"], "1.0.0");
  EXPECT_EQ(listed["result"][0]["commit"], ledger_commit_);
}

// A module with no pack lock whose first install the apply refuses is left
// exactly as it was: no lock, no .gitignore block, no empty folders, no row;
// and the call is an error that says why.
TEST_F(PackRoad, ARefusedInstallLeavesTheModuleAsItWas) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();
  answered(admin, {{"action", "list"}});  // the pack action lock's folder is in place
  const auto files_before = files_under(kid_root());
  const auto folders_before = folders_under(kid_root());
  ASSERT_FALSE(files_before.contains("system/pack-lock.json"));
  {
    const test::ScopedEnv broken("DERUVUDIRA_BINARY", std::string("/nonexistent/deruvudira"));
    const auto installed =
        pack_call(admin, {{"action", "install"}, {"repository", ledger_}, {"accept_commit", ledger_commit_}});
    EXPECT_TRUE(shown(installed).starts_with("error: pack: install was undone: apply_schema: ")) << shown(installed);
  }
  EXPECT_EQ(files_under(kid_root()), files_before);
  const auto folders_after = folders_under(kid_root());
  EXPECT_EQ(folders_after, folders_before) << folders_apart(folders_before, folders_after);
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE name FROM pack_install;"), njson::array());

  // Installed and purged, the module is again as it was.
  ASSERT_EQ(install_ledger(admin)["schema_applied"], true);
  const auto purged = answered(admin, {{"action", "remove"}, {"name", "ledger"}, {"mode", "purge"}});
  EXPECT_EQ(purged["statements_applied"], true) << purged.dump();
  EXPECT_EQ(files_under(kid_root()), files_before);
  const auto folders_purged = folders_under(kid_root());
  EXPECT_EQ(folders_purged, folders_before) << folders_apart(folders_before, folders_purged);
}

// Files of the installed pack, by path within it.
std::map<std::string, std::string> pack_files(const std::string& name) {
  return files_under(kid_root() / "system/packs" / name);
}

// An update merges the new version into the pack folder: every local file
// the new version does not touch stays as it was, the ones the pack's own
// .gitignore names too, and the module's rows are untouched.
TEST_F(PackRoad, AnUpdateKeepsEveryLocalFileItDoesNotChange) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();
  // The pack asks git to normalise line ends; files the update leaves alone
  // keep their bytes all the same.
  commit_on_remote(open_root() / "ledger.git", "main",
                   {{".gitignore", "*.local\nscratch/\n"}, {".gitattributes", "* text=auto\n*.md ident\n"}});
  const auto first = answered(admin, {{"action", "install"}, {"repository", ledger_}});
  const auto commit = first["result"]["commit"].get<std::string>();
  ASSERT_EQ(
      answered(admin, {{"action", "install"}, {"repository", ledger_}, {"accept_commit", commit}})["schema_applied"],
      true);
  test::value_in(w.kid, "CREATE ledger__deal:one SET ledger__status = 'open';");
  const auto pack = kid_root() / "system/packs/ledger";
  test::put_on_disk(w.kid, "system/packs/ledger/notes.local", "my own notes, never pushed\n");
  test::put_on_disk(w.kid, "system/packs/ledger/scratch/draft.md", "a draft\n");
  test::put_on_disk(w.kid, "system/packs/ledger/tools/README.md", "local tool notes\n");
  test::put_on_disk(w.kid, "system/packs/ledger/tools/crlf-notes.md", "local\r\nnotes $Id$\r\n");
  test::put_on_disk(w.kid, "system/packs/ledger/crlf.local", "ignored\r\nby git\r\n");
  auto expected = pack_files("ledger");
  const auto rows_before = test::value_in(w.kid, "SELECT * FROM ledger__deal;");

  commit_on_remote(open_root() / "ledger.git", "main",
                   {{"README.md", "ledger two\n"}, {"pack.json", manifest("ledger", "1.1.0")}});
  const auto updated = answered(admin, {{"action", "update"}, {"name", "ledger"}});
  EXPECT_EQ(updated["result"]["updated"], true) << updated.dump();
  EXPECT_EQ(updated["result"]["conflicts"], njson::array());
  EXPECT_EQ(updated["schema_applied"], true) << updated.dump();
  expected["README.md"] = "ledger two\n";
  expected["pack.json"] = manifest("ledger", "1.1.0");
  EXPECT_EQ(pack_files("ledger"), expected);
  EXPECT_EQ(test::value_in(w.kid, "SELECT * FROM ledger__deal;"), rows_before);
  test::value_in(w.kid, "DELETE ledger__deal;");
}

// A new version that drops a field: the field and its values go only once
// the schema apply has taken the new version; a refused apply leaves both.
TEST_F(PackRoad, DroppedObjectsGoOnlyAfterTheApplyTakesTheNewVersion) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();
  ASSERT_EQ(install_ledger(admin)["schema_applied"], true);
  test::value_in(w.kid, "CREATE ledger__deal:one SET ledger__status = 'open';");
  const auto rows_before = test::value_in(w.kid, "SELECT * FROM ledger__deal;");
  const auto files_before = pack_files("ledger");
  commit_on_remote(open_root() / "ledger.git", "main",
                   {{"database/schema/tables.surql", "DEFINE TABLE ledger__deal SCHEMAFULL COMMENT 'deals';\n"},
                    {"pack.json", manifest("ledger", "2.0.0")}});
  {
    const test::ScopedEnv broken("DERUVUDIRA_BINARY", std::string("/nonexistent/deruvudira"));
    const auto updated = answered(admin, {{"action", "update"}, {"name", "ledger"}});
    EXPECT_EQ(updated["restored"], true) << updated.dump();
    EXPECT_EQ(updated["statements_applied"], nullptr) << updated.dump();
  }
  EXPECT_EQ(pack_files("ledger"), files_before);
  EXPECT_EQ(test::value_in(w.kid, "SELECT * FROM ledger__deal;"), rows_before);
  EXPECT_TRUE(test::value_in(w.kid, "INFO FOR TABLE ledger__deal;")["fields"].contains("ledger__status"));

  const auto updated = answered(admin, {{"action", "update"}, {"name", "ledger"}});
  EXPECT_EQ(updated["schema_applied"], true) << updated.dump();
  EXPECT_EQ(updated["removal_error"], nullptr) << updated.dump();
  EXPECT_FALSE(test::value_in(w.kid, "INFO FOR TABLE ledger__deal;")["fields"].contains("ledger__status"));
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE ledger__status FROM ledger__deal;"), njson::array({nullptr}));
  test::value_in(w.kid, "DELETE ledger__deal;");
}

// A purge whose on-disk step is refused (here a lock it cannot rewrite)
// drops nothing from the database.
TEST_F(PackRoad, APurgeRefusedOnDiskDropsNoData) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();
  ASSERT_EQ(install_ledger(admin)["schema_applied"], true);
  test::value_in(w.kid, "CREATE ledger__deal:one SET ledger__status = 'open';");
  const auto rows_before = test::value_in(w.kid, "SELECT * FROM ledger__deal;");
  test::put_on_disk(w.kid, "system/pack-lock.json", "{ not a lock\n");
  const auto purged = pack_call(admin, {{"action", "remove"}, {"name", "ledger"}, {"mode", "purge"}});
  EXPECT_FALSE(purged) << *purged;
  EXPECT_TRUE(stdfs::is_regular_file(kid_root() / "system/packs/ledger/pack.json"));
  EXPECT_EQ(test::value_in(w.kid, "SELECT * FROM ledger__deal;"), rows_before);
  EXPECT_TRUE(test::value_in(w.kid, "INFO FOR TABLE ledger__deal;")["fields"].contains("ledger__status"));
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE name FROM pack_install;"), njson::array({"ledger"}));
  test::value_in(w.kid, "DELETE ledger__deal;");
}

// Adopt moves the module's own tools, heartbeats and screens into a new
// pack and takes over its schema folder; when the schema apply then refuses,
// all of that is the module's work again, on disk and in the database.
TEST_F(PackRoad, ARefusedApplyAfterAdoptPutsTheModulesWorkBack) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();
  test::put_on_disk(w.kid, "system/database/schema/900_extension/desk/tables.surql",
                    "DEFINE TABLE desk__card SCHEMAFULL PERMISSIONS FULL COMMENT 'cards';\n"
                    "DEFINE FIELD desk__title ON desk__card TYPE string COMMENT 'title';\n");
  const auto applied = test::run_builtin(admin, "apply_schema", {{"module", "kid"}});
  ASSERT_TRUE(applied) << shown(applied);
  test::value_in(w.kid, "CREATE desk__card:first SET desk__title = 'kept across the refusal';");
  test::put_on_disk(w.kid, "system/tools/lead.md", "---\ndescription: Find a lead.\n---\n# lead\n");
  test::put_on_disk(w.kid, "system/heartbeats/ping-daily.md", "---\nschedule: daily\n---\n# ping\n");
  test::put_on_disk(w.kid, "system/web-app/src/screens/deals/index.tsx", "export default 1;\n");
  test::put_on_disk(w.kid, "system/web-app/src/fork.ts",
                    "import { registerView } from './views';\nregisterView({ id: 'deals', label: 'Deals' });\n");
  answered(admin, {{"action", "list"}});  // the pack action lock's folder is in place
  const auto files_before = files_under(kid_root());
  const auto folders_before = folders_under(kid_root());
  const auto rows_before = test::value_in(w.kid, "SELECT * FROM desk__card;");
  const auto installs_before = test::value_in(w.kid, "SELECT * FROM pack_install;");

  {
    const test::ScopedEnv broken("DERUVUDIRA_BINARY", std::string("/nonexistent/deruvudira"));
    const auto adopted = pack_call(admin, {{"action", "adopt"},
                                           {"name", "desk"},
                                           {"prefix", "desk"},
                                           {"version", "1.0.0"},
                                           {"tools", {"lead"}},
                                           {"heartbeats", {"ping-daily"}},
                                           {"screens", "system/web-app/src/screens/deals"},
                                           {"views", {{{"id", "deals"}, {"label", "Deals"}}}}});
    EXPECT_TRUE(shown(adopted).starts_with("error: pack: adopt was undone: apply_schema: ")) << shown(adopted);
  }
  EXPECT_EQ(files_under(kid_root()), files_before);
  const auto folders_after = folders_under(kid_root());
  EXPECT_EQ(folders_after, folders_before) << folders_apart(folders_before, folders_after);
  EXPECT_EQ(test::value_in(w.kid, "SELECT * FROM desk__card;"), rows_before);
  EXPECT_EQ(test::value_in(w.kid, "SELECT * FROM pack_install;"), installs_before);
  EXPECT_TRUE(test::value_in(w.kid, "INFO FOR DB;")["tables"].contains("desk__card"));

  // With the apply working, the same adoption goes through.
  const auto adopted = answered(
      admin, {{"action", "adopt"}, {"name", "desk"}, {"prefix", "desk"}, {"version", "1.0.0"}, {"tools", {"lead"}}});
  EXPECT_EQ(adopted["schema_applied"], true) << adopted.dump();
  EXPECT_TRUE(stdfs::is_regular_file(kid_root() / "system/packs/desk/tools/lead.md"));
  EXPECT_FALSE(stdfs::exists(kid_root() / "system/tools/lead.md"));
  EXPECT_EQ(test::value_in(w.kid, "SELECT * FROM desk__card;"), rows_before);
  test::value_in(w.kid, "REMOVE TABLE IF EXISTS desk__card;");
}

// The build after a change runs once the pack action lock is let go: held,
// the build's own snapshot of the installed packs would wait for it and
// fail.
TEST_F(PackRoad, AChangeRebuildsTheWebAppAfterTheLock) {
  test::require_real_toolchain();
  test::accept_installed_bwrap();
  const test::TempDir dir;
  const auto record = test::write_fixture_toolchain_record(dir.path());
  const auto builds = dir.path() / "builds";
  const test::ScopedEnv with_toolchain("KAVRO_WEB_APP_TOOLCHAIN", record.string());
  const test::ScopedEnv with_builds("KAVRO_WEB_APP_BUILDS", builds.string());
  const test::ScopedEnv no_web_url("KAVRO_PUBLIC_WEB_URL", std::nullopt);
  const test::ScopedEnv no_origin("KAVRO_PUBLIC_ORIGIN", std::nullopt);
  const auto& w = admission_world();
  for (const auto& entry : stdfs::recursive_directory_iterator(test::fixture_web_app())) {
    if (!entry.is_regular_file()) continue;
    test::put_on_disk(w.kid, "system/web-app/" + stdfs::relative(entry.path(), test::fixture_web_app()).string(),
                      test::read_file(entry.path()));
  }

  const auto installed = install_ledger(pack_admin());
  EXPECT_EQ(installed["database_record"], true) << installed.dump();
  EXPECT_EQ(installed["web_app_error"], nullptr) << installed.dump();
  const auto& built = installed["web_app"];
  EXPECT_EQ(built["status"], "activated") << installed.dump();
  EXPECT_EQ(built["module"], "kid");
  EXPECT_EQ(built["web_app_path"], "/modules/kid/");
  const std::string generation = built.value("generation", "");
  EXPECT_EQ(generation.size(), 36U);
  const auto module_dir = builds / "kid" / w.kid_incarnation / w.stage;
  EXPECT_NE(test::read_file(module_dir / "active.json").find(generation), std::string::npos);
  EXPECT_TRUE(stdfs::is_regular_file(module_dir / generation / "dist" / "index.html"));

  stdfs::remove_all(kid_root() / "system/web-app");
}

TEST_F(PackRoad, CredentialAdoptTurnsTheLeftoverTokenIntoTheSelectedConnection) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();
  const KeptConnectionBook kept;
  test::value_in(w.kid, "CREATE module_env SET name = 'PACK_GIT_TOKEN', value = 'tok-leftover-1', group = 'git';");

  const auto status = answered(admin, {{"action", "credential"}});
  EXPECT_EQ(status["result"], (njson{{"connection", nullptr}, {"legacy", true}}));
  const auto adopted = answered(admin, {{"action", "credential"}, {"mode", " adopt "}});
  EXPECT_EQ(adopted["result"], (njson{{"connection", "connection:pack"}, {"legacy", false}})) << adopted.dump();
  EXPECT_EQ(adopted["mode"], " adopt ");
  auto connections = module_git::read_connection_book(kid_root());
  ASSERT_TRUE(connections);
  ASSERT_TRUE(connections->entries.contains("connection:pack"));
  EXPECT_EQ(connections->entries.at("connection:pack").name, "Pack repository");
  EXPECT_EQ(connections->entries.at("connection:pack").credential, "secret:GITHUB_connection_pack");
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE value FROM module_env WHERE name = 'GITHUB_connection_pack';"),
            njson::array({"tok-leftover-1"}));
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE name FROM module_env WHERE name = 'PACK_GIT_TOKEN';"), njson::array());

  // A second leftover token is not adopted over the saved connection, and a
  // blank token argument removes it.
  test::value_in(w.kid, "CREATE module_env SET name = 'PACK_GIT_TOKEN', value = 'tok-leftover-2', group = 'git';");
  EXPECT_EQ(shown(pack_call(admin, {{"action", "credential"}, {"mode", "adopt"}})),
            "error: The pack connection already exists. Select it, or remove it in Settings → Git. The saved pack "
            "token was left in place.");
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE value FROM module_env WHERE name = 'PACK_GIT_TOKEN';"),
            njson::array({"tok-leftover-2"}));
  const auto dropped = answered(admin, {{"action", "credential"}, {"token", "  "}});
  EXPECT_EQ(dropped["result"], (njson{{"connection", "connection:pack"}, {"legacy", false}}));

  // Clearing the choice; the connection itself stays saved.
  const auto cleared = answered(admin, {{"action", "credential"}, {"connection", "   "}});
  EXPECT_EQ(cleared["result"], (njson{{"connection", nullptr}, {"legacy", false}}));
  EXPECT_EQ(shown(pack_call(admin, {{"action", "credential"}, {"connection", "a b"}})),
            "error: pack: the connection is not usable");

  test::value_in(w.kid, "DELETE module_env WHERE name IN ['GITHUB_connection_pack', 'PACK_GIT_CONNECTION'];");
  kept.restore();
}

// A connection book that cannot be read stops the adoption before the token
// becomes a secret: its failure names no missing connection, though its words
// ("Connections unavailable.") read like the unknown id's.
TEST_F(PackRoad, CredentialAdoptStopsAtAnUnreadableBookBeforeStoringTheSecret) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();
  const KeptConnectionBook kept;
  constexpr std::string_view kLeftover = "tok-unreadable-book-3d9f61";
  test::value_in(w.kid,
                 fmt::format("CREATE module_env SET name = 'PACK_GIT_TOKEN', value = '{}', group = 'git';", kLeftover));
  test::put_on_disk(w.kid, ".kavro/module-git/connections.json", "{");

  EXPECT_EQ(shown(pack_call(admin, {{"action", "credential"}, {"mode", "adopt"}})), "error: Connections unavailable.");
  EXPECT_EQ(test::value_in(w.kid, fmt::format("SELECT VALUE name FROM module_env WHERE value = '{}';", kLeftover)),
            njson::array({"PACK_GIT_TOKEN"}));
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE name FROM module_env WHERE name = 'GITHUB_connection_pack';"),
            njson::array());
  EXPECT_EQ(test::read_file(kept.file), "{");

  test::value_in(w.kid, "DELETE module_env WHERE name = 'PACK_GIT_TOKEN';");
  kept.restore();
}

// The server `packs` wants the token; `open` wants none. The connection
// chosen for packs gives the token to the one repository the call is bound
// to, and the pack settings never take over a custom secret of their name.
TEST_F(PackRoad, TheChosenConnectionsTokenGoesOnlyToTheBoundRepository) {
  const auto& w = admission_world();
  const auto& admin = pack_admin();
  const KeptConnectionBook kept;
  const auto guarded = make_remote(packs_root(), "ledger", {{"pack.json", manifest("ledger")}});
  const auto guarded_url = packs_->url("ledger.git");
  test::value_in(w.kid, fmt::format("CREATE module_env SET name = 'GITHUB_connection_packs', value = '{}', "
                                    "group = 'git';",
                                    pack::testing::kToken));
  ASSERT_TRUE(module_git::save_connection(kid_root(), "connection:packs", "Packs", "secret:GITHUB_connection_packs"));

  const auto refused = pack_call(admin, {{"action", "preview"}, {"repository", guarded_url}});
  EXPECT_FALSE(refused) << *refused;  // no connection chosen: no token
  EXPECT_EQ(packs_->transcript().find("Authorization"), std::string::npos) << packs_->transcript();

  const auto chosen = answered(admin, {{"action", "credential"}, {"connection", " connection:packs "}});
  EXPECT_EQ(chosen["result"]["connection"], "connection:packs");
  const auto preview = answered(admin, {{"action", "preview"}, {"repository", guarded_url}});
  EXPECT_EQ(preview["result"]["commit"], guarded) << preview.dump();
  EXPECT_NE(packs_->transcript().find("Authorization"), std::string::npos);
  // A repository elsewhere gets the token bound to it, never another's: the
  // open server is asked without one.
  const auto elsewhere = answered(admin, {{"action", "preview"}, {"repository", ledger_}});
  EXPECT_EQ(elsewhere["result"]["commit"], ledger_commit_) << elsewhere.dump();
  EXPECT_EQ(open_->transcript().find(pack::testing::kToken), std::string::npos);

  test::value_in(w.kid, "DELETE module_env WHERE name IN ['GITHUB_connection_packs', 'PACK_GIT_CONNECTION'];");
  test::value_in(w.kid, "CREATE module_env SET name = 'PACK_GIT_CONNECTION', value = 'mine';");
  EXPECT_EQ(shown(pack_call(admin, {{"action", "credential"}, {"connection", "anonymous"}})),
            "error: pack: the connection could not be saved");
  EXPECT_EQ(test::value_in(w.kid, "SELECT VALUE [value, group] FROM module_env WHERE name = 'PACK_GIT_CONNECTION';"),
            njson::array({njson::array({"mine", nullptr})}));
  test::value_in(w.kid, "DELETE module_env WHERE name = 'PACK_GIT_CONNECTION';");
  kept.restore();
}

}  // namespace
}  // namespace kavro::tool_kit
