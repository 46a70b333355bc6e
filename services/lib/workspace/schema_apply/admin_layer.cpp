/*
 * Runs the admin override statements of a module against its database. The project directory is
 * located, the schema guards list the files with overrides, and each override is matched with the
 * shipped definitions to obtain its statement. Only when the whole plan stands are the statements
 * sent, one at a time and in the order found.
 */
#include "schema_apply/admin_layer.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "schema_apply/admin_override_plan.hpp"
#include "schema_guard/admin_override.hpp"
#include "schema_source/schema_project.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

asio::awaitable<std::expected<void, LibError>> apply_admin_layer(const db::DbClient& client,
                                                                 const stdfs::path& module_root) {
  auto project = schema_source::schema_project_dir(module_root);
  if (!project) {
    // Any layout error other than kMixed is reported as incomplete.
    const bool mixed = project.error().kind == schema_source::ProjectLayoutError::Kind::kMixed;
    co_return std::unexpected(
        LibError::db(fmt::format("module layout is {}: {}", mixed ? "mixed" : "incomplete", project.error().text)));
  }
  const stdfs::path schema_dir = *project / "database/schema";
  if (!text::is_valid_utf8(schema_dir.native()))
    co_return std::unexpected(LibError::db("module schema path is not UTF-8"));

  auto files = schema_guard::check_admin_override_markers(schema_dir);
  if (!files) {
    const auto& halt = files.error();
    // A schema halt keeps its own code for the caller; other refusals become a plain database
    // error. The code is read only after this check.
    if (halt.is_schema_halt()) {
      co_return std::unexpected(LibError(error::SchemaHalt{static_cast<std::uint32_t>(*halt.code), halt.message}));
    }
    co_return std::unexpected(LibError::db("static schema guards refused: " + halt.message));
  }
  // A module without overrides succeeds without a call to the database.
  if (files->empty()) co_return std::expected<void, LibError>{};

  // Plan everything before the first write.
  std::vector<std::pair<std::string, std::string>> plan;
  for (const auto& file : *files) {
    std::ifstream in(*project / file.file, std::ios::binary);
    std::ostringstream sink;
    if (in) sink << in.rdbuf();
    if (!in) {
      co_return std::unexpected(
          LibError::db(fmt::format("Schema apply halted: an admin override in {} could not be read.", file.file)));
    }
    for (const auto& item : file.overrides) {
      const auto shipped = schema_guard::find_shipped_definitions(schema_dir, item.head);
      auto statement = schema_apply::admin_override_orphan_halt(file.file, item, shipped);
      // One override that yields no statement ends the call while the plan is still only in
      // memory, so the database is untouched.
      if (!statement) co_return std::unexpected(statement.error());
      // The file name travels with the statement so that a later refusal can say where it came
      // from.
      plan.emplace_back(file.file, std::move(*statement));
    }
  }
  for (const auto& [file, statement] : plan) {
    auto done = co_await db::run_schema_sql_checked(client, statement);
    // The first refusal stops the loop; statements already run are not undone here. The database's
    // own message is left out, and both texts name just the file.
    if (!done) {
      std::cerr << "schema apply: admin override in " << file << " was refused by the database\n";
      co_return std::unexpected(LibError::db(fmt::format(
          "Schema apply halted: an admin override in {} was refused. The file stays in database/admin/.", file)));
    }
  }
  co_return std::expected<void, LibError>{};
}

}  // namespace kavro::schema_apply
