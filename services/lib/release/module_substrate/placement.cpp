#include "module_substrate/placement.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "async/keyed_lock.hpp"
#include "db/connection.hpp"
#include "db/restore_missing.hpp"
#include "deployment/release_package.hpp"
#include "fs/dir_fd.hpp"
#include "fs/temp_tree.hpp"
#include "kernel/kernel_schema.hpp"
#include "module/module_address.hpp"
#include "module_files/module_identity.hpp"
#include "module_substrate/child_release.hpp"
#include "module_substrate/child_rows.hpp"
#include "module_substrate/delete_childless.hpp"
#include "module_substrate/placement_phase.hpp"
#include "module_web_app/created_module_web_app.hpp"
#include "registry/child_seed_texts.hpp"
#include "registry/module_repository.hpp"

namespace kavro::module_substrate {
namespace {

using error::db_failure;
using error::LibError;
namespace stdfs = std::filesystem;

std::unexpected<LibError> io_failure(int number) {
  return std::unexpected(LibError(error::IoError::from_errno(number)));
}

bool has_local_child_list(const json::Value& info) {
  if (!info.is_object()) return false;
  const auto* tables = info.find("tables");
  return tables != nullptr && tables->is_object() && tables->find("module") != nullptr;
}

// Creates M's ancestors, then M as one directory; an existing real
// directory is accepted, anything else in its place is refused.
std::expected<void, LibError> ensure_modules_directory(const stdfs::path& modules) {
  if (modules.has_parent_path() && modules.parent_path() != modules) {
    std::error_code ec;
    stdfs::create_directories(modules.parent_path(), ec);
    if (ec) return io_failure(ec.value());
  }
  if (::mkdir(modules.c_str(), 0777) == 0) return {};
  const int made = errno;
  if (made != EEXIST) return io_failure(made);
  struct stat st {};
  if (::lstat(modules.c_str(), &st) != 0) return io_failure(errno);
  if (!S_ISDIR(st.st_mode)) return io_failure(EEXIST);
  return {};
}

async::KeyedLock& placements_by_key() {
  static async::KeyedLock lock;
  return lock;
}

// The disabled rows of this key under this parent: the reservations an
// unfinished placement of it left.
struct Leftover {
  std::string id;
  std::string incarnation;
};
std::vector<Leftover> leftovers_of(const json::Value& rows) {
  std::vector<Leftover> out;
  if (!rows.is_array()) return out;
  for (const auto& row : rows.items()) {
    if (!row.is_object()) continue;
    const auto* id = row.find("id");
    const auto* incarnation = row.find("incarnation");
    if (id == nullptr || !id->is_string()) continue;
    out.push_back(
        {id->as_string(), incarnation != nullptr && incarnation->is_string() ? incarnation->as_string() : ""});
  }
  return out;
}

// Whether the directory records the identity of one of the leftovers, so it
// is that unfinished placement's and no other's.
bool directory_of_leftover(const stdfs::path& directory, const std::vector<Leftover>& rows) {
  for (const auto& row : rows) {
    if (row.incarnation.empty()) continue;
    if (module_files::check_module_identity(directory, row.id, row.incarnation).kind ==
        module_files::IdentityCheck::Kind::kMatches)
      return true;
  }
  return false;
}

// A package path below "system/web-app/" as workspace segments; nothing for
// an empty rest or an empty, "." or ".." segment.
std::optional<std::vector<std::string>> web_app_segments(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  std::vector<std::string> segments;
  std::size_t at = 0;
  while (true) {
    const auto slash = rest.find('/', at);
    auto piece = rest.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    segments.emplace_back(piece);
    if (slash == std::string_view::npos) return segments;
    at = slash + 1;
  }
}

// Writes one package file into the workspace one component at a time, never
// through a link.
std::expected<void, LibError> write_workspace_file(const fs::DirFd& workspace, const stdfs::path& workspace_path,
                                                   const std::vector<std::string>& segments, const std::string& bytes) {
  fs::DirFd current;
  const fs::DirFd* at = &workspace;
  stdfs::path directory = workspace_path;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    directory /= segments[i];
    auto made = fs::make_directory_at(*at, segments[i], 0755, /*exist_ok=*/true);
    if (!made)
      return db_failure(fmt::format("child web-app directory `{}`: {}", directory.string(), made.error().text()));
    current = std::move(*made);
    at = &current;
  }
  const auto target = directory / segments.back();
  auto written = fs::write_new_file_at(*at, segments.back(), bytes, 0644);
  if (!written) return db_failure(fmt::format("child web-app file `{}`: {}", target.string(), written.error().text()));
  return {};
}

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
  auto child_connection = co_await db::module_system_connection(request.config, id, request.stage);
  if (!child_connection) co_return db_failure("connect bare submodule target: " + child_connection.error().text());
  log_placement_phase(id, "database_provisioned");

  if (auto opened = open_child_generation(request.generations_root, child, release); !opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  generation_made = true;
  log_placement_phase(id, "generation_installed");

  ChildStagingInput input{
      child,       request.stage,          release, std::move(*child_connection), request.module_root, request.name,
      request.key, request.kernel_contract};
  auto staged = co_await stage_child_module(request.system, request.parent, std::move(input));
  if (!staged) co_return std::unexpected(std::move(staged.error()));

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
    if (!listed)
      co_return db_failure("child activated but local web app projection is unconfirmed: " + listed.error().text());
  }
  log_placement_phase(id, "parent_projection_confirmed");
  co_return std::move(*staged);
}

}  // namespace

void module_service_schema(std::map<std::string, std::string>& files) {
  files.try_emplace(std::string(registry::kModuleServiceSchemaPath), kernel::MODULE_SERVICE_SCHEMA);
}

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

std::expected<stdfs::path, LibError> modules_directory_of(const stdfs::path& child_directory) {
  if (child_directory.empty() || child_directory == child_directory.root_path() ||
      !child_directory.has_relative_path()) {
    return db_failure("child leftover path lost its modules directory");
  }
  return child_directory.parent_path();
}

boost::asio::awaitable<void> discard_unactivated_child(stdfs::path child_directory, stdfs::path generation_directory,
                                                       db::DbClient system, module::ModuleId child,
                                                       bool remove_child_directory, bool remove_generation_directory) {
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
  std::error_code ignored;
  if (remove_child_directory) stdfs::remove_all(child_directory, ignored);
  if (remove_generation_directory) stdfs::remove_all(generation_directory, ignored);
}

boost::asio::awaitable<std::expected<std::vector<deployment::PayloadFile>, LibError>> build_package_web_app(
    const std::map<std::string, std::string>& files) {
  constexpr std::string_view kPrefix = "system/web-app/";
  if (!files.contains("system/web-app/package.json")) {
    co_return db_failure("child has no web-app/package.json. The standard app was not installed.");
  }
  auto workspace = fs::TempTree::create(fs::temp_base_dir() + "/kavro-child-web-app-XXXXXX");
  if (!workspace) {
    co_return db_failure("child web-app workspace: " + error::IoError::from_errno(workspace.error()).text());
  }
  auto handle = fs::open_directory(workspace->path());
  if (!handle) co_return db_failure("child web-app workspace: " + handle.error().text());
  for (const auto& [path, bytes] : files) {
    if (!std::string_view(path).starts_with(kPrefix)) continue;
    auto segments = web_app_segments(std::string_view(path).substr(kPrefix.size()));
    if (!segments) co_return db_failure("child web-app path is unsafe");
    if (auto written = write_workspace_file(*handle, workspace->path(), *segments, bytes); !written) {
      co_return std::unexpected(std::move(written.error()));
    }
  }
  auto built = co_await module_web_app::prepare_created_module_web_app(workspace->path());
  if (!built) co_return db_failure(built.error());
  std::vector<deployment::PayloadFile> outputs;
  outputs.reserve(built->size());
  for (auto& [path, bytes] : *built) outputs.push_back({std::move(path), std::move(bytes)});
  co_return outputs;
}

namespace {

// A folder already where the child's files would go. What is there is
// never touched: it may be an earlier module's files (a reset database
// forgets its children, not their folders). The person is told which
// folder, as the module files name it, and what to do; the child directory
// is the root's canonical path.
std::unexpected<LibError> folder_taken(const stdfs::path& child_directory, const stdfs::path& module_root) {
  std::error_code ec;
  auto files = stdfs::weakly_canonical(module_root, ec);
  if (ec) files = module_root;
  return db_failure(fmt::format(
      "The module files already hold a folder at {}, where this module's files would go. Choose another name, "
      "or, to use this one, move that folder out of the module files first: it may hold the files of an earlier "
      "module of this name, which a database reset forgets but leaves on the disk.",
      module_path_text(child_directory, files)));
}

}  // namespace

boost::asio::awaitable<std::expected<StagedChild, LibError>> place_child_module(ChildPlacementRequest request) {
  if (auto stage = module::parse_address_token(request.stage, "stage"); !stage) {
    co_return db_failure(stage.error().text());
  }
  if (request.prepared_source) module_service_schema(request.prepared_source->files);
  auto release_source = read_child_release_source(request.source_repository, request.served_source_file);
  if (!release_source) co_return std::unexpected(std::move(release_source.error()));
  const deployment::ModuleSource package_source =
      request.prepared_source ? request.prepared_source->source : *release_source;
  auto kernel = prepare_bare_submodule_kernel(request.kernel_contract, *release_source, request.source_repository);
  if (!kernel) co_return std::unexpected(std::move(kernel.error()));
  std::map<std::string, std::string> package_files;
  if (request.prepared_source) {
    package_files = std::move(request.prepared_source->files);
  } else {
    auto read = deployment::check_release_package(request.source_repository, package_source, /*root_package=*/false,
                                                  request.git_limits);
    if (!read) co_return db_failure(read.error());
    package_files = std::move(*read);
  }
  if (request.key == "root") co_return db_failure("invalid child module target");

  std::optional<db::DbClient> parent_connection;
  if (request.parent.text() != "root") {
    auto opened = co_await db::module_system_connection(request.config, request.parent.text(), request.stage);
    if (!opened) co_return db_failure(opened.error().text());
    auto info = co_await db::query_statement(db::QueryBindings(*opened, "INFO FOR DB;"));
    if (!info) co_return std::unexpected(std::move(info.error()));
    if (!has_local_child_list(*info)) co_return db_failure("parent lacks its local child-list schema");
    parent_connection = std::move(*opened);
  }

  const stdfs::path module_root(request.module_root);
  auto child_directory =
      co_await registry::child_repository_path(request.system, module_root, request.parent, request.key);
  if (!child_directory) co_return std::unexpected(std::move(child_directory.error()));

  // From the key checks until the child is enabled (or discarded) no other
  // placement of this key runs here.
  auto key_guard = co_await placements_by_key().lock(request.key);

  // The key: refused when an enabled module anywhere holds it, or another
  // parent's unfinished placement does (keys are unique across the registry,
  // and that reservation is not this parent's to clear).
  auto taken = co_await db::query_statement(
      db::QueryBindings(request.system,
                        "RETURN array::len(SELECT id FROM module WHERE key = $key AND (enabled = true OR parent != "
                        "type::record('module', $parent))) > 0;")
          .bind("key", request.key)
          .bind("parent", request.parent.text()));
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  if (taken->is_bool() && taken->as_bool()) {
    co_return db_failure(fmt::format(
        "a module with key `{}` already exists. Choose a new name. The standard app was not installed.", request.key));
  }
  // Only the reservations of this key under this parent are an unfinished
  // placement's here; a disabled row under another parent is another
  // placement's, and the directory goes only when it records a leftover's
  // own identity.
  auto leftover_rows = co_await db::query_statement(
      db::QueryBindings(request.system,
                        "RETURN SELECT <string>record::id(id) AS id, <string>incarnation AS incarnation FROM module "
                        "WHERE key = $key AND enabled = false AND parent = type::record('module', $parent);")
          .bind("key", request.key)
          .bind("parent", request.parent.text()));
  if (!leftover_rows) co_return std::unexpected(std::move(leftover_rows.error()));
  const auto leftovers = leftovers_of(*leftover_rows);
  auto cleared = co_await db::query_statements(
      db::QueryBindings(request.system,
                        "DELETE module WHERE key = $key AND enabled = false AND parent = type::record('module', "
                        "$parent) RETURN NONE;")
          .bind("key", request.key)
          .bind("parent", request.parent.text()));
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  struct stat st {};
  if (!leftovers.empty() && ::stat(child_directory->c_str(), &st) == 0 &&
      directory_of_leftover(*child_directory, leftovers)) {
    std::error_code ec;
    stdfs::remove_all(*child_directory, ec);
    if (ec) co_return io_failure(ec.value());
  }

  // Said before anything is prepared or built (the child's web app takes
  // the longest): the directory made below is what keeps a folder that
  // comes meanwhile.
  if (struct stat there{}; ::lstat(child_directory->c_str(), &there) == 0) {
    co_return folder_taken(*child_directory, module_root);
  }

  auto modules = modules_directory_of(*child_directory);
  if (!modules) co_return std::unexpected(std::move(modules.error()));
  if (auto ok = ensure_modules_directory(*modules); !ok) co_return std::unexpected(std::move(ok.error()));

  auto minted = co_await db::query_statement(db::QueryBindings(request.system, "RETURN rand::id();"));
  if (!minted) co_return std::unexpected(std::move(minted.error()));
  if (!minted->is_string()) co_return db_failure("native module ID generation returned no ID");
  auto child = module::parse_module_address(minted->as_string());
  if (!child) co_return db_failure(child.error().text());
  if (child->text() == "root" || *child == request.parent) co_return db_failure("invalid child module target");
  const auto& id = child->text();

  std::vector<deployment::PayloadFile> outputs;
  if (request.prepared_source) {
    outputs = std::move(request.prepared_source->outputs);
  } else {
    if (auto layout = check_package_layout(package_files); !layout)
      co_return std::unexpected(std::move(layout.error()));
    auto built = co_await build_package_web_app(package_files);
    if (!built) co_return std::unexpected(std::move(built.error()));
    outputs = std::move(*built);
  }

  auto release = prepare_bare_submodule_release(*kernel, *child, request.parent, package_source, std::move(outputs),
                                                package_files);
  if (!release) co_return std::unexpected(std::move(release.error()));
  auto reservation = parse_initial_dependencies(*child, request.parent, release->descriptor.release_id,
                                                release->descriptor.specification.manifest.dependencies);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  reservation->name = request.name;
  reservation->key = request.key;
  auto reserved = co_await reserve_child_module(request.system, std::move(*reservation), /*resume=*/false);
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  log_placement_phase(id, "identity_reserved", request.parent.text());

  auto generation = child_generation_dir(request.generations_root, *child);
  if (!generation) {
    const stdfs::path no_generation;
    co_await discard_unactivated_child(*child_directory, no_generation, request.system, *child, false, false);
    co_return std::unexpected(std::move(generation.error()));
  }
  // One new directory: of two placements of one key, only one gets past here.
  if (::mkdir(child_directory->c_str(), 0777) != 0) {
    const int made = errno;
    co_await discard_unactivated_child(*child_directory, *generation, request.system, *child, false, false);
    if (made == EEXIST) co_return folder_taken(*child_directory, module_root);
    co_return io_failure(made);
  }

  bool generation_made = false;
  auto placed = co_await activate_block(request, *child, *release, parent_connection, generation_made);
  if (placed) co_return std::move(*placed);
  // An unconfirmed generation stays with its row and directory for an operator.
  if (placed.error().is(LibError::Kind::kGenerationPublicationUnconfirmed)) co_return std::move(placed);
  co_await discard_unactivated_child(*child_directory, *generation, request.system, *child, true, generation_made);
  co_return std::move(placed);
}

}  // namespace kavro::module_substrate
