// The pack gate on fixture module trees: one small pack per refusal, a pack
// that passes with its computed touches against a golden file, and the walk
// rules (links, .git, the archive limits).

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "json/pretty_writer.hpp"
#include "pack/archive_limits.hpp"
#include "pack/computed_touches.hpp"
#include "pack/content_checks.hpp"
#include "pack/manifest_rules.hpp"
#include "source_dir.hpp"
#include "temp_dir.hpp"

namespace kavro::pack::content_checks_test {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

// A module root with a tiny kernel schema and one pack folder, "shop",
// declared and bound under the prefix "acme".
class PackWorld {
 public:
  explicit PackWorld(std::string_view web = "null") {
    write("system/database/schema/010_kernel/tables.surql",
          "DEFINE TABLE user SCHEMAFULL COMMENT 'people';\n"
          "DEFINE TABLE acme__shared SCHEMAFULL COMMENT 'a kernel table a pack cannot take';\n");
    write("system/database/schema/900_extension/acme/x.surql",
          "DEFINE TABLE acme__extension SCHEMAFULL COMMENT 'placed by activation, not kernel';\n");
    pack("pack.json",
         fmt::format(R"({{"id":"shop","name":"shop","version":"1.0.0","prefix":"acme","kavro":"*","web":{}}})", web));
  }

  [[nodiscard]] const stdfs::path& root() const { return dir_.path(); }
  [[nodiscard]] stdfs::path pack_folder() const { return root() / "system/packs/shop"; }
  void write(std::string_view relative, std::string_view text) const { write_file(root() / relative, text); }
  void pack(std::string_view relative, std::string_view text) const { write_file(pack_folder() / relative, text); }
  [[nodiscard]] std::string refusal() const {
    auto checked = check_pack_at_prefix(root(), pack_folder(), "acme");
    return checked ? std::string("(passed)") : checked.error();
  }

 private:
  test::TempDir dir_;
};

struct RefusalCase {
  std::string_view name;
  std::string_view file;  // relative to the pack folder
  std::string_view text;
  std::string_view want;
};

TEST(PackContentChecks, EachSchemaRuleRefusesWithItsText) {
  const RefusalCase cases[] = {
      {"not define", "database/schema/a.surql", "DEFINE TABLE acme__a SCHEMAFULL COMMENT 'a';\nREMOVE TABLE acme__b;\n",
       "pack schema is DEFINE only; ALTER, REMOVE, and other statements are refused"},
      {"no comment", "database/schema/a.surql", "DEFINE TABLE acme__orders SCHEMAFULL;\n",
       "every pack DEFINE needs a COMMENT"},
      {"unprefixed", "database/schema/a.surql", "DEFINE TABLE orders SCHEMAFULL COMMENT 'o';\n",
       "a pack schema name must use the prefix acme__; table orders does not"},
      {"kernel object", "database/schema/a.surql", "DEFINE TABLE acme__shared SCHEMAFULL COMMENT 's';\n",
       "a pack cannot replace or weaken a kernel object; that refusal happens before anything is written"},
      {"pack_install scope", "database/schema/a.surql",
       "DEFINE FIELD acme__x ON pack_install TYPE option<string> COMMENT 'x';\n",
       "a pack cannot define objects on pack_install"},
      {"root scope", "database/schema/a.surql", "DEFINE FIELD acme__x ON ROOT TYPE option<string> COMMENT 'x';\n",
       "a pack cannot use that schema scope"},
      {"secret literal", "database/schema/a.surql",
       "DEFINE PARAM $acme__hook VALUE 'ghp_abcdefghijklmnopqrstuvwxyz0123456789' COMMENT 'h';\n",
       "a pack schema file contains a secret-shaped literal"},
      {"required host field", "database/schema/a.surql", "DEFINE FIELD acme__note ON user TYPE string COMMENT 'n';\n",
       "field acme__note on host table user must admit NONE or carry VALUE"},
      {".git under tools", "tools/.git/HEAD", "ref: refs/heads/main\n", "a pack cannot contain .git"},
      {"schema outside its folder", "tools/setup.surql", "DEFINE TABLE acme__a SCHEMAFULL COMMENT 'a';\n",
       "pack schema files belong in database/schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackWorld world;
    world.pack(c.file, c.text);
    EXPECT_EQ(world.refusal(), c.want);
  }
}

TEST(PackContentChecks, ExtensionAreaIsNoKernelAndHostFieldsMayBeOptional) {
  PackWorld world;
  world.pack("database/schema/a.surql",
             "-- the pack's tables\n"
             "DEFINE TABLE acme__extension SCHEMAFULL COMMENT 'e';\n"
             "define field acme__note ON user TYPE option<string> COMMENT 'n; not the end';\n"
             "DEFINE FIELD total ON acme__extension TYPE number COMMENT 'required on its own table';\n"
             "-- trailing comment\n");
  EXPECT_EQ(world.refusal(), "a pack schema name must use the prefix acme__; field total does not");
  world.pack("database/schema/a.surql",
             "DEFINE TABLE acme__extension SCHEMAFULL COMMENT 'e';\n"
             "DEFINE FIELD acme__total ON acme__extension TYPE number COMMENT 'required on its own table';\n");
  EXPECT_EQ(world.refusal(), "(passed)");
}

TEST(PackContentChecks, ALinkAnywhereIsRefused) {
  PackWorld world;
  world.pack("tools/real.md", "---\nname: real\n---\n");
  stdfs::create_symlink("real.md", world.pack_folder() / "tools/alias.md");
  EXPECT_EQ(world.refusal(), "a pack file cannot be a symlink");
}

TEST(PackContentChecks, ArchiveLimitsCountFilesAndBytes) {
  PackWorld world;
  world.pack(".git/HEAD", "the pack's own git data is not counted\n");
  for (int i = 0; i < 4095; ++i) world.pack(fmt::format("knowledge/{}.txt", i), "x");
  EXPECT_EQ(world.refusal(), "(passed)");  // pack.json and 4095 files
  world.pack("knowledge/one-more.txt", "x");
  EXPECT_EQ(world.refusal(),
            "this pack is over the archive limit of 4096 files and 33554432 bytes. An administrator changes that "
            "under Settings → Packs → Archive");
  {
    const ScopedArchiveLimits limits({10, 1000});
    EXPECT_EQ(world.refusal(),
              "this pack is over the archive limit of 10 files and 1000 bytes. An administrator changes that under "
              "Settings → Packs → Archive");
  }
  EXPECT_EQ(archive_limits_slot(), (ArchiveLimits{0, 0}));
  PackWorld small;
  small.pack("knowledge/big.txt", std::string(300, 'x'));
  {
    const ScopedArchiveLimits limits({100, 300});  // pack.json brings the total past 300
    EXPECT_EQ(small.refusal(),
              "this pack is over the archive limit of 100 files and 300 bytes. An administrator changes that under "
              "Settings → Packs → Archive");
  }
  const ScopedArchiveLimits above({5000, 1});
  EXPECT_EQ(effective_archive_limits(), (ArchiveLimits{4096, 1}));
}

TEST(PackContentChecks, ViewRulesRefuseWithTheirTexts) {
  struct Case {
    std::string_view name;
    std::string_view web;
    std::string_view want;
  };
  const Case cases[] = {
      {"core page slug", R"({"screens":"ui","views":[{"id":"acme__bots","label":"Bots"}]})",
       "a pack view slug is a lowercase word and cannot be a core page id"},
      {"public admin view",
       R"({"screens":"ui","views":[{"id":"orders","label":"O","public":true,"audience":"admin"}]})",
       "a public pack view is a member view"},
      {"public member view",
       R"({"screens":"ui","views":[{"id":"orders","label":"O","public":true,"audience":"member"}]})", "(passed)"},
      {"public view, audience with a space",
       R"({"screens":"ui","views":[{"id":"o","label":"O","public":true,"audience":"member "}]})",
       "a public pack view is a member view"},
      {"private view, audience with a space",
       R"({"screens":"ui","views":[{"id":"o","label":"O","audience":"member "}]})", "(passed)"},
      {"screens with a backslash", R"({"screens":"ui\\parts","views":[{"id":"acme__order-list","label":"L"}]})",
       "(passed)"},
      {"views need screens", R"({"views":[{"id":"orders","label":"O"}]})", "pack web.views need web.screens"},
      {"escaping screens", R"({"screens":"ui/../x"})", "a pack path escaped its folder"},
      {"twice", R"({"screens":"ui","views":[{"id":"x","label":"X"},{"id":"x","label":"Y"}]})",
       "pack view x is declared twice"},
      {"long label",
       R"({"screens":"ui","views":[{"id":"x","label":"12345678901234567890123456789012345678901234567890123456789012345678901234567890X"}]})",
       "a pack view needs a short label"},
      {"npm spec", R"({"screens":"ui","packages":["left pad"]})",
       "a pack web package is an npm name with an optional range"},
      {"frontend", R"({"frontend":{"repository":"https://example.com/x.git","path":"web"}})",
       "pack shop declares a separate screen repository. Repackage its screens into the pack. Saved files, history, "
       "and the previous web app stay."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackWorld world(c.web);
    world.pack("ui/index.tsx", "export default function App() { return null; }\n");
    world.pack("ui/parts/index.tsx", "export default 2;\n");
    EXPECT_EQ(world.refusal(), c.want);
  }
}

TEST(PackContentChecks, AViewAnotherInstalledPackHoldsIsRefused) {
  PackWorld world(R"({"screens":"ui","views":[{"id":"orders","label":"Orders"}]})");
  world.pack("ui/index.tsx", "export default 1;\n");
  const auto book = [](std::string_view id) {
    return fmt::format(
        R"({{"id":"{0}","name":"{0}","declared_prefix":"{0}","bound_prefix":"{0}","repository":"","source_ref":"",)"
        R"("commit":"","version":"1.0.0","installed_at":"","objects":[],"depends":[],)"
        R"("web":{{"screens":"ui","views":[{{"id":"orders","label":"Theirs"}}]}},"touches":{{}},"rewritten":false}})",
        id);
  };
  world.write(".kavro/packs/shop.json", book("shop"));
  EXPECT_EQ(world.refusal(), "(passed)");  // its own installed copy
  world.write(".kavro/packs/crm.json", book("crm"));
  EXPECT_EQ(world.refusal(), "pack view orders is already installed");
}

TEST(PackContentChecks, ToolsAndApisOfThePackAreChecked) {
  PackWorld world;
  world.write("system/tools/report.md", "---\nname: report\n---\n");
  world.pack("tools/report.md", "---\naudience: member\n---\n");
  EXPECT_EQ(world.refusal(), "pack tool report already exists in this module");
  world.write("system/packs/crm/tools/lookup.md", "---\n---\n");
  world.pack("tools/report.md", "");
  stdfs::rename(world.pack_folder() / "tools/report.md", world.pack_folder() / "tools/lookup.md");
  EXPECT_EQ(world.refusal(), "pack tool lookup already exists in this module");
  stdfs::remove(world.pack_folder() / "tools/lookup.md");
  world.pack("tools/send.md", "---\naudience: \"\"\n---\n");
  EXPECT_EQ(world.refusal(), "a pack audience is admin or member");
  stdfs::remove(world.pack_folder() / "tools/send.md");
  world.pack("audience.json", R"({"apis":[{"path":"/acme/orders","audience":"member"}]})");
  EXPECT_EQ(world.refusal(), "pack API /acme/orders is not defined");
  world.pack("database/schema/api.surql",
             "DEFINE API \"/acme/orders\" FOR get THEN { RETURN {}; } COMMENT 'orders';\n");
  EXPECT_EQ(world.refusal(), "(passed)");
}

TEST(PackContentChecks, TouchesOfAFixturePackMatchTheGoldenFile) {
  PackWorld world(R"({"screens":"ui","packages":["react@^18.2.0"],"views":[{"id":"orders","label":"Orders"}]})");
  world.pack(
      "database/schema/orders.surql",
      "DEFINE TABLE acme__orders SCHEMAFULL COMMENT 'orders';\n"
      "DEFINE FIELD acme__total ON acme__orders TYPE option<number> COMMENT 'see https://docs.example.org/total.';\n");
  world.pack("tools/lookup.md", "---\naudience: member\n---\nCalls https://api.crm.example.com/v1?x=1\n");
  world.pack("heartbeats/daily.md", "---\nschedule: daily\n  run_as: 'ops'  \n---\nbody\n");
  world.pack("bots/triage.md",
             "---\nname: Triage\nsummary: Sorts incoming orders\nconnections:\n"
             "  - name: crm\n    url: https://mcp.crm.example.com/mcp\n---\nSort them.\n");
  world.pack("ui/index.tsx",
             "const r = await fetch('/api/app/orders?id=1');\nconst cdn = \"https://\" + \"cdn.example.net\";\n");
  world.pack("ui/parts/list.tsx", "export const List = 1;\n");
  auto checked = check_pack_at_prefix(world.root(), world.pack_folder(), "acme");
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(checked->schema_files.front().path, "orders.surql");
  EXPECT_EQ(checked->touches.fields, (std::vector<std::string>{"acme__orders.acme__total"}));
  // Touches name a field by its table, a dot and its name, whatever objects
  // the caller hands over.
  auto manifest = parse_pack_manifest(world.pack_folder());
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  auto touches = compute_pack_touches(world.root(), world.pack_folder(), *manifest,
                                      {{"table", "acme__orders", std::nullopt}, {"field", "total", "orders"}},
                                      checked->schema_files);
  ASSERT_TRUE(touches.has_value()) << touches.error();
  json::Value object = json::Value::object({});
  write_touches_field(object, *touches);
  const auto golden = test::source_dir() / "services/lib/test/pack/golden/touches.json";
  EXPECT_EQ(json::write_pretty(object) + "\n", read_file(golden));
}

TEST(PackTreeHelpers, ConflictsAndScreenNotices) {
  test::TempDir dir;
  write_file(dir.path() / "a.md", "one\n<<<<<<< ours\ntwo\n");
  write_file(dir.path() / "sub/b.md", ">>>>>>> theirs\r\n");
  write_file(dir.path() / "c.md", "<<<<<<<\n=======\n");
  auto listed = list_conflicted_pack_files(dir.path());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(*listed, (std::vector<std::string>{"a.md", "sub/b.md"}));
  EXPECT_EQ(separate_screen_repository_notice({"b", "a", "b"}),
            "packs a, b declare a separate screen repository. Repackage their screens into each pack. Saved files, "
            "history, and the previous web app stay.");
}

}  // namespace
}  // namespace kavro::pack::content_checks_test
