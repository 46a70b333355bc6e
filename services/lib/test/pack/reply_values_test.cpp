// The members pack records put into the pack tool's reply values: keys in
// byte order at every level, and nothing of what the files leave out.

#include <string>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "pack/install_record.hpp"
#include "pack/pack_touches.hpp"
#include "pack/pack_web.hpp"
#include "pack/utc_timestamp.hpp"

namespace kavro::pack {
namespace {

// Printed in stored order, so the order the members were built in shows.
std::string stored(const json::Value& value) { return json::write_compact(value); }

TEST(PackReplyValues, WebAndDependsListMembersInByteOrder) {
  Web web;
  web.screens = "screens";
  web.frontend = WebRepo{"https://git.example.test/s.git", "ui"};
  web.packages = {"chart-kit"};
  web.views = {WebView{"pipeline", "Pipeline", true, false, "member"}, WebView{"quote", "Quote", false, true, {}}};
  json::Value reply = json::Value::object({});
  serialize_pack_web(reply, web);
  serialize_pack_depends(reply, {Depend{"crm", ">=1.0.0"}});
  EXPECT_EQ(stored(reply),
            R"({"depends":[{"id":"crm","version":">=1.0.0"}],"web":{"frontend":{"path":"ui",)"
            R"("repository":"https://git.example.test/s.git"},"packages":["chart-kit"],"screens":"screens",)"
            R"("views":[{"audience":"member","hidden":false,"id":"pipeline","label":"Pipeline","public":true},)"
            R"({"hidden":true,"id":"quote","label":"Quote","public":false}]}})");

  // Setting a member again replaces it; an empty section stays an empty object.
  serialize_pack_web(reply, Web{});
  serialize_pack_depends(reply, {});
  EXPECT_EQ(stored(reply), R"({"depends":[],"web":{}})");
  serialize_pack_web(reply, std::nullopt);
  EXPECT_EQ(stored(reply), R"({"depends":[],"web":null})");
}

TEST(PackReplyValues, TouchesAndObjectsLeaveOutWhatTheFilesLeaveOut) {
  Touches touches;
  touches.tables = {"t"};
  touches.apis = {"/s/a"};
  json::Value reply = json::Value::object({});
  serialize_pack_touches(reply, touches);
  serialize_pack_objects(reply, {SchemaObject{"table", "t", {}}, SchemaObject{"field", "f", "t"}});
  EXPECT_EQ(stored(reply),
            R"({"objects":[{"kind":"table","name":"t"},{"kind":"field","name":"f","scope":"t"}],)"
            R"("touches":{"apis":["/s/a"],"bots":[],"fields":[],"functions":[],"heartbeats":[],"hosts":[],)"
            R"("npm":[],"pages":[],"secrets":[],"tables":["t"],"tools":[]}})");

  Touches copy = clone_touches(touches);
  copy.tables.push_back("u");
  EXPECT_EQ(touches.tables, std::vector<std::string>{"t"});
}

TEST(PackReplyValues, InstallRecordMembersStandInByteOrderAndOptionalOnesOnlyWhenSet) {
  InstallRecord record;
  record.id = "crm";
  record.name = "crm";
  record.bound_prefix = "crm";
  auto value = install_record_to_value(record);
  std::vector<std::string> names;
  for (const auto& member : value.members()) names.push_back(member.name);
  EXPECT_EQ(names, (std::vector<std::string>{"bound_prefix", "commit", "declared_prefix", "depends", "id",
                                             "installed_at", "name", "objects", "repository", "rewritten", "source_ref",
                                             "touches", "version", "web"}));
  EXPECT_TRUE(value.find("web")->is_null());

  record.pending_commit = "abc";
  record.pending_paths = {"tools/a.md"};
  record.frontend_commit = "def";
  record.audience_override = {AudienceOverride{"tool", "t", "member"}};
  value = install_record_to_value(record);
  names.clear();
  for (const auto& member : value.members()) names.push_back(member.name);
  EXPECT_EQ(names.size(), 18u);
  EXPECT_EQ(names.front(), "audience_override");
  EXPECT_EQ(stored(*value.find("audience_override")), R"([{"audience":"member","kind":"tool","name":"t"}])");
}

TEST(PackTimestamp, IsZeroPaddedUtcToTheSecond) {
  EXPECT_EQ(format_utc_timestamp(1740819907), "2025-03-01T09:05:07Z");
  EXPECT_EQ(format_utc_timestamp(-5), "1970-01-01T00:00:00Z");
  const std::string now = utc_timestamp();
  ASSERT_EQ(now.size(), 20U);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace kavro::pack
