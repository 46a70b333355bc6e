// Schema source listing and the DEFINE-only staged copy, on real trees in a
// temp dir.

#include <filesystem>

#include <gtest/gtest.h>

#include "../config/env_guard.hpp"
#include "file_helpers.hpp"
#include "schema_apply/source_files.hpp"
#include "schema_apply/staged_copy.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply {
namespace {
namespace stdfs = std::filesystem;
using test::read_file;
using test::tree_of;
using test::write_file;

// Checks how schema sources are listed and how a project's database directory is copied to a
// temporary place with the REMOVE statements taken out of its schema files. Listing comes first:
// it fixes which files count as sources and in what order, and the copy reduces those files while
// the rest keeps its bytes. Both refuse symlinks. The staged directory lives as long as the
// returned object, so the tests look at it inside a scope and check that it is gone afterwards.
// This helper strips the temp directory prefix so that listings compare as plain strings.
std::vector<std::string> relative(const std::vector<stdfs::path>& paths, const stdfs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.lexically_relative(base).string());
  return out;
}

TEST(SchemaSources, ListsInPathOrderAndRefusesLinks) {
  test::TempDir dir;
  const auto s = dir.path() / "schema";
  write_file(s / "b.surql", "");
  write_file(s / "a/x.surql", "");
  write_file(s / "a.surql", "");
  write_file(s / "notes.txt", "");
  // A name that is nothing but .surql has no extension by std::filesystem rules, so it is not a
  // source. The upper-case suffix below is left out as well, because the match is case-sensitive.
  write_file(s / ".surql", "");
  write_file(s / "x.SURQL", "");
  auto listed = list_schema_sources(s);
  ASSERT_TRUE(listed) << listed.error().text();
  // Order goes by path component, so directory a precedes a.surql. Comparing plain strings would
  // reverse them, since '.' sorts before '/'.
  EXPECT_EQ(relative(*listed, s), (std::vector<std::string>{"a/x.surql", "a.surql", "b.surql"}));

  // The link points to a directory inside the same tree and is still refused.
  stdfs::create_symlink(s / "a", s / "c");
  auto linked = list_schema_sources(s);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "schema_migration: refused: symlink in module source");
  // Listing a missing directory is an error, whereas reading definitions from one, in the next
  // test, succeeds with nothing.
  EXPECT_EQ(list_schema_sources(dir.path() / "missing").error().message(),
            "schema_migration: refused: cannot inspect schema source");
}

TEST(SchemaSources, CollectsDefinedEntities) {
  test::TempDir dir;
  const auto s = dir.path() / "schema";
  DefinedSet none;
  EXPECT_TRUE(read_schema_source_statements(s, none));
  EXPECT_TRUE(none.empty());
  write_file(s / "a.surql", "DEFINE FIELD email ON person TYPE string;\nDEFINE FUNCTION fn::greet() { RETURN 1; };\n");
  // ALTER defines nothing, so this file adds no entity to the set.
  write_file(s / "b.surql", "ALTER TABLE person COMMENT 'x';\n");
  DefinedSet defined;
  ASSERT_TRUE(read_schema_source_statements(s, defined));
  EXPECT_EQ(defined, (DefinedSet{{"field", "email", "person"}, {"function", "fn::greet", std::nullopt}}));
  write_file(s / "c.surql", "\xff\xfe");
  EXPECT_EQ(read_schema_source_statements(s, defined).error().message(),
            "schema_migration: refused: cannot read schema source");
}

// A project with REMOVE statements both inside and outside the schema directory. TMPDIR points to
// a second temp directory, so whatever staging creates or leaves behind can be seen there, apart
// from the project itself.
struct StagingProject {
  test::TempDir dir;
  test::TempDir tmp;
  test::EnvGuard env;
  StagingProject() {
    env.set("TMPDIR", tmp.path().string());
    write_file(dir.path() / "database/deruvudira.toml", "[project]\n");
    write_file(dir.path() / "database/setup.surql", "REMOVE TABLE IF EXISTS scratch;\n");
    write_file(dir.path() / "database/seed/010.surql", "DELETE thing; REMOVE TABLE x;\n");
    write_file(dir.path() / "database/schema/010_keep.surql", "DEFINE TABLE keep SCHEMAFULL;\n");
    write_file(dir.path() / "database/schema/020_mixed.surql",
               "DEFINE TABLE a SCHEMAFULL;\nREMOVE TABLE old;\nDEFINE TABLE b SCHEMAFULL;\n");
    write_file(dir.path() / "database/schema/030_only.surql", "REMOVE FIELD gone ON a;\n");
    // Not a schema source because it lacks an extension, so its REMOVE must survive the copy.
    write_file(dir.path() / "database/schema/.surql", "REMOVE TABLE odd;\n");
    stdfs::create_directories(dir.path() / "database/empty");
  }
};

TEST(StagedCopy, ReducesSchemaSourcesAndCopiesEverythingElse) {
  StagingProject p;
  EXPECT_TRUE(*sources_carry_reviewed_removes(p.dir.path() / "database/schema"));
  EXPECT_FALSE(*sources_carry_reviewed_removes(p.dir.path() / "database/missing"));
  // Declared outside the scope so that the path can still be tested after the staged copy is
  // destroyed.
  stdfs::path staged_at;
  {
    auto staged = stage_define_only_schema(p.dir.path());
    ASSERT_TRUE(staged) << staged.error().text();
    staged_at = staged->path();
    EXPECT_EQ(staged_at.parent_path(), p.tmp.path());
    EXPECT_TRUE(staged_at.filename().string().starts_with(".tmp"));
    // Ten characters: the four of .tmp and six more that tell copies apart.
    EXPECT_EQ(staged_at.filename().string().size(), 10u);
    const auto db = staged_at / "database";
    // 030_only.surql is absent because nothing was left of it without its REMOVE, while the empty
    // directory is kept.
    EXPECT_EQ(tree_of(db),
              (std::vector<std::string>{"deruvudira.toml", "empty", "schema", "schema/.surql", "schema/010_keep.surql",
                                        "schema/020_mixed.surql", "seed", "seed/010.surql", "setup.surql"}));
    EXPECT_EQ(read_file(db / "schema/020_mixed.surql"), "DEFINE TABLE a SCHEMAFULL;\nDEFINE TABLE b SCHEMAFULL;\n");
    EXPECT_EQ(read_file(db / "schema/.surql"), "REMOVE TABLE odd;\n");
    EXPECT_EQ(read_file(db / "seed/010.surql"), "DELETE thing; REMOVE TABLE x;\n");
    EXPECT_EQ(read_file(db / "setup.surql"), "REMOVE TABLE IF EXISTS scratch;\n");
    auto second = stage_define_only_schema(p.dir.path());
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), staged_at);
    EXPECT_EQ(tree_of(second->path()), tree_of(staged_at));
  }
  // Leaving the scope destroyed both copies, and each took its directory with it.
  EXPECT_FALSE(stdfs::exists(staged_at));
  EXPECT_TRUE(tree_of(p.tmp.path()).empty());
}

TEST(StagedCopy, ALinkRefusesAndLeavesNoDirectory) {
  StagingProject p;
  // The link lies in seed, not in schema, so the refusal covers the copied files as well as the
  // reduced ones.
  stdfs::create_symlink(p.dir.path() / "database/schema/010_keep.surql", p.dir.path() / "database/seed/link.surql");
  auto staged = stage_define_only_schema(p.dir.path());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message(), "schema_migration: refused: symlink in module source");
  EXPECT_TRUE(tree_of(p.tmp.path()).empty());
}

TEST(StagedCopy, NoRemovesNoStaging) {
  test::TempDir dir;
  // The REMOVE stands in a trailing comment, so it does not count.
  write_file(dir.path() / "schema/a.surql", "DEFINE TABLE a SCHEMAFULL; -- REMOVE TABLE a;\n");
  EXPECT_FALSE(*sources_carry_reviewed_removes(dir.path() / "schema"));
}

}  // namespace
}  // namespace kavro::schema_apply
