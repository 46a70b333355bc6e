// list_directory against the front with the kernel schema and a real tree:
// paging with the opaque cursor, the argument rules, and what callers
// without grants or outside their home folder do not see.

#include "file_tools/list_directory.hpp"

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "file_tool_call.hpp"
#include "file_tools/listing_cursor.hpp"
#include "file_world.hpp"

namespace kavro::file_tools {
namespace {

namespace stdfs = std::filesystem;
using test::call_tool;
using test::reply_json;

// Calls the tool by name on a planted tree and checks replies, refusals and cursors as a client
// would see them, then tests the visibility and cursor helpers directly. The fixture's tests share
// one world and reach it through two wrappers: this one parses a reply and throws on an error
// text, the other returns the text as it is. Tests that change grants build their own world. A
// cursor taken from one reply goes back as "after" in the next call for the same listing.
nlohmann::json list(const request::RequestSession& s, nlohmann::json args) {
  args["module"] = "m";
  return reply_json(call_tool("list_directory", std::move(args), s));
}

// Keeps the "error: " or "arguments: " prefix, so a test can tell a refusal by the tool from
// arguments that did not read. A call that succeeds returns its JSON here and fails the
// comparison.
std::string list_error(const request::RequestSession& s, nlohmann::json args) {
  args["module"] = "m";
  return call_tool("list_directory", std::move(args), s);
}

// Keeps the order of the reply and does not sort, because the order of the walk is part of what
// the tests check.
std::vector<std::string> entry_paths(const nlohmann::json& reply) {
  std::vector<std::string> out;
  for (const auto& e : reply["entries"]) out.push_back(e["path"].get<std::string>());
  return out;
}

// A three-level tree, the same in every world that uses it.
void plant(const kavro::test::FileWorld& world) {
  world.put_file("a/x.md", "x");
  world.put_file("a/y/z.md", "z");
  // The only entry on a fourth level: a listing of depth 3 gives 13 entries, and a deeper one
  // gives 14.
  world.put_file("a/y/w/deep.md", "d");
  world.put_file("b.md", "b");
  world.put_file("system/s.md", "s");
  world.put_file("users/alice/n.md", "n");
  world.put_file("users/bob/n.md", "n");
}

// One world serves the whole suite, so files a test adds stay for the tests after it. A test that
// adds to the root belongs below those that compare the root's entries or count the whole tree.
class ListDirectory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new kavro::test::FileWorld();
    plant(*world_);
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  static kavro::test::FileWorld* world_;
};
kavro::test::FileWorld* ListDirectory::world_ = nullptr;

TEST_F(ListDirectory, PagesThroughAThreeLevelTreeWithOpaqueCursors) {
  const auto boss = world_->session_as("boss");
  const auto whole = list(boss, {{"depth", 3}});
  // Entries come level by level, and by path within a level: the four at the root, then five on
  // the second level, then four on the third. a/y/w is listed but its file is not, since that
  // would be a fourth level.
  EXPECT_EQ(entry_paths(whole),
            (std::vector<std::string>{"a", "b.md", "system", "users", "a/x.md", "a/y", "system/s.md", "users/alice",
                                      "users/bob", "a/y/w", "a/y/z.md", "users/alice/n.md", "users/bob/n.md"}));
  EXPECT_EQ(whole["after"], nullptr);
  EXPECT_EQ(whole["truncated"], false);
  EXPECT_EQ(whole["source"], "canonical_disk");
  EXPECT_EQ(whole["sync_status"], "not_consulted");
  EXPECT_EQ(whole["entries"][0].dump(), R"({"kind":"directory","name":"a","path":"a"})");
  EXPECT_EQ(whole["entries"][1].dump(), R"({"kind":"file","name":"b.md","path":"b.md"})");

  std::vector<std::string> paged;
  nlohmann::json after = nullptr;
  int pages = 0;
  for (;;) {
    nlohmann::json args{{"depth", 3}, {"limit", 4}};
    // The first request leaves "after" out; each later one passes on the cursor of the page before
    // it.
    if (!after.is_null()) args["after"] = after;
    const auto page = list(boss, args);
    ++pages;
    for (auto& p : entry_paths(page)) paged.push_back(p);
    if (!page["truncated"].get<bool>()) {
      EXPECT_EQ(page["after"], nullptr);
      break;
    }
    after = page["after"];
    // Stops the test here if a truncated page has no cursor; the get below would throw on a null.
    ASSERT_TRUE(after.is_string());
    // Opaque: it spells no path of the tree.
    const std::string cursor = after.get<std::string>();
    EXPECT_EQ(cursor.find('/'), std::string::npos);  // absence-marker: structural (an opaque cursor's alphabet)
    EXPECT_EQ(cursor.find(entry_paths(page).back()), std::string::npos);
  }
  // 13 entries at 4 a page make pages of 4, 4, 4 and 1. The page breaks fall inside levels too:
  // the second page ends at users/alice and the third starts at users/bob.
  EXPECT_EQ(pages, 4);
  // The joined pages equal the unpaged listing, so no entry is lost, repeated or moved at a page
  // break.
  EXPECT_EQ(paged, entry_paths(whole));

  // A listing of exactly what is left ends with no cursor and nothing more.
  const auto first = list(boss, {{"depth", 1}, {"limit", 3}});
  // The first page takes three of the four root entries, so a limit of 1 is met exactly. A full
  // page is not by itself a truncated one.
  const auto rest = list(boss, {{"depth", 1}, {"limit", 1}, {"after", first["after"]}});
  EXPECT_EQ(entry_paths(rest), (std::vector<std::string>{"users"}));
  EXPECT_EQ(rest["truncated"], false);
  EXPECT_EQ(rest["after"], nullptr);
}

TEST_F(ListDirectory, ArgumentRules) {
  const auto boss = world_->session_as("boss");
  // A null path, an empty one and one of slashes alone all mean the module's root. The reply also
  // shows the defaults used when depth and limit are omitted.
  for (const nlohmann::json& root : {nlohmann::json(nullptr), nlohmann::json(""), nlohmann::json("///")}) {
    SCOPED_TRACE(root.dump());
    const auto reply = list(boss, {{"path", root}});
    EXPECT_EQ(reply["path"], "");
    EXPECT_EQ(reply["depth"], 1);
    EXPECT_EQ(reply["limit"], 100000);
    EXPECT_EQ(entry_paths(reply), (std::vector<std::string>{"a", "b.md", "system", "users"}));
  }
  EXPECT_EQ(list(boss, {{"path", "a/y/"}})["path"], "a/y");
  // Both values are the highest allowed, so this is the accepting side of the bounds whose
  // refusals are in the table below.
  EXPECT_EQ(list(boss, {{"depth", 1024}, {"limit", 100000}})["entries"].size(), 14u);

  // A cursor issued for one listing does not open another.
  const auto of_a = list(boss, {{"path", "a"}, {"limit", 1}});
  // Folder "a" has two direct entries, so a limit of 1 leaves one over and gives a real cursor for
  // the table to misuse.
  ASSERT_TRUE(of_a["after"].is_string());

  struct Case {
    std::string_view name;
    nlohmann::json args;
    std::string_view want;
  };
  // Each refusal is compared as a whole text. "//" counts as a blank cursor, while "a", though a
  // path in the tree, is refused as not being a cursor. The last row fails in the argument reader,
  // hence its other prefix.
  const Case cases[] = {
      {"depth 0",
       {{"depth", 0}},
       "error: list_directory: invalid_depth: depth must be between 1 and 1024. Raise Settings → Files → Listing or "
       "pass a smaller depth."},
      {"depth above",
       {{"depth", 1025}},
       "error: list_directory: invalid_depth: depth must be between 1 and 1024. Raise Settings → Files → Listing or "
       "pass a smaller depth."},
      {"limit 0",
       {{"limit", 0}},
       "error: list_directory: invalid_limit: limit must be between 1 and 100000. Raise Settings → Files → Listing "
       "or pass a smaller limit."},
      {"a file", {{"path", "b.md"}}, "error: list_directory: not a directory"},
      {"missing", {{"path", "nothing/here"}}, "error: list_directory: path not found"},
      {"excluded",
       {{"path", "a/.git"}},
       "error: list_directory: repo path is excluded from canonical projection: a/.git"},
      {"parent",
       {{"path", "../x"}},
       "error: list_directory: invalid relative directory: dot path segments are not allowed"},
      {"blank cursor", {{"after", "//"}}, "error: list_directory: after cannot be blank"},
      {"a path is not a cursor",
       {{"after", "a"}},
       "error: list_directory: invalid_after: after is not a cursor of this listing; omit after and retry"},
      {"another listing's cursor",
       {{"after", of_a["after"]}},
       "error: list_directory: invalid_after: after is not a cursor of this listing; omit after and retry"},
      {"depth as text", {{"depth", "2"}}, "arguments: invalid type: string \"2\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(list_error(boss, c.args), c.want);
  }
}

TEST_F(ListDirectory, AGoneCursorEntryIsRefused) {
  const auto boss = world_->session_as("boss");
  world_->put_file("gone/one.md", "1");
  world_->put_file("gone/two.md", "2");
  const auto first = list(boss, {{"path", "gone"}, {"limit", 1}});
  // Makes sure the cursor stands at one.md, the file removed next. two.md is still there, so the
  // refusal is due to the missing position and not to an empty folder.
  ASSERT_EQ(entry_paths(first), (std::vector<std::string>{"gone/one.md"}));
  stdfs::remove(world_->module_dir() / "gone/one.md");
  EXPECT_EQ(list_error(boss, {{"path", "gone"}, {"after", first["after"]}}),
            "error: list_directory: after_not_found: the previous last path is gone; omit after and retry");
}

TEST(ListDirectoryGrants, CallersSeeOnlyGrantedEntriesAndTheirOwnHome) {
  // A world of its own, because the home key and the grants set here would change what other tests
  // see.
  kavro::test::FileWorld world;
  plant(world);
  world.sql("UPDATE user:alice SET home_key = 'alice';");
  const auto alice = world.session_as("alice");

  // The root and "system" need no folder grant; their entries do.
  EXPECT_EQ(entry_paths(list(alice, {})), (std::vector<std::string>{"system"}));
  EXPECT_EQ(list_error(alice, {{"path", "a"}}), "error: list_directory: not authorized to list a");
  world.grant("b.md", "file");
  EXPECT_EQ(entry_paths(list(alice, {})), (std::vector<std::string>{"b.md", "system"}));

  // A truncated page whose entries were all hidden still carries a cursor,
  // and the next page goes on from where the walk stopped.
  const auto hidden = list(alice, {{"limit", 1}});
  // The limit counts entries walked, not entries shown: the one place on this page went to "a",
  // which alice may not see. The next page starts after it and reaches b.md.
  EXPECT_EQ(entry_paths(hidden), std::vector<std::string>{});
  EXPECT_EQ(hidden["truncated"], true);
  ASSERT_TRUE(hidden["after"].is_string());
  const auto next = list(alice, {{"limit", 1}, {"after", hidden["after"]}});
  EXPECT_EQ(entry_paths(next), (std::vector<std::string>{"b.md"}));

  // Under users/ only the caller's own home shows, unless the listing is
  // inside another user's folder that a grant admits.
  world.grant("users/", "file");
  // The grant covers all of users/, yet bob's folder and the file in it stay hidden at this level;
  // the home rule applies on top of grants.
  EXPECT_EQ(entry_paths(list(alice, {{"path", "users"}, {"depth", 2}})),
            (std::vector<std::string>{"users/alice", "users/alice/n.md"}));
  EXPECT_EQ(entry_paths(list(alice, {{"path", "users/bob"}})), (std::vector<std::string>{"users/bob/n.md"}));
  const auto boss = world.session_as("boss");
  EXPECT_EQ(entry_paths(list(boss, {{"path", "users"}})), (std::vector<std::string>{"users/alice", "users/bob"}));
}

TEST(ListingHelpers, HomeScopeTable) {
  struct Case {
    std::string_view entry, listed, home;
    bool visible;
  };
  // An empty home means the caller has none, so no folder under a listing of "users" shows. The
  // bobby rows check that folders are compared by whole segments: "users/bob" is not a parent of
  // "users/bobby/x.md".
  const Case cases[] = {
      {"docs/a.md", "", "", true},
      {"users", "", "", true},
      {"users/alice", "users", "users/alice", true},
      {"users/alice/x.md", "users", "users/alice", true},
      {"users/bob", "users", "users/alice", false},
      {"users/bob", "users", "", false},
      {"users/bob/x.md", "users/bob", "users/alice", true},
      {"users/bob/sub/x.md", "users/bob/sub", "", true},
      {"users/bobby/x.md", "users/bob", "", false},
      {"users/bob/x.md", "users/bobby", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " in " + std::string(c.listed));
    EXPECT_EQ(home_scope_visible(c.entry, c.listed, c.home), c.visible);
  }
  const std::set<std::string, std::less<>> allowed{"docs"};
  EXPECT_TRUE(name_in_allow_set(allowed, "docs"));
  // "system" and the empty root name pass without being in the set. Other names must match
  // exactly, so "docs" does not admit "docs2".
  EXPECT_TRUE(name_in_allow_set(allowed, "system"));
  EXPECT_TRUE(name_in_allow_set(allowed, ""));
  EXPECT_FALSE(name_in_allow_set(allowed, "docs2"));
}

TEST(ListingCursor, OpensOnlyForItsListingAndUnaltered) {
  const std::string cursor = seal_listing_cursor("docs", "docs/hidden.md");
  EXPECT_EQ(open_listing_cursor("docs", cursor), "docs/hidden.md");
  EXPECT_EQ(open_listing_cursor("", cursor), std::nullopt);
  // The listing must be spelled the same when sealing and opening; a trailing slash already makes
  // it a different one.
  EXPECT_EQ(open_listing_cursor("docs/", cursor), std::nullopt);
  std::string altered = cursor;
  // Picks a letter that differs from the present last one, so the text is changed whatever the
  // cursor ended with.
  altered.back() = altered.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(open_listing_cursor("docs", altered), std::nullopt);
  EXPECT_EQ(cursor.find("hidden"), std::string::npos);  // absence-marker: structural (an opaque cursor)
  // Two cursors of the same position differ (fresh nonce), so none can be
  // recognised by its text.
  EXPECT_NE(seal_listing_cursor("docs", "docs/hidden.md"), cursor);
}

}  // namespace
}  // namespace kavro::file_tools
