// The command line's usage rules, through the program itself.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "cli_run.hpp"
#include "file_helpers.hpp"

namespace kavro::cli::test {
namespace {

TEST(CommandLine, NoArgumentsShowsHelpOnStderrAndExitsTwo) {
  auto out = run_kavro({});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.out, "");
  // Each search starts at the previous match, so the commands must appear in this order. A miss
  // yields npos, and a search from npos misses again; checking the last result therefore covers
  // the whole chain.
  const auto local = out.err.find("local");
  const auto shell = out.err.find("shell", local);
  const auto apply = out.err.find("apply", shell);
  const auto user_add = out.err.find("user-add", apply);
  const auto help = out.err.find("help", user_add);
  EXPECT_NE(help, std::string::npos) << out.err;
  EXPECT_NE(out.err.find("KAVRO substrate operator CLI"), std::string::npos);
}

TEST(CommandLine, VersionAndHelpExitZeroOnStdout) {
  // The whole output is compared, so this literal has to change together with the program's
  // version.
  for (const char* flag : {"--version", "-V"}) {
    auto out = run_kavro({flag});
    EXPECT_EQ(out.exit_code, 0) << flag;
    EXPECT_EQ(out.out, "kavro 0.1.0\n") << flag;
  }
  for (const char* flag : {"--help", "help"}) {
    auto out = run_kavro({flag});
    EXPECT_EQ(out.exit_code, 0) << flag;
    EXPECT_NE(out.out.find("user-add"), std::string::npos) << flag;
  }
  auto about_apply = run_kavro({"help", "apply"});
  EXPECT_EQ(about_apply.exit_code, 0);
  EXPECT_NE(about_apply.out.find("--confirm"), std::string::npos) << about_apply.out;
}

TEST(CommandLine, UsageErrorsExitTwoBeforeAnythingRuns) {
  // Covers a confirmation without a migration, empty values, a missing required option, options
  // the command does not take and an unknown command. Port 65536 is one above the largest port,
  // 65535.
  const std::vector<std::vector<std::string>> cases = {
      {"apply", "--confirm", "h"},
      {"apply", "--migration", ""},
      {"apply", "--migration=m", "--confirm="},
      {"user-add"},
      {"local", "--surreal-port", "65536"},
      {"local", "--surreal-port", "-1"},
      {"local", "--surreal-port", "x"},
      {"shell", "--root", "x"},
      {"nope"},
      {"local", "-b", "127.0.0.1:1"},
      {"local", "--mcp-port", "65536"},
      {"apply", "--state", ""},
  };
  for (const auto& args : cases) {
    auto out = run_kavro(args);
    // Some rows hold a single word, so the second one is read only when it is there.
    EXPECT_EQ(out.exit_code, 2) << args.front() << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(out.out, "");
    EXPECT_FALSE(out.err.empty());
  }
}

// The help says what `local` does today and where its state goes.
TEST(CommandLine, TheLocalHelpDescribesTheLocalStack) {
  auto out = run_kavro({"help", "local"});
  EXPECT_EQ(out.exit_code, 0);
  for (const char* says :
       {"scripts/run-local.sh", "<checkout>/.kavro-local", "--mcp-port", "Loopback MCP port", "database storage"}) {
    EXPECT_NE(out.out.find(says), std::string::npos) << says << "\n" << out.out;
  }
  // The search is case-sensitive and matches parts of words, so `containers` would fail too.
  // `.kavro/local` does not match the current `.kavro-local`.
  for (const char* gone : {"container", "MVP", ".kavro/local", "LIVE"}) {
    EXPECT_EQ(out.out.find(gone), std::string::npos)
        << gone << "\n"
        << out.out;  // absence-marker: structural (words the fixed help text must have lost)
  }
}

// The help of every command that reads a stack's settings names the state
// folder it takes by default in the words of the operators' page.
TEST(CommandLine, TheStateFoldersDefaultIsWordedAsTheDocsWordIt) {
  auto docs = kavro::test::read_file(std::filesystem::path(KAVRO_SOURCE_DIR) / "docs/operating/kavro.md");
  // Line breaks become spaces, so the sentence is found wherever the page wraps it.
  std::replace(docs.begin(), docs.end(), '\n', ' ');
  // Guards the other half of the comparison: the page and the help are each checked against a
  // literal of their own, and rewording one means changing both literals here.
  ASSERT_NE(docs.find("the `.kavro-local` folder of the working folder (or of a folder above), `KAVRO_LOCAL_STATE`'s"),
            std::string::npos);
  for (const char* command : {"apply", "shell", "user-add"}) {
    SCOPED_TRACE(command);
    auto out = run_kavro({"help", command});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_NE(out.out.find("--state DIR"), std::string::npos) << out.out;
    // The help text is searched as printed, without joining lines, so this sentence must stay on
    // one line there.
    EXPECT_NE(out.out.find("Defaults to KAVRO_LOCAL_STATE's when it is set, else the .kavro-local folder of the "
                           "working folder (or of a folder above)"),
              std::string::npos)
        << out.out;
  }
}

}  // namespace
}  // namespace kavro::cli::test
