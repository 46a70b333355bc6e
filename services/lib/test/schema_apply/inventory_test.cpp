// The inventory's reading side on real project trees (bounds, links, ambient
// configuration), its ledger validation, and paging over made-up
// observations.

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../config/env_guard.hpp"
#include "crypto/sha256.hpp"
#include "file_helpers.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "schema_apply/inventory_page.hpp"
#include "schema_apply/inventory_sources.hpp"
#include "temp_dir.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using test::write_file;

// Refusals of the reading side, the ledger parser and paging all carry this lead. Stripping it
// lets an expectation spell out the reason alone.
constexpr std::string_view kPrefix = "database: schema_inventory: inconclusive: ";

// An error without the prefix comes back whole, so a refusal from elsewhere shows up as a mismatch
// instead of being cut short.
std::string refusal_of(const error::LibError& e) {
  const auto t = e.text();
  return t.starts_with(kPrefix) ? t.substr(kPrefix.size()) : t;
}

// Members initialise in declaration order: `project` is built from `dir.path()`, so `dir` has to
// stay above it.
struct Project {
  test::TempDir dir;
  test::EnvGuard env;
  stdfs::path project = dir.path() / "module/system";
  Project() {
    // A value inherited from the developer's shell would make the ambient check refuse before any
    // test has set something up.
    env.unset("SURREALDB_FOLDER");
    write_file(project / "database/deruvudira.toml", "[project]\n");
  }
  // Folds both outcomes into one string: the refusal reason, or each key followed by ";". A single
  // comparison then covers which files were read and in what order.
  std::string read() {
    auto r = read_inventory_sources(project);
    if (!r) return refusal_of(r.error());
    std::string keys;
    for (const auto& [k, v] : *r) keys += k + ";";
    return keys;
  }
};

// Four of these files never show up in the result. `x.SURQL` fails because the suffix is
// case-sensitive, `x.surql.bak` because the suffix must come last, and `.surql` because
// std::filesystem sees a bare name with no extension. `seed/sub/020.surql` is left out because
// seeds are taken from one level, while `schema/b/x.surql` shows that schema is walked
// recursively. The empty `a.surql` still counts as a source.
TEST(InventorySources, ReadsSchemaSeedAndContextFilesInKeyOrder) {
  Project p;
  // Written before `a.surql` although it sorts after it, so the expected order cannot come from
  // creation order.
  write_file(p.project / "database/schema/b/x.surql", "DEFINE TABLE x;");
  write_file(p.project / "database/schema/a.surql", "");
  write_file(p.project / "database/schema/x.SURQL", "");
  write_file(p.project / "database/schema/.surql", "");
  write_file(p.project / "database/schema/x.surql.bak", "");
  write_file(p.project / "database/seed/010.surql", "CREATE t;");
  write_file(p.project / "database/seed/sub/020.surql", "");
  EXPECT_EQ(p.read(),
            "database/deruvudira.toml;database/schema/a.surql;database/schema/b/x.surql;database/seed/010.surql;");
  // `setup.surql` is optional: the read above succeeded without it. Its key sorts last because
  // "seed" comes before "setup".
  write_file(p.project / "database/setup.surql", "RETURN 1;");
  EXPECT_EQ(p.read(),
            "database/deruvudira.toml;database/schema/a.surql;database/schema/b/x.surql;database/seed/010.surql;"
            "database/setup.surql;");
  stdfs::remove(p.project / "database/setup.surql");
  // A directory under the expected name is refused, not treated as a missing optional file.
  stdfs::create_directory(p.project / "database/setup.surql");
  EXPECT_EQ(p.read(), "source exceeds inventory bounds or is not a regular file");
}

// Each block builds its own `Project`, so a refusal can only come from the files that block wrote.
TEST(InventorySources, RefusesLinksBoundsAndDoubtfulFiles) {
  {
    Project p;
    write_file(p.project / "database/schema/a.surql", "");
    // The target is a regular source in the same directory, so it is the link itself that is
    // refused, wherever it points.
    stdfs::create_symlink(p.project / "database/schema/a.surql", p.project / "database/schema/b.surql");
    EXPECT_EQ(p.read(), "symlink in source");
  }
  {
    Project p;
    write_file(p.project / "elsewhere.surql", "");
    stdfs::create_directories(p.project / "database/seed");
    // This file is looked up by name instead of being met during a directory walk, which is why
    // the reason reads differently from the one above.
    stdfs::create_symlink(p.project / "elsewhere.surql", p.project / "database/setup.surql");
    EXPECT_EQ(p.read(), "symlink in source resolution");
  }
  {
    Project p;
    stdfs::remove(p.project / "database/deruvudira.toml");
    EXPECT_EQ(p.read(), "selected project marker missing");
  }
  {
    Project p;
    // The size bound is inclusive: a file of exactly `kInventoryMaxFileBytes` is read, and one
    // more byte refuses the whole inventory.
    write_file(p.project / "database/schema/big.surql", std::string(kInventoryMaxFileBytes, 'a'));
    EXPECT_EQ(p.read(), "database/deruvudira.toml;database/schema/big.surql;");
    write_file(p.project / "database/schema/big.surql", std::string(kInventoryMaxFileBytes + 1, 'a'));
    EXPECT_EQ(p.read(), "source exceeds inventory bounds or is not a regular file");
  }
  {
    Project p;
    // The byte 0xff cannot occur anywhere in UTF-8 text.
    write_file(p.project / "database/schema/a.surql", "\xff");
    EXPECT_EQ(p.read(), "source is not UTF-8");
  }
  {
    Project p;
    stdfs::path deep = p.project / "database/schema";
    // Nests 65 directories below `schema`, one more than the 64 the message names.
    for (int i = 0; i < 65; ++i) deep /= "d";
    write_file(deep / "x.surql", "");
    EXPECT_EQ(p.read(), "source traversal exceeds 64 directory levels");
  }
  {
    Project p;
    // None of these files is a `.surql` source, yet they use up the bound: it counts entries
    // visited, not sources found. 8193 is one over.
    for (int i = 0; i < 8193; ++i) write_file(p.project / fmt::format("database/schema/f{}.txt", i), "");
    EXPECT_EQ(p.read(), "source traversal exceeds 8192 entries; no partial result");
  }
}

// Each cause is undone before the next is introduced, so every refusal has exactly one possible
// reason.
TEST(InventorySources, AmbientConfigurationIsRefused) {
  Project p;
  EXPECT_TRUE(refuse_ambient_schema_config(p.project));
  // An empty value is refused like any other: what matters is that the variable is set.
  p.env.set("SURREALDB_FOLDER", "");
  EXPECT_EQ(refusal_of(refuse_ambient_schema_config(p.project).error()), "ambient folder resolution unsupported");
  p.env.unset("SURREALDB_FOLDER");
  // This lies one directory above the project, so the check also looks at parents. The project's
  // own marker under `database/` did not trigger it.
  write_file(p.dir.path() / "module/deruvudira.toml", "");
  EXPECT_EQ(refusal_of(refuse_ambient_schema_config(p.project).error()),
            "discovered alternate DeruvudIra config unsupported");
  stdfs::remove(p.dir.path() / "module/deruvudira.toml");
  write_file(p.project / ".env.local", "");
  EXPECT_EQ(refusal_of(refuse_ambient_schema_config(p.project).error()), "dotenv source resolution unsupported");
}

TEST(InventoryLedgers, RowsOfTheExpectedShapeOnly) {
  // Has the shape of a SHA-256 hex digest: 64 lowercase hex digits.
  const std::string h(64, 'a');
  // Doubled braces are fmt's escape for literal ones; only the single `{}` pairs are filled in.
  const auto sync = [&](std::string_view key, std::string_view hash) {
    return fmt::format(R"({{"ns":"sync","key":"{}","val":{{"hash":"{}"}}}})", key, hash);
  };
  const auto schema = [&](std::string_view ns, std::string_view key) {
    return fmt::format(
        R"({{"ns":"{}","key":"{}","val":{{"source_path":"database/schema/a.surql","file_hash":"{}","statement_hash":"{}"}}}})",
        ns, key, h, h);
  };
  const auto seed = [&](std::string_view key, std::string_view hash) {
    return fmt::format(R"({{"key":"{}","hash":"{}"}})", key, hash);
  };
  // Answers "schema files/seeds" as two counts, or the refusal reason. The results of `json::read`
  // are dereferenced unchecked, so the rows passed in must be valid JSON.
  const auto parse = [](const std::vector<std::string>& entities, const std::vector<std::string>& seeds) {
    const auto join = [](const std::vector<std::string>& rows) {
      std::string out = "[";
      // A length above 1 means a row already follows the opening bracket, so the first row gets no
      // comma.
      for (const auto& r : rows) out += (out.size() > 1 ? "," : "") + r;
      return out + "]";
    };
    auto r = parse_inventory_ledgers(*json::read(join(entities)), *json::read(join(seeds)));
    return r ? fmt::format("{}/{}", r->schema_file_hashes.size(), r->seed_hashes.size()) : refusal_of(r.error());
  };
  const std::string malformed = "schema ledger is malformed or uses unsupported named scope";
  const std::string bad_seed = "seed ledger is malformed, duplicated or uses unsupported path resolution";
  EXPECT_EQ(parse({}, {}), "0/0");
  // Four entity rows give a count of 1: only the `sync` row contributes a file hash, while the
  // three `schema` rows just have to be well formed. Both seed rows count. A seed path carries a
  // leading "./", the receipt key does not.
  EXPECT_EQ(parse({sync("database/schema/a.surql", h), schema("schema", "table::person"),
                   schema("schema", "field:person:email"), schema("schema", "function::fn::a:b")},
                  {seed("./database/seed/a.surql", h), seed(kModuleIconReceiptKey, h)}),
            "1/2");
  // Each row departs from an accepted one in a single respect: digest case or length, a ".." or
  // empty path segment, a single colon after "table", an empty name, an unknown kind, a named
  // scope. The duplicate pair is made of two rows that are valid on their own.
  const std::pair<std::vector<std::string>, std::string> entity_cases[] = {
      {{sync("database/schema/a.surql", std::string(64, 'A'))}, malformed},
      {{sync("database/schema/a.surql", std::string(63, 'a'))}, malformed},
      {{sync("database/schema/../a.surql", h)}, malformed},
      {{sync("database/schema//a.surql", h)}, malformed},
      {{schema("schema", "table:person")}, malformed},
      {{schema("schema", "table::")}, malformed},
      {{schema("schema", "view:x:y")}, malformed},
      {{schema("schema@main", "table::person")}, malformed},
      {{sync("database/schema/a.surql", h), sync("database/schema/a.surql", h)},
       "schema ledger contains duplicate keys"},
      {{R"({"key":"x"})"}, "schema ledger namespace malformed"},
      {{R"({"ns":"sync"})"}, "schema ledger key malformed"},
  };
  for (const auto& [rows, expected] : entity_cases) EXPECT_EQ(parse(rows, {}), expected) << rows[0];
  // The "./" rule cuts both ways: a seed path without it is refused, and so is the receipt key
  // with it. Seeds in a subdirectory are refused too, matching the one-level read of the source
  // tree.
  const std::pair<std::string, std::string> seed_cases[] = {
      {seed("database/seed/a.surql", h), bad_seed},
      {seed("./database/seed/sub/a.surql", h), bad_seed},
      {seed(fmt::format("./{}", kModuleIconReceiptKey), h), bad_seed},
      {seed("./database/seed/a.surql", "x"), bad_seed},
      {R"({"hash":"x"})", "seed ledger key malformed"},
  };
  for (const auto& [row, expected] : seed_cases) EXPECT_EQ(parse({}, {row}), expected) << row;
  EXPECT_EQ(parse({}, {seed("./database/seed/a.surql", h), seed("./database/seed/a.surql", h)}), bad_seed);
  // A default-constructed value is not an array and is refused, whereas an empty array is a valid
  // ledger with no rows.
  EXPECT_EQ(refusal_of(parse_inventory_ledgers(json::Value(), *json::read("[]")).error()), "schema ledger malformed");
  // These rows would not pass as seed rows either, so getting the row bound as the reason shows
  // that the count is checked before the contents.
  std::vector<std::string> many(8193, R"({"key":"x"})");
  EXPECT_EQ(parse({}, many), "ledger exceeds 8192 rows; no partial result");

  EXPECT_EQ(kModuleIconReceiptLabel.size(), 31u);
  // The receipt counts as recorded only when its hash is the SHA-256 of the label; another
  // well-formed digest gives "unexpected_hash".
  EXPECT_EQ(module_icon_receipt_status(crypto::sha256_hex(kModuleIconReceiptLabel)), "recorded");
  EXPECT_EQ(module_icon_receipt_status(h), "unexpected_hash");
}

// The fingerprint is a constant, not derived from the items, so observations of any size agree on
// it unless a test changes it. Paths start with a four-digit index: item 7 with `item_chars` 3 is
// "0007xxx".
InventoryObservation observation(std::size_t count, std::size_t item_chars = 10) {
  InventoryObservation o;
  o.fingerprint = std::string(64, 'f');
  o.target = *json::read(R"({"incarnation":"i","module":"m","stage":"s"})");
  for (std::size_t i = 0; i < count; ++i) {
    o.items.push_back(json::Value::object(
        {json::Member{"category", json::Value::string("schema"), {}},
         json::Member{"path", json::Value::string(fmt::format("{:04}{}", i, std::string(item_chars, 'x'))), {}}}));
  }
  return o;
}

// Passes two equal observations, which satisfies the comparison for changes during the inventory
// and leaves only paging under test.
json::Value page(std::size_t count, std::uint64_t offset, std::size_t limit, std::size_t item_chars = 10,
                 std::optional<std::string> fingerprint = std::nullopt, bool configuration = false) {
  auto r = inventory_page(observation(count, item_chars), observation(count, item_chars),
                          InventoryPageRequest{std::move(fingerprint), offset, configuration}, limit);
  // gtest evaluates the streamed text only when the expectation fails, so `error()` is not touched
  // on a successful result.
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : json::Value();
}

// "<absent>" keeps a missing member apart from one that is present and null, which prints as
// "null".
std::string m(const json::Value& v, std::string_view name) {
  const json::Value* x = v.find(name);
  return x ? json::write_compact(*x) : "<absent>";
}

TEST(InventoryPaging, PagesBoundsAndConfiguration) {
  const auto empty = page(0, 0, 10);
  EXPECT_EQ(m(empty, "items"), "[]");
  EXPECT_EQ(m(empty, "total"), "0");
  EXPECT_EQ(m(empty, "complete"), "true");
  EXPECT_EQ(m(empty, "next_offset"), "null");

  // Ten items from offset 8 leave two, fewer than the limit of 5, so this page is the last.
  const auto tail = page(10, 8, 5);
  EXPECT_EQ(tail.find("items")->items().size(), 2u);
  EXPECT_EQ(m(tail, "complete"), "true");
  EXPECT_EQ(m(tail, "next_offset"), "null");
  // An offset equal to the count is a valid empty page; 11 of 10 is refused.
  EXPECT_EQ(page(10, 10, 5).find("items")->items().size(), 0u);
  auto beyond = inventory_page(observation(10), observation(10), InventoryPageRequest{std::nullopt, 11, false}, 5);
  EXPECT_EQ(refusal_of(beyond.error()), "offset exceeds this inventory");

  const auto first = page(100, 0, 64);
  EXPECT_EQ(m(first, "next_offset"), "64");
  EXPECT_EQ(m(first, "complete"), "false");
  EXPECT_NE(m(first, "bounds"), "<absent>");
  EXPECT_EQ(json::write_compact(*first.find("limits")), json::write_compact(*inventory_configuration().find("limits")));
  // Pages after the first leave out the bounds but repeat the configuration revision, so a reader
  // can tell that the bounds it already holds still apply. Asking for the configuration brings
  // them back at any offset.
  const auto later = page(100, 64, 64, 10, std::string(64, 'f'));
  EXPECT_EQ(m(later, "bounds"), "<absent>");
  EXPECT_EQ(m(later, "configuration_revision"), m(first, "configuration_revision"));
  EXPECT_NE(m(page(100, 64, 64, 10, std::nullopt, true), "bounds"), "<absent>");
  // Pins the wording of each limit through its length, so an edit to one of these texts shows up
  // here with its index.
  const std::vector<std::size_t> lengths{136, 107, 161, 226, 152, 279};
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    EXPECT_EQ(inventory_configuration().find("limits")->items()[i].as_string().size(), lengths[i]) << i;
  }
}

TEST(InventoryPaging, PagesShrinkToTheCharacterBoundAndVisitEveryItemOnce) {
  // Items of some 300 characters: a page of 64 cannot fit 7000.
  const std::size_t count = 90;
  std::vector<std::string> seen;
  std::uint64_t offset = 0;
  std::optional<std::string> fingerprint;
  // Ends the test should `next_offset` stop advancing. Even at one item a page, 90 items need only
  // 90 rounds.
  for (int guard = 0; guard < 100; ++guard) {
    const auto p = page(count, offset, 64, 300, fingerprint);
    EXPECT_LE(text::code_point_count(json::write_sorted(p)), kInventoryMaxResponseChars);
    for (const auto& item : p.find("items")->items()) seen.push_back(item.find("path")->as_string().substr(0, 4));
    // Sent back with the next request, so every page after the first also passes the
    // stale-fingerprint check.
    fingerprint = p.find("fingerprint")->as_string();
    if (p.find("next_offset")->is_null()) break;
    const auto next = *p.find("next_offset")->as_u64();
    // Each item takes about 335 characters, so some 20 fit. A step below 64 proves the page
    // shrank, and an offset that went backwards would wrap to a huge unsigned number and fail as
    // well.
    EXPECT_LT(next - offset, 64u);
    offset = next;
  }
  ASSERT_EQ(seen.size(), count);
  for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(seen[i], fmt::format("{:04}", i));

  // Characters, not bytes: 4000 two-byte letters fit although 8000 bytes.
  auto wide = observation(1);
  std::string letters;
  for (int i = 0; i < 4000; ++i) letters += "\xc3\xa9";
  wide.items[0] = json::Value::object({json::Member{"path", json::Value::string(letters), {}}});
  EXPECT_TRUE(inventory_page(wide, wide, InventoryPageRequest{std::nullopt, 1, false}, 1)) << "empty page at the end";
  EXPECT_TRUE(inventory_page(wide, wide, InventoryPageRequest{std::nullopt, 0, false}, 1));

  // A page cannot shrink below one item. The call fails instead of returning an empty page, whose
  // unchanged offset would keep a reader in place forever.
  const auto huge =
      inventory_page(observation(2, 8000), observation(2, 8000), InventoryPageRequest{std::nullopt, 0, false}, 1);
  EXPECT_EQ(refusal_of(huge.error()), "one item exceeds the 7000-character response bound; no partial item returned");
}

TEST(InventoryPaging, ChangedObservationsAndStaleFingerprintsAreRefused) {
  // Only the fingerprint differs between the two observations; the items are identical.
  auto other = observation(3);
  other.fingerprint = std::string(64, 'e');
  auto changed = inventory_page(observation(3), other, InventoryPageRequest{}, 5);
  EXPECT_EQ(refusal_of(changed.error()), "source or authoritative metadata changed during inventory; start again");
  // The caller's fingerprint is compared even at offset 0.
  auto stale = inventory_page(observation(3), observation(3), InventoryPageRequest{std::string(64, 'e'), 0, false}, 5);
  EXPECT_EQ(refusal_of(stale.error()), "preceding fingerprint changed; start again at offset 0");
}

}  // namespace
}  // namespace kavro::schema_apply
