// Pack API routes and tool use on a fixture module: overrides, rows, the
// unlisted and unreadable cases that stay with administrators, and the
// checks of a pack's audience.json.

#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/api_audiences.hpp"
#include "temp_dir.hpp"

namespace kavro::pack::api_audiences_test {
namespace {

namespace stdfs = std::filesystem;
using test::write_file;

std::string installed_book(std::string_view id, std::string_view prefix, std::string_view overrides = "[]") {
  return fmt::format(
      R"({{"id":"{0}","name":"{0}","declared_prefix":"{1}","bound_prefix":"{1}","repository":"","source_ref":"",)"
      R"("commit":"","version":"1.0.0","installed_at":"","objects":[],"depends":[],"web":null,"touches":{{}},)"
      R"("rewritten":false,"audience_override":{2}}})",
      id, prefix, overrides);
}

std::string route(const stdfs::path& root, std::string_view path) {
  auto answer = resolve_pack_api_route(root, path);
  if (!answer) return "error: " + answer.error();
  return answer->value_or("(none)");
}

TEST(PackApiRoutes, RouteTable) {
  test::TempDir dir;
  const auto root = dir.path();
  write_file(root / ".kavro/packs/shop.json",
             installed_book("shop", "acme", R"([{"kind":"api","name":"/acme/orders","audience":"member"}])"));
  write_file(root / "system/packs/shop/pack.json", "{}");
  write_file(root / "system/packs/shop/audience.json",
             R"({"apis":[{"path":"/acme/orders","audience":"admin"},{"path":"/acme/list","audience":" member "},)"
             R"({"path":"/acme/odd","audience":"Member"},{"path":"/acme/plain"}]})");
  write_file(root / ".kavro/packs/crm.json", installed_book("crm", "crm"));  // its folder holds no audience.json
  write_file(root / "system/packs/broken/pack.json", "not json");

  struct Case {
    std::string_view path, want;
  };
  const Case cases[] = {
      {"/acme/orders", "member"},  // the override wins over the row
      {"/acme/list", "member"},    // the row trimmed
      {"/acme/odd", "admin"},      // anything but a clear member
      {"/acme/plain", "admin"},    // a row without audience
      {"/acme/unlisted", "admin"}, {"/crm/contacts", "admin"},
      {"/broken/x", "admin"},  // a pack folder the listing cannot read
      {"/ghost/x", "(none)"},      {"/acme", "(none)"},
      {"/Acme/x", "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(route(root, c.path), c.want);
  }
  write_file(root / "system/packs/shop/audience.json", "{\"apis\":[");
  EXPECT_TRUE(route(root, "/acme/list").starts_with("error: ")) << route(root, "/acme/list");
}

TEST(PackApiRoutes, ToolUseRule) {
  const InstalledPacks packs{true, {{"shop", "shop", {{"tool", "send", "admin"}}}, {"", "broken", {}}}};
  EXPECT_TRUE(pack_tool_use_rule(packs, "system/packs/shop/tools/", "lookup", "member", false));
  EXPECT_FALSE(pack_tool_use_rule(packs, "system/packs/shop/tools/", "send", "member", false));  // overridden
  EXPECT_FALSE(pack_tool_use_rule(packs, "system/packs/shop/tools/", "report", "admin", false));
  EXPECT_FALSE(pack_tool_use_rule(packs, "system/packs/ghost/tools/", "lookup", "member", false));  // not installed
  EXPECT_FALSE(pack_tool_use_rule(packs, "system/packs/broken/tools/", "lookup", "member", false));
  EXPECT_TRUE(pack_tool_use_rule(packs, "system/packs/ghost/tools/", "lookup", "admin", true));
  EXPECT_TRUE(pack_tool_use_rule(packs, "system/tools/", "lookup", "admin", false));
  EXPECT_FALSE(pack_tool_use_rule(InstalledPacks{}, "packs/shop/tools/", "lookup", "member", false));
}

TEST(PackApiChecks, AudienceFileRows) {
  test::TempDir dir;
  const auto pack = dir.path();
  const std::vector<SchemaObject> objects{{"api", "/acme/orders", std::nullopt}};
  const auto check = [&](std::string_view text, std::string_view bound = "acme") {
    write_file(pack / "audience.json", text);
    auto ok = check_pack_apis(pack, bound, "acme", objects);
    return ok ? std::string("(passed)") : ok.error();
  };
  EXPECT_EQ(check(R"({"apis":[{"path":"/acme/orders","audience":" member "}]})"), "(passed)");
  EXPECT_EQ(check(R"({"apis":[{"path":"/acme/orders","audience":"owner"}]})"), "a pack audience is admin or member");
  EXPECT_EQ(check(R"({"apis":[{"path":"/acme/orders"},{"path":"/acme/orders"}]})"),
            "pack API /acme/orders is declared twice");
  EXPECT_EQ(check(R"({"apis":[{"path":"/acme/other"}]})"), "pack API /acme/other is not defined");
  EXPECT_EQ(check(R"({"apis":[{"path":"/other/x"}]})"),
            "a pack API path must start with /acme/ and name a next segment");
  // Bound elsewhere: a row the rewrite left under the declared prefix passes
  // unless the schema still defines that path.
  EXPECT_EQ(check(R"({"apis":[{"path":"/acme/legacy"}]})", "shop"), "(passed)");
  EXPECT_EQ(check(R"({"apis":[{"path":"/acme/orders"}]})", "shop"),
            "a pack API path must start with /shop/ and name a next segment");
  EXPECT_EQ(parse_pack_audience(" member ").value(), "member");
}

}  // namespace
}  // namespace kavro::pack::api_audiences_test
