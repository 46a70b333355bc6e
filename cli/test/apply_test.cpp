// `kavro apply` against the database front with the schema-sync stand-in.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "build/apply_command.hpp"
#include "cli_world.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "service_process.hpp"

namespace kavro::cli::test {
namespace {

// The smallest module these tests apply: one table with one field. A table named `book` in the
// database therefore shows that an apply got as far as writing. The test that needs a schema
// change appends a further field definition to this text.
constexpr const char* kBook =
    "DEFINE TABLE book SCHEMAFULL PERMISSIONS FULL COMMENT 'books';\n"
    "DEFINE FIELD title ON book TYPE string COMMENT 'title';\n";

// Asks the server itself, as root, so the answer does not depend on what `kavro` printed or on its
// exit code. The query is one statement, hence the first result.
bool book_defined(const CliWorld& w) {
  auto info = kt::expect_ok(kt::root_sql(w.where, "INFO FOR DB;"));
  return info[0]["tables"].contains("book");
}

TEST(Apply, ProjectsTheModuleAndASecondRunPrintsNothing) {
  CliWorld w;
  w.write_module(kBook);
  auto first = w.kavro({"apply"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(book_defined(w));
  // The schema is already in place, so this run has nothing to change. It must still succeed, and
  // since the report is JSON, an output without an opening brace shows that none was printed.
  auto second = w.kavro({"apply"});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // No report; what the schema-sync tool said is echoed by the pipeline.
  EXPECT_EQ(second.out.find('{'), std::string::npos)
      << second.out;  // absence-marker: structural (the tool's fixed lines)
}

// The refusal names where the pin came from, the place to look at: the
// setting when it is set, else the file the build read.
TEST(Apply, RefusesAnUnpinnedServerBeforeTheSchemaSyncRuns) {
  struct Case {
    const char* setting;
    const char* pin;
    const char* from;
  };
  // Neither pin equals kFrontVersion (3.0.2), so both rows are refused. The first expects the pin
  // from the version file, and its 3.3.0 has to follow when that file changes. The second is
  // padded to show trimming: ` 9.9.9 ` is reported as `9.9.9`.
  const Case cases[] = {
      {"  ", "3.3.0", "deploy/surrealdb.version"},  // blank: the built-in pin
      {" 9.9.9 ", "9.9.9", "KAVRO_SURREAL_VERSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    CliWorld w;
    w.write_module(kBook);
    // Replaces the matching version that CliWorld puts in the environment; with that one left in
    // place the apply would go ahead.
    proc::set_env(w.env, "KAVRO_SURREAL_VERSION", c.setting);
    auto out = w.kavro({"apply"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err, fmt::format("Error: SurrealDB runtime version `{}` does not match pinned `{}` from {}; refusing "
                                   "schema apply before DeruvudIra runs\n",
                                   kFrontVersion, c.pin, c.from));
    EXPECT_FALSE(book_defined(w));
  }
}

TEST(Apply, AHaltExitsWithItsOwnCode) {
  CliWorld w;
  w.write_module(kBook);
  // The schema written above is valid by itself, and this second file tries to leave the module's
  // namespace. `book` staying undefined shows that the halt comes before the valid file is written
  // too.
  kt::write_file(w.root / "database/schema/020_other/use.surql", "USE NS elsewhere;\n");
  auto out = w.kavro({"apply"});
  EXPECT_EQ(out.exit_code, 4) << out.err;
  EXPECT_TRUE(out.err.starts_with("Error: Schema apply halted: module schema and seed are confined")) << out.err;
  EXPECT_FALSE(book_defined(w));
}

TEST(Apply, AHaltWithoutACodeStillFails) {
  CliWorld w;
  w.write_module(std::string(kBook) + "DEFINE FIELD nick ON book TYPE option<string> COMMENT 'short name';\n");
  const auto first = w.kavro({"apply"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Writes the same file again, so the second apply sees `nick` go from `option<string>` to
  // `string`. That narrows a field that already exists, which is refused with the general status
  // 1, not the 4 of a confinement halt.
  w.write_module(std::string(kBook) + "DEFINE FIELD nick ON book TYPE string COMMENT 'short name';\n");
  auto out = w.kavro({"apply"});
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_NE(out.err.find("existing field changed non-additively"), std::string::npos) << out.err;
}

// A pack lock that lists its packs in no form the apply can read stops the
// apply before it writes anything: a table added since stays undefined.
TEST(Apply, APackLockThatDoesNotListPacksStopsTheApplyBeforeItWrites) {
  CliWorld w;
  w.write_module(kBook);
  const auto lock = w.root / "system/pack-lock.json";
  // Three ways to be valid JSON and still list nothing: `packs` as an object, `packs` as a string,
  // and a top-level array. The rounds share one database, so a write in an earlier round would
  // show in a later one as well.
  for (const char* unread : {R"({"packs":{}})", R"({"packs":"x"})", "[]"}) {
    SCOPED_TRACE(unread);
    kt::write_file(lock, unread);
    const auto refused = w.kavro({"apply"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, fmt::format("Error: database: schema apply: the pack lock does not list packs ({}). Apply "
                                       "stopped before prune.\n",
                                       lock.string()));
    EXPECT_FALSE(book_defined(w));
  }
  // An empty list is a readable list. The unchanged module now applies, which proves that the lock
  // alone held it back.
  kt::write_file(lock, R"({"packs":[]})");
  const auto listed = w.kavro({"apply"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_TRUE(book_defined(w));
}

TEST(Apply, AMigrationFailureIsScreenedAndLeavesNoModuleRoot) {
  CliWorld w;
  // The world just names its root folder; write_module would create it, and this test does not
  // call it. The last check thus shows that a failing migration does not create the folder as a
  // side effect.
  auto out = w.kavro({"apply", "--migration", "m1"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.err.starts_with("Error: database: schema_migration: refused: ")) << out.err;
  EXPECT_FALSE(stdfs::exists(w.root));
}

TEST(Apply, NoServerFailsAfterThirtyAttempts) {
  CliWorld w;
  // A port nothing listens on: bound, then closed.
  const auto port = kt::free_port();
  // Builds the whole environment again with another endpoint; user, password, namespace and
  // database stay as they were.
  w.env = w.environment(fmt::format("ws://127.0.0.1:{}", port), kt::db_front().pass);
  auto none = w.kavro({"apply"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(none.err.starts_with(fmt::format("Error: SurrealDB did not become ready on 127.0.0.1:{}: ", port)))
      << none.err;
  EXPECT_NE(none.err.find("refused"), std::string::npos) << none.err;
}

TEST(ApplyPieces, EndpointsAndVersions) {
  EXPECT_EQ(build::endpoint_host_and_port("ws://127.0.0.1:8000"), "127.0.0.1:8000");
  EXPECT_EQ(build::endpoint_host_and_port("127.0.0.1:8000"), "127.0.0.1:8000");
  EXPECT_EQ(build::endpoint_host_and_port("http://h:1/x/y"), "h:1");
  EXPECT_EQ(build::endpoint_host_and_port("ws:///x"), "");
  // Prefixes, repeated `v`s, surrounding blanks and trailing words all fall away. A suffix or a
  // fourth number belongs to the version and is kept, so `3.3.0-beta.1` cannot pass for `3.3.0`.
  for (const char* body : {"3.3.0", "surrealdb-3.3.0", "v3.3.0", "3.3.0\n", " 3.3.0 and more", "vv3.3.0"}) {
    EXPECT_EQ(build::reported_surreal_version(body), "3.3.0") << body;
  }
  EXPECT_EQ(build::reported_surreal_version("3.3.0-beta.1"), "3.3.0-beta.1");
  EXPECT_EQ(build::reported_surreal_version("surrealdb-v3.3.0.1"), "3.3.0.1");
  EXPECT_EQ(build::reported_surreal_version(""), "");
}

TEST(ApplyPieces, WhatTheReportPrints) {
  // An empty `removed` alone prints nothing, while the mere presence of `stored_data`, even null,
  // makes the report print. The pack counters are dropped, and a true `unpacked` is turned into
  // the notice text.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"removed":[]})", ""},
      {R"({"removed":[],"unpacked":false})", ""},
      {R"({"other":1})", ""},
      {R"({"removed":["t"],"unpacked":false,"unpacked_adopt":1,"shipped_changed":2})", R"({"removed":["t"]})"},
      {R"({"removed":[],"stored_data":null})", R"({"removed":[],"stored_data":null})"},
      {R"({"removed":[],"unpacked":true})",
       R"({"removed":[],"unpacked_notice":"Definitions outside any pack remain. Apply kept them. Use the pack tool's init or adopt action to put that work in a pack."})"},
  };
  for (const auto& [in, expected] : cases) {
    // No report is compared as an empty string, so one column of the table covers both outcomes.
    auto printed = build::apply_report_to_print(*json::read(in));
    EXPECT_EQ(printed ? json::write_compact(*printed) : std::string(), expected) << in;
  }
}

}  // namespace
}  // namespace kavro::cli::test
