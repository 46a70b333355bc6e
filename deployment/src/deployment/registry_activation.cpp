/*
 * Brings a staged module tree into service by gathering facts from disk, database and principals,
 * and writes the enabling batch only when all of them agree. Data moves through maps keyed by
 * module id: inputs become placement records, records gain proofs that own the locks, and both
 * condense into evidence checked against a second staging of the registry. The order matters,
 * because placement releases nothing to later phases but its record, so everything is read again
 * once the locks are held. The private helpers derive the expected boundary and compare rows with
 * inputs, while the batch builder produces guarded statement text whose parameters are bound by
 * index afterwards. The first failure ends the run, and nothing here undoes finished steps.
 */
#include "deployment/registry_activation.hpp"

#include <map>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "deployment/blocking_call.hpp"
#include "deployment/dedidiv_principal.hpp"
#include "deployment/generations.hpp"
#include "deployment/private_files.hpp"
#include "deployment/proven_placement.hpp"

namespace kavro::deployment {
namespace {

using error::LibError;

using error::db_failure;
// Carries a disk-side error over as text and returns std::unexpected, so a caller can co_return it
// directly.
std::unexpected<LibError> db_failure(const DeploymentError& e) { return db_failure(e.text()); }

// Points at the caller's placement instead of copying it, so root and children must outlive the
// awaited activation.
struct PlacementRecord {
  const InitialModulePlacement* input = nullptr;
  LocalS1Target target;
  ServiceIdentity principal;
};

// Move the lock in here straight after the check: dropping it early would let the disk change
// between proof and enabling.
struct PlacementProof {
  ActiveBinding binding;
  PlacementLock lock;  // held until activation returns
};

struct Evidence {
  module::ModuleRef module;
  std::string release;
  std::string stage;
  ServiceIdentity principal;
};

// Derives the boundary from the staged row, not from the caller's input. Module `shop` with
// incarnation `i1` and stage `prod` gets the last field `shop@i1/prod`; a module without a parent
// names itself as parent.
BoundaryFile boundary_of(const StagedRow& row, const std::string& stage) {
  const auto& id = row.module.module.text();
  const auto& incarnation = row.module.incarnation.text();
  return BoundaryFile{1,           id,    row.parent ? row.parent->module.text() : id,
                      incarnation, stage, fmt::format("{}@{}/{}", id, incarnation, stage)};
}

// Parents compare as optionals, so a root matches only when both sides have none.
bool row_matches_placement(const StagedRow& row, const InitialModulePlacement& p) {
  const std::optional<std::string> parent = row.parent ? std::optional(row.parent->module.text()) : std::nullopt;
  return row.module.module.text() == p.module_id && parent == p.parent_id && row.initial_release == p.selected_release;
}

// The principal's pair must repeat the module and stage of the evidence itself, so a principal of
// another incarnation or stage does not pass.
bool evidence_is_exact(const Evidence& e, const StagedRow& row) {
  return e.module == row.module && e.release == row.initial_release && e.principal.first == e.module &&
         e.principal.second == e.stage;
}

}  // namespace

// Ids never enter the text, only positions do. For the order (`a`, parent `r`), (`r`, none) it
// guards $activate_0 and $activate_1, then updates both; the caller must bind the matching names
// in the same order.
std::string activation_batch_text(const std::vector<std::pair<std::string, std::optional<std::string>>>& order) {
  std::string text = "BEGIN TRANSACTION;\n";
  for (std::size_t n = 0; n < order.size(); ++n) {
    // A missing record yields an empty selection, whose first element is NONE, and so throws.
    // Comparing with `!= false` refuses a row that is already enabled as well as one without the
    // field.
    text += fmt::format(
        "LET $activate_{0} = (SELECT incarnation, parent, parent_incarnation, enabled, initial_release "
        "FROM type::record('module', $activate_{0}_id))[0];\n"
        "IF $activate_{0} = NONE OR $activate_{0}.enabled != false "
        "OR <string>$activate_{0}.incarnation != $activate_{0}_incarnation "
        "OR $activate_{0}.initial_release != $activate_{0}_release "
        "{{ THROW \"initial module changed before batch activation\"; }};\n",
        n);
    // An entry without a parent must have neither parent field set in the database.
    if (!order[n].second) {
      text += fmt::format(
          "IF $activate_{0}.parent != NONE OR $activate_{0}.parent_incarnation != NONE "
          "{{ THROW \"initial root changed before batch activation\"; }};\n",
          n);
    } else {
      text += fmt::format(
          "IF $activate_{0}.parent != type::record('module', $activate_{0}_parent) "
          "OR <string>$activate_{0}.parent_incarnation != $activate_{0}_parent_incarnation "
          "{{ THROW \"initial parent changed before batch activation\"; }};\n",
          n);
    }
  }
  // The updates form a second loop so that every guard has run before the first row is changed.
  for (std::size_t n = 0; n < order.size(); ++n) {
    text += fmt::format("UPDATE ONLY type::record('module', $activate_{}_id) SET enabled = true;\n", n);
  }
  text += "COMMIT TRANSACTION;\n";
  return text;
}

boost::asio::awaitable<std::expected<void, LibError>> activate_module_registry(
    const db::DbClient& root_db, GenerationLimits limits, const InitialModulePlacement& root,
    const std::vector<InitialModulePlacement>& children) {
  // 1. Inputs and the selected tree.
  if (auto ok = check_initial_placements(root, children); !ok) co_return std::unexpected(std::move(ok.error()));
  std::vector<InitialTreeModule> child_modules;
  for (const auto& c : children) child_modules.push_back(tree_module_of(c));
  auto tree = build_initial_tree(tree_module_of(root), child_modules);
  if (!tree) co_return std::unexpected(std::move(tree.error()));

  // 2. Staging.
  auto first_staged = co_await stage_initial_registry(root_db, *tree);
  if (!first_staged) co_return std::unexpected(std::move(first_staged.error()));
  const StagedRegistry& first = *first_staged;

  // 3. Local placement, in ascending module id order.
  std::map<std::string, const InitialModulePlacement*> inputs{{root.module_id, &root}};
  // The map gives the ascending id order that the later phases inherit; emplace would keep the
  // first entry of a repeated id.
  for (const auto& c : children) inputs.emplace(c.module_id, &c);
  std::map<std::string, PlacementRecord> records;
  for (const auto& [id, input] : inputs) {
    const auto row = first.rows.find(id);
    if (row == first.rows.end()) co_return db_failure(fmt::format("staged registry omitted module `{}`", id));
    if (!row_matches_placement(row->second, *input)) {
      co_return db_failure(fmt::format("prepared release for `{}` differs from root storage selection", id));
    }
    auto boundary = boundary_of(row->second, input->stage);
    if (auto ok = validate_boundary_facts(boundary); !ok) co_return db_failure(ok.error());
    if (!input->local_root.is_absolute() || !is_safe_relative_path(input->served)) {
      co_return db_failure("local S1 root must be absolute and served output must be safe");
    }
    LocalS1Target target{input->local_root, boundary, limits, first.enabled};
    // Must come before ensure_local_root, which would create the missing directory and hide that
    // an activated registry has lost its files.
    if (first.enabled && !local_root_present(target.root)) co_return db_failure("activated local S1 target is absent");
    // The closure owns a copy of the target, since it runs on another thread while this coroutine
    // is suspended.
    auto placing =
        on_blocking_thread([target, release = input->release]() -> std::expected<PlacementReceipt, DeploymentError> {
          if (auto ready = ensure_local_root(target.root, target.boundary); !ready) {
            return std::unexpected(ready.error());
          }
          return run_placement_attempt(target, *release);
        });
    auto receipt = co_await std::move(placing);
    if (!receipt) co_return db_failure(receipt.error());
    // Variant equality compares the alternative as well as the value, so ServingPrior with the
    // selected release id still fails, as do Held and a refusal.
    if (receipt->terminal != PlacementTerminal{ServingTarget{input->selected_release}}) {
      co_return db_failure(
          fmt::format("local placement for `{}` did not prove its selected release: {}", id, debug_text(*receipt)));
    }
    ServiceIdentity identity{row->second.module, input->stage};
    // Runs only after the module's placement is proved, so a failed placement provides no
    // principal for it.
    auto principal = co_await provision_dedidiv_principal(input->system, std::move(identity));
    if (!principal) co_return std::unexpected(std::move(principal.error()));
    records.emplace(id, PlacementRecord{input, std::move(target), std::move(*principal)});
  }

  // 4. Placement proofs; the locks stay held from here on.
  std::map<std::string, PlacementProof> proofs;
  // The attempt's receipt describes an earlier moment, so the active release is checked afresh and
  // the lock that comes with the binding is kept. Walking the map takes the locks in ascending id
  // order.
  for (const auto& [id, record] : records) {
    auto checking = on_blocking_thread([target = record.target, release = record.input->release] {
      return check_active_release(target, release->descriptor);
    });
    auto checked = co_await std::move(checking);
    if (!checked) co_return db_failure(checked.error());
    proofs.emplace(id, PlacementProof{std::move(checked->binding), std::move(checked->lock)});
  }

  // 5. The principals are still the recorded ones.
  for (const auto& [id, record] : records) {
    // The principals were provided before the locks were taken, hence this second look with the
    // locks held.
    auto ok = co_await recheck_dedidiv_principal(record.input->system, record.principal, record.principal);
    if (!ok) co_return std::unexpected(std::move(ok.error()));
  }

  // 6. The registry is unchanged, and disk, row and principal agree.
  auto second_staged = co_await stage_initial_registry(root_db, *tree);
  if (!second_staged) co_return std::unexpected(std::move(second_staged.error()));
  const StagedRegistry& second = *second_staged;
  // Placement and provisioning took time, so facts selected in the first staging are trusted only
  // if the second gives equal rows.
  if (second.rows != first.rows) co_return db_failure("initial registry facts changed before activation");
  std::map<std::string, Evidence> evidence;
  for (const auto& [id, record] : records) {
    const auto proof = proofs.find(id);
    if (proof == proofs.end()) co_return db_failure(fmt::format("placement proof omitted `{}`", id));
    const auto& binding = proof->second.binding;
    const auto row = second.rows.find(id);
    if (row == second.rows.end()) co_return db_failure("initial registry facts changed before activation");
    const auto& module = row->second.module;
    const auto& [principal_module, principal_stage] = record.principal;
    // Joins three sources on one incarnation and stage. A binding for `i1` fails against a row
    // that now says `i2`, even with the same module id and release; generation 0 is refused too.
    const bool exact = binding.module_id == module.module.text() && binding.incarnation == module.incarnation.text() &&
                       principal_module == module && binding.stage == record.input->stage &&
                       binding.stage == principal_stage && binding.release_id == row->second.initial_release &&
                       binding.generation != 0;
    if (!exact) co_return db_failure(fmt::format("activation evidence for `{}` is not one exact lifetime", id));
    evidence.emplace(id, Evidence{module, binding.release_id, binding.stage, record.principal});
  }

  // 7. One transaction enables the whole tree; the read-back decides.
  StagedRegistry standing = second;
  // An already enabled registry skips the write and goes straight to the admission checks.
  if (!second.enabled) {
    // Equal sizes together with a found row for each piece of evidence mean that no staged row
    // lacks proof. A bearer-only connection is refused before any write.
    bool complete = !root_db.bearer_only() && evidence.size() == second.rows.size();
    for (const auto& [id, e] : evidence) {
      const auto row = second.rows.find(id);
      complete = complete && row != second.rows.end() && evidence_is_exact(e, row->second);
    }
    if (!complete) co_return db_failure("initial activation lacks one complete exact proof set");

    std::vector<std::pair<std::string, std::optional<std::string>>> order;
    for (const auto& [id, row] : second.rows) {
      if (row.parent) order.emplace_back(id, row.parent->module.text());
    }
    // The activation module itself must be among the staged rows; checked
    // here rather than asserted, so an optimised build refuses instead of
    // reading a row that is not there.
    if (!second.rows.contains(second.root))
      co_return db_failure("initial activation lacks one complete exact proof set");
    order.emplace_back(second.root, std::nullopt);

    // The text and the bindings both follow `order`, so index n must name the same module in each.
    db::QueryBindings batch(root_db, activation_batch_text(order));
    for (std::size_t n = 0; n < order.size(); ++n) {
      const auto& row = second.rows.at(order[n].first);
      batch.bind(fmt::format("activate_{}_id", n), row.module.module.text());
      batch.bind(fmt::format("activate_{}_incarnation", n), row.module.incarnation.text());
      batch.bind(fmt::format("activate_{}_release", n), row.initial_release);
      // Parent parameters are bound only for rows that have one, matching the guards that mention
      // them.
      if (row.parent) {
        batch.bind(fmt::format("activate_{}_parent", n), row.parent->module.text());
        batch.bind(fmt::format("activate_{}_parent_incarnation", n), row.parent->incarnation.text());
      }
    }
    // The batch's own error is not reported: the read-back tells what happened.
    auto ran = co_await db::query_statements(std::move(batch));
    static_cast<void>(ran);
    // A commit whose reply was lost still reads back as enabled, while a batch stopped by a guard
    // shows its rows as they stand.
    auto after = co_await read_initial_registry(root_db, *tree);
    if (!after) co_return std::unexpected(std::move(after.error()));
    if (!*after) co_return db_failure("initial registry disappeared during activation");
    // Only the enabled state may differ from the second staging; any other change is reported
    // separately from a tree that simply stayed disabled.
    const bool same = same_rows_ignoring_enabled(**after, second);
    if (!same || !(*after)->enabled) {
      co_return db_failure(same ? "initial activation returned without enabling the tree"
                                : "initial activation left a mixed or changed registry");
    }
    standing = std::move(**after);
  }

  // 8. Every module's service admission can be formed.
  for (const auto& [id, record] : records) {
    // Uses the registry as last read back, or the second staging when no write was needed. A
    // failure here is returned with the tree already enabled, and a rerun then skips the batch.
    auto ok = co_await check_service_admission(root_db, record.input->system, standing, standing.root, id,
                                               record.input->stage);
    if (!ok) co_return std::unexpected(std::move(ok.error()));
  }
  // 9. The locks go with `proofs`.
  co_return std::expected<void, LibError>{};
}

}  // namespace kavro::deployment
