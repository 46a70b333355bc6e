// The kernel's account files across an apply, with the schema-sync stand-in:
// a change of the file that holds the record accesses keeps every token the
// accesses issued (an access is defined anew only when it changes), and a
// root registry placed by an earlier build takes a changed account file in
// its own form of the account table, whatever that earlier form was.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "apply_module.hpp"
#include "earlier_root.hpp"
#include "password_hash.hpp"
#include "schema_apply/absent_removal.hpp"
#include "schema_apply/inventory.hpp"
#include "source_dir.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using njson = nlohmann::json;
using test_support::Module;

constexpr const char* kTableFile = "database/schema/020_tables/user/010_table.surql";

// A module of the kernel's own layout, applied once.
void place_template(Module& m) {
  stdfs::remove_all(m.root / "database");
  stdfs::copy(kavro::test::source_dir() / "module-template/system", m.root / "system", stdfs::copy_options::recursive);
  auto placed = m.apply();
  ASSERT_TRUE(placed) << placed.error().text();
}

std::string read(const stdfs::path& p) { return test::read_file(p); }
void append(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::app) << text; }

// An account made as an administrator's tools make it, and its token.
std::string signed_in_member(Module& m, const std::string& key, const std::string& extra = "") {
  m.sql("CREATE user:" + key + " SET email = '" + key + "@example.com', name = 'Member', password_hash = " +
        test::quick_password_hash_sql(key + "-password") + extra + " RETURN NONE;");
  auto token = test::record_signin(m.where, "user", {{"email", key + "@example.com"}, {"password", key + "-password"}});
  EXPECT_TRUE(token.has_value());
  return token.value_or("");
}

int status_of(Module& m, const std::string& token) {
  return test::token_sql(m.where, token, "RETURN $auth.id;").status;
}

std::map<std::string, std::string> schema_statuses(Module& m) {
  std::map<std::string, std::string> out;
  auto seen = test::run(observe_schema_inventory(m.client, m.root, "inc"));
  EXPECT_TRUE(seen) << seen.error().text();
  if (!seen) return out;
  for (const auto& item : seen->items) {
    const auto* path = item.find("path");
    const auto* status = item.find("status");
    if (item.find("category")->as_string() == "schema" && path != nullptr && status != nullptr) {
      out[path->as_string()] = status->as_string();
    }
  }
  return out;
}

TEST(AccountFiles, AChangedAccountFileKeepsTheTokensItsAccessesIssued) {
  Module m;
  place_template(m);
  if (HasFatalFailure()) return;
  const auto token = signed_in_member(m, "kim");
  ASSERT_EQ(status_of(m, token), 200);

  // A later kernel adds a definition to the file that holds the accesses.
  append(m.root / "system" / kTableFile,
         "\nDEFINE FIELD later_note ON user TYPE option<string> COMMENT 'a field a later kernel adds';\n");
  auto changed = m.apply();
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_NE(m.field("user", "later_note"), "");
  EXPECT_EQ(status_of(m, token), 200);
  // What the sync was given is what the ledger now records: nothing is left
  // to apply, and the inventory says so.
  for (const auto& [path, status] : schema_statuses(m)) EXPECT_EQ(status, "unchanged") << path;

  // An access whose definition changes is defined anew: its tokens end.
  auto text = read(m.root / "system" / kTableFile);
  const auto duration = text.find("DURATION FOR TOKEN 1h30m");
  ASSERT_NE(duration, std::string::npos);
  text.replace(duration, 24, "DURATION FOR TOKEN 1h20m");
  test::write_file(m.root / "system" / kTableFile, text);
  auto redefined = m.apply();
  ASSERT_TRUE(redefined) << redefined.error().text();
  EXPECT_EQ(status_of(m, token), 401);
  EXPECT_EQ(status_of(m, signed_in_member(m, "lee")), 200);
}

// The account tables and ledger a root placed by an earlier build holds.
void age_to_an_earlier_root(Module& m) {
  m.sql(test::earlier_root_account_statements());
  ASSERT_EQ(m.field("token_generation", "grant_hash"), "");
  ASSERT_NE(m.field("user", "home_module").find("$before.home_module"), std::string::npos);
}

TEST(AccountFiles, AnEarlierRootTakesTheKernelsAccountChangesInItsOwnForm) {
  test::TestDatabase root{"root", test::fresh_database().ns};
  test::define_strict_database(root);
  Module m(root);
  place_template(m);
  if (HasFatalFailure()) return;
  m.sql("CREATE module:root SET name = 'Root', key = 'root' RETURN NONE;");
  const auto token = signed_in_member(m, "bo", ", home_module = module:root");
  signed_in_member(m, "ann");
  age_to_an_earlier_root(m);
  if (HasFatalFailure()) return;
  ASSERT_EQ(status_of(m, token), 200);

  auto upgraded = m.apply();
  ASSERT_TRUE(upgraded) << upgraded.error().text();
  // The sessions go on, and a member's own write of her row goes through,
  // keeping the home module she cannot read.
  EXPECT_EQ(status_of(m, token), 200);
  const auto own = test::token_sql(m.where, token, "UPDATE user:bo MERGE { avatar: NONE } RETURN VALUE home_module;");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.body[0].value("status", ""), "OK") << own.body.dump();
  EXPECT_EQ(m.sql("RETURN user:bo.home_module;")[0], "module:root");
  // What the kernel and the root's form added since are there.
  EXPECT_NE(m.field("token_generation", "grant_hash"), "");
  const auto info = m.sql("INFO FOR TABLE token_generation; INFO FOR TABLE user;");
  EXPECT_TRUE(info[0]["indexes"].contains("token_generation_grant_idx"));
  EXPECT_TRUE(info[1]["events"].contains("user_disable_raises_key_epoch"));
  EXPECT_NE(m.field("user", "email").find("IF $value = NONE"), std::string::npos) << m.field("user", "email");
  EXPECT_NE(m.field("user", "home_module").find("ASSERT $value = $before OR"), std::string::npos);
  // ... and the root's own form stays: a required name every member sees.
  EXPECT_NE(m.field("user", "name").find("TYPE string ASSERT"), std::string::npos) << m.field("user", "name");
  EXPECT_NE(info[1]["events"]["user_profile_sync"].get<std::string>().find("name = $after.name"), std::string::npos);
  m.sql("UPDATE user:ann SET name = 'Ann Renamed';");
  const auto names = test::token_sql(m.where, token, "SELECT VALUE name FROM user_profile WHERE user = user:ann;");
  EXPECT_EQ(names.body[0]["result"], njson::array({"Ann Renamed"})) << names.body.dump();
  for (const auto& [path, status] : schema_statuses(m)) EXPECT_EQ(status, "unchanged") << path;
  // The ledger now records the root's own definitions from the kernel's
  // account table file, which does not define them; the apply_schema tool's
  // removal of what no source defines leaves them alone.
  auto absent = test::run(plan_absent_removals(m.root, m.client));
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_TRUE(absent->operations.empty()) << absent->operations.front().target.name;
}

}  // namespace
}  // namespace kavro::schema_apply
