// delete_directory against the front with the kernel schema and real
// folders: preview, confirmation, and every way a confirmation is refused
// with the folder left in place.

#include "file_tools/delete_directory.hpp"

#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "file_tool_call.hpp"
#include "file_world.hpp"

namespace kavro::file_tools {
namespace {

namespace stdfs = std::filesystem;
using test::call_tool;
using test::reply_json;

// Without a revision the key is left out of the arguments altogether, while an empty string is
// sent as it is. The tests need both forms, since both must lead to a preview.
std::string del(const request::RequestSession& s, std::string_view path, std::optional<std::string> revision = {}) {
  nlohmann::json args{{"module", "m"}, {"path", path}};
  if (revision) args["revision"] = *revision;
  return call_tool("delete_directory", std::move(args), s);
}

// Both refusals are compared as whole strings, so a change in wording or key order breaks these
// tests.
const std::string kStale =
    R"(error: {"detail":"folder changed since confirmation; call again without revision to preview","error":"stale_revision"})";
const std::string kNotEmpty =
    R"(error: {"detail":"delete_directory removes only an explicitly selected empty folder","error":"not_empty"})";

// The file world is shared between tests, so this one works under its own folder, dd, and the next
// under dk.
TEST(DeleteDirectory, PreviewThenConfirmRemovesAnEmptyFolder) {
  const auto& world = kavro::test::shared_file_world();
  const auto boss = world.session_as("boss");
  stdfs::create_directories(world.module_dir() / "dd/empty");

  const auto preview = reply_json(del(boss, "dd/empty"));
  EXPECT_EQ(preview["canonical_status"], "preview");
  EXPECT_EQ(preview["empty"], true);
  EXPECT_EQ(preview["file_count"], 0);
  EXPECT_EQ(preview["path"], "dd/empty");
  const std::string revision = preview["revision"];
  EXPECT_EQ(revision.size(), 64u);
  // An empty revision previews again; nothing is deleted by a preview.
  EXPECT_EQ(reply_json(del(boss, "dd/empty", ""))["revision"], revision);
  EXPECT_TRUE(stdfs::is_directory(world.module_dir() / "dd/empty"));

  // The revision from the preview is what turns the same call into a deletion. The affected path
  // carries a trailing slash to mark a folder, while path repeats the argument without one.
  EXPECT_EQ(del(boss, "dd/empty", revision),
            R"({"affected_paths":["dd/empty/"],"canonical_status":"committed","code":null,"completed_files":0,)"
            R"("file_count":0,"path":"dd/empty","sync_status":"pending","uncertain_paths":[]})");
  EXPECT_FALSE(stdfs::exists(world.module_dir() / "dd/empty"));
  // Removing the folder does not remove its parent, even though the parent is now empty.
  EXPECT_TRUE(stdfs::is_directory(world.module_dir() / "dd"));
  // Confirming twice is not a silent success: with the folder gone, the reply is about the missing
  // folder and not about a stale revision.
  EXPECT_EQ(del(boss, "dd/empty", revision), "error: delete_directory: folder not found");
}

TEST(DeleteDirectory, ConfirmationsThatLeaveTheFolder) {
  const auto& world = kavro::test::shared_file_world();
  const auto boss = world.session_as("boss");
  const auto alice = world.session_as("alice");
  world.put_file("dk/full/a.md", "a");
  world.put_file("dk/full/sub/b.md", "b");
  stdfs::create_directories(world.module_dir() / "dk/nested/inner");
  stdfs::create_directories(world.module_dir() / "dk/late");

  // A folder with files, confirmed with its own current revision: only empty
  // folders are ever removed.
  const auto full = reply_json(del(boss, "dk/full"));
  EXPECT_EQ(full["empty"], false);
  // The count goes into subfolders: a.md and sub/b.md make 2.
  EXPECT_EQ(full["file_count"], 2);
  EXPECT_EQ(del(boss, "dk/full", full["revision"].get<std::string>()), kNotEmpty);
  EXPECT_TRUE(stdfs::exists(world.module_dir() / "dk/full/sub/b.md"));

  // A folder that holds just another folder has a file count of 0 but is still not empty. A caller
  // must therefore read empty, not file_count, to know whether a confirmation can succeed.
  const auto nested = reply_json(del(boss, "dk/nested"));
  EXPECT_EQ(nested["empty"], false);
  EXPECT_EQ(nested["file_count"], 0);
  EXPECT_EQ(del(boss, "dk/nested", nested["revision"].get<std::string>()), kNotEmpty);

  // This revision is taken while the folder is empty, and the steps below reuse it after the
  // folder has changed.
  const std::string late = reply_json(del(boss, "dk/late"))["revision"];
  std::string upper = late;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The revision is compared exactly: a change of case, a missing first character, and a value of
  // the right length but wrong content are all stale.
  EXPECT_EQ(del(boss, "dk/late", upper), kStale);
  EXPECT_EQ(del(boss, "dk/late", late.substr(1)), kStale);
  EXPECT_EQ(del(boss, "dk/late", std::string(64, '0')), kStale);
  // With a file added the old revision no longer fits either, but the reply is not_empty, so
  // emptiness is reported ahead of staleness.
  world.put_file("dk/late/new.md", "n");
  EXPECT_EQ(del(boss, "dk/late", late), kNotEmpty);
  // The folder lists nothing again, as it did at the preview, yet the old revision stays invalid.
  // The revision therefore depends on more than the names inside the folder.
  stdfs::remove(world.module_dir() / "dk/late/new.md");
  // Emptied again, but not the tree that was reviewed.
  EXPECT_EQ(del(boss, "dk/late", late), kStale);
  EXPECT_TRUE(stdfs::is_directory(world.module_dir() / "dk/late"));

  struct Case {
    std::string_view name, path, want;
    const request::RequestSession* who;
  };
  // These calls pass no revision, so even a preview is refused for a bad path or a missing grant.
  // The empty path means the module root and shares its message with the trailing slash.
  const Case cases[] = {
      {"root", "", "error: delete_directory: select a non-root canonical folder without a trailing slash", &boss},
      {"trailing slash", "dk/late/",
       "error: delete_directory: select a non-root canonical folder without a trailing slash", &boss},
      {"parent", "dk/../x", "error: delete_directory: invalid relative directory: dot path segments are not allowed",
       &boss},
      {"missing", "dk/none", "error: delete_directory: folder not found", &boss},
      {"no grant", "dk/late", "error: delete_directory: folder operation not permitted", &alice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(del(*c.who, c.path), c.want);
  }
}

}  // namespace
}  // namespace kavro::file_tools
