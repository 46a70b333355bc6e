/*
 * Tests how load_config builds its record from process variables, with gaps filled from an
 * environment file. The cases widen step by step: parse_env_line on one line, apply_env_text on a
 * whole text, then load_config with a file named by KAVRO_ENV_FILE or found by choose_env_file.
 * Variables and the working directory belong to the whole process, so EnvGuard and CwdGuard put
 * them back, and LoadConfigTest clears the names it depends on before its tests run.
 */
#include "config/config_loader.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "temp_dir.hpp"

namespace kavro::config {
namespace {

namespace stdfs = std::filesystem;
using test::EnvGuard;

// Without a value for each of these load_config fails. MCP_BIND is left out because it has a
// default.
constexpr const char* kRequired[] = {"KAVRO_CUSTOMER",   "MODULE_ROOT",       "SURREAL_USER",    "SURREAL_PASS",
                                     "SURREAL_ENDPOINT", "SURREAL_NAMESPACE", "SURREAL_DATABASE"};

void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and
  // closed before the caller loads the file.
  std::ofstream(p, std::ios::binary) << text;
}

// Runs with the working directory changed, restored afterwards.
class CwdGuard {
 public:
  explicit CwdGuard(const stdfs::path& dir) : old_(stdfs::current_path()) { stdfs::current_path(dir); }
  ~CwdGuard() { stdfs::current_path(old_); }

 private:
  stdfs::path old_;
};

TEST(EnvLine, SyntaxTable) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // Quotes come off only as a matching pair, so 'x" keeps both marks and a lone " stays. Nothing
  // inside a value is interpreted: $HOME, \n and # b remain as text. nullopt means the line
  // defines nothing, which differs from KEY= defining an empty value.
  const Case cases[] = {
      {"export   KEY = \"a b\" ", std::pair{std::string("KEY"), std::string("a b")}},
      {"KEY='x\"", std::pair{std::string("KEY"), std::string("'x\"")}},
      {"KEY=\"", std::pair{std::string("KEY"), std::string("\"")}},
      {"KEY=''", std::pair{std::string("KEY"), std::string("")}},
      {"KEY=", std::pair{std::string("KEY"), std::string("")}},
      {"KEY=a # b", std::pair{std::string("KEY"), std::string("a # b")}},
      {"KEY=a=b=c", std::pair{std::string("KEY"), std::string("a=b=c")}},
      {"KEY=\"$HOME\\n\"", std::pair{std::string("KEY"), std::string("$HOME\\n")}},
      {"  KEY=v\r", std::pair{std::string("KEY"), std::string("v")}},
      {"exportFOO=1", std::pair{std::string("exportFOO"), std::string("1")}},
      {"export\tA=1", std::pair{std::string("A"), std::string("1")}},
      // A vertical tab is no separator after "export", so the word stays.
      {"export\vA=1", std::pair{std::string("export\vA"), std::string("1")}},
      {"# c", std::nullopt},
      {"=x", std::nullopt},
      {"noequals", std::nullopt},
      {"export", std::nullopt},
      {"export   # note", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(parse_env_line(c.line), c.want);
  }
}

TEST(EnvText, FirstLineWinsAndTheEnvironmentWinsOverTheFile) {
  EnvGuard env;
  // The unset also makes the guard remember the name, so the value placed by apply_env_text below
  // is removed after the test.
  env.unset("KAVRO_T_A");
  env.set("KAVRO_T_B", "0");
  env.set("KAVRO_T_C", "");
  env.unset("KAVRO_T_NUL");
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal. As a plain char pointer the text would end at
  // the NUL, and the last case would only see "a".
  apply_env_text("KAVRO_T_A=1\nKAVRO_T_A=2\nKAVRO_T_B=9\r\nKAVRO_T_C=set\nKAVRO_T_NUL=a\0b\n"s);
  EXPECT_STREQ(std::getenv("KAVRO_T_A"), "1");
  EXPECT_STREQ(std::getenv("KAVRO_T_B"), "0");
  EXPECT_STREQ(std::getenv("KAVRO_T_C"), "");      // set but empty still counts as set
  EXPECT_EQ(std::getenv("KAVRO_T_NUL"), nullptr);  // a NUL cannot be placed: skipped, no crash
}

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsetting through env_ records the old values too, so variables that load_config places from
    // a file are also undone.
    for (auto* name : kRequired) env_.unset(name);
    env_.unset("KAVRO_ENV_FILE");
    env_.unset("MCP_BIND");
  }
  void set_all_required() {
    // Each value carries its variable's name, so a field filled from the wrong variable shows up
    // in a comparison.
    for (auto* name : kRequired) env_.set(name, std::string("v_") + name);
  }
  EnvGuard env_;
  test::TempDir dir_;
};

TEST_F(LoadConfigTest, NamedFileThatDoesNotExistIsNoFailure) {
  env_.set("KAVRO_ENV_FILE", (dir_.path() / "absent.env").string());
  auto missing = load_config();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "config: missing required environment variable KAVRO_CUSTOMER");

  set_all_required();
  auto loaded = load_config();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->surreal_endpoint, "v_SURREAL_ENDPOINT");
  EXPECT_EQ(loaded->mcp_bind, "127.0.0.1:7878");
}

TEST_F(LoadConfigTest, FileSuppliesVariablesAndEmptyValuesCount) {
  const auto file = dir_.path() / "k.env";
  write(file,
        "KAVRO_CUSTOMER=acme\nMODULE_ROOT=/srv/m\nSURREAL_USER=root\nSURREAL_PASS=\nSURREAL_ENDPOINT=ws://127.0.0.1:1\n"
        "SURREAL_NAMESPACE=ns\nSURREAL_DATABASE=db\nMCP_BIND=\n");
  env_.set("KAVRO_ENV_FILE", file.string());
  auto c = load_config();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->customer, "acme");
  EXPECT_EQ(c->surreal_pass, "");
  EXPECT_EQ(c->mcp_bind, "");
}

TEST_F(LoadConfigTest, ReportsTheFirstFailingVariableInOrder) {
  set_all_required();
  env_.unset("SURREAL_USER");
  env_.unset("SURREAL_DATABASE");
  env_.set("KAVRO_ENV_FILE", (dir_.path() / "absent.env").string());
  auto c = load_config();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind(), error::LibError::Kind::kConfig);
  EXPECT_EQ(c.error().text(), "config: missing required environment variable SURREAL_USER");

  // Neither byte can occur in UTF-8. SURREAL_DATABASE is still unset here, so the encoding of an
  // earlier variable is reported before the absence of a later one.
  env_.set("SURREAL_USER", "\xff\xfe");
  c = load_config();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "config: environment variable SURREAL_USER is not valid UTF-8");
}

TEST_F(LoadConfigTest, FileErrors) {
  const auto bad = dir_.path() / "bad.env";
  // The byte c3 opens a two-byte sequence, and 28, an opening bracket, cannot continue it.
  write(bad, "A=\xc3\x28\n");
  env_.set("KAVRO_ENV_FILE", bad.string());
  auto c = load_config();
  // No required variable is set either, so the file is judged before the variables.
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "io: stream did not contain valid UTF-8");

  env_.set("KAVRO_ENV_FILE", dir_.path().string());  // a directory
  c = load_config();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "io: Is a directory (os error 21)");
}

TEST_F(LoadConfigTest, ModuleRootIsTrimmedForTheSearchButKeptInTheRecord) {
  write(dir_.path() / ".kavro/dev.env", "KAVRO_CUSTOMER=from-root\n");
  set_all_required();
  // With this name unset, the customer can only come from the file under MODULE_ROOT.
  env_.unset("KAVRO_CUSTOMER");
  env_.set("MODULE_ROOT", " " + dir_.path().string() + " ");
  EXPECT_EQ(choose_env_file(), dir_.path() / ".kavro/dev.env");
  auto c = load_config();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->customer, "from-root");
  EXPECT_EQ(c->module_root, " " + dir_.path().string() + " ");
}

TEST_F(LoadConfigTest, SearchGoesUpFromTheWorkingDirectory) {
  write(dir_.path() / ".kavro/dev.env", "X=1\n");
  const auto deep = dir_.path() / "a" / "b";
  stdfs::create_directories(deep);
  // This directory holds no file, so the search has to fall back to the working directory and
  // climb two levels from a/b.
  env_.set("MODULE_ROOT", (dir_.path() / "nothing-here").string());
  // As a local it is destroyed before the fixture's dir_, so the process has left the directory by
  // then.
  CwdGuard cwd(deep);
  EXPECT_EQ(choose_env_file(), dir_.path() / ".kavro/dev.env");

  // A file in the working directory itself is named relatively.
  write(deep / ".kavro/dev.env", "X=2\n");
  EXPECT_EQ(choose_env_file(), stdfs::path(".kavro/dev.env"));
}

}  // namespace
}  // namespace kavro::config
