/*
 * Carries one child from a disabled registry row to an enabled one, in a single coroutine whose
 * steps build on each other. The row read at the start becomes `staged`, and later steps take the
 * child's incarnation, its release and its parent's lifetime from it. Files, schema, principal and
 * git settings are all in place before the enabling transaction, so a failure in any of them
 * returns before this code tries to enable the row. judge_activation then decides from fresh reads
 * whether the child is active. The resolve checks come after that, so an error from them can leave
 * an enabled row behind.
 */
#include "module_substrate/child_staging.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "db/connection.hpp"
#include "deployment/dedidiv_principal.hpp"
#include "kernel/kernel_schema.hpp"
#include "module/module_address.hpp"
#include "module/module_substrate_error.hpp"
#include "module_files/module_identity.hpp"
#include "module_files/module_seed.hpp"
#include "module_git/official_repository.hpp"
#include "module_git/placed_module.hpp"
#include "module_substrate/child_rows.hpp"
#include "module_substrate/placement_phase.hpp"
#include "registry/child_seed_texts.hpp"
#include "registry/module_chain.hpp"
#include "registry/module_repository.hpp"
#include "registry/module_service_lookup.hpp"
#include "registry/registry_snapshot.hpp"
#include "repo/module_layout.hpp"
#include "schema_apply/apply_driver.hpp"
#include "session/session_attestation.hpp"

namespace kavro::module_substrate {

// Checks again, inside the transaction that enables the row, what staging relied on: the child is
// still disabled with the same incarnation, release and parent lifetime, and the parent is still
// enabled. Any difference throws and changes nothing. Incarnations are cast to string because they
// are bound as text. A second run against an enabled child throws too, since enabled is no longer
// false.
const std::string_view kActivateChildStatement =
    "\nBEGIN TRANSACTION;\n"
    "LET $child = SELECT incarnation, parent, parent_incarnation, enabled,\n"
    "    initial_release\n"
    "    FROM ONLY type::record('module', $child_id);\n"
    "IF $child = NONE\n"
    "    OR $child.enabled != false\n"
    "    OR <string>$child.incarnation != $child_incarnation\n"
    "    OR $child.initial_release != $release\n"
    "    OR $child.parent != type::record('module', $parent_id)\n"
    "    OR <string>$child.parent_incarnation != $parent_incarnation {\n"
    "    THROW 'submodule changed before activation';\n"
    "};\n"
    "LET $parent = SELECT incarnation, enabled FROM ONLY type::record('module', $parent_id);\n"
    "IF $parent = NONE\n"
    "    OR $parent.enabled != true\n"
    "    OR <string>$parent.incarnation != $parent_incarnation {\n"
    "    THROW 'submodule parent changed before activation';\n"
    "};\n"
    "UPDATE ONLY type::record('module', $child_id) SET enabled = true;\n"
    "COMMIT TRANSACTION;\n";

// LIMIT 1 makes this a test for existence: the length is 0 or 1 however many users there are. A
// user found becomes a thrown error, so the caller only has to look at whether the query failed.
const std::string_view kZeroUsersStatement =
    "IF array::len(SELECT id FROM user LIMIT 1) != 0 { THROW 'new child must have zero users'; };";

namespace {

using error::db_failure;
using error::LibError;
namespace stdfs = std::filesystem;

// A child just placed has no other git work yet; a holder of its lock past
// this is stuck, and the placement fails rather than wait on it.
constexpr std::chrono::milliseconds kPlacedGitLockWait = std::chrono::seconds(30);

std::unexpected<LibError> substrate(const module::ModuleSubstrateError& e) { return db_failure(e.text()); }
// Used only after the activation was confirmed, so this prefix in an error tells that the row is
// already enabled.
std::unexpected<LibError> admission_failed(const module::ModuleSubstrateError& e) {
  return db_failure("module service admission failed: " + e.text());
}

// Turns the two failing kinds into separate messages. stage_child_module calls it after seeding
// the release and again after the identity is stamped.
std::expected<void, LibError> require_module_layout(const stdfs::path& directory) {
  const auto layout = repo::check_module_layout(directory);
  switch (layout.kind) {
    case repo::LayoutCheck::Kind::kDeclared:
      return {};
    case repo::LayoutCheck::Kind::kNotDeclared:
      return db_failure("module layout is incomplete: " + layout.message);
    case repo::LayoutCheck::Kind::kInvalidLayout:
      return db_failure("module layout is mixed: " + layout.message);
  }
  return {};
}

std::expected<void, LibError> seed(const stdfs::path& directory, std::vector<module_files::SeedFile> files) {
  auto written = module_files::seed_module_repository(directory, files);
  if (!written) return db_failure(std::move(written.error()));
  return {};
}

// Uses stat, not lstat, so a link to a regular file counts. A directory, a dangling link or a
// missing path gives false.
bool is_regular_file_following_links(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Accepts any kind of entry, unlike the check above, and gives false whenever stat fails, for
// whatever reason.
bool path_metadata_readable(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What the registry shows after the activation transaction decides its
// outcome, whatever the transaction reported.
boost::asio::awaitable<std::expected<CheckedChildRow, LibError>> judge_activation(
    const db::DbClient& system, const ChildReservation& reservation, const CheckedChildRow& staged,
    std::expected<std::vector<db::QueryStatementResult>, LibError> transaction) {
  // A row found by this read is still disabled, so the activation did not happen. The
  // transaction's own error is preferred, if there is one, over the general message.
  auto reserved = co_await read_reserved_child_row(system, reservation);
  if (reserved && *reserved) {
    if (!transaction) co_return std::unexpected(std::move(transaction.error()));
    co_return db_failure("child activation returned without enabling the child");
  }
  // Needed in both remaining cases: the first read found no row, or it failed. An enabled row
  // makes that read fail on purpose with "already exists", so a successful activation arrives here
  // by way of an error.
  auto active = co_await read_activated_child_row(system, staged);
  if (reserved) {  // no row reserved any more
    if (!active) co_return std::unexpected(std::move(active.error()));
    if (!*active) co_return db_failure("child registry disappeared during activation");
    co_return std::move(**active);
  }
  // The first read failed, which is the normal path for an activated child. A matching enabled row
  // wins even if the transaction reported an error, as can happen when the commit went through but
  // its answer was lost.
  if (!active) co_return std::unexpected(std::move(active.error()));
  if (*active) co_return std::move(**active);
  // Neither read produced a row, so the transaction's error, if any, is the best explanation left.
  if (!transaction) co_return std::unexpected(std::move(transaction.error()));
  co_return db_failure("child activation left a changed registry");
}

}  // namespace

std::expected<void, LibError> check_staging_input(const module::ModuleId& root, const module::ModuleId& parent,
                                                  const ChildStagingInput& input) {
  if (input.child == root) return db_failure("module:root is placed by the initial tree, never as a submodule");
  if (input.child == parent) return db_failure("a submodule cannot be its own parent");
  const auto& manifest = input.release.descriptor.specification.manifest;
  // Ties the release, the connection and the directory to one target. For child `a` at stage `dev`
  // the manifest must name `a` and this parent, the connection must use namespace `a` and database
  // `dev`, and module_root must be absolute.
  const bool matches = manifest.identity == input.child.text() && manifest.parent == parent.text() &&
                       input.child_connection.ns == input.child.text() &&
                       input.child_connection.database == input.stage && !input.module_root.empty() &&
                       input.module_root.starts_with('/');
  if (!matches) {
    return db_failure(fmt::format("submodule placement input for `{}` has a mismatched parent, target, or release",
                                  input.child.text()));
  }
  return {};
}

// The arguments are taken by value so that the coroutine frame owns them across every co_await;
// references such as child_id and conn point into that frame.
boost::asio::awaitable<std::expected<StagedChild, LibError>> stage_child_module(db::DbClient root_system,
                                                                                module::ModuleId parent,
                                                                                ChildStagingInput input) {
  const module::ModuleId root("root");
  const auto& child_id = input.child.text();
  if (auto ok = check_staging_input(root, parent, input); !ok) co_return std::unexpected(std::move(ok.error()));

  // The reserved row, read back (written only if it went missing).
  const auto& descriptor = input.release.descriptor;
  auto reservation = parse_initial_dependencies(input.child, parent, descriptor.release_id,
                                                descriptor.specification.manifest.dependencies);
  if (!reservation) co_return std::unexpected(std::move(reservation.error()));
  // Set before reserving, so that a row already there is compared on both and a newly written one
  // carries them.
  reservation->name = input.name;
  reservation->key = input.key;
  // Passes a copy, because judge_activation needs the same reservation again after the
  // transaction.
  auto reserved = co_await reserve_child_module(root_system, *reservation, /*resume=*/true);
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  const CheckedChildRow staged = std::move(*reserved);
  log_placement_phase(child_id, "staged_readback");
  // The row check already compared id, parent and release with the reservation; this also holds
  // the manifest's dependency list against the staged one, before any file is written.
  if (!child_row_matches_placement(staged, descriptor)) {
    co_return db_failure(
        fmt::format("prepared release for `{}` differs from the staged child storage selection", child_id));
  }

  // The repository directory under the parent's.
  auto snapshot = co_await registry::read_registry_rows(root, root_system);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  auto parent_ref = registry::lookup_registry_module(*snapshot, parent);
  if (!parent_ref) co_return substrate(parent_ref.error());
  // Only the verdict is used. A key that is no valid module address must fail before a directory
  // is created from it.
  if (auto key = module::parse_module_address(input.key); !key) co_return substrate(key.error());
  auto directory = registry::create_child_repository(input.module_root, *snapshot, *parent_ref, input.key);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  const stdfs::path& dir = *directory;
  log_placement_phase(child_id, "repo_created");

  // The standard app and its schema.
  std::vector<module_files::SeedFile> payloads;
  // Schema and repo files go into one seed call, so the layout check that follows sees the
  // release's full set.
  for (const auto* list : {&input.release.specification.schema, &input.release.specification.repo}) {
    for (const auto& file : *list) payloads.push_back({file.path, file.bytes});
  }
  if (auto ok = seed(dir, std::move(payloads)); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = require_module_layout(dir); !ok) co_return std::unexpected(std::move(ok.error()));
  // Fills in the service schema only where the release brought no such file, so a release's own
  // copy is kept. It has to happen before the schema is applied from this directory.
  if (!is_regular_file_following_links(dir / registry::kModuleServiceSchemaPath)) {
    auto written =
        module_files::write_seed_file(dir, registry::kModuleServiceSchemaPath, kernel::MODULE_SERVICE_SCHEMA);
    if (!written) co_return db_failure(std::move(written.error()));
  }
  auto applied =
      co_await schema_apply::apply_module_schema(dir, input.child_connection, {}, schema_apply::SyncOutput::kLogged);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  log_placement_phase(child_id, "kernel_applied");

  // The DEDIDIV principal, checked once more before activation.
  const auto& conn = input.child_connection;
  // Compares against the staged row, not the input, before a principal is created in this
  // database. It also refuses a bearer-only connection, which check_staging_input does not test.
  if (conn.bearer_only() || conn.ns != staged.module.module.text() || conn.database != input.stage) {
    co_return db_failure("service provisioning requires the exact target system database");
  }
  deployment::ServiceIdentity wanted{staged.module, input.stage};
  auto principal = co_await deployment::provision_dedidiv_principal(conn, std::move(wanted));
  if (!principal) co_return std::unexpected(std::move(principal.error()));
  log_placement_phase(child_id, "services_provisioned");
  // Looks the principal up afresh instead of relying on what provisioning returned. Absent and
  // different are reported apart.
  auto again = co_await registry::lookup_dedidiv_service(conn, staged.module, input.stage);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (!*again) co_return db_failure(fmt::format("DEDIDIV principal for `{}` disappeared before activation", child_id));
  if (**again != *principal) {
    co_return db_failure(fmt::format("DEDIDIV principal for `{}` changed before activation", child_id));
  }

  // Writes the incarnation along with the id, so the directory belongs to this lifetime of the
  // child and not to a later one under the same id.
  if (auto stamped = module_files::write_module_identity(dir, child_id, staged.module.incarnation.text()); !stamped) {
    co_return std::unexpected(LibError::config(stamped.error().text()));
  }

  // The rest of the standard app, then the proof that nobody holds it yet.
  if (auto ok = require_module_layout(dir); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = seed(dir, {{"system/database/kernel-contract.json", input.kernel_contract}}); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  // Adds the standard readme only if nothing is at that path, so one seeded from the release is
  // not replaced.
  if (!path_metadata_readable(dir / registry::kChildReadmePath)) {
    if (auto ok = seed(dir, {{std::string(registry::kChildReadmePath), std::string(registry::kChildReadme)}}); !ok) {
      co_return std::unexpected(std::move(ok.error()));
    }
  }
  // Runs on the child's own connection, because the users to rule out are those in the child's
  // database.
  auto zero_users = co_await db::query_statement(db::QueryBindings(conn, std::string(kZeroUsersStatement)));
  if (!zero_users) co_return std::unexpected(std::move(zero_users.error()));
  log_placement_phase(child_id, "first_entry_ready");
  const auto core = module_git::official_core_repository_base() + ".git";
  // git runs and the lock waits on a blocking thread, never on the runtime's.
  auto configuring = async::run_blocking([dir = stdfs::path(dir), core] {
    return module_git::configure_placed_module_git(dir, core, kPlacedGitLockWait);
  });
  auto git = co_await std::move(configuring);
  // There are two layers of failure: the outer one is the blocking run itself, the inner one the
  // git configuration's result. Both stop the placement while the row is still disabled.
  if (!git) co_return db_failure("child Pull from was not recorded: " + git.error().text);
  if (!*git) co_return db_failure("child Pull from was not recorded: " + git->error().message);

  // Activation, judged from what the registry shows afterwards.
  if (root_system.bearer_only()) co_return db_failure("child module activation requires the root system credential");
  // The bindings below dereference the parent, and the statement needs its incarnation to notice a
  // parent that was replaced.
  if (!staged.parent) co_return db_failure("a staged submodule must retain its parent lifetime");
  // The bound values come from the staged row. If the child was removed and reserved again during
  // staging, its incarnation no longer matches and the statement throws instead of enabling a row
  // this run did not prepare.
  auto transaction = co_await db::query_statements(db::QueryBindings(root_system, std::string(kActivateChildStatement))
                                                       .bind("child_id", child_id)
                                                       .bind("child_incarnation", staged.module.incarnation.text())
                                                       .bind("release", staged.release)
                                                       .bind("parent_id", staged.parent->module.text())
                                                       .bind("parent_incarnation", staged.parent->incarnation.text()));
  // The transaction's result is handed over unexamined, since an error there does not prove that
  // the row stayed disabled.
  auto active = co_await judge_activation(root_system, *reservation, staged, std::move(transaction));
  if (!active) co_return std::unexpected(std::move(active.error()));
  log_placement_phase(child_id, "activation_confirmed");

  // The active child must resolve as a service module.
  auto fresh = co_await registry::read_registry_rows(root, root_system);
  if (!fresh) co_return admission_failed(module::substrate::RegistryReadFailed{fresh.error().text()});
  auto lifetime = registry::lookup_registry_module(*fresh, input.child);
  if (!lifetime) co_return admission_failed(lifetime.error());
  auto chain = registry::resolve_module_chain(*fresh, *lifetime);
  if (!chain) co_return admission_failed(chain.error());
  // The scope itself is not kept; only whether the check succeeds matters here.
  auto scope = session::bootstrap_scope_check(
      session::BootstrapScope{root_system, conn, root.text(), *lifetime, input.stage, std::move(*chain)});
  if (!scope) co_return admission_failed(scope.error());

  if (!active->parent) co_return db_failure("activated child lost its parent lifetime");
  co_return StagedChild{active->module, dir};
}

}  // namespace kavro::module_substrate
