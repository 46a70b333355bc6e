// The limit settings as the module database keeps them: getters answer the
// ceilings until an administrator lowers a limit, stored values stay within
// the ceilings, and the library's readers read the getters' answers through
// the database client.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/env_config.hpp"
#include "db/connection.hpp"
#include "db_client_fixture.hpp"
#include "json/reader.hpp"
#include "kernel_test_fixture.hpp"
#include "limit_settings/archive_limits.hpp"
#include "limit_settings/files_limits.hpp"
#include "limit_settings/git_limits.hpp"
#include "limit_settings/query_settings_value.hpp"
#include "limit_settings/settings_value.hpp"
#include "run_awaitable.hpp"

namespace kavro::test {
namespace {

using limit_settings::ArchiveLimits;
using limit_settings::FilesLimits;
using limit_settings::GitLimits;

// Converts by printing and reading again: the fixture answers in nlohmann's type, while the limit
// readers take the library's own.
json::Value to_value(const nlohmann::json& j) { return *json::read(j.dump()); }

using SettingsTest = KernelTest;

TEST_F(SettingsTest, GettersAnswerTheBuiltInCeilingsUntilLowered) {
  const auto git = to_value(as_value(person(), "RETURN fn::git_settings_get();"));
  const auto files = to_value(as_value(person(), "RETURN fn::files_settings_get();"));
  const auto packs = to_value(as_value(person(), "RETURN fn::pack_settings_get();"));
  // Every key present with the reader's default.
  EXPECT_EQ(limit_settings::git_limit_settings(&git), GitLimits{});
  EXPECT_EQ(limit_settings::files_limit_settings(&files), FilesLimits{});
  EXPECT_EQ(limit_settings::archive_limit_settings(&packs), ArchiveLimits{});
  // The comparisons above would also pass for a getter that left a member out, since the readers
  // put the default in its place. The member counts catch that, and a getter that gains a member
  // has to be counted here too.
  EXPECT_EQ(git.members().size(), 4u);
  EXPECT_EQ(files.members().size(), 15u);
  EXPECT_EQ(packs.members().size(), 2u);
  EXPECT_EQ(as_value(person(), "RETURN fn::ui_settings_get();"),
            nlohmann::json::parse(R"({"live_frame_max_bytes":33554432,"live_operation_secs":3600})"));
  EXPECT_EQ(as_value(agent(), "RETURN fn::advanced_settings_get();"),
            nlohmann::json::parse(R"({"web_app_output_bytes":67108864,"web_app_output_files":4096})"));

  // Both values are in range for their members. 500 replaces the ceiling, and 0 is kept as it
  // stands because grep_context_max has a floor of 0.
  as_value(admin(), "RETURN fn::files_settings_set({ list_entries_max: 500, grep_context_max: 0 });");
  // Read as a different user from the one who stored the values, so the change is seen to hold for
  // the whole module.
  const auto lowered = to_value(as_value(writer(), "RETURN fn::files_settings_get();"));
  const auto limits = limit_settings::files_limit_settings(&lowered);
  EXPECT_EQ(limits.list_entries_max, 500u);
  EXPECT_EQ(limits.grep_context_max, 0u);
  // A member the administrator did not name keeps its ceiling.
  EXPECT_EQ(limits.search_results_max, 100000u);
}

TEST_F(SettingsTest, StoredValuesStayWithinTheCeilingsAndWithAdministrators) {
  struct Case {
    const char* name;
    const char* sql;
  };
  // Storing refuses what the library's readers would bend into range: 65537 files is one above the
  // ceiling of 65536, and 1024 upload bytes is below the floor of 1048576. Fractions, texts and
  // unknown members are refused as well, so a stored row never needs the readers' fallback because
  // of these calls.
  const Case refused[] = {
      {"above the ceiling", "RETURN fn::git_settings_set({ repository_files: 65537 });"},
      {"below the floor", "RETURN fn::files_settings_set({ upload_bytes: 1024 });"},
      {"hosted slots above their ceiling", "RETURN fn::git_settings_set({ hosted_slots: 8 });"},
      {"a fraction", "RETURN fn::pack_settings_set({ archive_files: 1.5 });"},
      {"a text", "RETURN fn::ui_settings_set({ live_operation_secs: '60' });"},
      {"an unknown member", "RETURN fn::advanced_settings_set({ build_threads: 4 });"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(first_error(as(admin(), c.sql)), "");
  }
  // The setter answers the settings after the change, so the member can be read straight from its
  // result.
  EXPECT_EQ(as_value(admin(), "RETURN fn::git_settings_set({ hosted_slots: 3 }).hosted_slots;"), 3);
  // Not for anyone else.
  EXPECT_NE(first_error(as(person(), "RETURN fn::git_settings_set({ hosted_slots: 1 });")), "");
  // Still 3, not 1: the refused call left the stored value alone.
  EXPECT_EQ(as_value(person(), "RETURN fn::git_settings_get().hosted_slots;"), 3);
}

TEST_F(SettingsTest, StorageCap) {
  // With no cap stored the getter answers NONE, and an object drops a member whose value is NONE,
  // so the result is {} and not a member holding null.
  EXPECT_EQ(as_value(person(), "RETURN { canonical_bytes: fn::module_storage_cap_get() };"), nlohmann::json::object());
  EXPECT_EQ(as_value(admin(), "RETURN fn::module_storage_cap_set(1048576);"), 1048576);
  EXPECT_EQ(as_value(person(), "RETURN { canonical_bytes: fn::module_storage_cap_get() };"),
            nlohmann::json::parse(R"({"canonical_bytes":1048576})"));
  // The cap is not one of the advanced settings' members, and only
  // administrators set or clear it.
  EXPECT_EQ(as_value(admin(), "RETURN fn::advanced_settings_get();").size(), 2u);
  // Clearing the cap counts as setting it, so it is refused to a plain user just like a number.
  EXPECT_NE(first_error(as(person(), "RETURN fn::module_storage_cap_set(NONE);")), "");
  EXPECT_NE(first_error(as(admin(), "RETURN fn::module_storage_cap_set(-1);")), "");
  as_value(admin(), "RETURN fn::module_storage_cap_set(null);");
  // After the administrator's null the getter is back to answering no value, which arrives here as
  // a JSON null.
  EXPECT_EQ(root_value("RETURN fn::module_storage_cap_get();"), nullptr);
}

TEST_F(SettingsTest, ReadThroughTheDatabaseClient) {
  auto client = run(db::connect_database(test_env_config(db(), module_root().string())));
  ASSERT_TRUE(client) << client.error().text();

  // Written straight to the row as root, past the setter, so the 12 read below can only have come
  // through the getter and the client.
  root("UPSERT pack_settings:current SET archive_files = 12;");
  const auto& packs = limit_settings::kPacksSection;
  auto settings = run(limit_settings::query_settings_value(*client, packs.query, packs.label));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(limit_settings::archive_limit_settings(&*settings).archive_files, 12u);

  // The texts a caller reports when the read fails, or answers no object.
  auto failed =
      run(limit_settings::query_settings_value(*client, "RETURN fn::nope_settings_get();", "Settings → Nope"));
  // The function does not exist, so the database's own error follows the label. Only the prefix is
  // compared, because the rest is the engine's wording.
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not read Settings → Nope: database: ")) << failed.error();
  // The query itself succeeds here, but two objects are not one settings row. The error then
  // carries the label alone, with no database cause after it.
  auto two = run(limit_settings::query_settings_value(*client, "RETURN [{}, {}];", "Settings → Files"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "could not read Settings → Files");
}

}  // namespace
}  // namespace kavro::test
