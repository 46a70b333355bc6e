// Tool declarations parsed from Markdown and from their projected rows, the
// frontmatter quoting, and pack tool files read from disk without following
// links.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "capability_markdown/declared_tool.hpp"
#include "capability_markdown/frontmatter.hpp"
#include "file_helpers.hpp"
#include "pack/pack_folder.hpp"
#include "pack/pack_tool_loader.hpp"
#include "scratch_dir.hpp"

namespace kavro::capability_markdown {
namespace {

using njson = nlohmann::json;

// A valid schema for the cases that test something else. It stays on one line because a
// frontmatter value is a single-line scalar.
constexpr std::string_view kSchema = R"({"type":"object","properties":{"name":{"type":"string"}}})";

// The front part must bring its own final newline, because the closing fence is appended directly:
// "handler: h\n" with body "x" becomes "---\nhandler: h\n---\nx".
std::string file_text(std::string_view front, std::string_view body = "Greets someone.\n") {
  return "---\n" + std::string(front) + "---\n" + std::string(body);
}

TEST(DeclaredToolTest, ParsesTheFileText) {
  // The tool's name comes from the first argument, not from the text. The summary checks that
  // escaped quotes are undone, and the description that the body's final newline is trimmed.
  auto parsed = parse_tool_declaration(
      "greet", file_text("audience: member\nsummary: \"Say \\\"hi\\\"\"\nhandler: greet\nconsent: ask\ninput_schema: " +
                         std::string(kSchema) + "\n"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->name, "greet");
  EXPECT_EQ(parsed->handler, "greet");
  EXPECT_EQ(parsed->consent, "ask");
  EXPECT_EQ(parsed->summary, "Say \"hi\"");
  EXPECT_EQ(parsed->audience, "member");
  EXPECT_EQ(parsed->description, "Greets someone.");
  EXPECT_EQ(parsed->input_schema, njson::parse(kSchema));

  // Covers the looser forms of a fence: the opening one may end in a carriage return and newline,
  // and " ... " with spaces around it closes the block. The later "---" is then plain body text.
  // Consent and audience are left out here to show their defaults, auto and admin.
  auto plain =
      parse_tool_declaration("t", "---\r\nhandler: h\ninput_schema: {\"type\":\"object\"}\n ... \nBody\n---\nmore");
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->consent, "auto");
  EXPECT_EQ(plain->audience, "admin");
  EXPECT_EQ(plain->description, "Body\n---\nmore");
}

TEST(DeclaredToolTest, RefusesEachFaultWithItsText) {
  const std::string schema = "input_schema: " + std::string(kSchema) + "\n";
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // The texts are compared whole, so the order of the checks matters too: empty fences lack both
  // handler and schema, and the handler is the one reported. An empty consent is refused, although
  // a missing one means auto. Quotes preserve the spaces in " h ", which then fail the identifier
  // rule. An empty array is valid JSON and so gets past the JSON check, only to fail on its type.
  const Case cases[] = {
      {"too short", "---", "markdown definition must open with a frontmatter fence"},
      {"byte-order mark", "\xEF\xBB\xBF---\nhandler: h\n---\nx",
       "markdown definition must open with a frontmatter fence"},
      {"leading blank line", "\n---\nhandler: h\n---\nx", "markdown definition must open with a frontmatter fence"},
      {"carriage return alone", "---\rhandler: h\n---\nx", "markdown definition must open with a frontmatter fence"},
      {"unclosed", "---\n", "markdown definition frontmatter is unclosed"},
      {"list item", file_text("- item\n"), "frontmatter line is not a scalar: - item"},
      {"key with a space", file_text("my key: x\n"), "frontmatter key `my key` is not a scalar name"},
      {"empty fences", "---\n---\n", "frontmatter `handler` is required"},
      {"blank handler", file_text("handler:   \n" + schema), "frontmatter `handler` is required"},
      {"no schema", file_text("handler: h\n"), "frontmatter `input_schema` is required"},
      {"schema with a tail", file_text("handler: h\ninput_schema: {\"type\":\"object\"} x\n"),
       "tool `t` input_schema is not JSON"},
      {"handler with spaces", file_text("handler: \" h \"\n" + schema),
       "tool `t` handler is missing or not an identifier"},
      {"handler of 201", file_text("handler: " + std::string(201, 'a') + "\n" + schema),
       "tool `t` handler is missing or not an identifier"},
      {"removed", file_text("handler: removed\n" + schema), "tool `t` is removed by deleting the file"},
      {"capital consent", file_text("handler: h\nconsent: Ask\n" + schema), "tool `t` consent must be auto or ask"},
      {"empty consent", file_text("handler: h\nconsent:\n" + schema), "tool `t` consent must be auto or ask"},
      {"array type", file_text("handler: h\ninput_schema: {\"type\":[\"object\"]}\n"),
       "tool `t` input_schema must declare type object"},
      {"empty array schema", file_text("handler: h\ninput_schema: []\n"),
       "tool `t` input_schema must declare type object"},
      {"blank body", file_text("handler: h\n" + schema, "  \n \n"), "tool `t` has an empty description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_tool_declaration("t", c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.want);
  }
  // The longest handler accepted, one character below the refused case of 201.
  EXPECT_TRUE(parse_tool_declaration("t", file_text("handler: " + std::string(200, 'a') + "\n" + schema)));
  // An indented comment and a blank line inside the fences are skipped, even though the comment
  // contains a colon and could pass for a key.
  EXPECT_TRUE(parse_tool_declaration("t", file_text("  # note: x\n\nhandler: h\n" + schema)));
}

TEST(DeclaredToolTest, UnquotesScalars) {
  // Double quotes undo only \" and \\, so \n stays a backslash and an n. Single quotes undo only
  // the doubled quote and leave backslashes alone. A lone quote character, or a pair that does not
  // match, is returned unchanged, since nothing encloses a value.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("a\"b")", R"(a"b)"}, {R"("a\\b")", R"(a\b)"},  {R"("a\\"b")", R"(a\"b)"},
      {"'it''s'", "it's"},     {R"('a\'')", R"(a\')"},   {"\"", "\""},
      {"'x\"", "'x\""},        {R"("a\nb")", R"(a\nb)"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(unquote_frontmatter_scalar(in), want);
  }
  // Two audience lines: the file parse takes the later, the screen the first.
  const auto text = file_text("audience: member\naudience: admin\nhandler: h\ninput_schema: {\"type\":\"object\"}\n");
  EXPECT_EQ(parse_tool_declaration("t", text)->audience, "admin");
  EXPECT_EQ(pack_screen_audience(text), "member");
  // Text without a fence gets admin, the same audience the parser assumes when the line is
  // missing.
  EXPECT_EQ(pack_screen_audience("no fence"), "admin");
}

TEST(DeclaredToolTest, ParsesTheProjectedRow) {
  // The body brings frontmatter with a different handler, to show that the row's properties decide
  // and that the block is only cut off before the description is trimmed.
  const auto body = file_text("handler: x\n", "  The description.  ");
  // A row is read more leniently than a file in places: spaces around the handler are trimmed, and
  // a consent that is not text falls back to auto. The summary keeps its spaces.
  auto parsed = parse_shadow_tool_declaration(
      "t", {{"handler", " h "}, {"consent", 7}, {"input_schema", njson::parse(kSchema)}, {"summary", " s "}}, body);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->handler, "h");
  EXPECT_EQ(parsed->consent, "auto");
  EXPECT_EQ(parsed->summary, " s ");
  EXPECT_EQ(parsed->audience, "admin");
  EXPECT_EQ(parsed->description, "The description.");

  // The schema may also arrive as JSON text instead of an object, and a body without a fence
  // becomes the description as a whole.
  auto text_schema = parse_shadow_tool_declaration("t", {{"handler", "h"}, {"input_schema", kSchema}}, "Whole text");
  ASSERT_TRUE(text_schema.has_value()) << text_schema.error();
  EXPECT_EQ(text_schema->description, "Whole text");

  struct Case {
    const char* name;
    njson properties;
    const char* want;
  };
  // An audience of the wrong type is refused and does not fall back to a default as consent does.
  // Properties that are not an object at all are reported as a missing schema.
  const Case cases[] = {
      {"no schema", {{"handler", "h"}}, "tool `t` input_schema is missing"},
      {"not an object", njson::array(), "tool `t` input_schema is missing"},
      {"schema text not JSON", {{"handler", "h"}, {"input_schema", "{"}}, "tool `t` input_schema is not JSON"},
      {"numeric handler",
       {{"handler", 5}, {"input_schema", {{"type", "object"}}}},
       "tool `t` handler is missing or not an identifier"},
      {"audience not text",
       {{"handler", "h"}, {"input_schema", {{"type", "object"}}}, {"audience", 1}},
       "tool `t` audience is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = parse_shadow_tool_declaration("t", c.properties, "body");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), c.want);
  }
}

TEST(PackFolderTest, RecognisesPackToolsFolders) {
  // The accepted shape is an optional "system/", then "packs/", one pack id, the folder name and a
  // final slash. "system/packs/tools/" fails because it has no id segment, "packs//tools/" because
  // the id is empty, and "Crm" because of its capital.
  const std::pair<std::string_view, bool> cases[] = {
      {"packs/crm/tools/", true},
      {"system/packs/crm2/tools/", true},
      {"system/packs/tools/", false},
      {"system/packs/crm/tools/a.md", false},
      {"system/packs/crm/x/tools/", false},
      {"system/packs/Crm/tools/", false},
      {"system/tools/", false},
      {"packs//tools/", false},
      {"packs/crm/tool/", false},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(pack::is_pack_folder_file(path, "tools"), want);
  }
}

class PackToolLoaderTest : public ::testing::Test {
 protected:
  // The handler repeats the tool's name, so a name used here must also be a valid handler
  // identifier.
  void write_tool(const std::string& folder, const std::string& name, std::string_view audience) {
    test::write_file(root() / folder / "tools" / (name + ".md"),
                     file_text("audience: " + std::string(audience) + "\nhandler: " + name +
                               "\ninput_schema: {\"type\":\"object\"}\n"));
  }
  [[nodiscard]] std::filesystem::path root() const { return dir_.path(); }
  [[nodiscard]] std::string root_text() const { return dir_.path().string(); }

  test::ScratchDir dir_{*test::scratch_base(test::FsKind::kDisk)};
};

TEST_F(PackToolLoaderTest, ReadsMemberToolsOfInstalledPacks) {
  // Each file sets up one rule: "lookup" exists in two packs and must be listed once, "admin_only"
  // must be held back, and "opened" is admin in its file but is raised to member by its pack's
  // entry below. No folder is written for "ghost", which must not make the scan fail.
  write_tool("system/packs/crm", "lookup", "member");
  write_tool("system/packs/crm", "admin_only", "admin");
  write_tool("packs/abc", "lookup", "member");
  write_tool("system/packs/crm", "opened", "admin");
  test::write_file(root() / "system/packs/crm/tools/README.md", "# tools");
  test::write_file(root() / "system/packs/crm/tools/bad-name.md", "x");
  pack::InstalledPacks packs{true,
                             {{"crm", "crm", {{"tool", "opened", "member"}}}, {"abc", "abc", {}}, {"ghost", "", {}}}};

  auto scan = pack::load_tool_declarations(packs, root_text(), {});
  ASSERT_EQ(scan.tools.size(), 2u);
  // The file was written below packs/abc, yet its folder is reported with the system/ prefix.
  EXPECT_EQ(scan.tools[0].dir, "system/packs/abc/tools/");  // the pack id sorting first wins "lookup"
  EXPECT_EQ(scan.tools[0].tool.name, "lookup");
  EXPECT_EQ(scan.tools[1].tool.name, "opened");
  EXPECT_EQ(scan.tools[1].tool.audience, "member");
  // Names found but not offered are recorded as well: "admin_only" is here though it is not among
  // the tools. README.md and bad-name.md appear in neither.
  EXPECT_EQ(scan.seen, (std::set<std::string, std::less<>>{"admin_only", "lookup", "opened"}));
  // Names passed as the third argument are left out of the result, and here they cover both tools.
  EXPECT_TRUE(pack::load_tool_declarations(packs, root_text(), {"lookup", "opened"}).tools.empty());
  // With no installed packs listed, the files on disk count for nothing.
  EXPECT_TRUE(pack::load_tool_declarations(pack::InstalledPacks{}, root_text(), {}).tools.empty());

  auto found = pack::load_tool_declaration(packs, root_text(), "lookup", false);
  ASSERT_EQ(found.kind, pack::PackToolLookup::Kind::kFound);
  EXPECT_EQ(found.found->dir, "system/packs/abc/tools/");  // packs/ sorts before system/
  // The last argument decides whether admin tools may be returned. Without it the answer is
  // kWithheld, distinct from the kAbsent given for a name that no pack has.
  EXPECT_EQ(pack::load_tool_declaration(packs, root_text(), "admin_only", false).kind,
            pack::PackToolLookup::Kind::kWithheld);
  EXPECT_EQ(pack::load_tool_declaration(packs, root_text(), "admin_only", true).kind,
            pack::PackToolLookup::Kind::kFound);
  EXPECT_EQ(pack::load_tool_declaration(packs, root_text(), "nothing", true).kind, pack::PackToolLookup::Kind::kAbsent);
}

TEST_F(PackToolLoaderTest, FollowsNoLink) {
  write_tool("elsewhere", "linked", "member");
  std::filesystem::create_directories(root() / "system/packs/crm/tools");
  // Two kinds of link are set up: here the tool file itself is one, and further down the whole
  // folder of pack "web" is. Checking only the last part of a path would miss the second.
  std::filesystem::create_symlink(root() / "elsewhere/tools/linked.md", root() / "system/packs/crm/tools/linked.md");
  std::filesystem::create_directories(root() / "system/packs");
  std::filesystem::create_directory_symlink(root() / "elsewhere", root() / "system/packs/web");
  pack::InstalledPacks packs{true, {{"crm", "crm", {}}, {"web", "web", {}}}};

  EXPECT_TRUE(pack::load_tool_declarations(packs, root_text(), {}).tools.empty());
  // Asked with admin tools allowed, so the audience cannot be what hides the tool.
  EXPECT_EQ(pack::load_tool_declaration(packs, root_text(), "linked", true).kind, pack::PackToolLookup::Kind::kAbsent);
  EXPECT_FALSE(pack::read_module_file_nofollow(root_text(), "system/packs/crm/tools/linked.md").has_value());
  // The same file is readable by its real path, so the refusal above comes from the link and not
  // from the content.
  EXPECT_TRUE(pack::read_module_file_nofollow(root_text(), "elsewhere/tools/linked.md").has_value());
}

}  // namespace
}  // namespace kavro::capability_markdown
