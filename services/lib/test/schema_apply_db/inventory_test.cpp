// The schema inventory of a module applied with the schema-sync stand-in:
// two observations of an unchanged module agree, any change moves the
// fingerprint, and paging visits every item once within the bound.

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "apply_module.hpp"
#include "json/writer.hpp"
#include "schema_apply/inventory.hpp"
#include "schema_apply/inventory_page.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using test::write_file;
using test_support::Module;

// Checks how the inventory describes a module whose files have moved on since its last apply, how
// it is paged, and when it refuses to answer. The Inventoried constructor applies first and edits
// files afterwards, so the database keeps the earlier state while the disk holds the later one.
// observe() reads both under the fixed incarnation inc-1, so a difference between two observations
// comes from the module itself. The tests then flatten the items into a map, walk them page by
// page, or compare error messages.
struct Inventoried : Module {
  Inventoried() {
    write_file(root / "database/schema/020_old.surql", "DEFINE TABLE old SCHEMALESS PERMISSIONS FULL COMMENT 'old';\n");
    write_file(root / "database/schema/030_gone.surql", "DEFINE FUNCTION fn::gone() { RETURN 1; } COMMENT 'g';\n");
    write_file(root / "database/seed/010_books.surql", "UPSERT book:one SET title = 'One';\n");
    // Throws because gtest's ASSERT macros cannot be used in a constructor. The Module base is
    // complete by now, so its destructor still removes the root.
    if (auto r = apply(); !r) throw std::runtime_error(r.error().text());
    // Since the apply: a reviewed REMOVE, a deleted file, a new seed.
    write_file(root / "database/schema/020_old.surql", "REMOVE TABLE old;\n");
    // The function stays defined in the database without a source, which yields two items: the
    // file as tracked_source_absent and fn::gone as absent_source_remove.
    stdfs::remove(root / "database/schema/030_gone.surql");
    write_file(root / "database/seed/020_more.surql", "UPSERT book:two SET title = 'Two';\n");
  }
  std::expected<InventoryObservation, error::LibError> observe() {
    return test::run(observe_schema_inventory(client, root, "inc-1"));
  }
};

// Flattens items to "category id" keys, where a string path wins over the name. The value is the
// status if there is one, else "present" for a named item, else the authored hash. For example,
// setup.surql was never written, so its hash prints as "null". Two items with the same key would
// collapse into one entry.
std::map<std::string, std::string> statuses(const InventoryObservation& o) {
  std::map<std::string, std::string> out;
  for (const auto& item : o.items) {
    const auto* category = item.find("category");
    const auto* path = item.find("path");
    const auto* status = item.find("status");
    const auto* name = item.find("name");
    const std::string id =
        category->as_string() + " " + (path && path->is_string() ? path->as_string() : name->as_string());
    out[id] = status ? status->as_string() : json::write_compact(*item.find(name ? "present" : "authored_hash"));
  }
  return out;
}

TEST(SchemaInventory, ClassifiesWhatAnApplyWouldDo) {
  Inventoried m;
  auto o = m.observe();
  ASSERT_TRUE(o) << o.error().text();
  const std::map<std::string, std::string> expected{
      {"absent_source_remove fn::gone", "true"},
      {"reviewed_remove old", "true"},
      {"schema database/schema/010_tables/book.surql", "unchanged"},
      {"schema database/schema/020_old.surql", "omitted_remove_only"},
      {"schema database/schema/030_gone.surql", "tracked_source_absent"},
      {"seed database/seed/010_books.surql", "unchanged"},
      {"seed database/seed/020_more.surql", "new"},
      {"source_context database/setup.surql", "null"},
  };
  auto got = statuses(*o);
  // The marker's hash is whatever the file holds; only its presence matters here.
  ASSERT_EQ(got.erase("source_context database/deruvudira.toml"), 1u);
  // Compares the whole map, so an unexpected extra item fails as well as a missing one.
  EXPECT_EQ(got, expected);
  EXPECT_EQ(json::write_compact(o->target),
            R"({"incarnation":"inc-1","module":")" + m.where.ns + R"(","stage":")" + m.where.db + R"("})");
  // Items must come in order of their serialised text; starting at 1 gives each item a
  // predecessor.
  for (std::size_t i = 1; i < o->items.size(); ++i) {
    EXPECT_LE(json::write_sorted(o->items[i - 1]), json::write_sorted(o->items[i]));
  }
}

TEST(SchemaInventory, UnchangedModulesAgreeChangesMoveTheFingerprintAndPagingVisitsEverything) {
  Inventoried m;
  auto first = m.observe();
  auto second = m.observe();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->fingerprint, second->fingerprint);
  EXPECT_EQ(first->items, second->items);

  // A page of at most 3 items at a time, with the fingerprint carried on.
  std::vector<std::string> seen;
  std::optional<std::string> fingerprint;
  std::uint64_t offset = 0;
  // The guard ends the loop even if next_offset never becomes null.
  for (int guard = 0; guard < 20; ++guard) {
    // The first request carries no fingerprint and offset 0; later ones send back what the
    // previous page returned. With nine items and full pages, the offsets are 0, 3 and 6.
    auto page = inventory_page(*first, *second, InventoryPageRequest{fingerprint, offset, false}, 3);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_LE(text::code_point_count(json::write_sorted(*page)), kInventoryMaxResponseChars);
    for (const auto& item : page->find("items")->items()) seen.push_back(json::write_sorted(item));
    fingerprint = page->find("fingerprint")->as_string();
    if (page->find("next_offset")->is_null()) break;
    offset = *page->find("next_offset")->as_u64();
  }
  std::vector<std::string> all;
  for (const auto& item : second->items) all.push_back(json::write_sorted(item));
  // Comparing ordered lists catches a skipped, repeated or reordered item.
  EXPECT_EQ(seen, all);

  // Any change, here one ledger row, gives another fingerprint.
  m.sql("UPDATE __seed SET hash = string::repeat('0', 64) WHERE key = './database/seed/010_books.surql';");
  auto changed = m.observe();
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_NE(changed->fingerprint, first->fingerprint);
  // The request has no fingerprint, so the refusal comes from the two observations differing.
  auto refused = inventory_page(*first, *changed, InventoryPageRequest{}, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "schema_inventory: inconclusive: source or authoritative metadata changed during inventory; start again");
}

TEST(SchemaInventory, NoLedgerTablesIsInconclusiveNotNew) {
  Module m;
  // apply() is not called here, so __entity exists but __seed does not. One ledger table alone
  // must give an error, not a list of items marked new.
  m.sql("DEFINE TABLE __entity SCHEMALESS;");
  auto o = test::run(observe_schema_inventory(m.client, m.root, "inc"));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(),
            "schema_inventory: inconclusive: authoritative schema/seed ledger absent or unavailable; absence is not a "
            "safe replay classification");
}

}  // namespace
}  // namespace kavro::schema_apply
