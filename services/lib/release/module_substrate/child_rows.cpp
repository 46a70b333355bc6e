/*
 * Reserves a child module's row in the registry and judges the rows read back for it. Raw JSON
 * passes through decode_child_module_row, then through check_reserved_child_row or
 * check_activated_child_row, which share child_selection_check and demand opposite values of
 * enabled. What comes out is a CheckedChildRow. A missing row is an empty optional, while a row
 * that differs is an error, and callers must keep the two apart. reserve_child_module reads,
 * writes in one transaction and reads again, so a successful result is always a row that was read
 * and checked.
 */
#include "module_substrate/child_rows.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "deployment/manifest_reader.hpp"
#include "module/module_address.hpp"
#include "registry/detail/picked_fields.hpp"
#include "registry/registry_snapshot.hpp"

namespace kavro::module_substrate {

// The columns stand in the order decode_child_module_row lists them, which matters when the answer
// is an array. Both incarnations are cast to string because the decoder takes text only. FROM ONLY
// yields a single record instead of a list, and the checks take null as no row.
const std::string_view kChildRowStatement =
    "\nRETURN SELECT id, name, key, <string>incarnation AS incarnation, parent,\n"
    "              <string>parent_incarnation AS parent_incarnation, enabled,\n"
    "              initial_release\n"
    "FROM ONLY type::record('module', $child_id);\n";

// A THROW aborts the whole transaction, so a refused parent or a taken id leaves nothing written.
// The row starts with enabled false, the state check_reserved_child_row accepts. Neither
// incarnation is set here, yet the read back refuses a row that lacks one, so the table has to
// fill them in.
const std::string_view kReserveChildStatement =
    "\nBEGIN TRANSACTION;\n"
    "LET $parent = SELECT incarnation, enabled FROM ONLY type::record('module', $parent_id);\n"
    "IF $parent = NONE {\n"
    "    THROW 'submodule parent is absent from the registry';\n"
    "};\n"
    "IF $parent.enabled != true {\n"
    "    THROW 'submodule parent is not enabled';\n"
    "};\n"
    "LET $existing = SELECT VALUE id FROM module WHERE id = type::record('module', $child_id);\n"
    "IF array::len($existing) != 0 {\n"
    "    THROW 'submodule identity already exists in the registry';\n"
    "};\n"
    "CREATE ONLY type::record('module', $child_id) CONTENT {\n"
    "    name: $name,\n"
    "    key: $key,\n"
    "    parent: type::record('module', $parent_id),\n"
    "    enabled: false,\n"
    "    initial_release: $release\n"
    "};\n"
    "COMMIT TRANSACTION;\n";

namespace {

using error::db_failure;
using error::LibError;

std::unexpected<LibError> json_error(std::string text) {
  return std::unexpected(LibError(error::JsonError{std::move(text), {}, {}}));
}

}  // namespace

// The picked values are addressed by position in the list below, from 0 for id to 7 for
// initial_release. Adding or moving a field shifts those numbers, so the index arrays and the
// position of enabled must change with it.
std::expected<ChildModuleRow, LibError> decode_child_module_row(const json::Value& value) {
  auto f = registry::detail::pick_fields(value, "struct ChildModuleRow",
                                         {{"id"},
                                          {"name", false},
                                          {"key", false},
                                          {"incarnation"},
                                          {"parent", false},
                                          {"parent_incarnation", false},
                                          {"enabled"},
                                          {"initial_release"}},
                                         /*array_form=*/true);
  if (!f) return json_error(std::move(f.error()));
  ChildModuleRow row;
  // The two arrays run in parallel: required[1] is row.incarnation and required_at[1] is 3, the
  // place of "incarnation" in the field list. The first value that fails to decode ends the
  // function with its own message.
  std::string* required[] = {&row.id, &row.incarnation, &row.initial_release};
  const std::size_t required_at[] = {0, 3, 7};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = registry::detail::string_field((*f)[required_at[i]]);
    if (!text) return json_error(std::move(text.error()));
    *required[i] = std::move(*text);
  }
  // These four may be absent without failing the decode. child_selection_check decides later
  // whether a gap matters: a missing parent is refused there, a missing name only if the
  // reservation gives one.
  std::optional<std::string>* optional[] = {&row.name, &row.key, &row.parent, &row.parent_incarnation};
  const std::size_t optional_at[] = {1, 2, 4, 5};
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = registry::detail::optional_string_field((*f)[optional_at[i]]);
    if (!text) return json_error(std::move(text.error()));
    *optional[i] = std::move(*text);
  }
  // Position 6, between parent_incarnation and initial_release, is the one boolean, so neither
  // string loop covers it.
  auto enabled = registry::detail::bool_field((*f)[6]);
  if (!enabled) return json_error(std::move(enabled.error()));
  row.enabled = *enabled;
  return row;
}

std::expected<ChildReservation, LibError> parse_initial_dependencies(
    ModuleId child, ModuleId parent, std::string release, std::vector<deployment::ModuleDependency> dependencies) {
  // Sorting puts equal identities side by side, so comparing with one predecessor finds every
  // duplicate: b, a, b becomes a, b, b and the third entry fails. An empty list passes.
  std::stable_sort(dependencies.begin(), dependencies.end(),
                   [](const auto& a, const auto& b) { return a.identity < b.identity; });
  // Points into the vector's own strings, so the vector must not be changed or moved before the
  // loop ends.
  const std::string* previous = nullptr;
  for (const auto& d : dependencies) {
    auto id = module::parse_module_address(d.identity);
    if (!id) return db_failure(id.error().text());
    // Self-reference is tested on the parsed address, duplicates on the text as written.
    if (*id == child || (previous && *previous == d.identity)) {
      return db_failure("initial module dependencies must be unique and may not name self");
    }
    previous = &d.identity;
  }
  // Name and key stay empty here. A caller that wants them written or compared sets them on the
  // result, as stage_child_module does.
  return ChildReservation{std::move(child), std::move(release), std::move(dependencies), {}, {}, std::move(parent)};
}

// Judges identity, parent and release but not the enabled flag, because a reserved and an
// activated row need opposite answers. Each caller tests that flag itself.
std::expected<CheckedChildRow, LibError> child_selection_check(ChildModuleRow row, const ChildReservation& reservation,
                                                               const ModuleId& parent) {
  auto module = registry::parse_module_record_ref(row.id, row.incarnation, "child module");
  if (!module) return std::unexpected(std::move(module.error()));
  // An empty name or key in the reservation means "do not compare". When one is given, a row
  // without a value counts as different too.
  if (reservation.name && row.name != reservation.name) return db_failure("child name differs from selected placement");
  if (reservation.key && row.key != reservation.key) return db_failure("child key differs from selected placement");
  const auto& child = module->module.text();
  if (module->module != reservation.id) return db_failure("child registry row is not the selected submodule identity");
  // The parent's id and incarnation are needed together to build its ModuleRef, and both are
  // dereferenced just below.
  if (!row.parent || !row.parent_incarnation) {
    return db_failure(fmt::format("submodule `{}` has an incomplete parent lifetime", child));
  }
  auto parent_ref = registry::parse_module_record_ref(*row.parent, *row.parent_incarnation, "child module parent");
  if (!parent_ref) return std::unexpected(std::move(parent_ref.error()));
  if (parent_ref->module != parent) {
    return db_failure(fmt::format("submodule `{}` is stored beneath a different parent than selected", child));
  }
  auto release = deployment::parse_release_id(row.initial_release);
  if (!release) return db_failure(release.error().text());
  if (release->text != reservation.release) {
    return db_failure(fmt::format("submodule `{}` differs from the selected release or dependencies", child));
  }
  // The dependencies are copied from the reservation, since the row's select does not fetch any.
  // The parent is always set in a row that comes from here.
  return CheckedChildRow{std::move(*module), std::move(release->text), reservation.dependencies,
                         std::move(*parent_ref)};
}

// The dependency lists are compared in order, and those from parse_initial_dependencies are
// sorted. A manifest listing b, a therefore does not match a staged row holding a, b.
bool child_row_matches_placement(const CheckedChildRow& staged, const deployment::ReleaseDescriptor& descriptor) {
  const auto& manifest = descriptor.specification.manifest;
  // A row without a parent stands in as its own parent, so it matches only a manifest whose parent
  // equals its identity.
  const auto& staged_parent = staged.parent ? staged.parent->module : staged.module.module;
  return manifest.identity == staged.module.module.text() && descriptor.release_id == staged.release &&
         manifest.parent == staged_parent.text() && manifest.dependencies == staged.dependencies;
}

// reservation.parent must be set, as it is dereferenced without a test; read_reserved_child_row
// makes sure of that before it queries.
std::expected<std::optional<CheckedChildRow>, LibError> check_reserved_child_row(const json::Value& value,
                                                                                 const ChildReservation& reservation) {
  if (value.is_null()) return std::optional<CheckedChildRow>();
  auto row = decode_child_module_row(value);
  if (!row) return std::unexpected(std::move(row.error()));
  // Taken before the row is moved into the check. The flag is judged last, so an enabled row that
  // also differs reports the difference, not "already exists".
  const bool enabled = row->enabled;
  auto checked = child_selection_check(std::move(*row), reservation, *reservation.parent);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (enabled) return db_failure(fmt::format("submodule `{}` already exists in the registry", reservation.id.text()));
  return std::optional<CheckedChildRow>(std::move(*checked));
}

std::expected<std::optional<CheckedChildRow>, LibError> check_activated_child_row(const json::Value& value,
                                                                                  const CheckedChildRow& staged) {
  if (value.is_null()) return std::optional<CheckedChildRow>();
  auto row = decode_child_module_row(value);
  if (!row) return std::unexpected(std::move(row.error()));
  const auto& child = staged.module.module.text();
  if (!row->enabled) return db_failure(fmt::format("submodule `{}` did not enable", child));
  if (!staged.parent) return db_failure("staged submodule lost its parent identity");
  // The staged row is turned back into a reservation so that the same check can judge it. Name and
  // key are left empty and so are not compared again.
  ChildReservation again{staged.module.module, staged.release, staged.dependencies, {}, {}, staged.parent->module};
  auto checked = child_selection_check(std::move(*row), again, staged.parent->module);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // child_selection_check compares only the module id. Comparing the whole ModuleRef also catches
  // a row that was removed and created again under the same id with a new incarnation.
  if (checked->module != staged.module) {
    return db_failure(fmt::format("submodule `{}` changed incarnation during activation", child));
  }
  return std::optional<CheckedChildRow>(std::move(*checked));
}

boost::asio::awaitable<std::expected<std::optional<CheckedChildRow>, LibError>> read_reserved_child_row(
    const db::DbClient& system, const ChildReservation& reservation) {
  if (!reservation.parent) co_return db_failure("a submodule must name a parent");
  auto answer = co_await db::query_statement(
      db::QueryBindings(system, std::string(kChildRowStatement)).bind("child_id", reservation.id.text()));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return check_reserved_child_row(*answer, reservation);
}

boost::asio::awaitable<std::expected<std::optional<CheckedChildRow>, LibError>> read_activated_child_row(
    const db::DbClient& system, const CheckedChildRow& staged) {
  auto answer = co_await db::query_statement(
      db::QueryBindings(system, std::string(kChildRowStatement)).bind("child_id", staged.module.module.text()));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return check_activated_child_row(*answer, staged);
}

boost::asio::awaitable<std::expected<CheckedChildRow, LibError>> reserve_child_module(const db::DbClient& system,
                                                                                      ChildReservation reservation,
                                                                                      bool resume) {
  if (system.bearer_only()) co_return db_failure("child module staging requires the root system credential");
  if (!reservation.parent) co_return db_failure("a submodule must name a parent; module:root is never staged here");
  if (reservation.id.text() == "root") co_return db_failure("module:root is never staged as an incremental child");

  // A row that differs from the reservation, or is already enabled, fails here even with resume.
  // Only a disabled, matching row gets past this point.
  auto existing = co_await read_reserved_child_row(system, reservation);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (*existing) {
    if (resume) co_return std::move(**existing);
    co_return db_failure("submodule identity already exists in the registry");
  }

  const auto& id = reservation.id.text();
  // Name and key fall back to the id, so a reservation for child `a` without either stores `a` in
  // both.
  auto written = co_await db::query_statements(db::QueryBindings(system, std::string(kReserveChildStatement))
                                                   .bind("parent_id", reservation.parent->text())
                                                   .bind("child_id", id)
                                                   .bind("key", reservation.key.value_or(id))
                                                   .bind("name", reservation.name.value_or(id))
                                                   .bind("release", reservation.release));
  // Without resume a failed write ends the call. With resume the error is kept, because another
  // run may have created the same row in between; if the read back finds a match, that row is
  // returned.
  if (!resume && !written) co_return std::unexpected(std::move(written.error()));

  // The transaction's report is not trusted either way: the row read back decides.
  auto back = co_await read_reserved_child_row(system, reservation);
  if (!back) co_return std::unexpected(std::move(back.error()));
  if (*back) co_return std::move(**back);
  // Reached only with resume: the write failed and no row is there, so the error kept above is the
  // answer.
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return db_failure("child module create committed no row");
}

}  // namespace kavro::module_substrate
