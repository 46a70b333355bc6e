// The operating discipline, its revision, and the module lists tools share.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "briefing/current_user.hpp"
#include "briefing/operating_discipline.hpp"
#include "json/writer.hpp"
#include "tool_kit/module_lists.hpp"
#include "tool_kit/server_instructions.hpp"

namespace kavro::briefing {
namespace {

using njson = nlohmann::json;

// Pins the operating discipline text and its revision, the caller's auth object, and the functions
// that turn loosely written module references into clean lists. The revision ties the first part
// together: it is derived from the text, and a caller that sends it back gets a short block
// instead of the text. Here the text must be seven paragraphs parted by exactly one blank line.
// Each newline found has to start a pair and must not be followed by a third; the search then goes
// on behind the pair, so six breaks give seven paragraphs.
TEST(OperatingDiscipline, SevenParagraphsAndARevision) {
  const std::string text(kOperatingDiscipline);
  EXPECT_TRUE(text.starts_with("KAVRO MCP operating discipline:\n\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  std::size_t paragraphs = 1;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
    ASSERT_EQ(text.substr(at, 2), "\n\n");
    ASSERT_NE(text[at + 2], '\n');
    ++paragraphs;
  }
  EXPECT_EQ(paragraphs, 7u);
  const auto revision = operating_discipline_revision();
  EXPECT_EQ(revision, operating_discipline_revision());
  EXPECT_EQ(revision, tool_kit::operating_discipline_revision(kOperatingDiscipline));
  ASSERT_EQ(revision.size(), 16u);
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(OperatingDiscipline, BlockSkipsTheTextOnlyForTheExactRevision) {
  const auto revision = operating_discipline_revision();
  // A match returns just the revision and a flag, which spares a caller the text it already has.
  EXPECT_EQ(operating_discipline_block(revision), (njson{{"revision", revision}, {"unchanged", true}}));
  std::string upper = revision;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string stale = revision.substr(0, 15);
  const std::string spaced = revision + " ";
  // None given, empty, in capitals, one digit short and with a trailing blank: each gets the full
  // text, since comparison is exact and nothing is trimmed or folded. The views point into the
  // strings above, which must outlive the loop.
  for (std::optional<std::string_view> known :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""), std::optional<std::string_view>(upper),
        std::optional<std::string_view>(stale), std::optional<std::string_view>(spaced)}) {
    const auto block = operating_discipline_block(known);
    EXPECT_EQ(block, (njson{{"revision", revision}, {"text", std::string(kOperatingDiscipline)}}));
  }
}

// Claims the caller lacks appear as null instead of being left out, so `is_admin_claim` has three
// states: null for no claim, false and true.
TEST(CurrentUser, AuthObjectFromTheClaimsAlone) {
  EXPECT_EQ(kavro::json::write_sorted(caller_auth_object({"user:ada", std::nullopt, std::nullopt})),
            R"({"email":null,"is_admin_claim":null,"subject":"user:ada"})");
  EXPECT_EQ(kavro::json::write_sorted(caller_auth_object({"user:ada", "ada@example.org", false})),
            R"({"email":"ada@example.org","is_admin_claim":false,"subject":"user:ada"})");
}

// Compares the length in bytes, so an edit that changes it has to be repeated here.
TEST(CurrentUser, StatementIsTheFixedText) { EXPECT_EQ(kCurrentUserStatement.size(), 144u); }

}  // namespace
}  // namespace kavro::briefing

namespace kavro::tool_kit {
namespace {

TEST(ModuleLists, RequestedNames) {
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("m" + std::to_string(i));
  // The single name comes first, then the list. Names are trimmed, empty ones dropped and repeats
  // removed, so " core " and "core" become one entry.
  EXPECT_EQ(requested_module_names(std::string(" core "), std::vector<std::string>{"core", "", "  docs", "core"}),
            (std::vector<std::string>{"core", "docs"}));
  const auto first = requested_module_names(std::nullopt, forty);
  // At most 32 names are kept, the first ones in their given order: m0 to m31 of the forty.
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(first.front(), "m0");
  EXPECT_EQ(first.back(), "m31");
  EXPECT_TRUE(requested_module_names(std::string("  "), std::nullopt).empty());
}

TEST(ModuleLists, KeysFromReferences) {
  auto str = [](std::string s) { return json::Value::string(std::move(s)); };
  // Prefix and backticks are removed and the result is sorted. The entries after `c` add nothing:
  // a capital, a repeat, a number, a name of 65 characters and names starting with an underscore
  // or a dash. Bad entries do not spoil the good ones.
  const auto list = json::Value::array({str("b"), str("module:a"), str("`c`"), str("B"), str("a"),
                                        json::Value::number("7"), str(std::string(65, 'x')), str("_x"), str("-x")});
  EXPECT_EQ(module_key_list(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(module_key_list(str("module:")).empty());
  EXPECT_TRUE(module_key_list(str("")).empty());
  // A bare string works like a list of one; other types, such as a boolean, give an empty list.
  EXPECT_EQ(module_key_list(str("module:kid")), (std::vector<std::string>{"kid"}));
  EXPECT_TRUE(module_key_list(json::Value::boolean(true)).empty());
  EXPECT_EQ(parse_module_reference("``kid``"), "kid");
  EXPECT_EQ(parse_module_reference("module:\u27E8"
                                   "1kid\u27E9"),
            "1kid");
  // The prefix goes first and the quoting inside it second. A dash is fine within a key, though
  // not at its start.
  EXPECT_EQ(parse_module_reference("module:`k-id`"), "k-id");
}

TEST(ModuleLists, LastObjectOfResult) {
  auto obj = [](std::string v) {
    return json::Value::object({json::Member{"k", json::Value::string(std::move(v)), {}}});
  };
  // Nulls are skipped from the end, so an object followed by null is still found, and of two
  // objects the later wins. An empty or all-null array gives null, and an object outside an array
  // is returned as it is.
  EXPECT_EQ(last_object_of_result(json::Value::array({json::Value(), obj("a"), json::Value()})), obj("a"));
  EXPECT_EQ(last_object_of_result(json::Value::array({obj("a"), obj("b")})), obj("b"));
  EXPECT_TRUE(last_object_of_result(json::Value::array({})).is_null());
  EXPECT_TRUE(last_object_of_result(json::Value::array({json::Value(), json::Value()})).is_null());
  EXPECT_EQ(last_object_of_result(obj("a")), obj("a"));
}

}  // namespace
}  // namespace kavro::tool_kit
