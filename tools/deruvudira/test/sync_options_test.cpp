// Command line, project file and template rules of the schema-sync tool.

#include <gtest/gtest.h>

#include "deruvudira/project_config.hpp"
#include "deruvudira/sync_options.hpp"
#include "deruvudira/sync_runner.hpp"

namespace kavro::deruvudira {
namespace {

// Puts the connection options behind the given subcommand and flags, so a test spells out only the
// part it is about. Nothing connects to the host; these tests only parse.
std::vector<std::string> conn(std::vector<std::string> lead) {
  for (const char* a : {"--auth-level", "root", "--host", "http://127.0.0.1:1", "--ns", "n", "--db", "d", "--user",
                        "root", "--var", "MODULE_ROOT=/srv/m"}) {
    lead.emplace_back(a);
  }
  return lead;
}

TEST(SyncOptions, ReadsTheSchemaApplyCommandLines) {
  auto dry = parse_sync_options(conn({"sync", "--dry-run", "--no-prune", "--fail-fast"}));
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_TRUE(dry->dry_run && dry->no_prune && dry->fail_fast);
  EXPECT_EQ(dry->host, "http://127.0.0.1:1");
  EXPECT_EQ(dry->vars.at("MODULE_ROOT"), "/srv/m");
  auto seed = parse_sync_options(conn({"seed"}));
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(seed->command, SyncOptions::Command::kSeed);
  // Version and help stand alone: they parse without the connection options, while a sync that
  // lacks one of them is refused, as the last case of the next test shows.
  auto version = parse_sync_options({"--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->command, SyncOptions::Command::kVersion);
  for (const char* help : {"--help", "-h"}) {
    auto asked = parse_sync_options({help});
    ASSERT_TRUE(asked) << help;
    EXPECT_EQ(asked->command, SyncOptions::Command::kHelp);
  }
}

TEST(SyncOptions, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want;
  };
  // Every list but the last stops at the argument at fault. `--auth-level namespace` comes without
  // host, user or database, yet the message names the auth level, so a bad option is reported
  // ahead of missing ones. `--dry-run` is known to sync but not to seed.
  const Case cases[] = {
      {{}, "missing subcommand (sync or seed)"},
      {{"apply"}, "unknown subcommand `apply`"},
      {conn({"sync", "--password"}), "unknown option `--password`"},
      {conn({"seed", "--dry-run"}), "unknown option `--dry-run`"},
      {{"sync", "--auth-level", "namespace"}, "unsupported auth level `namespace`"},
      {{"sync", "--host"}, "option --host needs a value"},
      {{"sync", "--var", "=x"}, "--var wants NAME=VALUE, got `=x`"},
      {{"sync", "--auth-level", "root", "--host", "h", "--ns", "n", "--db", "d"}, "missing option --user"},
  };
  for (const auto& c : cases) {
    auto r = parse_sync_options(c.args);
    // Stops the test if the parse succeeded, since there is then no error to read below.
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(Template, SubstitutesKnownVariablesAndRefusesMissingOnes) {
  const std::map<std::string, std::string> vars{{"MODULE_ROOT", "/srv/m"}};
  // Replacement takes no notice of quotes: the reference inside the string literal and the bare
  // one both become /srv/m.
  EXPECT_EQ(*substitute_template("BACKEND \"file:${MODULE_ROOT}\" ${MODULE_ROOT}", vars),
            "BACKEND \"file:/srv/m\" /srv/m");
  // Not a variable reference: left alone.
  EXPECT_EQ(*substitute_template("a ${ b } ${", vars), "a ${ b } ${");
  // A well-formed reference to an unset variable is an error; it is neither left in the text nor
  // replaced by nothing.
  auto missing = substitute_template("x ${OTHER}", vars);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "template variable OTHER is not set (pass --var OTHER=...)");
  // The values hold a single quote, a double quote, one backslash and a real newline. Put into a
  // quoted literal, such characters could end it or change its meaning. The double quote is
  // refused although the template uses single quotes, so the rule does not depend on the
  // surrounding text.
  for (std::string bad : {"/srv/it's", "/srv/\"x", "/srv/a\\b", "/srv/a\nb"}) {
    auto r = substitute_template("'${MODULE_ROOT}'", {{"MODULE_ROOT", bad}});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "template variable MODULE_ROOT holds a character that cannot be rendered safely");
  }
}

TEST(ProjectConfig, ReadsTheSubsetAndRefusesTheRest) {
  // Covers a comment line, a comment after a value and a key without spaces around the equals
  // sign. The setup key is not given, so it must keep its default.
  auto ok = parse_project_config("# c\n[project]\nschema = \"db/s\" # here\nseed=\"db/seed\"\n");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->schema, "db/s");
  EXPECT_EQ(ok->seed, "db/seed");
  EXPECT_EQ(ok->setup, "database/setup.surql");
  // An empty file is valid; not even the [project] table is required.
  EXPECT_TRUE(parse_project_config(""));
  struct Case {
    std::string_view text, want;
  };
  const Case cases[] = {
      {"schema = \"x\"\n", "database/deruvudira.toml line 1: key `schema` outside [project]"},
      {"[project]\nprune = \"yes\"\n", "database/deruvudira.toml line 2: unsupported key `prune`"},
      {"[remote]\n", "database/deruvudira.toml line 1: unsupported table [remote]"},
      {"[project]\nschema = \"../x\"\n", "database/deruvudira.toml line 2: `schema` must stay inside the project"},
      {"[project]\nschema = \"/abs\"\n", "database/deruvudira.toml line 2: `schema` must be a relative path"},
      {"[project]\nschema = \"a\"\nschema = \"b\"\n", "database/deruvudira.toml line 3: duplicate key `schema`"},
      {"[project]\nschema = 'a'\n", "database/deruvudira.toml line 2: a value must be a double-quoted string"},
      {"[project]\nschema = \"a\n", "database/deruvudira.toml line 2: unterminated string"},
  };
  for (const auto& c : cases) {
    auto r = parse_project_config(c.text);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(SyncRunner, OverwriteGoesIntoPlainDefinitionsOnly) {
  // Mixes statements to change with look-alikes to leave: DEFINE in a comment, in a string
  // literal, and in the block of an event, which runs when the event fires and not when the file
  // is applied.
  const std::string text =
      "-- define table x;\nDEFINE TABLE a SCHEMAFULL COMMENT 'define field';\n"
      "define  field b ON a TYPE string;\nDEFINE TABLE OVERWRITE c;\nDEFINE FUNCTION IF NOT EXISTS fn::f() { "
      "RETURN 1; };\nDEFINE EVENT e ON a WHEN true THEN { DEFINE TABLE z; };";
  // OVERWRITE goes between the kind and the name. The lower-case statement keeps its case and its
  // double space.
  EXPECT_EQ(overwrite_definitions(text),
            "-- define table x;\nDEFINE TABLE OVERWRITE a SCHEMAFULL COMMENT 'define field';\n"
            "define  field OVERWRITE b ON a TYPE string;\nDEFINE TABLE OVERWRITE c;\nDEFINE FUNCTION IF NOT EXISTS "
            "fn::f() { RETURN 1; };\nDEFINE EVENT OVERWRITE e ON a WHEN true THEN { DEFINE TABLE z; };");
}

TEST(SyncRunner, LedgerKeysAndLocationShift) {
  // The scope may be empty but its colon stays, giving `table::person`. A name can hold colons
  // itself: `function::fn::greet` is kind function, empty scope, name fn::greet, so only the first
  // two colons separate parts. The level of an access is written in upper case.
  EXPECT_EQ(entity_key_text("field", "email", std::string("person")), "field:person:email");
  EXPECT_EQ(entity_key_text("table", "person", std::nullopt), "table::person");
  EXPECT_EQ(entity_key_text("function", "fn::greet", std::nullopt), "function::fn::greet");
  EXPECT_EQ(entity_key_text("access", "api", std::string("database")), "access:DATABASE:api");
  EXPECT_EQ(entity_key_text("namespace", "x", std::nullopt), "");
  EXPECT_EQ(shift_first_line_locations("Parse error\n --> [1:30]\n --> [2:5]", 18),
            "Parse error\n --> [1:12]\n --> [2:5]");
}

}  // namespace
}  // namespace kavro::deruvudira
