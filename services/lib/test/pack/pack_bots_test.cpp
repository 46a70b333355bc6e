// Pack bot files read strictly: which files are bots, the frontmatter keys
// and their refusals, the connection rules (http only to this machine), the
// clash rules across packs and the saved connection record.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "json/writer.hpp"
#include "pack/pack_bots.hpp"
#include "temp_dir.hpp"

namespace kavro::pack::pack_bots_test {
namespace {

namespace stdfs = std::filesystem;
using test::write_file;

// The frontmatter must end with its own line feed, because the closing fence follows it directly:
// "name: Tr\nsummary: s\n" gives the opening fence, two key lines, the closing fence and then the
// body.
std::string bot_text(std::string_view frontmatter, std::string_view body = "Do the work.\n") {
  return fmt::format("---\n{}---\n{}", frontmatter, body);
}

// Empties the bots folder first, so the file given is the only one the reader can meet. A pass
// comes back as "(passed)" and a refusal as its reason, which lets the tables below hold both
// outcomes in one column.
std::string one_bot(const stdfs::path& pack, std::string_view file, std::string_view text) {
  stdfs::remove_all(pack / "bots");
  write_file(pack / "bots" / file, text);
  auto bots = parse_pack_bot_file(pack, "shop");
  return bots ? std::string("(passed)") : bots.error();
}

TEST(PackBots, FileAndFrontmatterTable) {
  struct Case {
    std::string_view name, file, text, want;
  };
  // Name and summary are the least a bot needs, as the case with only a name shows, so a case
  // built on this text can fail only for what it adds.
  const std::string base = "name: Triage\nsummary: Sorts orders\n";
  // The text passed in continues the crm list item, so its lines need four spaces of indent to
  // stand beside `name`.
  const auto with_connection = [&](std::string_view connection) {
    return bot_text(base + "connections:\n  - name: crm\n" + std::string(connection));
  };
  const std::string plain_url = "    url: https://mcp.crm.example.com/mcp\n";
  // Both names carry the same good text, so the file name alone decides. Digits, a hyphen and an
  // underscore are allowed after the first letter; a capital is not.
  const std::vector<std::pair<std::string, std::string>> cases_owned = {
      {"Triage.md", "a pack bot file name is a lowercase word"},
      {"help-desk_2.md", "(passed)"},
  };
  for (const auto& [file, want] : cases_owned) {
    SCOPED_TRACE(file);
    test::TempDir dir;
    EXPECT_EQ(one_bot(dir.path(), file, bot_text(base)), want);
  }
  const std::vector<std::pair<std::string, std::string>> texts = {
      {bot_text(base + "token: abc\n"), "a pack bot carries no token"},
      {bot_text(base + "color: blue\n"), "a pack bot does not use the field color"},
      {with_connection(plain_url + "    secret: x\n"), "a pack bot carries no secret"},
      {bot_text("name: Triage\n"), "a pack bot frontmatter is not a bot and its connections"},
      {bot_text(base + "name: Again\n"), "a pack bot frontmatter is not a bot and its connections"},
      {bot_text("name: T\nsummary: s\n"), "a pack bot name is 2 to 64 characters and is not an archived name"},
      {bot_text("name: __archived__old\nsummary: s\n"),
       "a pack bot name is 2 to 64 characters and is not an archived name"},
      {bot_text("name: Tr\nsummary: s\n"), "(passed)"},
      {"--- \nname: x\n---\n", "a pack bot opens with frontmatter"},
      {"---\nname: Triage\nsummary: s\n", "a pack bot frontmatter is unclosed"},
      {"---\nname: Triage\nsummary: s\n  ...  \nbody", "(passed)"},
      {with_connection("    url: https://crm.example.com/mcp?mode=x&Access_Token=1\n"),
       "a pack connection url is http or https and carries no userinfo or secret"},
      {with_connection("    url: https://crm.example.com/mcp?mode=x#frag\n"), "(passed)"},
      {with_connection("    url: https://crm.example.com/mcp#token=1\n"), "(passed)"},
      {with_connection("    url: ftp://crm.example.com/mcp\n"),
       "a pack connection url is http or https and carries no userinfo or secret"},
      {with_connection("    url: https://user@crm.example.com/mcp\n"),
       "a pack connection url is http or https and carries no userinfo or secret"},
      {with_connection("    url: http://crm.example.com/mcp\n"),
       "a pack connection url is https unless it reaches this machine"},
      {with_connection("    url: http://127.0.0.1:9000/mcp\n"), "(passed)"},
      {with_connection("    url: http://localhost:9000/mcp\n"), "(passed)"},
      {with_connection(plain_url + "    auth: bearer\n"),
       "a pack connection is oauth; the administrator signs in after install, and a bearer token is not carried"},
      {with_connection(plain_url + "    auth: OAuth\n"), "a pack connection auth is oauth"},
      {with_connection(plain_url + "    auth: oauth\n    use_rule: mcp_use_admins\n"), "(passed)"},
      {with_connection(plain_url + "    use_rule: mcp_use_\n"),
       "a pack connection use rule names mcp_use_ and then letters, numbers, or underscores"},
      {with_connection(plain_url + "    use_rule: mcp_use_Admins\n"),
       "a pack connection use rule names mcp_use_ and then letters, numbers, or underscores"},
      {with_connection(plain_url + "    tools: [a, ' a ']\n"),
       "a pack connection tool name is one line and is not repeated"},
      {with_connection(plain_url + "    name: again\n"), "a pack bot frontmatter is not a bot and its connections"},
  };
  for (const auto& [text, want] : texts) {
    SCOPED_TRACE(text);
    test::TempDir dir;
    EXPECT_EQ(one_bot(dir.path(), "triage.md", text), want);
  }
}

TEST(PackBots, AliasesCannotMultiplyEntriesWithoutBound) {
  // The names t0 to t199 are written once and reused through 99 aliases, so 100 connections of 200
  // tools stand for 20,000 names in a short text. A limit on the length of the text would not
  // catch this; the entries have to be counted as the aliases expand.
  std::string tools;
  for (int i = 0; i < 200; ++i) tools += fmt::format("{}t{}", i == 0 ? "" : ", ", i);
  std::string frontmatter = "name: Triage\nsummary: s\nconnections:\n";
  // The doubled braces are fmt's escape for literal ones; the string in the next loop does not
  // pass through fmt and has single braces. The anchor `&t` has to come first, since a YAML alias
  // can only refer back.
  frontmatter += fmt::format("  - {{name: crm, url: 'https://crm.example.com/mcp', tools: &t [{}]}}\n", tools);
  for (int i = 0; i < 99; ++i) frontmatter += "  - {name: crm, url: 'https://crm.example.com/mcp', tools: *t}\n";
  // Called directly, the frontmatter reader names the limit. Through the pack file the same text
  // gets the general reason, so the two messages are checked apart.
  EXPECT_EQ(deserialize_bot_file(frontmatter).error(), "the frontmatter holds too many entries");
  test::TempDir dir;
  EXPECT_EQ(one_bot(dir.path(), "triage.md", bot_text(frontmatter)),
            "a pack bot frontmatter is not a bot and its connections");
}

TEST(PackBots, AControlCharacterIsRefusedBeforeTheParserSeesIt) {
  // yaml-cpp made nodes without end on a NUL after document markers.
  const std::string text = ",--- a\n--- b\n" + std::string(60, '\0');
  // The 60 NULs are made with the count constructor, because a plain literal turned into a string
  // would end at its first NUL.
  EXPECT_EQ(deserialize_bot_file(text).error(), "the frontmatter holds a control character");
}

TEST(PackBots, WhichFilesAreBotsAndWhatTheyHold) {
  test::TempDir dir;
  const auto pack = dir.path();
  // None of the six files that are not bots has frontmatter, so reading one of them would turn the
  // whole call into a refusal. That the call passes shows they are skipped, not read and forgiven.
  write_file(pack / "bots/README.md", "not a bot");
  // The capital would break the lowercase rule that refuses Triage.md, so the skip of readme files
  // has to win over the file name rule.
  write_file(pack / "bots/Readme.md", "not a bot");
  write_file(pack / "bots/notes.txt", "not a bot");
  // The extension is matched by case, so .MD is no bot file and is not refused either.
  write_file(pack / "bots/guide.MD", "not a bot");
  write_file(pack / "bots/.hidden.md", "not a bot");
  write_file(pack / "bots/sub/inner.md", "not a bot");
  // Written before alpha.md although it sorts after it, so the order checked below comes from the
  // names. The quoted summary keeps its outer spaces in YAML, and the blank body makes the reader
  // fall back to it, trimmed.
  write_file(pack / "bots/zeta.md", bot_text("name: Zeta\nsummary: ' Last one '\n", "\n  \n"));
  write_file(pack / "bots/alpha.md",
             bot_text("name: Alpha\nsummary: First\nconnections:\n  - name: crm\n    url: https://crm.example.com/mcp\n"
                      "    allow_private: true\n    tools: []\n",
                      "\nLine one\nLine two\n\n"));
  auto bots = parse_pack_bot_file(pack, "shop");
  ASSERT_TRUE(bots.has_value()) << bots.error();
  // Stops the test on a wrong count, since front() and back() on an empty vector are undefined.
  ASSERT_EQ(bots->size(), 2U);
  const auto& alpha = bots->front();
  EXPECT_EQ(alpha.pack, "shop");
  EXPECT_EQ(alpha.file, "alpha");
  EXPECT_EQ(alpha.instructions, "Line one\nLine two");
  ASSERT_EQ(alpha.connections.size(), 1U);
  EXPECT_TRUE(alpha.connections[0].allow_private);
  // `tools: []` must arrive as a list that is present and empty. An absent list would be an empty
  // optional, which does not equal an empty vector.
  EXPECT_EQ(alpha.connections[0].tools, std::vector<std::string>{});
  EXPECT_EQ(bots->back().instructions, "Last one");  // the summary when the body is blank

  // As a plain file link.txt would be skipped for its extension, so the refusal shows that links
  // are looked for before extensions are.
  stdfs::create_symlink("zeta.md", pack / "bots/link.txt");
  EXPECT_EQ(parse_pack_bot_file(pack, "shop").error(), "a pack bot file cannot be a symlink");
  stdfs::remove(pack / "bots/link.txt");
  // The directory must go before a regular file can take its name.
  stdfs::remove_all(pack / "bots");
  write_file(pack / "bots", "a file");
  EXPECT_EQ(parse_pack_bot_file(pack, "shop").error(), "bots is a directory of bot definitions");
}

TEST(PackBots, ClashesAcrossPacksAndTheSavedRecord) {
  test::TempDir dir;
  const auto root = dir.path();
  const auto connection = [](std::string_view tools) {
    return fmt::format("connections:\n  - name: crm\n    url: https://crm.example.com/mcp\n    tools: [{}]\n", tools);
  };
  write_file(root / "system/packs/one/pack.json", "{}");
  write_file(root / "system/packs/one/bots/a.md", bot_text("name: First\nsummary: s\n" + connection("x")));
  write_file(root / "system/packs/two/pack.json", "{}");
  write_file(root / "system/packs/two/bots/b.md", bot_text("name: Second\nsummary: s\n" + connection("y")));
  // The two crm entries have the same url but different tools, x and y, and still list together,
  // so a difference in tools alone is no clash.
  auto listed = list_pack_bots(root);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->size(), 2U);  // alike definitions may share a connection

  write_file(
      root / "system/packs/two/bots/c.md",
      bot_text("name: Third\nsummary: s\nconnections:\n  - name: crm\n    url: https://other.example.com/mcp\n"));
  EXPECT_EQ(list_pack_bots(root).error(), "pack connection crm has two definitions");
  stdfs::remove(root / "system/packs/two/bots/c.md");
  // Only the case differs from First in pack one, so bot names are compared without case across
  // packs. The message repeats the later spelling.
  write_file(root / "system/packs/two/bots/c.md", bot_text("name: first\nsummary: s\n"));
  EXPECT_EQ(list_pack_bots(root).error(), "pack bot first is already defined");
  // Naming pack one leaves its bots out. Second and first remain, and the clash is gone with
  // First.
  auto without_one = load_pack_bot_files(root, "one");
  ASSERT_TRUE(without_one.has_value()) << without_one.error();
  EXPECT_EQ(without_one->size(), 2U);

  // The unset use rule and tools leave no key in the record, while allow_private is written even
  // when false.
  PackConnection bare{"crm", "https://crm.example.com/mcp", std::nullopt, std::nullopt, false};
  EXPECT_EQ(
      json::write_compact(pack_bot_to_json(bare, "Triage")),
      R"({"allow_private":false,"auth":"oauth","bot":"Triage","name":"crm","url":"https://crm.example.com/mcp"})");
  // An empty tools list is written as [], so the saved record keeps it apart from an unset one.
  PackConnection full{"crm", "https://crm.example.com/mcp", "mcp_use_admins", std::vector<std::string>{}, true};
  EXPECT_EQ(json::write_compact(pack_bot_to_json(full, "Triage")),
            R"({"allow_private":true,"auth":"oauth","bot":"Triage","name":"crm","tools":[],)"
            R"("url":"https://crm.example.com/mcp","use_rule":"mcp_use_admins"})");
}

}  // namespace
}  // namespace kavro::pack::pack_bots_test
