// The environment rules, read from this process's own environment.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/place_env.hpp"

namespace kavro::place {
namespace {

// Every test starts from the same environment: four variables set, SURREAL_DATABASE and
// SURREAL_NAMESPACE unset. The environment belongs to the whole process, so these tests must not
// run in parallel threads.
class PlaceEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing comes first because only four of the six names are set below; a SURREAL_DATABASE
    // inherited from the shell would otherwise reach the tests.
    for (const char* name : kNames) ::unsetenv(name);
    ::setenv("MODULE_ROOT", "/srv/m", 1);
    ::setenv("SURREAL_ENDPOINT", " http://db ", 1);
    ::setenv("SURREAL_USER", "u", 1);
    ::setenv("SURREAL_PASS", "p", 1);
  }
  void TearDown() override {
    // This unsets the names and does not restore values the process started with.
    for (const char* name : kNames) ::unsetenv(name);
  }
  // A test that sets a further variable must add it here, or the value leaks into later tests.
  static constexpr const char* kNames[] = {"MODULE_ROOT",  "SURREAL_ENDPOINT", "SURREAL_USER",
                                           "SURREAL_PASS", "SURREAL_DATABASE", "SURREAL_NAMESPACE"};
};

TEST_F(PlaceEnvTest, RequiredValuesUntrimmedOptionalBlankIsUnset) {
  struct Case {
    const char* database;  // nullptr: unset
    std::string want;
  };
  // Blankness alone selects the default: three spaces give "main", while " main " keeps its outer
  // spaces.
  const Case cases[] = {{nullptr, "main"}, {"", "main"}, {"   ", "main"}, {" main ", " main "}, {"stage2", "stage2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database ? c.database : "(unset)");
    if (c.database) {
      ::setenv("SURREAL_DATABASE", c.database, 1);
    } else {
      ::unsetenv("SURREAL_DATABASE");
    }
    auto env = runtime::read_database_env();
    ASSERT_TRUE(env) << env.error().message();
    EXPECT_EQ(env->database, c.want);
    EXPECT_EQ(env->endpoint, " http://db ");
    // Derived from the fixture's MODULE_ROOT, /srv/m.
    EXPECT_EQ(env->placement_dir, "/srv/m/.kavro-placement");
  }
}

TEST_F(PlaceEnvTest, FirstMissingOrBlankVariableInReadingOrder) {
  ::setenv("SURREAL_USER", "   ", 1);
  ::unsetenv("SURREAL_PASS");
  // Both variables are bad at this point, so naming SURREAL_USER pins that it is checked before
  // SURREAL_PASS.
  auto blank = runtime::read_database_env();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "environment variable SURREAL_USER is empty");
  EXPECT_TRUE(blank.error().causes().empty());

  ::setenv("SURREAL_USER", "u", 1);
  auto missing = runtime::read_database_env();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing required environment variable SURREAL_PASS");
  // Unlike a blank value, a missing one carries an underlying cause.
  EXPECT_EQ(missing.error().causes().size(), 1u);

  ::setenv("SURREAL_PASS", "\xff", 1);  // not valid Unicode counts as missing
  auto invalid = runtime::read_database_env();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "missing required environment variable SURREAL_PASS");
}

TEST_F(PlaceEnvTest, NamespaceNoteOnlyForAnotherName) {
  struct Case {
    const char* ns;
    std::string note;
  };
  // The comparison is exact: " root" with its leading space counts as another name, while an empty
  // value stays silent.
  const Case cases[] = {
      {"root", ""},
      {"", ""},
      {"x", "note: SURREAL_NAMESPACE=x ignored; the root module's namespace is `root`\n"},
      {" root", "note: SURREAL_NAMESPACE= root ignored; the root module's namespace is `root`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    ::setenv("SURREAL_NAMESPACE", c.ns, 1);
    ::testing::internal::CaptureStderr();
    auto env = runtime::read_database_env();
    // Ends the capture, which must happen before the next pass starts a new one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.note);
    // An ignored namespace does not fail the read.
    EXPECT_TRUE(env);
  }
}

TEST(PlaceEnvConfigTest, LocalConfigWithDatabase) {
  auto env = runtime::with_database(runtime::local_env_config("u", "p", "http://db/", "/m"), "stage");
  EXPECT_EQ(env.customer, "local-stack");
  EXPECT_EQ(env.module_root, "/m");
  EXPECT_EQ(env.surreal_user, "u");
  EXPECT_EQ(env.surreal_pass, "p");
  // The trailing slash is kept as passed.
  EXPECT_EQ(env.surreal_endpoint, "http://db/");
  EXPECT_EQ(env.surreal_namespace, "root");
  EXPECT_EQ(env.surreal_database, "stage");
  EXPECT_EQ(env.mcp_bind, "127.0.0.1:17878");
}

}  // namespace
}  // namespace kavro::place
