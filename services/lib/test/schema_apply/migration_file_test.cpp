// Migration files read from real module trees: the id rule, the strict
// record, the target checks and the refusals of the path walk.

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "schema_apply/migration_file.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using test::write_file;

// Uses `message()`, so the expected strings include the "schema_migration: refused: " lead.
std::string refusal(const std::expected<LoadedMigration, error::LibError>& r) {
  return r ? std::string("loaded") : r.error().message();
}

// A module whose schema declares table `t`, field `x` and function `fn::kept`, the objects a
// migration may not remove while they are still declared. The client names the same root that is
// passed to `load_migration` and holds credentials; without either, loading is refused before the
// record matters.
struct Tree {
  test::TempDir dir;
  db::DbClient client;
  Tree() {
    write_file(root() / "database/deruvudira.toml", "");
    write_file(root() / "database/schema/010.surql",
               "DEFINE TABLE t;\nDEFINE FIELD x ON t TYPE int;\nDEFINE FUNCTION fn::kept() { RETURN 1; };\n");
    client.module_root = root().string();
    client.credentials = db::DbCredentials{"root", "secret"};
  }
  stdfs::path root() const { return dir.path(); }
  // Rewrites the file for the id on each call, so one tree can serve a whole table of cases.
  std::string load(std::string_view id, std::string_view body) {
    write_file(root() / "database/migrations" / (std::string(id) + ".json"), std::string(body));
    return refusal(load_migration(client, root(), id));
  }
};

// Letters, digits, "-" and "_" pass. Since dots and slashes are refused, an id joined to the
// migrations directory cannot name a file outside it.
TEST(MigrationFile, IdsOfOneTo128SafeCharacters) {
  EXPECT_TRUE(is_migration_id("m"));
  EXPECT_TRUE(is_migration_id(std::string(128, 'a')));
  EXPECT_TRUE(is_migration_id("2026-01_drop"));
  for (std::string_view bad : {"", "v1.2", "a/b", "é", " a"}) EXPECT_FALSE(is_migration_id(bad)) << bad;
  EXPECT_FALSE(is_migration_id(std::string(129, 'a')));
}

TEST(MigrationFile, StrictRecordAndTargetChecks) {
  Tree t;
  // Cases worth knowing: a null `table` counts as none given, and "greet" and "fn::greet" are the
  // same target, hence the duplicate. 4294967297 is 2^32 + 1, which would pass as format 1 if it
  // were cut to 32 bits. Repeated keys, extra keys and text after the record are all refused.
  // Engine-owned covers names starting with "__", fields on such a table, and particular objects
  // such as `repo_node` or the `email` field of `user`.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"format":1,"remove":[{"kind":"table","name":"old"}]})", "loaded"},
      {R"({"format":1,"remove":[{"kind":"field","name":"a.b","table":"t"},{"kind":"function","name":"greet","table":null}]})",
       "loaded"},
      {R"({"format":2,"remove":[{"kind":"table","name":"old"}]})", "format must be 1 with 1..64 removals"},
      {R"({"format":1,"remove":[]})", "format must be 1 with 1..64 removals"},
      {R"({"format":"1","remove":[{"kind":"table","name":"old"}]})", "invalid typed migration JSON"},
      {R"({"format":1,"remove":[{"kind":"table","name":"old"}],"extra":1})", "invalid typed migration JSON"},
      {R"({"format":1,"format":1,"remove":[{"kind":"table","name":"old"}]})", "invalid typed migration JSON"},
      {R"({"format":1,"remove":[{"kind":"TABLE","name":"old"}]})", "invalid typed migration JSON"},
      {R"({"format":1,"remove":[{"kind":"table","name":"old"}]} x)", "invalid typed migration JSON"},
      {R"({"format":4294967297,"remove":[{"kind":"table","name":"old"}]})", "invalid typed migration JSON"},
      {R"({"format":1,"remove":[{"kind":"field","name":"x"}]})", "unsupported identifier or table scope"},
      {R"({"format":1,"remove":[{"kind":"function","name":"f","table":"t"}]})",
       "unsupported identifier or table scope"},
      {R"({"format":1,"remove":[{"kind":"function","name":"greet"},{"kind":"function","name":"fn::greet"}]})",
       "duplicate target"},
      {R"({"format":1,"remove":[{"kind":"table","name":"u"},{"kind":"index","name":"i","table":"u"}]})",
       "table and attached object cannot be removed together"},
      {R"({"format":1,"remove":[{"kind":"table","name":"__x"}]})", "engine-owned object table::__x"},
      {R"({"format":1,"remove":[{"kind":"function","name":"fn::__x"}]})", "engine-owned object function::fn::__x"},
      {R"({"format":1,"remove":[{"kind":"param","name":"$__x"}]})", "engine-owned object param::$__x"},
      {R"({"format":1,"remove":[{"kind":"field","name":"a","table":"__t"}]})", "engine-owned object field:__t:a"},
      {R"({"format":1,"remove":[{"kind":"table","name":"repo_node"}]})", "engine-owned object table::repo_node"},
      {R"({"format":1,"remove":[{"kind":"field","name":"email","table":"user"}]})",
       "engine-owned object field:user:email"},
      {R"({"format":1,"remove":[{"kind":"access","name":"module_session"}]})",
       "engine-owned object access:DATABASE:module_session"},
      {R"({"format":1,"remove":[{"kind":"field","name":"x","table":"t"}]})",
       "target still declared by schema: field:t:x"},
      {R"({"format":1,"remove":[{"kind":"table","name":"t"}]})", "target still declared by schema: table::t"},
      {R"({"format":1,"remove":[{"kind":"function","name":"kept"}]})",
       "target still declared by schema: function::fn::kept"},
  };
  for (const auto& [body, expected] : cases) {
    const auto got = t.load("m1", body);
    // The table holds bare reasons, and the common lead is added here for every case except
    // "loaded".
    EXPECT_EQ(got, expected == "loaded" ? std::string(expected) : "schema_migration: refused: " + std::string(expected))
        << body;
  }
  std::string many = R"({"format":1,"remove":[)";
  // Names run from t0 to t64, all distinct, so the count of 65 is the only thing wrong.
  for (int i = 0; i < 65; ++i) many += fmt::format(R"({}{{"kind":"table","name":"t{}"}})", i ? "," : "", i);
  EXPECT_EQ(t.load("m1", many + "]}"), "schema_migration: refused: format must be 1 with 1..64 removals");
}

TEST(MigrationFile, PathSizeAndSelectionRefusals) {
  Tree t;
  // No migrations directory exists yet, and a valid id gets the path refusal. The malformed id
  // below gets its own reason although its file is missing too, so the id is judged before the
  // path is walked.
  EXPECT_EQ(refusal(load_migration(t.client, t.root(), "absent")),
            "schema_migration: refused: cannot inspect schema source");
  EXPECT_EQ(refusal(load_migration(t.client, t.root(), "v1.2")), "schema_migration: refused: invalid migration id");
  // A file of exactly 64 KiB is read; one byte more is refused.
  std::string body = R"({"format":1,"remove":[{"kind":"table","name":"old"}]})";
  // JSON allows trailing whitespace, so padding with spaces reaches the exact size and leaves the
  // record valid.
  body.resize(kMigrationMaxBytes, ' ');
  EXPECT_EQ(t.load("big", body), "loaded");
  EXPECT_EQ(t.load("big", body + " "), "schema_migration: refused: migration exceeds 64KiB");

  test::TempDir elsewhere;
  write_file(elsewhere.path() / "m1.json", R"({"format":1,"remove":[{"kind":"table","name":"old"}]})");
  // The loads above created this directory, and a symlink cannot be made over an existing path.
  stdfs::remove_all(t.root() / "database/migrations");
  // The linked directory holds a well-formed `m1.json`, which leaves the link as the only ground
  // for refusal.
  stdfs::create_directory_symlink(elsewhere.path(), t.root() / "database/migrations");
  EXPECT_EQ(refusal(load_migration(t.client, t.root(), "m1")), "schema_migration: refused: symlink in module source");

  // The client still names the first tree as its module root, so selecting another root is a
  // mismatch.
  EXPECT_EQ(refusal(load_migration(t.client, elsewhere.path(), "m1")),
            "schema_migration: refused: selected database/repository mismatch");
  // Works on a copy, leaving the tree's client intact. The migrations directory is still a symlink
  // here, yet the answer is about authority, so credentials are checked before the path walk.
  auto bearer = t.client;
  bearer.credentials.reset();
  EXPECT_EQ(refusal(load_migration(bearer, t.root(), "m1")),
            "schema_migration: refused: selected system authority required");
}

}  // namespace
}  // namespace kavro::schema_apply
