// `kavro shell` with the front's `sql` shell standing for the pinned
// executable, and the pinned executable search.

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "../../services/lib/test/config/env_guard.hpp"
#include "cli_world.hpp"
#include "surreal/pinned_surreal.hpp"

namespace kavro::cli::test {
namespace {

// The front's executable in the source tree. The tests hand it to `kavro` through SURREAL_BIN, so
// no pinned download is needed.
const stdfs::path kFront = stdfs::path(KAVRO_SOURCE_DIR) / "tools/surreal/surreal";

// Every process's command line, read from /proc.
std::vector<std::string> command_lines() {
  std::vector<std::string> out;
  std::error_code ec;
  // The error code keeps an unreadable /proc from throwing. Entries that are not processes have no
  // `cmdline`, and a process may end between listing and opening; both are skipped.
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    out.push_back(text.str());
  }
  return out;
}

TEST(Shell, AnswersThroughTheFrontWithoutThePasswordOnAnyCommandLine) {
  CliWorld w;
  proc::set_env(w.env, "SURREAL_BIN", kFront.string());
  const auto password = kt::db_front().pass;
  std::atomic<bool> done = false;
  std::atomic<int> shells_seen = 0;
  std::atomic<bool> leaked = false;
  // Rereads all command lines for as long as the shell runs, since a password could be visible for
  // a moment only. The flags are atomic because this thread and the test both use them.
  std::thread watcher([&] {
    while (!done) {
      for (const auto& line : command_lines()) {
        if (line.find(password) != std::string::npos) leaked = true;
        if (line.find("--allow-scripting") != std::string::npos) ++shells_seen;
      }
    }
  });
  proc::Command command;
  command.program = KAVRO_CLI_PROGRAM;
  command.args = {"shell"};
  command.env = w.env;
  command.cwd = w.dir.path();
  command.stdin_data = "RETURN 1;\n";
  auto out = proc::run(command);
  // The thread has to be stopped and joined before the first ASSERT. A failed ASSERT returns from
  // the test, and destroying a thread that is still joinable ends the whole program.
  done = true;
  watcher.join();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0) << out->err;
  EXPECT_EQ(out->out, "1\n");
  // The front's version equals the pin in the environment, so no override warning is due.
  EXPECT_EQ(out->err, "");
  // Proves that the watcher caught the shell while it ran. Without this, finding no password could
  // just mean that it looked too late.
  EXPECT_GT(shells_seen.load(), 0);
  EXPECT_FALSE(leaked.load());
}

// The leaving words end the shell, and kavro with it, on a terminal (a
// pseudo-terminal here, as an operator's) and through a pipe; nothing after
// them is run.
TEST(Shell, ExitAndQuitLeaveOnATerminalAndThroughAPipe) {
  CliWorld w;
  proc::set_env(w.env, "SURREAL_BIN", kFront.string());
  for (const std::string word : {"exit", "quit"}) {
    SCOPED_TRACE(word);
    const std::string after = "RETURN 'after-" + word + "-q7v2m';";
    proc::Command command;
    command.program = KAVRO_CLI_PROGRAM;
    command.args = {"shell"};
    command.env = w.env;
    command.cwd = w.dir.path();
    // The line after the leaving word would print a recognisable text if it ran; comparing the
    // whole output with `1` rules that out.
    command.stdin_data = "RETURN 1;\n" + word + "\n" + after + "\n";
    auto piped = proc::run(command);
    ASSERT_TRUE(piped);
    EXPECT_EQ(piped->exit_code, 0) << piped->err;
    EXPECT_EQ(piped->out, "1\n");

    std::vector<std::string> argv_text = {KAVRO_CLI_PROGRAM, "shell"};
    std::vector<char*> argv;
    // The pointers refer into the strings of `argv_text`, which must not change from here on.
    // execve needs the closing null pointer, and the same holds for the environment below. All of
    // it is prepared before the fork, so the child has nothing left to allocate.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : w.env) env_text.push_back(k + "=" + v);
    env_text.emplace_back("TERM=dumb");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, so the test program's exit handlers and buffered output do
      // not run a second time. Status 126 means the folder change failed, 127 that the program did
      // not start.
      if (::chdir(w.dir.path().c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    std::string screen;
    // What the terminal shows until `text` appears or the shell closes it.
    const auto read_until = [&](std::string_view text) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
      while (screen.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waits in steps of 200 ms so that the deadline is looked at again even when the terminal
        // stays silent.
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 200) <= 0) continue;
        char buf[1024];
        const auto n = ::read(terminal, buf, sizeof buf);
        // On Linux, reading a pseudo-terminal whose other side has closed fails with an error
        // instead of reporting end of file, so zero and negative both mean the shell is gone.
        if (n <= 0) return false;
        screen.append(buf, static_cast<std::size_t>(n));
      }
      return screen.find(text) != std::string::npos;
    };
    const auto type = [&](const std::string& line) {
      // A carriage return is what the Enter key sends on a terminal.
      const auto text = line + "\r";
      EXPECT_EQ(::write(terminal, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    EXPECT_TRUE(read_until("> ")) << screen;
    type("RETURN 'on-the-terminal';");
    // The terminal echoes the typed line with single quotes. Waiting for the double-quoted form
    // makes sure that the answer was seen, not the echo.
    EXPECT_TRUE(read_until("\"on-the-terminal\"")) << screen;
    // The wait that follows asks for a text that does not come, so it reads on until the shell
    // closes the terminal. This also collects the last output for the failure messages.
    type(word);
    (void)read_until("terminal closed: never appears");
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t reaped = 0;
    // Polls instead of blocking, so a shell that ignores the leaving word fails the test and does
    // not hang it. `reaped` stays 0 in that case, and the comparison with `pid` below reports it
    // even after the process has been killed.
    while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (reaped == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(terminal);
    EXPECT_EQ(reaped, pid) << "the shell was still running after `" << word << "`: " << screen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << screen;
  }
}

TEST(Shell, OverrideOutcomesWarnAndAFailingShellIsAnError) {
  CliWorld w;
  // Blank counts as unset; nothing else is on the search road here.
  proc::set_env(w.env, "SURREAL_BIN", kFront.string());
  // The front reports 3.0.2, so this pin forces the mismatch warning. The run goes on regardless,
  // and the wrong password then makes the shell itself fail.
  proc::set_env(w.env, "KAVRO_SURREAL_VERSION", "3.2.1");
  proc::set_env(w.env, "SURREAL_PASS", "wrong");
  auto mismatch = w.kavro({"shell"});
  EXPECT_EQ(mismatch.exit_code, 1);
  // Takes the first line with its line break. Without any break, npos + 1 wraps to 0 and the empty
  // string fails the comparison.
  EXPECT_EQ(mismatch.err.substr(0, mismatch.err.find('\n') + 1),
            fmt::format("warning: SURREAL_BIN={} reports SurrealDB version `3.0.2 for linux on x86_64`; pinned version "
                        "is `3.2.1`. Explicit override honored.\n",
                        kFront.string()));
  EXPECT_NE(mismatch.err.find("Error: surreal sql exited with exit status: 1\n"), std::string::npos) << mismatch.err;

  const auto missing = w.dir.path() / "missing";
  proc::set_env(w.env, "SURREAL_BIN", "missing");  // relative: against the working directory
  auto unverified = w.kavro({"shell"});
  EXPECT_EQ(unverified.exit_code, 1);
  // The warning shows the full path, although the setting was relative. A version that cannot be
  // read does not stop the command; the failure comes from starting the missing file afterwards.
  EXPECT_TRUE(unverified.err.starts_with(
      fmt::format("warning: SURREAL_BIN={} version could not be verified (running `{} version`: ", missing.string(),
                  missing.string())))
      << unverified.err;
  EXPECT_NE(unverified.err.find("Error: No such file or directory (os error 2)\n"), std::string::npos)
      << unverified.err;
}

TEST(PinnedSurreal, SearchOrderAndRefusals) {
  kt::TempDir dir;
  kt::EnvGuard env;
  env.set("KAVRO_SURREAL_VERSION", "3.3.0");
  env.set("KAVRO_SURREAL_DOWNLOAD_BASE", "https://example.test/dl");
  env.set("HOME", (dir.path() / "home").string());
  // The path list has an empty entry in the middle and starts with a folder that does not exist.
  // The search has to get past both to reach `b`.
  env.set("PATH", (dir.path() / "a").string() + "::" + (dir.path() / "b").string());
  env.unset("SURREAL_BIN");
  const auto hint =
      "mkdir -p .kavro/bin && curl -fsSL https://example.test/dl/v3.3.0/surreal-v3.3.0.linux-amd64.tgz | tar -xz -C "
      ".kavro/bin && mv .kavro/bin/surreal .kavro/bin/surreal-3.3.0";
  EXPECT_EQ(surreal::surreal_fetch_hint(), hint);
  const auto cwd = stdfs::current_path();
  stdfs::create_directories(dir.path() / "deep/er");
  // Two levels below the temporary folder, so that a binary in the working folder and one in a
  // folder above can be told apart.
  stdfs::current_path(dir.path() / "deep/er");
  auto none = surreal::resolve_pinned_surreal(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            std::string("could not find pinned SurrealDB 3.3.0 binary `.kavro/bin/surreal-3.3.0`. Fetch it "
                        "with:\n  ") +
                hint);

  auto script = [](const stdfs::path& at, const std::string& body) {
    kt::write_file(at, "#!/bin/sh\n" + body + "\n");
    ::chmod(at.c_str(), 0755);
  };
  // A leading `v` and build metadata after `+` do not count against the match: `v3.3.0+abc`
  // satisfies the pin 3.3.0.
  script(dir.path() / "b/surreal", "echo v3.3.0+abc");
  auto from_path = surreal::resolve_pinned_surreal(false);
  ASSERT_TRUE(from_path) << from_path.error();
  EXPECT_EQ(from_path->path, dir.path() / "b/surreal");

  script(dir.path() / ".kavro/bin/surreal-3.3.0", "echo 3.3.0");
  // The nearest folder is tried first, and a wrong version there is refused outright. The good
  // binaries in the folder above and on PATH are not used as a fallback.
  script(dir.path() / "deep/er/.kavro/bin/surreal-3.3.0", "echo surrealdb-3.3.0");
  auto refused = surreal::resolve_pinned_surreal(false);
  ASSERT_FALSE(refused);
  // The pin is the setting's here, and the refusal says so.
  EXPECT_EQ(refused.error(),
            fmt::format("refusing `{}`: SurrealDB version `surrealdb-3.3.0` does not match pinned `3.3.0` from "
                        "KAVRO_SURREAL_VERSION. Fetch the pinned binary with:\n  {}",
                        (dir.path() / "deep/er/.kavro/bin/surreal-3.3.0").string(), hint));
  // A binary that cannot report its version stops the search in the same way, with the exit status
  // in the message.
  script(dir.path() / "deep/er/.kavro/bin/surreal-3.3.0", "exit 3");
  auto failing = surreal::resolve_pinned_surreal(false);
  ASSERT_FALSE(failing);
  EXPECT_NE(failing.error().find("could not verify SurrealDB version (`"), std::string::npos) << failing.error();
  EXPECT_NE(failing.error().find("version` exited with exit status: 3)"), std::string::npos) << failing.error();
  stdfs::remove(dir.path() / "deep/er/.kavro/bin/surreal-3.3.0");
  auto ancestor = surreal::resolve_pinned_surreal(false);
  // With the nearest binary gone, the one in the folder above wins over the one on PATH, which is
  // still there.
  ASSERT_TRUE(ancestor) << ancestor.error();
  EXPECT_EQ(ancestor->path, dir.path() / ".kavro/bin/surreal-3.3.0");

  env.set("SURREAL_BIN", "  ");
  // The lookup succeeds with SURREAL_BIN set to two blanks, so a blank setting is not taken for a
  // path.
  EXPECT_TRUE(surreal::resolve_pinned_surreal(true));
  stdfs::current_path(cwd);
}

TEST(PinnedSurreal, VersionTexts) {
  for (const char* ok : {"3.3.0", "v3.3.0", "3.3.0+abc", "v3.3.0+build.7 for linux"}) {
    EXPECT_EQ(surreal::parse_surreal_version(ok), "3.3.0") << ok;
  }
  // Stricter than the reading of the server's answer in the apply tests: the `surrealdb-` prefix
  // is not stripped here, and a release candidate does not pass for the release.
  for (const char* other : {"3.3.1", "3.3.0-rc.1", "surrealdb-3.3.0"})
    EXPECT_NE(surreal::parse_surreal_version(other), "3.3.0");
}

}  // namespace
}  // namespace kavro::cli::test
