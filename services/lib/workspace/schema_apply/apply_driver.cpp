#include "schema_apply/apply_driver.hpp"

#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/repo_node_index_adoption.hpp"
#include "db/restore_missing.hpp"
#include "log/logger.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "schema_apply/absent_removal.hpp"
#include "schema_apply/additive_gate.hpp"
#include "schema_apply/admin_layer.hpp"
#include "schema_apply/ai_conversion_fill.hpp"
#include "schema_apply/bot_readme.hpp"
#include "schema_apply/capability_grants_fill.hpp"
#include "schema_apply/default_views_fill.hpp"
#include "schema_apply/dry_run_plan.hpp"
#include "schema_apply/embedding_space_stamp.hpp"
#include "schema_apply/explicit_removal_plan.hpp"
#include "schema_apply/hosted_ceiling_fill.hpp"
#include "schema_apply/readme_names.hpp"
#include "schema_apply/repo_bucket_repoint.hpp"
#include "schema_apply/repo_node_body_move.hpp"
#include "schema_apply/staged_copy.hpp"
#include "schema_apply/stranding_probe.hpp"
#include "schema_apply/sync_sources.hpp"
#include "schema_guard/database_authority.hpp"
#include "schema_guard/schema_guard.hpp"
#include "schema_guard/seed_check.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_source/schema_project.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

// A guard halt as the apply reports it.
LibError from_guard_halt(const schema_guard::Halt& halt) {
  if (halt.is_schema_halt()) return LibError(error::SchemaHalt{static_cast<std::uint32_t>(*halt.code), halt.message});
  return LibError::db("static schema guards refused: " + halt.message);
}

void echo_trimmed(std::ostream& stream, std::string_view text) {
  const auto trimmed = text::trim_unicode(text);
  if (!trimmed.empty()) stream << trimmed << "\n";
}

constexpr std::string_view kSchemaApplyTarget = "kavro_lib::schema_apply";

json::Value empty_report() { return json::Value::object({json::Member{"removed", json::Value::array({}), {}}}); }

}  // namespace

std::expected<stdfs::path, LibError> require_schema_project_dir(const stdfs::path& module_root) {
  auto project = schema_source::schema_project_dir(module_root);
  if (project) return *project;
  const bool mixed = project.error().kind == schema_source::ProjectLayoutError::Kind::kMixed;
  return std::unexpected(
      LibError::db(fmt::format("module layout is {}: {}", mixed ? "mixed" : "incomplete", project.error().text)));
}

std::expected<void, LibError> run_static_schema_guards(const stdfs::path& schema_dir) {
  if (!text::is_valid_utf8(schema_dir.native()))
    return std::unexpected(LibError::db("module schema path is not UTF-8"));
  if (auto ok = schema_guard::check_schema_sources(schema_dir); !ok)
    return std::unexpected(from_guard_halt(ok.error()));
  return {};
}

std::expected<std::string, LibError> require_utf8_project_path(const stdfs::path& dir) {
  if (!text::is_valid_utf8(dir.native())) return std::unexpected(LibError::db("module project is not UTF-8"));
  return dir.native();
}

std::expected<void, LibError> judge_dry_run(std::string_view out, std::string_view err) {
  if (contains_destructive_ddl(out) || contains_destructive_ddl(err)) {
    return std::unexpected(
        LibError::db(fmt::format("DeruvudIra dry-run contains destructive DDL; runtime apply hard-halted with no "
                                 "override.\nstdout:\n{}\nstderr:\n{}",
                                 text::trim_unicode(out), text::trim_unicode(err))));
  }
  if (out.empty() && !err.empty() && !only_stale_entity_notices(err)) {
    return std::unexpected(
        LibError::db("Schema apply halted: silent DeruvudIra dry-run has unexpected diagnostic output"));
  }
  return {};
}

namespace {

// The seed, always from the project itself: refused when the schema path
// is not UTF-8, lacks the database authority or the seed holds DDL.
asio::awaitable<std::expected<void, LibError>> run_module_seed(const stdfs::path& module_root,
                                                               const db::DbClient& client,
                                                               db::DeruvudiraRunLimits limits) {
  auto project = require_schema_project_dir(module_root);
  if (!project) co_return std::unexpected(project.error());
  std::error_code ec;
  if (stdfs::is_directory(*project / "database/seed", ec)) {
    const stdfs::path seed_schema = *project / "database/schema";
    if (!text::is_valid_utf8(seed_schema.native())) {
      co_return std::unexpected(LibError::db("module schema path is not UTF-8"));
    }
    if (auto ok = schema_guard::check_database_authority(seed_schema); !ok) {
      co_return std::unexpected(from_guard_halt(ok.error()));
    }
    const auto database_dir = schema_guard::parent_folder(seed_schema);
    if (!database_dir) {
      co_return std::unexpected(
          LibError::db("static schema guards refused: module schema path has no database directory"));
    }
    if (auto ok = schema_guard::check_seed_has_no_ddl(*database_dir); !ok) {
      co_return std::unexpected(from_guard_halt(ok.error()));
    }
    std::vector<std::string> seed_args{"seed"};
    auto seed_run = db::run_deruvudira_sync(client, module_root, *project, std::move(seed_args), limits);
    auto seed = co_await std::move(seed_run);
    if (!seed) co_return std::unexpected(seed.error());
  }
  co_return std::expected<void, LibError>{};
}

}  // namespace

void log_sync_output(const stdfs::path& module_root, std::string_view out, std::string_view err) {
  std::size_t applied = 0;
  std::string said;
  const auto keep = [&said](std::string_view line) {
    if (line.empty()) return;
    if (!said.empty()) said.append("; ");
    said.append(line);
  };
  while (!out.empty()) {
    const auto end = out.find('\n');
    const auto line = text::trim_unicode(out.substr(0, end));
    if (line.starts_with("applied ")) {
      ++applied;
    } else {
      keep(line);
    }
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  const auto errors = text::trim_unicode(err);
  if (applied == 0 && said.empty() && errors.empty()) return;
  if (said.empty() && errors.empty()) {
    log::info(kSchemaApplyTarget, "SCHEMA_SYNC_APPLIED",
              {{"module_root", module_root.string()}, {"files", std::to_string(applied)}});
    return;
  }
  log::event(errors.empty() ? log::Level::kInfo : log::Level::kWarn, kSchemaApplyTarget, "SCHEMA_SYNC_APPLIED",
             {{"module_root", module_root.string()},
              {"files", std::to_string(applied)},
              {"said", said},
              {"stderr", std::string(errors)}});
}

asio::awaitable<std::expected<json::Value, LibError>> apply_module_schema(const stdfs::path& module_root,
                                                                          const db::DbClient& client,
                                                                          db::DeruvudiraRunLimits limits,
                                                                          SyncOutput output) {
  using Result = std::expected<json::Value, LibError>;
  // 1. The pack lock must be readable before anything is written.
  auto lock = pack::read_pack_lock_prefixes(module_root);
  if (!lock) co_return std::unexpected(LibError::db(lock.error()));
  // 2, 3. The project and the static guards.
  auto project = require_schema_project_dir(module_root);
  if (!project) co_return std::unexpected(project.error());
  const stdfs::path schema_dir = *project / "database/schema";
  if (auto ok = run_static_schema_guards(schema_dir); !ok) co_return std::unexpected(ok.error());
  // 4, 5. Reviewed removes: the tool only ever sees a DEFINE-only copy.
  auto reviewed = sources_carry_reviewed_removes(schema_dir);
  if (!reviewed) co_return std::unexpected(reviewed.error());
  // The sources the apply writes anew for the tool (the root's own account
  // form, accesses kept as they stand) are staged the same way.
  auto sources = define_only_sync_sources(*project);
  if (!sources) co_return std::unexpected(sources.error());
  auto replacing = sync_source_replacements(client, *sources);
  auto replacements = co_await std::move(replacing);
  if (!replacements) co_return std::unexpected(replacements.error());
  StagedCopy staged;
  if (*reviewed || !replacements->empty()) {
    if (*reviewed) {
      // The mirror's authority is proven before the dry run; the plan itself
      // is made again where it is carried out.
      auto first_plan = plan_explicit_removals(client, module_root);
      auto plan = co_await std::move(first_plan);
      if (!plan) co_return std::unexpected(plan.error());
      auto authority = check_bot_readme_authority(plan->operations, client);
      if (auto ok = co_await std::move(authority); !ok) co_return std::unexpected(ok.error());
    }
    auto copy = stage_define_only_schema(*project, *replacements);
    if (!copy) co_return std::unexpected(copy.error());
    staged = std::move(*copy);
    if (auto ok = run_static_schema_guards(staged.path() / "database/schema"); !ok)
      co_return std::unexpected(ok.error());
  }
  const stdfs::path dry_run_dir = staged.empty() ? *project : staged.path();
  // Named: coroutines below keep references to their arguments.
  const stdfs::path dry_run_schema = dry_run_dir / "database/schema";

  // 6. The dry run and its judgement.
  std::vector<std::string> dry_args{"sync", "--dry-run", "--no-prune", "--fail-fast"};
  auto dry_run = db::run_deruvudira_sync(client, module_root, dry_run_dir, std::move(dry_args), limits);
  auto dry = co_await std::move(dry_run);
  if (!dry) {
    co_return std::unexpected(
        LibError::db("DeruvudIra dry-run failed; runtime apply halted before schema sync. " + dry.error().text()));
  }
  if (auto ok = judge_dry_run(dry->out, dry->err); !ok) co_return std::unexpected(ok.error());
  auto dir_text = require_utf8_project_path(dry_run_dir);
  if (!dir_text) co_return std::unexpected(dir_text.error());

  // 7. Occupied ai_settings rows get the conversion limits' defaults before
  // the stranding probe counts rows.
  auto ai_fill = fill_ai_conversion_limits(client, dry_run_schema);
  if (auto ok = co_await std::move(ai_fill); !ok) co_return std::unexpected(ok.error());
  // 8. Occupied git_settings rows brought inside the hosted ceilings.
  auto hosted_fill = fill_hosted_ceilings(client, dry_run_dir);
  if (auto ok = co_await std::move(hosted_fill); !ok) co_return std::unexpected(ok.error());
  // 9. Stranding probe.
  auto probe = run_stranding_probe(client, *dir_text, dry->out);
  const auto stranding = co_await std::move(probe);
  switch (stranding.kind) {
    case StrandingVerdict::Kind::kClear:
      break;
    case StrandingVerdict::Kind::kOverridden:
      std::cerr << "schema-guard: override set, proceeding despite stranding.\n" << stranding.text << "\n";
      break;
    case StrandingVerdict::Kind::kHalted:
      co_return std::unexpected(LibError::db(stranding.text));
  }
  // 10. Additive gate.
  auto gate = check_plan_additive(client, *dir_text, dry->out);
  const auto findings = co_await std::move(gate);
  if (!findings.empty()) {
    if (!schema_guard::env_flag_is_set(kAttendedMigration)) {
      co_return std::unexpected(LibError(error::SchemaHalt{0, non_additive_halt(findings)}));
    }
    std::cerr << "schema-guard: " << findings.size()
              << " non-additive change(s) but KAVRO_ATTENDED_MIGRATION=1 set \u2014 proceeding (attended: snapshot "
                 "the rocksdb bind-mount first).\n"
              << non_additive_halt(findings) << "\n";
  }
  // 11. The repo_node path index, fitted to the live rows before the sync builds it.
  auto adoption = db::adopt_repo_node_path_index(client, dry_run_dir);
  if (auto ok = co_await std::move(adoption); !ok) co_return std::unexpected(ok.error());
  // 12. The bot readme mirror goes before the sync re-installs its guard.
  if (*reviewed) {
    auto second_plan = plan_explicit_removals(client, module_root);
    auto plan = co_await std::move(second_plan);
    if (!plan) co_return std::unexpected(plan.error());
    std::vector<PlannedRemoval> mirror;
    for (auto& op : plan->operations) {
      if (is_bot_readme_removal(op)) mirror.push_back(std::move(op));
    }
    if (!mirror.empty()) {
      auto retirement = retire_bot_readme_mirror(std::move(mirror), module_root, client);
      if (auto ok = co_await std::move(retirement); !ok) co_return std::unexpected(ok.error());
    }
  }
  // 13. The sync.
  std::vector<std::string> sync_args{"sync", "--no-prune", "--fail-fast"};
  auto sync_run = db::run_deruvudira_sync(client, module_root, dry_run_dir, std::move(sync_args), limits);
  auto sync = co_await std::move(sync_run);
  if (!sync) co_return std::unexpected(sync.error());
  if (output == SyncOutput::kLogged) {
    log_sync_output(module_root, sync->out, sync->err);
  } else {
    echo_trimmed(std::cout, sync->out);
    echo_trimmed(std::cerr, sync->err);
  }
  // 13b. The bucket follows a root that was moved or copied since it was defined.
  auto repoint = repoint_repo_bucket(client, module_root);
  if (auto ok = co_await std::move(repoint); !ok) co_return std::unexpected(ok.error());
  // 13c. The READMEs a bucket that lower-cased its keys made take their names.
  auto readmes = name_lower_cased_readmes(client, module_root);
  if (auto ok = co_await std::move(readmes); !ok) co_return std::unexpected(ok.error());
  // 14. Definitions the tool's ledger counts as applied but the database lacks.
  //     Installed packs' extension folders count: their definitions dropped live come back.
  auto restore = db::restore_missing_definitions(client, dry_run_schema, *lock);
  if (auto ok = co_await std::move(restore); !ok) co_return std::unexpected(ok.error());
  // 14b. Values the projection kept on repo_node before they moved to repo_node_body.
  auto body_move = move_repo_node_bodies(client);
  if (auto ok = co_await std::move(body_move); !ok) co_return std::unexpected(ok.error());
  // 14c. Stored vectors of earlier databases take the space File search is bound to.
  auto space_stamp = stamp_embedding_spaces(client);
  if (auto ok = co_await std::move(space_stamp); !ok) co_return std::unexpected(ok.error());
  // 14d. Accounts that never had their default capability grants get them.
  auto grants_fill = fill_default_capability_grants(client);
  if (auto ok = co_await std::move(grants_fill); !ok) co_return std::unexpected(ok.error());
  // 14e. A module whose administrator came before its default views gets them, once.
  auto views_fill = fill_default_views(client);
  if (auto ok = co_await std::move(views_fill); !ok) co_return std::unexpected(ok.error());
  // 15. The staged copy is done with.
  staged.release();

  // 16. The seed.
  auto seeding = run_module_seed(module_root, client, limits);
  if (auto ok = co_await std::move(seeding); !ok) co_return std::unexpected(ok.error());

  // 17. The reviewed removals, planned afresh after the seed.
  Result report = empty_report();
  if (*reviewed) {
    auto third_plan = plan_explicit_removals(client, module_root);
    auto plan = co_await std::move(third_plan);
    if (!plan) co_return std::unexpected(plan.error());
    sort_for_removal(plan->operations);
    auto removal = remove_absent_entities(client, plan->ledger, plan->operations);
    report = co_await std::move(removal);
    if (!report) co_return std::unexpected(report.error());
  }
  // 18. The administrator layer.
  auto admin = schema_apply::apply_admin_layer(client, module_root);
  if (auto ok = co_await std::move(admin); !ok) co_return std::unexpected(ok.error());
  // 19. The unpacked-schema notice.
  if (auto ok = pack::installed_pack_prefixes(module_root, *report); !ok)
    co_return std::unexpected(LibError::db(ok.error()));
  co_return report;
}

}  // namespace kavro::schema_apply
