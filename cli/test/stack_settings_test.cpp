// `kavro` finding a local stack's settings in its state folder, and naming
// every missing setting at once outside one.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "cli_world.hpp"
#include "kernel/kernel_schema.hpp"
#include "kernel_fixture.hpp"

namespace kavro::cli::test {
namespace {

// Only what any shell has: no setting of kavro's.
proc::Environment bare_env() {
  auto env = proc::base_environment();
  proc::inherit(env, {"HOME"});
  return env;
}

// A root database, and a state folder under `w.dir` whose stack.env names
// it, with the password in a file of `mode`.
std::filesystem::path lay_down_stack(const CliWorld& w, mode_t mode) {
  // MODULE_ROOT in the settings below names this folder, so it is made before the kernel is loaded
  // with it.
  stdfs::create_directories(w.root);
  kt::load_kernel(w.where, w.root);
  (void)kt::root_sql(w.where, std::string(kernel::KERNEL_REGISTRY_TEXTS[2]));
  // user-add refuses a database whose root module is not placed, so the success cases depend on
  // this record.
  kt::expect_ok(kt::root_sql(w.where, "CREATE module:root SET name = 'Root', key = 'root';"));
  const auto state = w.dir.path() / ".kavro-local";
  // The password gets a file of its own and stack.env holds only the path to it. The mode is set
  // after the write, since the mode a new file gets depends on the umask.
  kt::write_file(state / "db-password", kt::db_front().pass);
  ::chmod((state / "db-password").c_str(), mode);
  kt::write_file(state / "stack.env",
                 fmt::format("# written by the stack\nKAVRO_ENV_FILE={}\nKAVRO_CUSTOMER=local-stack\nMODULE_ROOT={}\n"
                             "SURREAL_ENDPOINT={}\nSURREAL_USER={}\nSURREAL_PASS_FILE={}\nSURREAL_NAMESPACE={}\n"
                             "SURREAL_DATABASE={}\n",
                             (state / "kavro.env").string(), w.root.string(), kt::db_front().endpoint,
                             kt::db_front().user, (state / "db-password").string(), w.where.ns, w.where.db));
  return state;
}

// The environment given to each run has no kavro setting, so a run that exits with 0 must have
// read stack.env.
TEST(StackSettings, KavroInTheStacksFolderNeedsNoVariable) {
  CliWorld w;
  const auto state = lay_down_stack(w, 0600);
  // Neither of these folders has a state folder in it, so a run from the lower one has to look two
  // levels up.
  stdfs::create_directories(w.dir.path() / "deeper" / "still");
  // Found from the folder and from below it, and named with --state from
  // anywhere.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    stdfs::path cwd;
  };
  // A folder outside the stack's tree, where only --state can lead to the settings. The option is
  // tried both before and after the subcommand.
  kt::TempDir elsewhere;
  for (const auto& c :
       {Case{"in the folder", {"user-add", "--email", "a@x.org"}, w.dir.path()},
        Case{"below it", {"user-add", "--email", "b@x.org"}, w.dir.path() / "deeper" / "still"},
        Case{"--state", {"--state", state.string(), "user-add", "--email", "c@x.org"}, elsewhere.path()},
        Case{"--state after", {"user-add", "--email", "d@x.org", "--state", state.string()}, elsewhere.path()}}) {
    SCOPED_TRACE(c.name);
    auto out = run_kavro(c.args, bare_env(), c.cwd);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_TRUE(out.out.starts_with("User created.\n")) << out.out;
  }
  // Four runs with four different addresses leave four rows, which shows that each run wrote to
  // the database named in stack.env and not to another.
  EXPECT_EQ(kt::expect_ok(kt::root_sql(w.where, "RETURN count(SELECT id FROM user);"))[0], 4);

  // A variable set in the environment wins over the stack's.
  auto env = bare_env();
  proc::set_env(env, "SURREAL_DATABASE", "no-such-stage");
  auto out = run_kavro({"user-add", "--email", "e@x.org"}, env, w.dir.path());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(kt::expect_ok(kt::root_sql(w.where, "RETURN count(SELECT id FROM user);"))[0], 4);
}

// Mode 0644 adds read permission for group and others to the owner's. Everything else matches the
// working stack above, so the mode alone causes the refusal.
TEST(StackSettings, APasswordFileOthersCanReadIsRefused) {
  CliWorld w;
  lay_down_stack(w, 0644);
  auto out = run_kavro({"user-add", "--email", "a@x.org"}, bare_env(), w.dir.path());
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.err.find("its mode 0644 lets others read it; make it 0600"), std::string::npos) << out.err;
  // The refusal may name the file and its mode but must not print the password.
  EXPECT_EQ(out.err.find(kt::db_front().pass), std::string::npos);
}

TEST(StackSettings, OutsideAStackEveryMissingSettingIsNamedAtOnce) {
  kt::TempDir nowhere;
  auto env = bare_env();
  // This variable is set, to a file that does not exist, so it is absent from the expected list of
  // missing names.
  proc::set_env(env, "KAVRO_ENV_FILE", (nowhere.path() / "none.env").string());
  for (const char* command : {"apply", "user-add", "shell"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args{command};
    // user-add gets an address so that the settings are the only thing it lacks.
    if (std::string_view(command) == "user-add") args = {"user-add", "--email", "a@x.org"};
    auto out = run_kavro(args, env, nowhere.path());
    EXPECT_EQ(out.exit_code, 1);
    // The match covers the names, their order and the semicolon that ends the list, so one name
    // more or less fails it.
    EXPECT_TRUE(
        out.err.starts_with("Error: missing required environment variables KAVRO_CUSTOMER, MODULE_ROOT, "
                            "SURREAL_USER, SURREAL_PASS, SURREAL_ENDPOINT, SURREAL_NAMESPACE, "
                            "SURREAL_DATABASE; "))
        << out.err;
    EXPECT_NE(out.err.find("--state DIR"), std::string::npos) << out.err;
  }
  // A folder named with --state that has no stack.env gets a message of its own, not the list of
  // variables. The whole of standard error is compared, so nothing else may be printed.
  auto named = run_kavro({"--state", nowhere.path().string(), "apply"}, env, nowhere.path());
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.err, fmt::format("Error: {} holds no local stack settings (stack.env); start the stack with "
                                   "scripts/run-local.sh first\n",
                                   nowhere.path().string()));
}

}  // namespace
}  // namespace kavro::cli::test
