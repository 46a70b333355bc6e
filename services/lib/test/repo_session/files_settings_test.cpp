// Settings → Files read through a request session at the moment of use.

#include <gtest/gtest.h>

#include "file_world.hpp"
#include "limit_settings/session_settings.hpp"
#include "run_awaitable.hpp"

namespace kavro::limit_settings {
namespace {

using test::run;

// Uses its own world, not the shared one, because it redefines the getter and finally removes it,
// and both changes are schema-wide.
TEST(LoadFilesSettings, ReadsTheGetterEachTimeAndRefusesOtherShapes) {
  test::FileWorld world;
  const auto alice = world.session_as("alice");
  auto limits = run(load_files_settings(alice));
  ASSERT_TRUE(limits) << limits.error();
  // With nothing set yet, the result equals a default-constructed FilesLimits.
  EXPECT_EQ(*limits, FilesLimits{});

  world.sql(
      "RETURN fn::files_settings_set({ snapshot_depth_max: 3, "
      "list_entries_max: 20 });");
  // The session is the one opened before the settings changed, so values kept from the first read
  // would fail here.
  limits = run(load_files_settings(alice));
  ASSERT_TRUE(limits) << limits.error();
  EXPECT_EQ(limits->snapshot_depth_max, 3u);
  EXPECT_EQ(limits->list_entries_max, 20u);

  struct Case {
    std::string_view answer;
    std::string_view error;  // empty: read, with list_depth_max 7
  };
  // An object counts bare or as the sole element of an array, and unknown keys such as other are
  // ignored. An empty array, two elements, a null or a non-object is refused with one fixed text.
  const Case cases[] = {
      {"[{ list_depth_max: 7 }]", ""},
      {"{ list_depth_max: 7, other: 'x' }", ""},
      {"NULL", "could not read Settings → Files"},
      {"[]", "could not read Settings → Files"},
      {"[{ list_depth_max: 7 }, {}]", "could not read Settings → Files"},
      {"[1]", "could not read Settings → Files"},
      {"'text'", "could not read Settings → Files"},
  };
  for (const auto& c : cases) {
    // OVERWRITE replaces the previous case's getter, so no case depends on the one before it.
    world.sql("DEFINE FUNCTION OVERWRITE fn::files_settings_get() { RETURN " + std::string(c.answer) +
              "; } PERMISSIONS FULL;");
    auto read = run(load_files_settings(alice));
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.answer << ": " << read.error();
      EXPECT_EQ(read->list_depth_max, 7u) << c.answer;
      // A field missing from the answer takes its default instead of failing the read.
      EXPECT_EQ(read->snapshot_depth_max, FilesLimits{}.snapshot_depth_max) << c.answer;
    } else {
      ASSERT_FALSE(read) << c.answer;
      EXPECT_EQ(read.error(), c.error) << c.answer;
    }
  }
  // An answer of the wrong shape is still a completed query, so none of the refusals above marks
  // the session uncertain.
  EXPECT_FALSE(alice.is_uncertain());

  // A schema without the getter: the database's own text; the refusal the
  // database answered leaves the session usable.
  world.sql("REMOVE FUNCTION fn::files_settings_get;");
  auto missing = run(load_files_settings(alice));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "could not read Settings → Files: target module operation failed: "
            "database: SurrealDB query error: "
            "\"Function 'fn::files_settings_get' not found: The function "
            "'fn::files_settings_get' does not exist\"");
  EXPECT_FALSE(alice.is_uncertain());
}

}  // namespace
}  // namespace kavro::limit_settings
