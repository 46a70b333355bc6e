/*
 * Gives a test its own database, a temporary folder and the environment that points `kavro` at
 * both. A test writes a module with write_module, adjusts the public `env` where its case needs
 * it, and then calls kavro(), which runs the program in the temporary folder with `env` as it
 * stands at that moment.
 */
#pragma once
// A module with a database of its own on the shared front, and the
// environment `kavro` reads for it (no environment file).

#include <filesystem>
#include <string>

#include "cli_run.hpp"
#include "db_front.hpp"
#include "file_helpers.hpp"
#include "temp_dir.hpp"

namespace kavro::cli::test {
namespace stdfs = std::filesystem;
namespace kt = kavro::test;

// Used as the pin by default, so the version check passes unless a test overrides it.
inline constexpr const char* kFrontVersion = "3.0.2";

struct CliWorld {
  kt::TestDatabase where = kt::fresh_database();
  kt::TempDir dir;
  stdfs::path root = dir.path() / "module";
  // Has to be declared last: environment() reads `where`, `dir` and `root`, and members are
  // initialised in order of declaration.
  proc::Environment env = environment(kt::db_front().endpoint, kt::db_front().pass);

  [[nodiscard]] proc::Environment environment(const std::string& endpoint, const std::string& pass) const {
    auto e = proc::base_environment();
    proc::inherit(e, {"HOME", "NODE_PATH"});
    // Names a file that is not created here, so settings come from the variables below.
    proc::set_env(e, "KAVRO_ENV_FILE", (dir.path() / "no.env").string());
    proc::set_env(e, "KAVRO_CUSTOMER", "acme");
    proc::set_env(e, "MODULE_ROOT", root.string());
    proc::set_env(e, "SURREAL_USER", kt::db_front().user);
    proc::set_env(e, "SURREAL_PASS", pass);
    proc::set_env(e, "SURREAL_ENDPOINT", endpoint);
    proc::set_env(e, "SURREAL_NAMESPACE", where.ns);
    proc::set_env(e, "SURREAL_DATABASE", where.db);
    proc::set_env(e, "DERUVUDIRA_BINARY", DERUVUDIRA_PROGRAM);
    proc::set_env(e, "KAVRO_SURREAL_VERSION", kFrontVersion);
    return e;
  }

  void write_module(const std::string& book_schema) const {
    kt::write_file(
        root / "database/deruvudira.toml",
        "[project]\nschema = \"database/schema\"\nseed = \"database/seed\"\nsetup = \"database/setup.surql\"\n");
    kt::write_file(root / "database/schema/010_tables/book.surql", book_schema);
  }

  proc::Output kavro(std::vector<std::string> args) const { return run_kavro(std::move(args), env, dir.path()); }
};

}  // namespace kavro::cli::test
