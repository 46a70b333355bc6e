/*
 * Deletes a child module in two halves: its registry row and grants go in one transaction, then
 * its namespace and files go through the childless cleanup. Plain reads come first and give
 * precise refusals; the transaction tests the same conditions again. If the row is already gone,
 * cleanup runs only after the parent's child list or the child's generation proves who owned it.
 * What was cleaned or left gathers in the receipt's lines, and the final status is worked out from
 * them.
 */
#include "module_substrate/child_retirement.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/record_id.hpp"
#include "deployment/release_descriptor.hpp"
#include "fs/dir_fd.hpp"
#include "fs/regular_file_read.hpp"
#include "module_substrate/child_release.hpp"

namespace kavro::module_substrate {

// FROM ONLY gives a single object, or null when the row is missing, which the caller takes as
// absent. The casts turn record ids into text, so the parent arrives as "module:alpha" and needs
// its prefix stripped before it is compared.
const std::string_view kRetireChildRowQuery =
    "\nRETURN (\n"
    "    SELECT\n"
    "        <string>id AS id,\n"
    "        <string>parent AS parent,\n"
    "        name,\n"
    "        key,\n"
    "        enabled,\n"
    "        <string>incarnation AS incarnation\n"
    "    FROM ONLY type::record('module', $child)\n"
    ");\n";

// The parent, name, lifetime and children conditions are tested again here, because the row may
// change after the plain reads. Grants that name the child as issuer, grantee or target are
// deleted together with the row, so none is left pointing at a missing module. Each status text is
// matched by retire_child_module; a new one must be added there too.
const std::string_view kRetireChildStatement =
    "\nBEGIN TRANSACTION;\n"
    "LET $row = SELECT name, key, parent, incarnation FROM ONLY type::record('module', $child);\n"
    "IF $row = NONE {\n"
    "    RETURN { status: 'absent' };\n"
    "};\n"
    "IF $row.parent != type::record('module', $parent) {\n"
    "    RETURN { status: 'parent_mismatch' };\n"
    "};\n"
    "IF $row.name != $confirm_name {\n"
    "    RETURN { status: 'confirmation_mismatch' };\n"
    "};\n"
    "IF <string>$row.incarnation != $confirm_incarnation {\n"
    "    RETURN { status: 'confirmation_mismatch' };\n"
    "};\n"
    "IF array::len(SELECT id FROM module WHERE parent = type::record('module', $child)) > 0 {\n"
    "    RETURN { status: 'has_children' };\n"
    "};\n"
    "DELETE module_grant WHERE\n"
    "    issuer = type::record('module', $child)\n"
    "    OR grantee = type::record('module', $child)\n"
    "    OR target = type::record('module', $child);\n"
    "DELETE type::record('module', $child);\n"
    "RETURN { status: 'retired', name: $row.name, key: $row.key };\n"
    "COMMIT TRANSACTION;\n";

namespace {

using error::db_failure;
using error::LibError;

// These texts are shared by the early read and the transaction's answer, so a caller sees the same
// words whichever of the two refuses.
constexpr std::string_view kHasChildren =
    "has_children: refuse deletion while any child module exists under this target (including disabled children)";
constexpr std::string_view kParentMismatch = "parent_mismatch: that module is not a child of the admitted parent";

// The last result that is an object with a text `status`.
std::string retire_status(const std::vector<db::QueryStatementResult>& results) {
  // The transaction returns several results, and steps such as LET carry no status, so the search
  // runs from the end.
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto* status = it->find("status");
    if (status != nullptr && status->is_string()) return status->as_string();
  }
  // With no status found, the empty string matches no known outcome and the caller reports it as
  // unexpected.
  return {};
}

// The input is taken by value and lives in this coroutine's frame. The lines are only pointed to,
// so they must outlive the await; they belong to the receipt in the caller's frame.
boost::asio::awaitable<void> clean_up(DeleteChildlessInput input, CleanupLines* lines) {
  co_await delete_childless_module(std::move(input), *lines);
}

// Largest generation descriptor read for the proof; real ones are a few KiB.
constexpr std::uint64_t kDescriptorLimit = 16ull * 1024 * 1024;

// Whether the child's generation names this parent and this child.
bool generation_names_parent(const DeleteChildlessInput& input) {
  // Each failure along the way, from a missing directory to an unreadable descriptor, returns
  // false: no proof means the files are left alone.
  auto directory = child_generation_dir(input.generations_root, input.child);
  if (!directory) return false;
  auto opened = fs::open_path_nofollow(*directory);
  if (!opened) return false;
  auto bytes = fs::read_whole_regular_file_at(*opened, "descriptor.json", kDescriptorLimit);
  if (!bytes) return false;
  auto descriptor = deployment::read_release_descriptor(*bytes);
  if (!descriptor) return false;
  const auto& manifest = descriptor->specification.manifest;
  // Both names must match. A descriptor for this child under another parent proves nothing for the
  // caller.
  return manifest.identity == input.child.text() && manifest.parent == input.parent.text();
}

// Whether the namespace of the child id may exist: true unless the root's
// listing shows it absent.
boost::asio::awaitable<bool> namespace_may_exist(const DeleteChildlessInput& input) {
  // Doubt counts as true here, the reverse of the two ownership checks. A failed query then leads
  // to "incomplete_cleanup" and not to a claim that nothing is left.
  auto info = co_await db::query_statement(db::QueryBindings(input.system, "INFO FOR ROOT;"));
  if (!info || !info->is_object()) co_return true;
  const auto* namespaces = info->find("namespaces");
  if (namespaces == nullptr || !namespaces->is_object()) co_return true;
  co_return namespaces->find(input.child.text()) != nullptr;
}

// Whether the parent's own child list holds the child (never for the root,
// which keeps no list of its own).
boost::asio::awaitable<bool> parent_lists_child(const DeleteChildlessInput& input) {
  if (input.parent.text() == "root") co_return false;
  auto parent = co_await db::module_system_connection(input.config, input.parent.text(), input.stage);
  if (!parent) co_return false;
  // Asked over the parent's own connection, not the system one, so the answer does not depend on
  // the registry row that is already gone.
  auto listed = co_await db::query_statement(
      db::QueryBindings(*parent, "RETURN (SELECT VALUE id FROM ONLY type::record('module', $child)) != NONE;")
          .bind("child", input.child.text()));
  // A failed query or a result that is not a boolean counts as not listed.
  co_return listed && listed->is_bool() && listed->as_bool();
}

}  // namespace

std::string strip_module_prefix(std::string text) {
  // The row's parent is cast by the engine, which quotes an id that holds a
  // hyphen or is digits alone ("module:`twin-one`").
  if (auto key = db::read_record_key(text, "module")) return std::move(*key);
  constexpr std::string_view kPrefix = "module:";
  // Reached only when the text could not be read as a record id. For "module:module:alpha" the
  // offset would go 0, 7, 14 and leave "alpha"; text without the prefix comes back unchanged.
  std::size_t at = 0;
  while (std::string_view(text).substr(at).starts_with(kPrefix)) at += kPrefix.size();
  return text.substr(at);
}

// Refusals return an error before anything is written; once the transaction has retired the row,
// later trouble shows up in the receipt's status and remaining lines. A missing row is not an
// error, so a call repeated after an interrupted cleanup can still finish the work.
boost::asio::awaitable<std::expected<DeleteChildlessReceipt, LibError>> retire_child_module(
    DeleteChildlessInput cleanup, ChildRetirement confirmation) {
  const auto child = cleanup.child.text();
  const auto parent = cleanup.parent.text();
  if (child == "root") co_return db_failure("root_protected: the Root module cannot be deleted");
  if (child == parent) co_return db_failure("invalid_target: a module cannot delete itself through this operation");
  // Checked even though the row may turn out to be absent, since the lifetime is also handed to
  // the cleanup, where no row would be left to compare it with.
  if (confirmation.confirm_name.empty() || confirmation.confirm_incarnation.empty()) {
    co_return db_failure(
        "confirmation_required: pass confirm_name and confirm_incarnation matching the exact target lifetime");
  }

  // The status starts empty and is set on each path that returns the receipt. Name and key stay
  // unset when no row was found.
  DeleteChildlessReceipt receipt{"", parent, child, std::nullopt, std::nullopt, {}};
  auto row = co_await db::query_statement(
      db::QueryBindings(cleanup.system, std::string(kRetireChildRowQuery)).bind("child", child));
  if (!row) co_return std::unexpected(std::move(row.error()));

  bool retired = false;
  bool absent = row->is_null();
  if (!absent) {
    if (strip_module_prefix(row->string_member_or("parent")) != parent) co_return db_failure(kParentMismatch);
    const auto name = row->string_member_or("name");
    const auto key = row->string_member_or("key");
    const auto incarnation = row->string_member_or("incarnation");
    if (confirmation.confirm_name != name) {
      co_return db_failure("confirmation_mismatch: confirm_name must equal the module's exact current name");
    }
    if (confirmation.confirm_incarnation != incarnation) {
      co_return db_failure("confirmation_mismatch: confirm_incarnation must equal the module's exact current lifetime");
    }
    // Refused before the transaction, while the row is still there to be looked into.
    if (key.empty()) co_return db_failure("invalid_target: child registry row is missing its key");
    receipt.name = name;
    receipt.key = key;

    auto children = co_await db::query_statement(
        db::QueryBindings(cleanup.system,
                          "RETURN array::len(SELECT id FROM module WHERE parent = type::record('module', $child));")
            .bind("child", child));
    if (!children) co_return std::unexpected(std::move(children.error()));
    // The query does not filter on enabled, so disabled children count as well. A result that is
    // not a number does not refuse here; the transaction counts again.
    if (auto count = children->as_u64(); count && *count > 0) co_return db_failure(kHasChildren);

    auto outcome = co_await db::query_statements(db::QueryBindings(cleanup.system, std::string(kRetireChildStatement))
                                                     .bind("child", child)
                                                     .bind("parent", parent)
                                                     .bind("confirm_name", confirmation.confirm_name)
                                                     .bind("confirm_incarnation", confirmation.confirm_incarnation));
    if (!outcome) co_return db_failure("delete_module failed: " + outcome.error().text());
    const auto status = retire_status(*outcome);
    if (status == "has_children") co_return db_failure(kHasChildren);
    if (status == "parent_mismatch") co_return db_failure(kParentMismatch);
    if (status == "confirmation_mismatch") {
      co_return db_failure(
          "confirmation_mismatch: confirm_name and confirm_incarnation must match the exact target lifetime");
    }
    if (status == "retired") {
      retired = true;
      // Recorded before the cleanup runs, so the receipt shows the registry removal even if files
      // or the namespace remain.
      receipt.lines.cleaned.push_back("registry:module:" + child);
    } else if (status != "absent") {
      // The status "absent" is let through: the row vanished between the read and the transaction.
      // Both retired and absent are then false, and cleanup goes on without the ownership proof,
      // as the row just read already named this parent.
      co_return db_failure(fmt::format("delete_module failed: unexpected retire status `{}`", status));
    }
    cleanup.key = key;
  }

  // Without a registry row nothing says the id was ever this parent's child:
  // its namespace and files go only when the parent's own child list or the
  // child's generation names this parent; otherwise they may be another
  // parent's, or an id that was never a module, and stay.
  if (absent) {
    bool proven = generation_names_parent(cleanup);
    // The local descriptor is tried first, and the parent's database is asked only when that gives
    // no proof.
    if (!proven) proven = co_await parent_lists_child(cleanup);
    if (!proven) {
      if (co_await namespace_may_exist(cleanup)) {
        // Nothing is deleted on this path; the line tells the caller which namespace was left and
        // why.
        receipt.lines.remaining.push_back(fmt::format("namespace:{}:ownership_unproven", child));
        receipt.status = "incomplete_cleanup";
      } else {
        receipt.status = "already_absent";
      }
      co_return receipt;
    }
  }

  // The lifetime the caller confirmed; a directory without identity is this
  // child's only when this call retired its row.
  cleanup.incarnation = confirmation.confirm_incarnation;
  // True only when this call's transaction removed the row. If the row was missing or vanished
  // meanwhile, directories without identity are not adopted.
  cleanup.adopt_unmarked = retired;
  auto work = clean_up(cleanup, &receipt.lines);
  co_await std::move(work);

  const auto& lines = receipt.lines;
  // An empty list also gives true. With the row absent, no lines or only "namespace:" lines end as
  // "already_absent", while a single line of another kind makes it "deleted".
  const bool only_namespaces = std::all_of(lines.cleaned.begin(), lines.cleaned.end(),
                                           [](const std::string& l) { return l.starts_with("namespace:"); });
  // Leftovers outrank the rest: even a row retired by this call is reported as
  // "incomplete_cleanup" while a remaining line exists.
  if (!lines.remaining.empty()) {
    receipt.status = "incomplete_cleanup";
  } else if (retired) {
    receipt.status = "deleted";
  } else if (!absent) {
    receipt.status = "already_absent";  // the transaction found the row gone
  } else {
    receipt.status = only_namespaces ? "already_absent" : "deleted";
  }
  co_return receipt;
}

}  // namespace kavro::module_substrate
