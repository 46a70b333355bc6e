/*
 * Checks how stored settings JSON becomes limit structs, without a database. The checks climb in
 * three layers: unwrapping a query answer to one object, bringing a single member into its bounds,
 * and reading whole settings objects into the git, files and archive limits. The upper layer
 * relies on the rule of the middle one, so a change to that rule shows in both sets of
 * expectations.
 */
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "limit_settings/archive_limits.hpp"
#include "limit_settings/files_limits.hpp"
#include "limit_settings/git_limits.hpp"
#include "limit_settings/settings_value.hpp"

namespace kavro::limit_settings {
namespace {

// A text that does not parse is recorded as a failure but does not stop the test; the caller goes
// on with a default value.
json::Value parse(std::string_view text) {
  auto v = json::read(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(SingleRowValue, UnwrapsOneObjectOnly) {
  struct Case {
    const char* input;
    const char* want;  // nullptr: nothing
  };
  // An array is opened one level, and only when it holds exactly one object. [{"a":1}] gives
  // {"a":1}, while [[{"a":1}]] gives nothing because its single element is again an array. An
  // empty object still counts as a value.
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {R"([{"a":1}])", R"({"a":1})"},
      {R"({})", R"({})"},
      {R"([])", nullptr},
      {R"([{"a":1},{"a":2}])", nullptr},
      {R"([[{"a":1}]])", nullptr},
      {R"([1])", nullptr},
      {R"("text")", nullptr},
      {R"(7)", nullptr},
      {R"(null)", nullptr},
      {R"(true)", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = single_row_value(parse(c.input));
    // Asserted before the comparison, so c.want is not null whenever got holds a value.
    ASSERT_EQ(got.has_value(), c.want != nullptr);
    if (got) {
      EXPECT_EQ(*got, parse(c.want));
    }
  }
}

TEST(SettingsLimit, OneRuleForEveryMember) {
  constexpr LimitBounds kFiles{1, 65536};
  struct Case {
    const char* member;  // JSON text of the stored member; nullptr: missing
    std::uint64_t want;
  };
  // Integers are clamped: 0 rises to 1, 70000 falls to 65536, and integers too long for 64 bits go
  // to the bound on their side. Whatever is not written as an integer gives the ceiling, even 12.0
  // and 1e3, whose values are whole numbers within the bounds.
  const Case cases[] = {
      {nullptr, 65536},
      {"0", 1},
      {"1", 1},
      {"300", 300},
      {"65536", 65536},
      {"70000", 65536},
      {"-5", 1},
      {"-99999999999999999999999", 1},
      {"99999999999999999999999", 65536},
      {"12.0", 65536},
      {"1e3", 65536},
      {"1E3", 65536},
      {"\"100\"", 65536},
      {"true", 65536},
      {"null", 65536},
      {"[5]", 65536},
      {"{\"v\":5}", 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member ? c.member : "missing");
    if (c.member == nullptr) {
      EXPECT_EQ(settings_limit(nullptr, kFiles), c.want);
    } else {
      const auto v = parse(c.member);
      EXPECT_EQ(settings_limit(&v, kFiles), c.want);
    }
  }
  // A floor of 0 keeps 0 and turns a negative integer into it.
  const auto zero = parse("0");
  // Clamping must happen before the value becomes unsigned: -1 has to end at 0, not wrap round to
  // a huge number that would then be cut to 100000.
  const auto negative = parse("-1");
  EXPECT_EQ(settings_limit(&zero, {0, 100000}), 0u);
  EXPECT_EQ(settings_limit(&negative, {0, 100000}), 0u);
}

TEST(LimitReaders, NothingOrANonObjectGivesTheDefaults) {
  // An empty object belongs here too: it has no members, so each limit falls back to its default.
  for (const char* text : {"[]", "null", "\"x\"", "3", "{}"}) {
    SCOPED_TRACE(text);
    const auto v = parse(text);
    EXPECT_EQ(git_limit_settings(&v), GitLimits{});
    EXPECT_EQ(files_limit_settings(&v), FilesLimits{});
    EXPECT_EQ(archive_limit_settings(&v), ArchiveLimits{});
  }
  // A null pointer is a valid argument and reads like missing settings.
  EXPECT_EQ(git_limit_settings(nullptr), GitLimits{});
  const GitLimits git{};
  EXPECT_EQ(git.repository_bytes, 33554432u);
  EXPECT_EQ(git.hosted_slots, 7u);
  EXPECT_EQ(git.hosted_objects, 264000u);
  const FilesLimits files{};
  // This default is above 4294967295, so the member does not fit in 32 bits.
  EXPECT_EQ(files.upload_bytes, 5368709120u);
  EXPECT_EQ(files.snapshot_entries_max, 4000000u);
}

TEST(LimitReaders, EachMemberHasItsOwnBounds) {
  // Each value breaks a bound in its own way: 0 rises to 1, 10 rises to 1024, 8 falls to 7 and -3
  // rises to 1. The unknown member is ignored.
  const auto git_settings =
      parse(R"({"repository_files":0,"repository_bytes":10,"hosted_slots":8,"hosted_objects":-3,"unknown":1})");
  const auto git = git_limit_settings(&git_settings);
  EXPECT_EQ(git, (GitLimits{.repository_files = 1, .repository_bytes = 1024, .hosted_slots = 7, .hosted_objects = 1}));

  // 4097 is one over the ceiling and falls to 4096, while 2048 is in range and stays.
  const auto archive_settings = parse(R"({"archive_files":4097,"archive_bytes":2048})");
  const auto archive = archive_limit_settings(&archive_settings);
  EXPECT_EQ(archive, (ArchiveLimits{.archive_files = 4096, .archive_bytes = 2048}));

  // The values mix the outcomes so that swapped bounds show up. 4096.5 and the text "9" are no
  // integers and give their ceilings, 1024 upload bytes rise to 1048576, a list depth of 5000
  // falls to 1024, and 2000, 50, 7 and 10 pass unchanged.
  const auto files_settings = parse(R"({
      "searchable_body_bytes": 1, "document_read_bytes": 2000, "create_body_bytes": 40000000,
      "text_edit_bytes": 4096.5, "upload_bytes": 1024, "list_depth_max": 5000, "list_entries_max": 0,
      "search_results_max": 50, "outline_limit_max": 100001, "grep_limit_max": "9", "grep_context_max": -1,
      "section_count_max": 7, "snapshot_depth_max": 4096, "snapshot_files_max": 10, "snapshot_entries_max": 0})");
  const auto files = files_limit_settings(&files_settings);
  EXPECT_EQ(files, (FilesLimits{.searchable_body_bytes = 1024,
                                .document_read_bytes = 2000,
                                .create_body_bytes = 33554432,
                                .text_edit_bytes = 33554432,
                                .upload_bytes = 1048576,
                                .list_depth_max = 1024,
                                .list_entries_max = 1,
                                .search_results_max = 50,
                                .outline_limit_max = 100000,
                                .grep_limit_max = 100000,
                                .grep_context_max = 0,
                                .section_count_max = 7,
                                .snapshot_depth_max = 2048,
                                .snapshot_files_max = 10,
                                .snapshot_entries_max = 1}));
}

}  // namespace
}  // namespace kavro::limit_settings
