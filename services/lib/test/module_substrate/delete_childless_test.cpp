// The disk half of a childless module's cleanup: a repository directory is
// removed only when it proves to be this child's lifetime (or may be
// adopted), always through its aside name, and every outcome is one line;
// and the receipt's JSON.

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "json/writer.hpp"
#include "module_files/module_identity.hpp"
#include "module_substrate/child_retirement.hpp"
#include "module_substrate/delete_childless.hpp"
#include "temp_dir.hpp"

namespace kavro::module_substrate {
namespace {

namespace stdfs = std::filesystem;
using module::ModuleId;
constexpr std::string_view kInc = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kOtherInc = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a00";

// The parent module's folder, holding its child's.
struct Repo {
  test::TempDir tmp;
  stdfs::path dir = tmp.path() / "system/modules/kid";
  stdfs::path aside = tmp.path() / "system/modules/.kavro-deleted-kid";
  Repo() { test::write_file(dir / "notes/a.md", "a"); }
};

// The lines reach the client: they name the paths as the parent module's
// files do, never where the files lie on the machine.
constexpr std::string_view kShownDir = "system/modules/kid";
constexpr std::string_view kShownAside = "system/modules/.kavro-deleted-kid";

TEST(RetireChildRepository, OnlyThisLifetimeIsRemovedAndAlwaysThroughItsAside) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> stamped;  // incarnation written first, or unmarked
    bool adopt;
    bool removed;
    std::vector<std::string> cleaned, remaining;  // "{dir}" and "{aside}" stand for the paths as shown
  };
  const Case cases[] = {
      {"this lifetime", kInc, false, true, {"repo:{aside}"}, {}},
      {"another lifetime", kOtherInc, false, false, {}, {}},
      {"unmarked, no adoption", std::nullopt, false, false, {}, {"repo:ownership_unproven:{dir}"}},
      {"unmarked, adopted", std::nullopt, true, true, {"repo:{aside}"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    if (c.stamped) {
      ASSERT_TRUE(module_files::write_module_identity(r.dir, "kid", *c.stamped));
    }
    CleanupLines lines;
    retire_child_repository(r.dir, r.tmp.path(), ModuleId("kid"), kInc, c.adopt, lines);
    auto fill = [&](std::vector<std::string> want) {
      for (auto& w : want) {
        if (auto at = w.find("{aside}"); at != std::string::npos) w.replace(at, 7, kShownAside);
        if (auto at = w.find("{dir}"); at != std::string::npos) w.replace(at, 5, kShownDir);
      }
      return want;
    };
    EXPECT_EQ(lines.cleaned, fill(c.cleaned));
    EXPECT_EQ(lines.remaining, fill(c.remaining));
    EXPECT_EQ(stdfs::exists(r.dir), !c.removed);
    EXPECT_FALSE(stdfs::exists(r.aside));
  }
}

TEST(RetireChildRepository, AnOldAsideIsClearedFirst) {
  Repo r;
  ASSERT_TRUE(module_files::write_module_identity(r.dir, "kid", kInc));
  test::write_file(r.aside / "old.txt", "old");
  CleanupLines lines;
  retire_child_repository(r.dir, r.tmp.path(), ModuleId("kid"), kInc, false, lines);
  EXPECT_EQ(lines.cleaned,
            (std::vector<std::string>{"repo_aside:" + std::string(kShownAside), "repo:" + std::string(kShownAside)}));
  EXPECT_TRUE(lines.remaining.empty());
  EXPECT_FALSE(stdfs::exists(r.dir));
}

TEST(ModulePathText, APathIsNamedAsTheModuleNamesIt) {
  const stdfs::path module = "/srv/kavro/root/system/modules/team";
  struct Case {
    stdfs::path path;
    std::string want;
  };
  const Case cases[] = {
      {module / "system/modules/.kavro-deleted-x", "system/modules/.kavro-deleted-x"},
      {module / "modules/kid", "modules/kid"},
      {module / "system/../system/modules/kid", "system/modules/kid"},
      // Outside the module's folder: its last name, nothing of the machine.
      {"/srv/kavro/other/system/modules/kid", "kid"},
      {module / "../team-2/x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(module_path_text(c.path, module), c.want);
  }
}

TEST(RemoveRecorded, AbsentWritesNothingAndAFailureCarriesItsReason) {
  test::TempDir tmp;
  CleanupLines lines;
  remove_tree_recorded(tmp.path() / "none", "generation:kid", lines);
  remove_file_recorded(tmp.path() / "none.json", "refresh:kid", lines);
  EXPECT_TRUE(lines.cleaned.empty() && lines.remaining.empty());

  test::write_file(tmp.path() / "locked/inner/f", "x");
  stdfs::permissions(tmp.path() / "locked/inner", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  remove_tree_recorded(tmp.path() / "locked", "generation:kid", lines);
  std::error_code ignored;
  stdfs::permissions(tmp.path() / "locked/inner", stdfs::perms::owner_all, ignored);
  if (::geteuid() != 0) {  // root removes it anyway
    ASSERT_EQ(lines.remaining.size(), 1u);
    EXPECT_TRUE(lines.remaining[0].starts_with("generation:kid:")) << lines.remaining[0];
  }
}

TEST(DeleteChildlessReceipt, MembersInKeyOrderAndNullsForMissingNames) {
  DeleteChildlessReceipt receipt{
      "deleted", "root", "kid", std::nullopt, std::nullopt, CleanupLines{{"registry:module:kid", "namespace:kid"}, {}}};
  EXPECT_EQ(json::write_compact(delete_childless_receipt_json(receipt)),
            R"({"child":"kid","cleaned":["registry:module:kid","namespace:kid"],"key":null,"module":"root",)"
            R"("name":null,"recovery":"Restoration requires an instance backup. This operation does not create a )"
            R"(recycle bin.","remaining":[],"status":"deleted"})");
}

// The row's parent as the engine casts it: an id that holds a hyphen or is
// digits alone comes in backticks.
TEST(RetireChildModule, TheParentIsReadInEverySpellingOfItsId) {
  const std::pair<std::string, std::string> cases[] = {
      {"module:team", "team"},
      {"module:`twin-one`", "twin-one"},
      {"module:`123`", "123"},
      {"module:\xE2\x9F\xA8"
       "0team\xE2\x9F\xA9",
       "0team"},
      {"module:module:team", "team"},
      {"team", "team"},
  };
  for (const auto& [parent, want] : cases) {
    SCOPED_TRACE(parent);
    EXPECT_EQ(strip_module_prefix(parent), want);
  }
}

}  // namespace
}  // namespace kavro::module_substrate
