// Pack screens compiled into a build's source on fixture module trees: the
// refusals before anything is copied, the matching of page registrations to
// declared views and their canonical text, the copy under src/packs and the
// generated modules, and the notice for pages src/fork.ts registers itself.

#include "module_web_app/pack_screens.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/install_record.hpp"
#include "temp_dir.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;
using test::write_file;

// The import of "@/packs" is what apply_pack_screens looks for before it compiles any screens;
// without that line the installed packs' pages would not be loaded.
constexpr std::string_view kMain = "import \"@/packs\";\nimport { start } from \"./app\";\nstart();\n";
// The ending that each refusal of apply_pack_screens carries. The table adds it to the reason, so
// the cases hold only the part that differs.
constexpr std::string_view kStays = ". The previous build stays in place.";

// By default a view is public and names no audience, which leaves the audience to be derived from
// the public flag.
pack::WebView view(std::string id, std::string label, bool is_public = true,
                   std::optional<std::string> audience = std::nullopt) {
  return pack::WebView{.id = std::move(id),
                       .label = std::move(label),
                       .is_public = is_public,
                       .hidden = false,
                       .audience = std::move(audience)};
}

// Builds a record whose id, name and prefix differ on purpose, since each has its own use:
// messages about the whole pack use the id, the folder under system/packs uses the name, and the
// copy under src/packs uses the bound prefix.
pack::InstallRecord screens_pack(std::string id, std::string name, std::string prefix, std::vector<pack::WebView> views,
                                 std::string screens = "screens") {
  pack::InstallRecord r;
  r.id = std::move(id);
  r.name = std::move(name);
  // Copied here and moved on the next line. In the other order the declared prefix would be filled
  // from a moved-from string.
  r.declared_prefix = prefix;
  r.bound_prefix = std::move(prefix);
  r.version = "1.0.0";
  r.web = pack::Web{.screens = std::move(screens), .frontend = std::nullopt, .packages = {}, .views = std::move(views)};
  return r;
}

// A module root with its installed packs and a captured source.
struct ScreensModule {
  // An ASSERT inside a helper leaves only the helper. A failed write is reported, but the calling
  // test goes on.
  void install(const pack::InstallRecord& record) {
    auto written = pack::write_install_record(root(), record);
    ASSERT_TRUE(written) << written.error();
  }
  // Always writes to the folder "screens", whatever path the record declares, and takes the pack's
  // name, not its id.
  void screen(std::string_view pack, std::string_view file, std::string_view text) {
    write_file(root() / "system/packs" / pack / "screens" / file, text);
  }
  // The captured files are changed in place, so tests look at files_ afterwards and keep a copy
  // when they need the state before.
  std::expected<void, std::string> apply() { return apply_pack_screens(root(), files_); }
  const stdfs::path& root() const { return module_.path(); }

  test::TempDir module_;
  // A source that passes the import check as it stands, so a test only has to change what it is
  // about.
  WebAppFiles files_{{"src/main.tsx", std::string(kMain)}, {"index.html", "<html></html>"}};
};

// The module is a base of its own and not part of the fixture, so that the table of refusals can
// create a fresh one for each case.
class PackScreens : public ::testing::Test, public ScreensModule {};

TEST_F(PackScreens, WithoutScreensTheSourceStaysAsCaptured) {
  pack::InstallRecord plain;
  plain.id = "plain";
  plain.name = "plain";
  plain.declared_prefix = plain.bound_prefix = "pl";
  plain.version = "1.0.0";
  install(plain);
  // This main file would be refused if any installed pack had screens. Success shows that the
  // import is only required when there is something to compile.
  files_ = {{"src/main.tsx", "// no pack import here\n"}};
  const auto before = files_;
  ASSERT_TRUE(apply());
  EXPECT_EQ(files_, before);
}

TEST_F(PackScreens, CompilesScreensUnderTheBoundPrefixWithTheGeneratedModules) {
  // The label has quotes and a line feed to check the escaping, and the id differs from the
  // 'start' that the screen registers. One declared view and one registration belong together even
  // then.
  install(screens_pack("acme.sales", "sales", "sal", {view("home", "Home \"Sales\"\nBoard")}));
  // A view that is not public and whose audience has spaces around it, which must be gone in the
  // generated call.
  install(screens_pack("acme.notes", "notes", "nts", {view("list", "Notes", false, "  editor  ")}));
  screen("sales", "index.tsx",
         "import { registerView } from \"@/views/registry\";\nimport Page from \"./Page\";\n"
         "registerView({ id: 'start', title: 'Old', component: Page, icon: Gear });\nexport {};\n");
  screen("sales", "Page.tsx", "export default function Page() { return null; }\n");
  // Installed packages inside a screen folder must not be copied into the build's source.
  screen("sales", "node_modules/left-pad/index.js", "module.exports = 1;\n");
  screen("notes", "index.tsx", "registerView({\n  component: List, // the list\n})\n");
  // Captured files already sit at two of the paths to be generated. Both must be replaced, or the
  // build would use the stale text.
  files_["src/packs.ts"] = "stale";
  files_["src/packs/sal/index.tsx"] = "stale";
  ASSERT_TRUE(apply());
  // The declaration supplies id, label, public, hidden and audience. The screen's own id and title
  // are gone, while component and icon keep their expressions. The lines around the call stay as
  // they were.
  EXPECT_EQ(files_.at("src/packs/sal/index.tsx"),
            "import { registerView } from \"@/views/registry\";\nimport Page from \"./Page\";\n"
            "registerView({ id: \"home\", label: \"Home \\\"Sales\\\"\\nBoard\", public: true, hidden: false, "
            "audience: \"member\", component: Page, icon: Gear });\nexport {};\n");
  // The comment and the trailing comma inside the page object disappear, because the call is
  // written anew and not patched.
  EXPECT_EQ(files_.at("src/packs/nts/index.tsx"),
            "registerView({ id: \"list\", label: \"Notes\", public: false, hidden: false, audience: \"editor\", "
            "component: List })\n");
  EXPECT_TRUE(files_.contains("src/packs/sal/Page.tsx"));
  EXPECT_FALSE(files_.contains("src/packs/sal/node_modules/left-pad/index.js"));
  // Books list in id order: notes before sales.
  EXPECT_EQ(files_.at("src/packs.ts"),
            "// Installed pack screens are ordinary Pages.\nimport \"@/pack-query-host\";\nimport \"@/packs/nts\";\n"
            "import \"@/packs/sal\";\n");
  // Both modules are compared with the functions that supply their text, so a change of that text
  // needs no change here.
  EXPECT_EQ(files_.at("src/pack-data.ts"), pack_data_source());
  EXPECT_EQ(files_.at("src/pack-query-host.ts"), pack_query_host_source());
  // The pack's own folder is never written.
  EXPECT_EQ(test::read_file(root() / "system/packs/sales/screens/index.tsx").find("\"home\""),
            std::string::npos);  // absence-marker: structural (the test's own file)
}

TEST_F(PackScreens, RefusesBeforeCopyingAnything) {
  struct Case {
    std::string name;
    std::function<void(ScreensModule&)> arrange;
    std::string reason;
  };
  // The cases also fix the order of the checks. "no main" installs two packs without writing any
  // screen file and still gets the message about the import, so that check comes before the search
  // for index.tsx. The messages about a pack use its id, except for the view still in src/fork.ts,
  // which is reported under the pack's name.
  const std::vector<Case> cases = {
      {"commented import",
       [](ScreensModule& t) {
         t.install(screens_pack("acme.sales", "sales", "sal", {view("home", "Home")}));
         t.screen("sales", "index.tsx", "registerView({ component: P });\n");
         // The import is there only behind "//", with spaces before it and CRLF line ends, and
         // must not count.
         t.files_["src/main.tsx"] = "  // import \"@/packs\";\r\nstart();\r\n";
       },
       "this Web App has no @/packs import, so pack acme.sales screens were not compiled"},
      {"no main",
       [](ScreensModule& t) {
         t.install(screens_pack("acme.sales", "sales", "sal", {view("home", "Home")}));
         // Installed second but named first in the message, since the ids are listed in sorted
         // order.
         t.install(screens_pack("acme.more", "more", "mor", {view("home", "Home")}));
         t.files_.erase("src/main.tsx");
       },
       "this Web App has no @/packs import, so pack acme.more, acme.sales screens were not compiled"},
      {"separate screen repository",
       [](ScreensModule& t) {
         // The record keeps its ordinary screens folder too, so it is the extra repository alone
         // that causes the refusal.
         auto r = screens_pack("acme.sales", "sales", "sal", {view("home", "Home")});
         r.web->frontend = pack::WebRepo{"https://example.com/screens.git", ""};
         t.install(r);
       },
       "pack acme.sales declares a separate screen repository. Repackage its screens into the pack. Saved files, "
       "history, and the previous web app stay."},
      {"second pack without index",
       [](ScreensModule& t) {
         // The first pack is complete and could be copied. The refusal of the second must come
         // before that, or half of the packs would be left in the files.
         t.install(screens_pack("a.one", "one", "one", {view("home", "Home")}));
         t.install(screens_pack("b.two", "two", "two", {view("home", "Home")}));
         t.screen("one", "index.tsx", "registerView({ component: P });\n");
         t.screen("two", "main.tsx", "registerView({ component: P });\n");
       },
       "pack b.two has no screen entry index.tsx"},
      {"dot-dot screens path",
       [](ScreensModule& t) { t.install(screens_pack("acme.sales", "sales", "sal", {}, "screens/../../x")); },
       "pack acme.sales screen path escaped its folder"},
      {"leading separator",
       [](ScreensModule& t) { t.install(screens_pack("acme.sales", "sales", "sal", {}, "\\screens")); },
       "pack acme.sales screen path escaped its folder"},
      {"link inside screens",
       [](ScreensModule& t) {
         t.install(screens_pack("acme.sales", "sales", "sal", {view("home", "Home")}));
         t.screen("sales", "index.tsx", "registerView({ component: P });\n");
         // The entry file beside it is valid, so the pack would pass without this link.
         stdfs::create_symlink("/etc/hostname", t.root() / "system/packs/sales/screens/host.ts");
       },
       "pack acme.sales screen file cannot be a symlink"},
      {"pack folder is a link",
       [](ScreensModule& t) {
         t.install(screens_pack("acme.sales", "sales", "sal", {view("home", "Home")}));
         // The target holds a valid screen, so following the link would work. The refusal has to
         // come from looking at the pack's folder itself.
         write_file(t.root() / "elsewhere/screens/index.tsx", "registerView({ component: P });\n");
         // Creating a link does not create its parent folders.
         stdfs::create_directories(t.root() / "system/packs");
         stdfs::create_directory_symlink(t.root() / "elsewhere", t.root() / "system/packs/sales");
       },
       "pack acme.sales screen file cannot be a symlink"},
      {"adopted view still in fork.ts",
       [](ScreensModule& t) {
         t.install(screens_pack("acme.sales", "sales", "sal", {view("board", "Board")}));
         t.screen("sales", "index.tsx", "registerView({ id: \"board\", component: Board });\n");
         // The view is registered by the pack and by src/fork.ts at once, so the built app would
         // have two pages with the id board.
         t.files_["src/fork.ts"] = "registerView({ id: 'board', component: OldBoard });\n";
       },
       "pack sales view board is still registered in src/fork.ts. An adopted view cannot stay registered there"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new module for each case, because the installed records and files of one would affect the
    // next.
    ScreensModule t;
    c.arrange(t);
    const auto before = t.files_;
    auto got = t.apply();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "build_web_app: " + c.reason + std::string(kStays));
    // A refusal must leave the captured files exactly as they were, with nothing partly copied or
    // generated.
    EXPECT_EQ(t.files_, before);
  }
}

TEST_F(PackScreens, ImportInsideABlockCommentStillCounts) {
  install(screens_pack("acme.sales", "sales", "sal", {view("home", "Home")}));
  screen("sales", "index.tsx", "registerView({ component: P });\n");
  // The import stands on a line of its own, and the block comment around it is not taken into
  // account. This differs from a line that starts with "//", which is refused above.
  files_["src/main.tsx"] = "/* the packs:\nimport \"@/packs\";\n*/\n";
  EXPECT_TRUE(apply());
}

// The registrations of one pack's code as rewrite_pack_view_registrations
// sees them, with the declared views.
struct RewriteCase {
  std::string name;
  std::vector<pack::WebView> views;
  WebAppFiles files;
  std::variant<WebAppFiles, std::string> expected;  // the files after, or the refusal
};

TEST(PackViewRegistrations, MatchesDeclaredViewsAndWritesTheCanonicalCall) {
  // Builds the expected call for a public view that is not hidden, which is what view() gives by
  // default. The last argument is the component's expression.
  auto canonical = [](std::string_view id, std::string_view label, std::string_view audience, std::string_view rest) {
    // fmt reads a doubled brace as one literal brace.
    return fmt::format(
        "registerView({{ id: \"{}\", label: \"{}\", public: true, hidden: false, audience: \"{}\", "
        "component: {} }})",
        id, label, audience, rest);
  };
  // Registrations with a declared id are matched first, and the rest then take the free views in
  // order. In the first case 'b' takes B although A is declared first, which leaves A for the call
  // without an id. An unknown id is accepted only where one view meets one registration; with two
  // views, 'c' is refused. Across files the order is that of the file names, so a.ts gets the
  // first view even though b.ts is listed first.
  const std::vector<RewriteCase> cases = {
      {"by id, then the free view",
       {view("a", "A"), view("b", "B")},
       {{"index.tsx", "registerView({ id: 'b', component: PB });\nregisterView({ component: PA });\n"}},
       WebAppFiles{
           {"index.tsx", canonical("b", "B", "member", "PB") + ";\n" + canonical("a", "A", "member", "PA") + ";\n"}}},
      {"one view, one registration with another id",
       {view("home", "Home")},
       {{"index.tsx", "registerView({ id: \"start\", component: Home })"}},
       WebAppFiles{{"index.tsx", canonical("home", "Home", "member", "Home")}}},
      {"registrations across files in key order",
       {view("a", "A"), view("b", "B")},
       {{"b.ts", "registerView({ component: Second })"}, {"a.ts", "registerView({ component: First })"}},
       WebAppFiles{{"a.ts", canonical("a", "A", "member", "First")},
                   {"b.ts", canonical("b", "B", "member", "Second")}}},
      {"files without registrations and non-code files keep their bytes",
       {view("a", "A")},
       {{"index.tsx", "registerView({ component: P })"},
        {"style.css", "registerView({ id: 'x' })"},
        {"util.ts", "export const x = 1;\n"}},
       WebAppFiles{{"index.tsx", canonical("a", "A", "member", "P")},
                   {"style.css", "registerView({ id: 'x' })"},
                   {"util.ts", "export const x = 1;\n"}}},
      {"an id nobody declares",
       {view("a", "A"), view("b", "B")},
       {{"index.tsx", "registerView({ id: 'c', component: C }); registerView({ component: D });"}},
       std::string("pack sales registers c, which web.views does not declare")},
      {"registered twice",
       {view("a", "A"), view("b", "B")},
       {{"index.tsx", "registerView({ id: 'a', component: A1 }); registerView({ id: 'a', component: A2 });"}},
       std::string("pack sales view a is registered twice")},
      {"declared and not registered",
       {view("home", "Home"), view("settings", "Settings")},
       {{"index.tsx", "registerView({ id: 'home', component: H })"}},
       std::string("pack sales declares settings in web.views and the screen does not register it")},
      {"more registrations than views",
       {view("a", "A")},
       {{"index.tsx", "registerView({ component: A }); registerView({ component: B });"}},
       std::string("pack sales registers a page that web.views does not declare")},
      {"no views declared",
       {},
       {{"index.tsx", "registerView({ component: A })"}},
       std::string("pack sales registers a page that web.views does not declare")},
      {"a spread",
       {view("a", "A")},
       {{"index.tsx", "registerView({ ...base, component: A })"}},
       std::string("pack sales view a: registerView page object has a field this build does not read")},
      {"a bare component",
       {view("a", "A")},
       {{"index.tsx", "registerView({ component })"}},
       std::string("pack sales view a: registerView field component has no value")},
      {"a plain variable",
       {view("a", "A")},
       {{"index.tsx", "registerView(page)"}},
       std::string("pack sales view a: registerView has no page object")},
      {"no component",
       {view("a", "A")},
       {{"index.tsx", "registerView({ id: 'a', icon: Gear })"}},
       std::string("pack sales view a: registerView has no component")},
      {"not text",
       {view("a", "A")},
       {{"index.tsx", "registerView({ component: A }) // \xff\n"}},
       std::string("pack sales screen file index.tsx is not text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = screens_pack("acme.sales", "sales", "sal", c.views);
    // The function edits its argument, so it works on a copy and the case keeps the original for
    // the comparison after a refusal.
    auto files = c.files;
    auto got = rewrite_pack_view_registrations(record, files);
    if (const auto* refusal = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *refusal);
      // Even where an earlier registration could have been rewritten, a refusal changes no file.
      EXPECT_EQ(files, c.files);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(files, std::get<WebAppFiles>(c.expected));
    }
  }
}

TEST(PackViewRegistrations, AudienceComesFromTheDeclaration) {
  const struct {
    pack::WebView view;
    std::string audience;
    std::string flags;
  } cases[] = {
      {view("a", "A", true), "member", "public: true"},
      {view("a", "A", false), "admin", "public: false"},
      {view("a", "A", false, " \tfinance "), "finance", "public: false"},
      {view("a", "A", true, "   "), "member", "public: true"},
  };
  for (const auto& c : cases) {
    auto record = screens_pack("acme.sales", "sales", "sal", {c.view});
    WebAppFiles files{{"index.tsx", "registerView({ component: A })"}};
    // Stops at a refusal, since the files would then still hold the original call and the
    // comparison would only add noise.
    ASSERT_TRUE(rewrite_pack_view_registrations(record, files));
    EXPECT_EQ(files.at("index.tsx"), fmt::format("registerView({{ id: \"a\", label: \"A\", {}, hidden: false, "
                                                 "audience: \"{}\", component: A }})",
                                                 c.flags, c.audience));
  }
}

TEST(PackScreenTexts, QuotesAndTheIndex) {
  // The input has a real line feed and carriage return, and the raw string shows them written as
  // \n and \r. Double quotes and backslashes are escaped, while the single quote needs nothing
  // inside double quotes.
  EXPECT_EQ(quote_script_string("a\"b\\c\nd\re'f"), R"("a\"b\\c\nd\re'f")");
  // The query host is imported even when no pack is listed.
  EXPECT_EQ(render_packs_index({}), "// Installed pack screens are ordinary Pages.\nimport \"@/pack-query-host\";\n");
}

TEST(ForkPageNotice, OnlyForActiveRegistrations) {
  const std::string notice =
      "This module registers a page in src/fork.ts, outside a pack. A new page belongs in a pack's screens. This "
      "unpacked page still builds.";
  // What counts is the text left on a line once comments are taken away. In the sixth case the
  // second comment opens on the first line and ends on the next, so the call after it is active. A
  // string is not told apart from code, so "registerView(" inside quotes still gives the notice.
  const struct {
    std::string fork;
    bool notice;
  } cases[] = {
      {"registerView({ id: 'x', component: X });\n", true},
      {"  // registerView({ id: 'x', component: X });\n", false},
      {"/* old:\nregisterView({ id: 'x', component: X });\n*/\n", false},
      {"/* old */ registerView({ component: X });\r\n", true},
      {"const a = 1; /* registerView( */\n", false},
      {"/* a */ const b = 2; /* registerView( \n still */ registerView({})\n", true},
      {"const text = \"registerView(\";\n", true},
      {"export {};\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fork);
    const auto got = fork_page_notice({{"src/fork.ts", c.fork}});
    if (c.notice) {
      // Stops here when there is no notice, since the next line reads the value.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, notice);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // The same call in another file gives no notice, because only src/fork.ts is looked at.
  EXPECT_FALSE(fork_page_notice({{"src/main.tsx", "registerView({})"}}));
}

}  // namespace
}  // namespace kavro::module_web_app
