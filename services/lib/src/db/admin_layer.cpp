/*
 * Turns the override files of a module into database statements and runs them in file order.
 * apply_admin_layer finds the project directory, lets the schema guard read the override files,
 * and builds a plan of file and statement pairs through admin_override_orphan_halt. Nothing is
 * sent until the whole plan stands, so a missing definition in the last file still leaves the
 * database untouched. The first failure at any stage ends the run and is returned.
 */
#include "db/admin_layer.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "repo/module_layout.hpp"
#include "schema_guard/admin_override.hpp"
#include "text/utf8.hpp"

namespace kavro::db {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::LibError;

std::expected<fs::path, ProjectLayoutError> schema_project_dir(const fs::path& module_root) {
  const auto layout = repo::check_module_layout(module_root);
  switch (layout.kind) {
    case repo::LayoutCheck::Kind::kDeclared:
      return module_root / "system";
    case repo::LayoutCheck::Kind::kNotDeclared: {
      std::error_code ec;
      // The error_code overload does not throw; a missing or unreachable file simply reads as
      // false and falls through to kIncomplete.
      if (fs::is_regular_file(module_root / "database/deruvudira.toml", ec)) return module_root;
      return std::unexpected(ProjectLayoutError{ProjectLayoutError::Kind::kIncomplete, layout.message});
    }
    case repo::LayoutCheck::Kind::kInvalidLayout:
      break;
  }
  // Reached by an invalid layout, which the caller words as "mixed".
  return std::unexpected(ProjectLayoutError{ProjectLayoutError::Kind::kMixed, layout.message});
}

std::expected<std::string, LibError> admin_override_orphan_halt(std::string_view file,
                                                                const schema_guard::AdminOverride& item,
                                                                const std::vector<std::string>& shipped) {
  if (shipped.empty()) {
    // Builds the object as the message shows it, for example "field email ON user" when a table is
    // given and "function fn" when not.
    std::string object = item.head.kind + " " + item.head.name;
    if (item.head.table) object += " ON " + *item.head.table;
    return std::unexpected(LibError::db(fmt::format(
        "Schema apply halted: an admin override in {} names {} and the shipped definition is gone.", file, object)));
  }
  if (item.replace) return item.statement;
  // With several shipped definitions the last one is the base, so permissions and comment are
  // merged onto that text.
  return schema_guard::merge_admin_override(shipped.back(), item.permissions, item.comment);
}

asio::awaitable<std::expected<void, LibError>> apply_admin_layer(const DbClient& client, const fs::path& module_root) {
  auto project = schema_project_dir(module_root);
  if (!project) {
    const bool mixed = project.error().kind == ProjectLayoutError::Kind::kMixed;
    co_return std::unexpected(
        LibError::db(fmt::format("module layout is {}: {}", mixed ? "mixed" : "incomplete", project.error().text)));
  }
  const fs::path schema_dir = *project / "database/schema";
  if (!text::is_valid_utf8(schema_dir.native())) co_return std::unexpected(LibError::db("module schema path is not UTF-8"));

  auto files = schema_guard::check_admin_override_markers(schema_dir);
  if (!files) {
    const auto& halt = files.error();
    if (halt.is_schema_halt()) {
      // A guard halt keeps its numeric code so callers can tell it from the plain database errors
      // used for the other refusals.
      co_return std::unexpected(LibError(error::SchemaHalt{static_cast<std::uint32_t>(*halt.code), halt.message}));
    }
    co_return std::unexpected(LibError::db("static schema guards refused: " + halt.message));
  }
  if (files->empty()) co_return std::expected<void, LibError>{};

  // Plan everything before the first write.
  std::vector<std::pair<std::string, std::string>> plan;
  for (const auto& file : *files) {
    // Guard file names are relative to the project directory, which for a declared module is
    // root/system and not the root.
    std::ifstream in(*project / file.file, std::ios::binary);
    std::ostringstream sink;
    if (in) sink << in.rdbuf();
    if (!in) {
      co_return std::unexpected(
          LibError::db(fmt::format("Schema apply halted: an admin override in {} could not be read.", file.file)));
    }
    for (const auto& item : file.overrides) {
      const auto shipped = schema_guard::find_shipped_definitions(schema_dir, item.head);
      auto statement = admin_override_orphan_halt(file.file, item, shipped);
      // Returning here is still free of side effects, because the plan has not started to run.
      if (!statement) co_return std::unexpected(statement.error());
      plan.emplace_back(file.file, std::move(*statement));
    }
  }
  for (const auto& [file, statement] : plan) {
    // Statements run one at a time in plan order. Those accepted before a refusal are not undone
    // here.
    auto done = co_await run_schema_sql_checked(client, statement);
    if (!done) {
      std::cerr << "schema apply: admin override in " << file << " was refused by the database\n";
      co_return std::unexpected(LibError::db(fmt::format(
          "Schema apply halted: an admin override in {} was refused. The file stays in database/admin/.", file)));
    }
  }
  co_return std::expected<void, LibError>{};
}

}  // namespace kavro::db
