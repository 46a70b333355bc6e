// What a service's log says of a schema sync: one whole line, whatever the
// tool printed.

#include <gtest/gtest.h>

#include "log/logger.hpp"
#include "schema_apply/apply_driver.hpp"

namespace kavro::schema_apply {
namespace {

// Counts matches that don't overlap, since each search resumes past the whole previous match: "aa"
// is found once in "aaa". `what` must not be empty, or the position would never advance.
std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(SyncOutputLog, OneLineSaysHowManyFilesWereApplied) {
  log::InstallOptions options;
  options.filter = "info";
  // The expectations below compare plain text, which colour codes within a line could break.
  options.colour = false;
  (void)log::install(options);  // once per program; a second install changes nothing

  ::testing::internal::CaptureStderr();
  log_sync_output("/srv/modules/kid",
                  "applied database/schema/005_params/a.surql\napplied database/schema/010_functions/b.surql\n"
                  "applied database/schema/020_tables/c.surql\n",
                  "");
  const auto quiet = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(quiet, "\n"), 1u) << quiet;
  // The newline straight after `files=3` is part of the match, so it also proves that no `said` or
  // `stderr` field follows the count here.
  EXPECT_NE(quiet.find(" info kavro_lib::schema_apply: SCHEMA_SYNC_APPLIED module_root=/srv/modules/kid files=3\n"),
            std::string::npos)
      << quiet;
  EXPECT_EQ(quiet.find("database/schema/"), std::string::npos)  // absence-marker: structural (the tool's paths)
      << quiet;

  ::testing::internal::CaptureStderr();
  log_sync_output("/srv/modules/kid", "schema already in sync\n",
                  "detected 2 stale managed entities; rerun without --no-prune to remove\n");
  const auto warned = ::testing::internal::GetCapturedStderr();
  // Both inputs end in a newline, yet one is captured: the tool's own line breaks must not split
  // the entry.
  EXPECT_EQ(count_of(warned, "\n"), 1u) << warned;
  EXPECT_NE(warned.find(" warning kavro_lib::schema_apply: SCHEMA_SYNC_APPLIED module_root=/srv/modules/kid files=0 "
                        "said=\"schema already in sync\" stderr=\"detected 2 stale"),
            std::string::npos)
      << warned;

  ::testing::internal::CaptureStderr();
  // Blank output with an empty stderr logs nothing at all, not a line with `files=0`.
  log_sync_output("/srv/modules/kid", " \n", "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kavro::schema_apply
