// apply_schema's operands (apply, or a page of the inventory, or a refusal)
// and the schema file a sync failure text blames.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_tools/apply_schema_operands.hpp"

namespace kavro::module_tools {
namespace {

// Checks two steps around a schema apply with tables of inputs. Operands become one of three
// outcomes: apply with no inventory, a page request with its defaults filled in, or a refusal
// text. Separately, failure text is searched for a schema file, and a path is returned only if it
// keeps to a narrow form under database/schema/. Neither test touches a database or the disk.
constexpr std::string_view kRequired = "apply_schema: inventory_required: paging operands require inventory:true";
constexpr std::string_view kMixed =
    "apply_schema: inventory_operands: inventory cannot be combined with migration or confirm";

TEST(ApplySchemaOperands, ApplyPageOrRefusal) {
  struct Case {
    std::string_view name;
    tool_kit::ApplySchemaArgs args;
    InventoryOperands want;
  };
  // Every row starts from the same arguments with just the module set, so a row shows exactly the
  // operands it is about.
  const auto args = [](auto&& set) {
    tool_kit::ApplySchemaArgs a{.module = "kid"};
    set(a);
    return a;
  };
  // Presence counts, not value: offset 0 without inventory is refused, yet include_configuration
  // set to false is the same as leaving it out.
  const std::vector<Case> cases{
      {"nothing set applies", args([](auto&) {}), NoInventory{}},
      {"include_configuration false given", args([](auto& a) { a.include_configuration = false; }), NoInventory{}},
      {"a migration alone applies", args([](auto& a) { a.migration = "m1"; }), NoInventory{}},
      {"include_configuration without inventory", args([](auto& a) { a.include_configuration = true; }),
       std::string(kRequired)},
      {"offset without inventory", args([](auto& a) { a.offset = 0; }), std::string(kRequired)},
      {"fingerprint without inventory", args([](auto& a) { a.fingerprint = "f"; }), std::string(kRequired)},
      {"confirm before a zero limit", args([](auto& a) {
         a.inventory = true;
         a.confirm = "yes";
         // Two faults at once: the answer names the confirm conflict, so that check has to come
         // before the limit.
         a.limit = 0;
       }),
       std::string(kMixed)},
      {"migration with inventory", args([](auto& a) {
         a.inventory = true;
         a.migration = "m";
       }),
       std::string(kMixed)},
      {"zero limit", args([](auto& a) {
         a.inventory = true;
         a.limit = 0;
       }),
       std::string("apply_schema: inventory_operands: limit must be 1..64")},
      {"defaults", args([](auto& a) { a.inventory = true; }), InventoryRequest{std::nullopt, 0, 32, false}},
      {"65 is the reader's to refuse", args([](auto& a) {
         a.inventory = true;
         // Zero is refused here, but 65 passes through unchanged although the refusal text speaks
         // of 1..64. The expected request lists fingerprint, offset, limit and configuration flag
         // in that order.
         a.limit = 65;
         a.offset = 9000;
         a.fingerprint = "fp";
         a.include_configuration = true;
       }),
       InventoryRequest{"fp", 9000, 65, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_inventory_operands(c.args), c.want);
  }
}

TEST(ApplySchemaOperands, TheFailingFileOfASyncFailure) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // A leading "./", a missing closing quote and a colon after the path are tolerated. Dot
  // segments, empty segments, blanks, non-ASCII letters and other extensions give no file. The
  // length limit is 240 bytes: 16 for "database/schema/", 218 letters and 6 for ".surql" pass, and
  // one more letter fails.
  const std::vector<Case> cases{
      {"failed: schema file './database/schema/020_tables/a.surql' line 3", "database/schema/020_tables/a.surql"},
      {"schema file 'database/schema/x.surql", "database/schema/x.surql"},
      {"error applying database/schema/010/b_c-d.surql: parse error", "database/schema/010/b_c-d.surql"},
      {"error applying ./database/schema/b.surql", "database/schema/b.surql"},
      // Both phrases: the schema file one counts.
      {"error applying database/schema/one.surql: x; schema file 'database/schema/two.surql'",
       "database/schema/two.surql"},
      {"schema file 'database/schema/../a.surql'", std::nullopt},
      {"schema file 'database/schema//a.surql'", std::nullopt},
      {"schema file 'database/schema/./a.surql'", std::nullopt},
      {"schema file 'database/schema/a b.surql'", std::nullopt},
      {"schema file 'database/schema/é.surql'", std::nullopt},
      {"schema file 'database/schema/a.sql'", std::nullopt},
      {"schema file 'other/schema/aaaaa.surql'", std::nullopt},
      {"schema file '/database/schema/a.surql'", std::nullopt},
      {"schema file 'database/schema/" + std::string(219, 'a') + ".surql'", std::nullopt},
      {"schema file 'database/schema/" + std::string(218, 'a') + ".surql'",
       "database/schema/" + std::string(218, 'a') + ".surql"},
      {"something else failed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failing_schema_file(c.text), c.want);
  }
  // Pins the length of the fallback text, so an edit to its wording has to be made knowingly here
  // too.
  EXPECT_EQ(generic_apply_failure().size(), 151u);
}

}  // namespace
}  // namespace kavro::module_tools
