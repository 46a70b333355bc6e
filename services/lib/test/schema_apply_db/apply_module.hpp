#pragma once
// A schema project laid out at the top level (database/deruvudira.toml at its
// root) with a database of its own on the shared front, applied with the
// schema-sync stand-in.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "../config/env_guard.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "db_client_fixture.hpp"
#include "db_front.hpp"
#include "file_helpers.hpp"
#include "run_awaitable.hpp"
#include "schema_apply/apply_driver.hpp"
#include "temp_dir.hpp"

namespace kavro::schema_apply::test_support {
namespace stdfs = std::filesystem;
namespace test = kavro::test;
using test::write_file;

constexpr std::string_view kBookV1 =
    "DEFINE TABLE book SCHEMAFULL PERMISSIONS FULL COMMENT 'books';\n"
    "DEFINE FIELD title ON book TYPE string COMMENT 'title';\n"
    "DEFINE FIELD nick ON book TYPE option<string> COMMENT 'short name';\n";

// A module laid out at the top level (database/deruvudira.toml at its root),
// with a database of its own on the shared front.
struct Module {
  test::TestDatabase where;
  // Private to this process too: namespaces repeat in another run of the
  // program, with a front of its own, at the same time.
  test::TempDir dir;
  stdfs::path root;
  test::EnvGuard env;
  db::DbClient client;

  // `at`: a database made already (by default one of its own).
  explicit Module(test::TestDatabase at = test::fresh_database())
      : where(std::move(at)), root(dir.path() / "module"), client(connect()) {
    env.set("DERUVUDIRA_BINARY", DERUVUDIRA_PROGRAM);
    env.unset(kAttendedMigration);
    env.unset("KAVRO_ALLOW_FIELD_STRANDING");
    write_file(root / "database/deruvudira.toml",
               "[project]\nschema = \"database/schema\"\nseed = \"database/seed\"\nsetup = \"database/setup.surql\"\n");
    write_file(root / "database/schema/010_tables/book.surql", std::string(kBookV1));
  }
  ~Module() { stdfs::remove_all(root); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  db::DbClient connect() {
    auto c = test::run(db::connect_database(test::test_env_config(where, root.string())));
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }
  std::expected<json::Value, error::LibError> apply() { return test::run(apply_module_schema(root, client, fast())); }
  static db::DeruvudiraRunLimits fast() {
    db::DeruvudiraRunLimits limits;
    limits.pause = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    return limits;
  }
  nlohmann::json sql(std::string_view text) { return test::expect_ok(test::root_sql(where, text)); }
  std::string field(std::string_view table, std::string_view name) {
    auto info = sql(fmt::format("INFO FOR TABLE {};", table))[0]["fields"];
    return info.contains(name) ? info[std::string(name)].get<std::string>() : "";
  }
};

}  // namespace kavro::schema_apply::test_support
