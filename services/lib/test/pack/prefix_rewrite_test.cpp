// The rewrite of a fetched pack from its declared prefix (acme) to the bound
// one (shop): schema names and API paths, tool handler lines, and files left
// untouched when nothing changes.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "pack/prefix_rewrite.hpp"
#include "temp_dir.hpp"

namespace kavro::pack::prefix_rewrite_test {
namespace {

namespace stdfs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(PackPrefixRewrite, SchemaTextTable) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // A name is rewritten unless an ASCII letter, digit or underscore stands right before it, so
  // xacme__, my_acme__ and 9acme__ stay. A path is stricter: in these cases it needs the start of
  // the text, a quote or white space before it and a slash after the prefix. So "(acme__orders)"
  // changes, while "(/acme/orders" and a bare "/acme" do not.
  const Case cases[] = {
      {"acme__orders", "shop__orders"},
      {"DEFINE TABLE acme__orders", "DEFINE TABLE shop__orders"},
      {"(acme__orders)", "(shop__orders)"},
      {"`acme__orders`", "`shop__orders`"},
      {"fn::acme__total()", "fn::shop__total()"},
      {"xacme__orders my_acme__orders 9acme__orders", "xacme__orders my_acme__orders 9acme__orders"},
      {"\xC3\xA9"
       "acme__orders",
       "\xC3\xA9"
       "shop__orders"},  // a non-ASCII character is a boundary
      {"\"/acme/orders\" /acme/orders", "\"/shop/orders\" /shop/orders"},
      {"x/acme/orders (/acme/orders /acme", "x/acme/orders (/acme/orders /acme"},
      {"/acme/orders\t\xE2\x80\x83/acme/x", "/shop/orders\t\xE2\x80\x83/shop/x"},  // em space before the second
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The cases share one folder, and each replaces the same file before the rewrite runs over it.
    write_file(dir.path() / "database/schema/a.surql", c.in);
    ASSERT_TRUE(rewrite_pack_schema_prefix(dir.path(), "acme", "shop").has_value());
    EXPECT_EQ(read_file(dir.path() / "database/schema/a.surql"), c.want);
  }
}

TEST(PackPrefixRewrite, UnchangedFilesKeepTheirTime) {
  test::TempDir dir;
  const auto untouched = dir.path() / "database/schema/plain.surql";
  write_file(untouched, "DEFINE TABLE other COMMENT 'no prefix here';\n");
  write_file(dir.path() / "database/schema/b.surql", "DEFINE TABLE acme__b COMMENT 'b';\n");
  // Set an hour back so that writing the same bytes again would show as a newer time.
  const auto old_time = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
  stdfs::last_write_time(untouched, old_time);
  ASSERT_TRUE(rewrite_pack_schema_prefix(dir.path(), "acme", "shop").has_value());
  EXPECT_EQ(stdfs::last_write_time(untouched), old_time);
  EXPECT_EQ(read_file(dir.path() / "database/schema/b.surql"), "DEFINE TABLE shop__b COMMENT 'b';\n");
  // The rewritten file must end with the mode of a file that was only created, so replacing it may
  // not narrow or widen its permissions.
  EXPECT_EQ(stdfs::status(dir.path() / "database/schema/b.surql").permissions(),
            stdfs::status(untouched).permissions());
}

TEST(PackPrefixRewrite, ToolHandlerLines) {
  test::TempDir dir;
  const auto tools = dir.path() / "tools";
  // The indent of a handler line is kept, the gap after the colon becomes one space and trailing
  // spaces go. The summary holds the same name but is no handler line, so it stays.
  write_file(tools / "send.md",
             "---\nhandler: acme__send\n  handler:acme__send\n\thandler:   acme__send   \nsummary: acme__send\n---\n");
  // A rewritten file comes out with plain line feeds, and a last line without one does not gain
  // one.
  write_file(tools / "crlf.md", "---\r\nhandler: acme__x\r\n---");
  write_file(tools / "upper.MD", "handler: acme__send\n");
  write_file(dir.path() / "elsewhere.md", "handler: acme__send\n");
  // The target is relative to the tools folder and so leads to elsewhere.md in the pack root.
  // Following the link would change a file outside tools.
  stdfs::create_symlink("../elsewhere.md", tools / "link.md");
  ASSERT_TRUE(rewrite_pack_tool_prefix(dir.path(), "acme", "shop").has_value());
  EXPECT_EQ(read_file(tools / "send.md"),
            "---\nhandler: shop__send\n  handler: shop__send\n\thandler: shop__send\nsummary: acme__send\n---\n");
  EXPECT_EQ(read_file(tools / "crlf.md"), "---\nhandler: shop__x\n---");
  EXPECT_EQ(read_file(tools / "upper.MD"), "handler: acme__send\n");
  EXPECT_EQ(read_file(dir.path() / "elsewhere.md"), "handler: acme__send\n");
}

TEST(PackPrefixRewrite, RefusesBadPrefixesAndBadTrees) {
  test::TempDir dir;
  // The pairs cover an empty prefix, a capital and a leading digit, the last in the new prefix, so
  // both arguments are checked. The folder is still empty, so only the prefixes can be at fault.
  for (const auto& [from, to] : {std::pair{"", "shop"}, std::pair{"Acme", "shop"}, std::pair{"acme", "9shop"}}) {
    EXPECT_EQ(rewrite_pack_schema_prefix(dir.path(), from, to).error(), "a prefix rewrite needs two pack prefixes");
    EXPECT_EQ(rewrite_pack_tool_prefix(dir.path(), from, to).error(), "a prefix rewrite needs two pack prefixes");
  }
  // The prefixes are good from here on; the place of the file is what gets refused.
  write_file(dir.path() / "top.surql", "DEFINE TABLE acme__t COMMENT 't';\n");
  EXPECT_EQ(rewrite_pack_schema_prefix(dir.path(), "acme", "shop").error(),
            "pack schema files belong in database/schema");
}

}  // namespace
}  // namespace kavro::pack::prefix_rewrite_test
