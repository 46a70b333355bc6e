#pragma once
// The command line of the schema-sync tool: `--version`, `--help`, or a subcommand
// (`sync`, `seed`) with its switches and the connection options. The
// password never travels on the command line: it comes from
// SURREALDB_PASSWORD.

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace kavro::deruvudira {

// The version line the tool prints.
inline constexpr const char* kVersionLine = "deruvudira 1.0.0-beta.1";

// What `--help` prints.
inline constexpr const char* kUsage =
    "usage: deruvudira --version\n"
    "       deruvudira --help\n"
    "       deruvudira sync [--dry-run] [--no-prune] [--fail-fast] CONNECTION\n"
    "       deruvudira seed CONNECTION\n"
    "CONNECTION (all but --var required):\n"
    "       --auth-level root --host URL --ns NS --db DB --user USER [--var NAME=VALUE]...\n"
    "Run in the project folder (deruvudira.toml). The password comes from SURREALDB_PASSWORD.\n"
    "sync applies the schema files in path order; seed applies the seed files not yet applied.\n";

struct SyncOptions {
  enum class Command { kVersion, kHelp, kSync, kSeed };
  Command command = Command::kSync;
  bool dry_run = false;
  bool no_prune = false;
  bool fail_fast = false;
  std::string auth_level;  // only "root"
  std::string host;
  std::string ns;
  std::string db;
  std::string user;
  std::map<std::string, std::string> vars;  // --var NAME=VALUE, later wins
};

// The options of `args` (argv without the program name), or a usage error.
[[nodiscard]] std::expected<SyncOptions, std::string> parse_sync_options(const std::vector<std::string>& args);

// Replaces every ${NAME} by its value. A ${NAME} without a value is an
// error: a schema that needs a variable must not be applied without it. So is
// a value holding a quote, a backtick, a backslash or a control character.
[[nodiscard]] std::expected<std::string, std::string> substitute_template(
    std::string_view text, const std::map<std::string, std::string>& vars);

}  // namespace kavro::deruvudira
