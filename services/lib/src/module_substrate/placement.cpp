/*
 * Places a prepared child module under a parent: it checks the request, clears leftovers of an
 * unfinished placement, reserves a registry row, makes the child's directory and then activates
 * the child. `place_child_module` drives the sequence and `activate_block` does the steps that
 * need the reserved row and directory. If activation fails, `discard_unactivated_child` undoes
 * only what this placement is known to have made, and it leaves an enabled child alone. The order
 * matters, because each later step relies on the claim made by the one before.
 */
#include "module_substrate/placement.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/restore_missing.hpp"
#include "deployment/release_package.hpp"
#include "module/module_address.hpp"
#include "module_substrate/child_release.hpp"
#include "module_substrate/child_rows.hpp"
#include "module_substrate/placement_phase.hpp"
#include "kernel/kernel_schema.hpp"
#include "registry/child_seed_texts.hpp"
#include "registry/module_repository.hpp"

namespace kavro::module_substrate {
namespace {

using error::db_failure;
using error::LibError;
namespace stdfs = std::filesystem;

std::unexpected<LibError> io_failure(int number) { return std::unexpected(LibError(error::IoError::from_errno(number))); }

// Looks for a table named `module` in the answer to `INFO FOR DB`. An answer of another shape
// counts as having no such table.
bool has_local_child_list(const json::Value& info) {
  if (!info.is_object()) return false;
  const auto* tables = info.find("tables");
  return tables != nullptr && tables->is_object() && tables->find("module") != nullptr;
}

// Runs a query that binds `$key` and answers with a boolean. Only a failed query is an error; an
// answer that is not a boolean reads as false.
boost::asio::awaitable<std::expected<bool, LibError>> key_held(const db::DbClient& system, std::string_view text,
                                                               const std::string& key) {
  auto answer = co_await db::query_statement(db::QueryBindings(system, std::string(text)).bind("key", key));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->is_bool() && answer->as_bool();
}

// Creates M's ancestors, then M as one directory; an existing real
// directory is accepted, anything else in its place is refused.
std::expected<void, LibError> ensure_modules_directory(const stdfs::path& modules) {
  // The second test stops at a root, where `parent_path()` returns the path itself.
  if (modules.has_parent_path() && modules.parent_path() != modules) {
    std::error_code ec;
    stdfs::create_directories(modules.parent_path(), ec);
    if (ec) return io_failure(ec.value());
  }
  // `mkdir` makes one level only, which is why the ancestors come first. Trying it before looking
  // avoids a gap between a check and the creation.
  if (::mkdir(modules.c_str(), 0777) == 0) return {};
  // Saved at once, since a later call may overwrite `errno`.
  const int made = errno;
  if (made != EEXIST) return io_failure(made);
  struct stat st{};
  // `lstat` does not follow a symbolic link, so a link that points to a directory is refused with
  // EEXIST just like a plain file.
  if (::lstat(modules.c_str(), &st) != 0) return io_failure(errno);
  if (!S_ISDIR(st.st_mode)) return io_failure(EEXIST);
  return {};
}

struct Placed {
  stdfs::path child_directory;
  stdfs::path generation_directory;
};

// Step 17: namespace, database, generation, staging, the parent's listing.
// `generation_made` tells the caller whether the generation is this placement's.
boost::asio::awaitable<std::expected<StagedChild, LibError>> activate_block(
    const ChildPlacementRequest& request, const module::ModuleId& child, const deployment::PreparedRelease& release,
    const std::optional<db::DbClient>& parent_connection, bool& generation_made) {
  const auto& id = child.text();
  // Namespace and STRICT database are defined on the registry's connection
  // before any connection names them: a request whose headers name a
  // database that does not exist yet creates it, not strict, before its
  // statements run.
  auto defined = co_await db::query_statements(db::QueryBindings(
      request.system, fmt::format("DEFINE NAMESPACE {0}; USE NS {0}; DEFINE DATABASE {1} STRICT;",
                                  db::escape_backtick_ident(id), db::escape_backtick_ident(request.stage))));
  if (!defined) co_return std::unexpected(std::move(defined.error()));
  // Opened only after the definitions above succeeded, since this connection names the new
  // namespace and database.
  auto child_connection = co_await db::module_system_connection(request.config, id, request.stage);
  if (!child_connection) co_return db_failure("connect bare submodule target: " + child_connection.error().text());
  log_placement_phase(id, "database_provisioned");

  if (auto opened = open_child_generation(request.generations_root, child, release); !opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  // Set only once the generation was opened. If that step fails, the flag stays false and the
  // caller's cleanup leaves the generation directory where it is.
  generation_made = true;
  log_placement_phase(id, "generation_installed");

  // The child connection is moved into the input, so `child_connection` must not be used after
  // this.
  ChildStagingInput input{child,        request.stage, release, std::move(*child_connection), request.module_root,
                          request.name, request.key,   request.kernel_contract};
  auto staged = co_await stage_child_module(request.system, request.parent, std::move(input));
  if (!staged) co_return std::unexpected(std::move(staged.error()));

  // Empty when the parent is `root`; no separate listing is written then. The UPSERT sets the same
  // fields on a fresh or an existing row, and it takes the incarnation from the staged child, so
  // it has to follow staging.
  if (parent_connection) {
    auto listed = co_await db::query_statements(
        db::QueryBindings(*parent_connection,
                          "UPSERT type::record('module', $child) SET name = $name, key = $key, parent = "
                          "type::record('module', $parent), enabled = true, incarnation = <uuid>$incarnation;")
            .bind("child", id)
            .bind("key", request.key)
            .bind("name", request.name)
            .bind("parent", request.parent.text())
            .bind("incarnation", staged->child.incarnation.text()));
    // This error reaches the caller's cleanup too, which rereads the child's row and discards
    // nothing if it is enabled.
    if (!listed)
      co_return db_failure("child activated but local web app projection is unconfirmed: " + listed.error().text());
  }
  log_placement_phase(id, "parent_projection_confirmed");
  co_return std::move(*staged);
}

}  // namespace

void module_service_schema(std::map<std::string, std::string>& files) {
  // `try_emplace` leaves an entry already present at this path as it is, so the built-in schema
  // only fills a gap.
  files.try_emplace(std::string(registry::kModuleServiceSchemaPath), kernel::MODULE_SERVICE_SCHEMA);
}

// Accepts a file set that has `system/declaration.json`, has no `declaration.json` at the root and
// has no path that `is_placeable_relative_path` accepts. A root declaration is refused whether or
// not the system one exists; only the message differs. Of several leftover paths, the first in the
// map's sorted order is named.
std::expected<void, LibError> check_package_layout(const std::map<std::string, std::string>& files) {
  const bool system_declaration = files.contains("system/declaration.json");
  if (files.contains("declaration.json")) {
    return db_failure(system_declaration ? "module layout is mixed: both declaration.json and system/declaration.json"
                                         : "module layout is mixed: declaration.json at the module root");
  }
  if (!system_declaration) return db_failure("module layout is incomplete: no declaration.json");
  for (const auto& [path, bytes] : files) {
    if (deployment::is_placeable_relative_path(path)) return db_failure("module layout is mixed: leftover " + path);
  }
  return {};
}

// Returns the parent of the child's directory: `/srv/app/modules/blog` gives `/srv/app/modules`.
// An empty path or a bare root such as `/` has no usable parent and is refused, so the caller
// never goes on to create directories from it.
std::expected<stdfs::path, LibError> modules_directory_of(const stdfs::path& child_directory) {
  if (child_directory.empty() || child_directory == child_directory.root_path() ||
      !child_directory.has_relative_path()) {
    return db_failure("child leftover path lost its modules directory");
  }
  return child_directory.parent_path();
}

// Undoes a placement that did not activate. The two flags say which directories the caller made
// itself; a directory with a false flag is kept because it may belong to another placement.
// Nothing is reported back, so the caller returns its own first error.
boost::asio::awaitable<void> discard_unactivated_child(stdfs::path child_directory, stdfs::path generation_directory,
                                                       db::DbClient system, module::ModuleId child,
                                                       bool remove_child_directory, bool remove_generation_directory) {
  // A missing row compares as false here, so cleanup still goes on to the directories the flags
  // allow.
  auto enabled = co_await db::query_statement(
      db::QueryBindings(system, "RETURN type::record('module', $id).enabled = true;").bind("id", child.text()));
  // An enabled child, or one whose state cannot be read, is never discarded.
  if (!enabled || (enabled->is_bool() && enabled->as_bool())) co_return;
  auto dropped = co_await db::query_statements(
      db::QueryBindings(system,
                        "\nLET $row = SELECT enabled FROM ONLY type::record('module', $id);\n"
                        "IF $row != NONE AND $row.enabled = false {\n"
                        "    DELETE type::record('module', $id);\n"
                        "};\n")
          .bind("id", child.text()));
  (void)dropped;  // best effort: what is left is what a later placement's key check clears
  // Removal errors are dropped so that they cannot replace the error that led here.
  std::error_code ignored;
  if (remove_child_directory) stdfs::remove_all(child_directory, ignored);
  if (remove_generation_directory) stdfs::remove_all(generation_directory, ignored);
}

// Takes the request by value, so it lives in the coroutine frame across each suspension;
// `activate_block` is handed references into that frame and is awaited before it ends.
boost::asio::awaitable<std::expected<StagedChild, LibError>> place_child_module(ChildPlacementRequest request) {
  // Added before the release is prepared, because the release is built from these files.
  if (request.prepared_source) module_service_schema(request.prepared_source->files);
  auto release_source = read_child_release_source(request.source_repository, request.served_source_file);
  if (!release_source) co_return std::unexpected(std::move(release_source.error()));
  auto kernel = prepare_bare_submodule_kernel(request.kernel_contract, *release_source, request.source_repository);
  if (!kernel) co_return std::unexpected(std::move(kernel.error()));
  // The standard app's web app would be built after the key checks have
  // already cleared leftovers and made the modules directory; without a
  // builder the placement is refused here, before it writes anything.
  if (!request.prepared_source) co_return db_failure(std::string(kStandardAppUnavailable));
  // A reference into `request`, valid as long as this coroutine runs.
  auto& prepared = *request.prepared_source;
  if (request.key == "root") co_return db_failure("invalid child module target");

  std::optional<db::DbClient> parent_connection;
  // A parent other than `root` has its own database with a child list. Its schema is checked now,
  // before anything is written, because the listing is only updated as the last step of
  // activation.
  if (request.parent.text() != "root") {
    auto opened = co_await db::module_system_connection(request.config, request.parent.text(), request.stage);
    if (!opened) co_return db_failure(opened.error().text());
    auto info = co_await db::query_statement(db::QueryBindings(*opened, "INFO FOR DB;"));
    if (!info) co_return std::unexpected(std::move(info.error()));
    if (!has_local_child_list(*info)) co_return db_failure("parent lacks its local child-list schema");
    parent_connection = std::move(*opened);
  }

  const stdfs::path module_root(request.module_root);
  // The path follows from the parent and the key, not from the child id, which has not been minted
  // yet.
  auto child_directory = co_await registry::child_repository_path(request.system, module_root, request.parent, request.key);
  if (!child_directory) co_return std::unexpected(std::move(child_directory.error()));

  // The key: refused when an enabled module anywhere holds it; the leftovers
  // of an unfinished placement of it are cleared.
  auto taken = co_await key_held(
      request.system, "RETURN array::len(SELECT id FROM module WHERE key = $key AND enabled = true) > 0;", request.key);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (*taken) {
    co_return db_failure(fmt::format(
        "a module with key `{}` already exists. Choose a new name. The standard app was not installed.", request.key));
  }
  // Only a reservation of this key under this parent proves that the
  // directory at this path is an unfinished placement's; a disabled row
  // under another parent says nothing about it.
  auto leftover = co_await db::query_statement(
      db::QueryBindings(request.system,
                        "RETURN array::len(SELECT id FROM module WHERE key = $key AND enabled = false AND "
                        "parent = type::record('module', $parent)) > 0;")
          .bind("key", request.key)
          .bind("parent", request.parent.text()));
  if (!leftover) co_return std::unexpected(std::move(leftover.error()));
  const bool own_leftover = leftover->is_bool() && leftover->as_bool();
  // Clears disabled rows with this key under any parent, while the directory is removed only for
  // `own_leftover`. Say a disabled `blog` row belongs to parent A and the request names parent B:
  // the row goes, B's directory path is left untouched, and an existing directory there makes the
  // later `mkdir` fail with EEXIST.
  auto cleared = co_await db::query_statements(
      db::QueryBindings(request.system, "DELETE module WHERE key = $key AND enabled = false RETURN NONE;")
          .bind("key", request.key));
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  struct stat st{};
  // When `stat` fails, there is taken to be nothing to clear, and the `mkdir` further down
  // decides.
  if (own_leftover && ::stat(child_directory->c_str(), &st) == 0) {
    std::error_code ec;
    stdfs::remove_all(*child_directory, ec);
    if (ec) co_return io_failure(ec.value());
  }

  auto modules = modules_directory_of(*child_directory);
  if (!modules) co_return std::unexpected(std::move(modules.error()));
  // The child's own `mkdir` creates a single level, so its parent has to exist by then.
  if (auto ok = ensure_modules_directory(*modules); !ok) co_return std::unexpected(std::move(ok.error()));

  auto minted = co_await db::query_statement(db::QueryBindings(request.system, "RETURN rand::id();"));
  if (!minted) co_return std::unexpected(std::move(minted.error()));
  if (!minted->is_string()) co_return db_failure("native module ID generation returned no ID");
  auto child = module::parse_module_address(minted->as_string());
  if (!child) co_return db_failure(child.error().text());
  // A child may be neither `root` nor its own parent, so a minted id that matches either is
  // refused.
  if (child->text() == "root" || *child == request.parent) co_return db_failure("invalid child module target");
  const auto& id = child->text();

  // Needs the minted id, as the release is prepared for this child. `prepared.outputs` is moved
  // from here on.
  auto release = prepare_bare_submodule_release(*kernel, *child, request.parent, prepared.source,
                                                std::move(prepared.outputs), prepared.files);
  if (!release) co_return std::unexpected(std::move(release.error()));
  auto reservation = parse_initial_dependencies(*child, request.parent, release->descriptor.release_id,
                                                release->descriptor.specification.manifest.dependencies);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  reservation->name = request.name;
  reservation->key = request.key;
  // The row is reserved before the directory is made, so a placement that stops in between leaves
  // a row that lets a later one recognise its leftovers.
  auto reserved = co_await reserve_child_module(request.system, std::move(*reservation), /*resume=*/false);
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  log_placement_phase(id, "identity_reserved", request.parent.text());

  auto generation = child_generation_dir(request.generations_root, *child);
  // No directory exists yet on this path, so both flags are false and only the reservation is
  // taken back.
  if (!generation) {
    const stdfs::path no_generation;
    co_await discard_unactivated_child(*child_directory, no_generation, request.system, *child, false, false);
    co_return std::unexpected(std::move(generation.error()));
  }
  // One new directory: of two placements of one key, only one gets past here.
  if (::mkdir(child_directory->c_str(), 0777) != 0) {
    // Kept before the `co_await`, since other work may run on this thread and change `errno`
    // before the coroutine resumes.
    const int made = errno;
    // Both flags are false: the directory was not made by this placement, and no generation has
    // been opened.
    co_await discard_unactivated_child(*child_directory, *generation, request.system, *child, false, false);
    if (made == EEXIST) {
      co_return db_failure(
          "a directory already exists at that module path. Choose a new name. The standard app was not installed.");
    }
    co_return io_failure(made);
  }

  bool generation_made = false;
  auto placed = co_await activate_block(request, *child, *release, parent_connection, generation_made);
  if (placed) co_return std::move(*placed);
  // An unconfirmed generation stays with its row and directory for an operator.
  if (placed.error().is(LibError::Kind::kGenerationPublicationUnconfirmed)) co_return std::move(placed);
  // The child directory is certainly this placement's, because the `mkdir` above succeeded. The
  // generation directory goes only if `generation_made` was set.
  co_await discard_unactivated_child(*child_directory, *generation, request.system, *child, true, generation_made);
  co_return std::move(placed);
}

}  // namespace kavro::module_substrate
