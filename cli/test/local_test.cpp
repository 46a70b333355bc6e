// `kavro local`: its option checks, the checkout it needs and the hand-over
// to the checkout's local stack script.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli_run.hpp"
#include "file_helpers.hpp"
#include "local/local_launcher.hpp"
#include "temp_dir.hpp"

namespace kavro::cli::test {
namespace {
namespace stdfs = std::filesystem;
namespace kt = kavro::test;

// HOME is added because git looks there for its user configuration.
proc::Environment plain_env() {
  auto env = proc::base_environment();
  proc::inherit(env, {"HOME"});
  return env;
}

TEST(Local, OptionChecksComeBeforeGit) {
  kt::TempDir outside;  // no checkout here: git would fail
  // Every option a reset refuses is named, whichever was given.
  const std::string reset_alone =
      "Error: --reset accepts only --root; do not combine it with --bind, --surreal-port or --mcp-port\n";
  // The last two rows are valid loopback addresses, IPv4 and IPv6. They get past the option checks
  // and fail at the checkout lookup, which shows the order of the two steps. `localhost` is a
  // name, not an address, so it fails as syntax before the loopback question arises.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"local", "--reset", "--bind", "127.0.0.1:1"}, reset_alone},
      {{"local", "--reset", "--surreal-port", "8000"}, reset_alone},
      {{"local", "--reset", "--mcp-port", "7000"}, reset_alone},
      {{"local", "--mcp-port", "7000", "--reset", "--root", "x"}, reset_alone},
      {{"local", "--bind", "0.0.0.0:9000"}, "Error: bind must be loopback\n"},
      {{"local", "--bind", "[::2]:9000"}, "Error: bind must be loopback\n"},
      {{"local", "--bind", "localhost:9000"}, "Error: bind address\n\nCaused by:\n    invalid socket address syntax\n"},
      {{"local", "--bind", "127.0.0.2:9000"},
       "Error: kavro local runs from a Kavro checkout; it is not a production supervisor\n"},
      {{"local", "--bind", "[::1]:9000", "--root", "x"},
       "Error: kavro local runs from a Kavro checkout; it is not a production supervisor\n"},
  };
  // The option checks are usage errors (status 2); the checkout comes after.
  for (const auto& [args, err] : cases) {
    auto out = run_kavro(args, plain_env(), outside.path());
    // The expected status follows from the expected message: 1 for the missing checkout, 2 for
    // every other row.
    const bool usage = !err.starts_with("Error: kavro local runs from");
    EXPECT_EQ(out.exit_code, usage ? 2 : 1) << args[1] << " " << args[2];
    EXPECT_EQ(out.err, err) << args[1] << " " << args[2];
  }
}

TEST(Local, HandsTheOptionsToTheCheckoutScript) {
  kt::TempDir dir;
  const auto checkout = dir.path() / "checkout";
  stdfs::create_directories(checkout / "sub");
  // The folder has to be a real git repository for the checkout to be found. The first run starts
  // in `sub`, so the root must be looked up from below.
  ASSERT_EQ(std::system(fmt::format("git init -q '{}'", checkout.string()).c_str()), 0);
  const auto script = checkout / "scripts/run-local.sh";
  // Stands for the stack script and prints what it was handed: the number of arguments and the
  // settings in its environment. Status 7 is unlikely to come from anything else, so seeing it
  // again shows that `kavro` passes the script's own status on.
  kt::write_file(script,
                 "#!/bin/sh\necho \"args=$# state=$KAVRO_LOCAL_STATE db=$SURREAL_BIND web=$KAVRO_WEB_BIND "
                 "mcp=$MCP_BIND reset=${KAVRO_LOCAL_RESET:-}\"\nexit 7\n");
  ::chmod(script.c_str(), 0755);
  auto env = plain_env();
  proc::set_env(env, "SURREAL_BIND", "127.0.0.1:8111");
  proc::set_env(env, "MCP_BIND", "127.0.0.1:8222");
  // The blank in `r d` shows that the state folder arrives as one value. The options travel as
  // environment variables, which is why the script counts no arguments.
  auto out = run_kavro({"local", "--root", "r d", "--surreal-port", "0", "--bind", "127.0.0.1:5", "--mcp-port", "6"},
                       env, checkout / "sub");
  EXPECT_EQ(out.exit_code, 7) << out.err;
  EXPECT_EQ(out.out, "args=0 state=r d db=127.0.0.1:0 web=127.0.0.1:5 mcp=127.0.0.1:6 reset=\n");
  auto reset = run_kavro({"local", "--reset"}, env, checkout);
  EXPECT_EQ(reset.out, "args=0 state= db=127.0.0.1:8111 web= mcp=127.0.0.1:8222 reset=1\n");
}

TEST(Local, ResetDeletesOnlyTheDatabaseStorageOfAStoppedStack) {
  kt::TempDir state;
  kt::write_file(state.path() / "db/000001.sst", "x");
  kt::write_file(state.path() / "admin-email", "a@x\n");
  // Lists the test's own process id, which is certain to be alive, so the stack counts as running
  // and the reset must refuse.
  kt::write_file(state.path() / "stack.pids", fmt::format("database {}\n", ::getpid()));
  // Runs from the source tree, so this test exercises the real stack script and not a stub.
  auto refused = run_kavro({"local", "--reset", "--root", state.path().string()}, plain_env(), KAVRO_SOURCE_DIR);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            fmt::format("run-local: database of the local stack is running (pid {}, listed in {}); stop the "
                        "stack (Ctrl-C where it runs) before a reset\n",
                        ::getpid(), (state.path() / "stack.pids").string()))
      << refused.err;
  EXPECT_TRUE(stdfs::exists(state.path() / "db/000001.sst"));

  // Without the list of processes the stack counts as stopped, and the same command now goes
  // through.
  stdfs::remove(state.path() / "stack.pids");
  auto reset = run_kavro({"local", "--reset", "--root", state.path().string()}, plain_env(), KAVRO_SOURCE_DIR);
  EXPECT_EQ(reset.exit_code, 0) << reset.err;
  EXPECT_FALSE(stdfs::exists(state.path() / "db"));
  EXPECT_TRUE(stdfs::exists(state.path() / "admin-email"));
  EXPECT_EQ(reset.err.find("delete that folder too"), std::string::npos) << reset.err;

  // The module files and a placed root stay; nobody is told to delete them.
  kt::write_file(state.path() / "db/000001.sst", "x");
  kt::write_file(state.path() / "root/notes/a.md", "kept\n");
  kt::write_file(state.path() / "root/.kavro-placement/active.json", "{}");
  auto placed = run_kavro({"local", "--reset", "--root", state.path().string()}, plain_env(), KAVRO_SOURCE_DIR);
  EXPECT_EQ(placed.exit_code, 0) << placed.err;
  EXPECT_FALSE(stdfs::exists(state.path() / "db"));
  EXPECT_EQ(kt::read_file(state.path() / "root/notes/a.md"), "kept\n");
  EXPECT_TRUE(stdfs::exists(state.path() / "root/.kavro-placement/active.json"));
  const auto deleted = placed.err.find("deleted the database storage");
  ASSERT_NE(deleted, std::string::npos) << placed.err;
  // The search starts one character past the `deleted` just found, so that word does not match
  // itself. Any later `delete` would be advice to remove more.
  EXPECT_EQ(placed.err.find("delete", deleted + 1), std::string::npos)
      << placed.err;  // absence-marker: structural (fixed messages)
  // No child module folder exists yet, so the note about them must not appear.
  EXPECT_EQ(placed.err.find("child modules"), std::string::npos)
      << placed.err;  // absence-marker: structural (fixed messages)

  // The folders of children the new database will not know are named, with
  // what a person does to make a child of such a name again.
  kt::write_file(state.path() / "db/000001.sst", "x");
  // Written with `kid` first, while the message is expected to name `desk-team` first: the list is
  // in sorted order, not in order of creation.
  kt::write_file(state.path() / "root/system/modules/kid/README.md", "the kid's\n");
  kt::write_file(state.path() / "root/system/modules/desk-team/README.md", "the desk's\n");
  auto with_children = run_kavro({"local", "--reset", "--root", state.path().string()}, plain_env(), KAVRO_SOURCE_DIR);
  EXPECT_EQ(with_children.exit_code, 0) << with_children.err;
  EXPECT_NE(with_children.err.find("the folders of the child modules stay too (system/modules/desk-team "
                                   "system/modules/kid), but the new database knows none of those modules: to make "
                                   "a child of one of their names again, first move its folder out of " +
                                   state.path().string() + "/root"),
            std::string::npos)
      << with_children.err;
  EXPECT_EQ(kt::read_file(state.path() / "root/system/modules/kid/README.md"), "the kid's\n");
}

}  // namespace
}  // namespace kavro::cli::test
