/*
 * Places the root module or completes a root that is already placed. place_root_instance reads the
 * environment, asks the database whether module:root is recorded, and branches on the answer. A
 * fresh root gets its release prepared and goes through provision_root_database: files, database,
 * schema, registry, derived files, administrator, in that order. A recorded root has its placement
 * rebuilt if it cannot be served, then its trees, generation and administrator brought up to date.
 * The database record is what decides, not the folders, so each step has to cope with files that
 * earlier runs left behind.
 */
#include "place/root_placement.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "db/restore_missing.hpp"
#include "deployment/initial_registry.hpp"
#include "deployment/local_target.hpp"
#include "deployment/proven_placement.hpp"
#include "deployment/registry_activation.hpp"
#include "module/module_address.hpp"
#include "module_files/module_seed.hpp"
#include "module_git/commit_push.hpp"
#include "module_git/configure.hpp"
#include "module_git/official_repository.hpp"
#include "module_refresh/root_refresh.hpp"
#include "place/embedded_texts.hpp"
#include "place/root_generation.hpp"
#include "place/source_materializer.hpp"
#include "registry/root_account.hpp"
#include "repo/module_layout.hpp"
#include "runtime/place_env.hpp"
#include "schema_apply/apply_driver.hpp"
#include "schema_guard/ddl_head.hpp"
#include "text/ascii.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;
using error::ContextError;
using Outcome = std::expected<void, ContextError>;

// Both paths are compared with the installed contract when a release is seeded, but only the first
// is ever written on its own.
constexpr std::string_view kInstalledContractPath = "system/database/kernel-contract.json";
constexpr std::string_view kOlderContractPath = "database/kernel-contract.json";

// The module root counts as empty when nothing but the placement directory
// (which this run may have made for its toolchain) is in it.
std::expected<bool, ContextError> module_root_is_empty(const stdfs::path& module_root) {
  // A root that does not exist yet counts as empty, so the listing below is reached only for a
  // path whose status could be read.
  std::error_code ec;
  (void)stdfs::status(module_root, ec);
  if (ec) return true;
  stdfs::directory_iterator it(module_root, ec);
  if (ec)
    return std::unexpected(ContextError(fmt::format("list module root {}", module_root.string()), {ec.message()}));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec)
      return std::unexpected(ContextError(fmt::format("list module root {}", module_root.string()), {ec.message()}));
    // One other entry is enough, hidden ones included: a root holding just `.git` is not empty.
    if (it->path().filename() != runtime::kPlacementDirName) return false;
  }
  return true;
}

// `head` is an output: it receives the repository's current commit, or stays empty when there is
// none. The caller uses it to decide whether a first commit is due.
std::expected<void, ContextError> configure_official_module_git(const stdfs::path& module_root,
                                                                std::string_view identity,
                                                                std::optional<std::string>& head) {
  std::string base;
  // The identity is compared exactly and selects one of two official repositories; any other
  // identity is refused before Git is touched.
  if (identity == "root") {
    base = module_git::official_root_repository_base();
  } else if (identity == "core") {
    base = module_git::official_core_repository_base();
  } else {
    return place_failure("Unknown official module repository.");
  }
  // When no official URL can be made from the base, the base itself is used. Repository and
  // upstream are then set to the same address.
  const auto url = module_git::official_repository_url(base).value_or(base);
  module_git::GitSettings settings;
  settings.repository = url;
  settings.upstream = url;
  settings.branch = "main";
  auto status = module_git::configure(module_root, std::move(settings));
  if (!status) return place_failure(status.error().message);
  head = status->current_commit;
  return {};
}

// A database made afresh over kept module files (a reset local stack) finds
// the earlier administrator's home there; the administrator then gets the
// first free numbered key beside it, and the earlier files stay as they are.
boost::asio::awaitable<std::expected<void, error::LibError>> create_admin(const db::DbClient& client,
                                                                          const RootAdmin& admin) {
  auto creating = registry::create_root_account(client, {admin.id, admin.name, admin.email, admin.password, true});
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  // The key of the home folder may differ from the one the operator expects, so it is printed.
  // This is a notice and not an error: the account has been created.
  if (created->numbered) {
    std::fputs(fmt::format("an earlier account's home folder is in the module files; the administrator's home is "
                           "users/{}\n",
                           created->home_key)
                   .c_str(),
               stdout);
  }
  co_return std::expected<void, error::LibError>{};
}

// A failed last step of an earlier fresh placement leaves the root placed
// without its administrator: a later run finishes it.
boost::asio::awaitable<Outcome> ensure_root_admin(const config::EnvConfig& env, const RootAdmin& admin) {
  // Checked before any connection is made, so a malformed id fails in the same way whether or not
  // the database can be reached.
  if (auto ok = check_admin_id(admin.id); !ok) co_return std::unexpected(std::move(ok.error()));
  auto connecting = db::connect_database(env);
  auto client = co_await std::move(connecting);
  if (!client) co_return place_failure(fmt::format("connect root: {}", client.error().text()));
  // Bound: an id of digits alone written after "user:" would name a number.
  auto asking = db::query_statement(
      db::QueryBindings(*client, "RETURN record::exists(type::record('user', $id));").bind("id", admin.id));
  auto exists = co_await std::move(asking);
  if (!exists) co_return place_failure(fmt::format("read root administrator: {}", exists.error().text()));
  // An existing record ends the step whatever it holds: a changed name, email or password in the
  // environment is not written to an administrator who is already there.
  if (exists->is_bool() && exists->as_bool()) co_return Outcome{};
  auto creating = create_admin(*client, admin);
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(ContextError(fmt::format("seed root-home administrator: {}", created.error().text()))
                                  .context("seed root administrator"));
  }
  std::fputs(fmt::format("root administrator was missing; seeded admin {}\n", admin.email).c_str(), stdout);
  co_return Outcome{};
}

// Shared tail of the path for a root that is already recorded. The refresh and the advance are
// reported and flushed before publishing starts, so their lines are out even if publishing fails.
Outcome ensure_and_report_operands(const stdfs::path& engine_source, const stdfs::path& module_root,
                                   const stdfs::path& placement_dir, module_refresh::children::RootTreeBase root_base) {
  auto operands = ensure_app_operands(engine_source, module_root, placement_dir, root_base);
  if (!operands) return std::unexpected(std::move(operands.error()));
  std::fputs(fmt::format("{}\n", module_refresh::summarize_refresh(operands->refresh)).c_str(), stdout);
  std::fputs(fmt::format("{}\n", root_generation_message(operands->advance)).c_str(), stdout);
  std::fflush(stdout);
  // Takes the generation the advance returned rather than looking it up again, so the source file
  // describes exactly the generation named in the message above.
  auto published = publish_root_generation_source(engine_source, placement_dir, operands->advance.generation_dir);
  if (!published) return std::unexpected(std::move(published.error()));
  return {};
}

// Lays the placement down again from the engine source for a root that the database knows but that
// has no servable generation. It needs the incarnation from the database, because the boundary
// must name the root that exists instead of a new one.
boost::asio::awaitable<Outcome> rebuild_root_placement(const config::EnvConfig& env, const stdfs::path& engine_source,
                                                       const stdfs::path& placement_dir, const std::string& stage) {
  // Asked again although the caller has just done so: this function does not rely on its caller
  // for the fact that makes a rebuild legitimate.
  auto recorded = co_await database_records_root(env);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (!*recorded)
    co_return place_failure("cannot rebuild Root placement: database does not record module:root as placed");
  auto connecting = db::connect_database(env);
  auto client = co_await std::move(connecting);
  if (!client) co_return place_failure(fmt::format("connect to read root incarnation: {}", client.error().text()));
  auto asking = db::query_statement(db::QueryBindings(*client, "RETURN module:root.incarnation;"));
  auto answer = co_await std::move(asking);
  if (!answer) co_return place_failure(fmt::format("read module:root incarnation: {}", answer.error().text()));
  std::string incarnation;
  // An answer that is not a string leaves incarnation empty and is refused below. The trimming
  // keeps the text between the first and last characters that are not white space: for `  i7 ` the
  // first is at 2 and the last at 3, so the length is 3 - 2 + 1 = 2 and `i7` remains.
  if (answer->is_string()) {
    const auto& text = answer->as_string();
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first != std::string::npos) incarnation = text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
  }
  // The text `NONE` is refused along with the empty one, so that the printed form of a missing
  // value cannot become part of the boundary.
  if (incarnation.empty() || incarnation == "NONE") co_return place_failure("module:root has no incarnation");

  auto prepared = run_source_materializer(engine_source, placement_toolchain_root(placement_dir));
  if (!prepared) {
    co_return std::unexpected(std::move(prepared.error()).context("prepare the root release from this engine source"));
  }
  // The last field joins the facts before it: incarnation `i7` and stage `main` give
  // `root@i7/main`. The facts are validated before anything is restored from them.
  const deployment::BoundaryFile boundary{1,           "root", "root",
                                          incarnation, stage,  fmt::format("root@{}/{}", incarnation, stage)};
  if (auto ok = deployment::validate_boundary_facts(boundary); !ok) co_return place_failure(ok.error().text());
  // Writes only under the root placement folder; the module files are left for the tree refresh
  // that follows in place_root_instance.
  auto restored = deployment::restore_prepared_release(placement_dir / kRootPlacementDir, boundary, *prepared,
                                                       kServedEntry, deployment::kRootGenerationLimits);
  if (!restored) co_return place_failure(restored.error().text());
  std::fputs("root placement rebuilt from installed release; module files unchanged\n", stdout);
  std::fflush(stdout);
  co_return Outcome{};
}

// The earlier local script applied the kernel schema statement by
// statement, outside the schema-sync tool: its database holds the
// definitions but no ledger of them, so a sync would define each anew and
// stop at the first that exists. Each schema file of the root is entered in
// the ledger: as synced when the database already has every definition it
// makes (so the account table keeps the form the placement gave it), else as synced from unknown contents, which the
// next sync overwrites with the file's definitions. A database with a ledger is left alone. Where INFO FOR DB lists a
// database-wide definition of `kind`.
std::string database_section(std::string_view kind) {
  // Other kinds get an empty section name, which the caller takes as a definition that cannot be
  // looked up and so counts as missing.
  if (kind == "access") return "accesses";
  if (kind == "function") return "functions";
  if (kind == "param") return "params";
  if (kind == "analyzer") return "analyzers";
  if (kind == "bucket") return "buckets";
  return {};
}

// Compares definitions by name only: a field that exists with another type still counts as
// present. Nothing of the schema is applied here; the function only decides what the ledger says
// about each file.
boost::asio::awaitable<Outcome> adopt_unledgered_schema(const config::EnvConfig& env, const stdfs::path& module_root) {
  auto connecting = db::connect_database(env);
  auto client = co_await std::move(connecting);
  if (!client) co_return place_failure(fmt::format("connect root: {}", client.error().text()));
  auto asking = db::query_statement(db::QueryBindings(*client, "INFO FOR DB;"));
  auto info = co_await std::move(asking);
  if (!info) co_return place_failure(fmt::format("read root database: {}", info.error().text()));
  const auto* tables = info->find("tables");
  // Leaves early when the answer lists no tables section or when the ledger table is there.
  // `tables` points into `info`, which has to live to the end of the function.
  if (tables == nullptr || tables->find("__entity") != nullptr) co_return Outcome{};
  const auto project = module_root / "system";
  const auto schema_dir = project / "database/schema";
  std::error_code ec;
  // Without a schema folder there are no files to enter, and the ledger table is not created
  // either.
  if (!stdfs::is_directory(schema_dir, ec)) co_return Outcome{};
  std::vector<stdfs::path> files;
  for (stdfs::recursive_directory_iterator it(schema_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().extension() == ".surql") files.push_back(it->path());
  }
  if (ec) co_return place_failure(fmt::format("list {}: {}", schema_dir.string(), ec.message()));
  // The order in which a directory is walked is unspecified; sorting makes the entries, and the
  // file at which an error stops the loop, the same on every run.
  std::ranges::sort(files);

  // Keeps the answer for each table, so many fields of one table cost a single query. The lambda
  // below is a coroutine that holds references to these locals and to its arguments; that works
  // because each call is awaited at once, while they are all still alive.
  std::map<std::string, json::Value> table_info;
  const auto table_has = [&](const std::string& table, const char* kind,
                             const std::string& name) -> boost::asio::awaitable<std::expected<bool, ContextError>> {
    // A table the database does not have cannot have the field, index or event, so it is answered
    // without a query.
    if (tables->find(table) == nullptr) co_return false;
    auto at = table_info.find(table);
    if (at == table_info.end()) {
      auto reading = db::query_statement(
          db::QueryBindings(*client, fmt::format("INFO FOR TABLE {};", db::escape_backtick_ident(table))));
      auto read = co_await std::move(reading);
      if (!read) co_return place_failure(fmt::format("read table {}: {}", table, read.error().text()));
      at = table_info.emplace(table, std::move(*read)).first;
    }
    const auto* section = at->second.find(kind);
    co_return section != nullptr && section->find(name) != nullptr;
  };

  // Defined only after the files have been listed, so a folder that cannot be read leaves no empty
  // ledger behind. `tables` was read before this, so the new table does not show up in it.
  auto defining = db::query_statements(
      db::QueryBindings(*client, "DEFINE TABLE IF NOT EXISTS __entity SCHEMALESS PERMISSIONS NONE;"));
  if (auto defined = co_await std::move(defining); !defined) {
    co_return place_failure(fmt::format("schema ledger: {}", defined.error().text()));
  }
  std::size_t overwritten = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // A file that could not be opened has its fail bit set without the end bit and is refused
    // here, before its empty text could be taken for a schema without definitions.
    if (!in.good() && !in.eof()) co_return place_failure(fmt::format("read {}", file.string()));
    // Starts as true, so a file that defines nothing counts as present and is entered with the
    // hash of its contents.
    bool present = true;
    for (const auto& d : schema_guard::ddl_definitions_with_statements(text)) {
      if (d.kind == "table") {
        present = tables->find(d.name) != nullptr;
      } else if ((d.kind == "field" || d.kind == "index" || d.kind == "event") && d.table) {
        // The section names are those of the INFO FOR TABLE answer. A field, index or event parsed
        // without its table does not get here; it falls through to the last branch and counts as
        // missing.
        auto has = co_await table_has(*d.table,
                                      d.kind == "field"   ? "fields"
                                      : d.kind == "index" ? "indexes"
                                                          : "events",
                                      d.name);
        if (!has) co_return std::unexpected(std::move(has.error()));
        present = *has;
      } else if (const auto section = database_section(d.kind); !section.empty()) {
        const auto* defined = info->find(section);
        // The schema text writes a function as `fn::add` and a parameter as `$limit`, while the
        // database may list them as `add` and `limit`. Both the shortened and the written name are
        // tried, so either form of listing is found.
        std::string_view name = d.name;
        if (name.starts_with("fn::")) name.remove_prefix(4);
        if (name.starts_with('$')) name.remove_prefix(1);
        present = defined != nullptr && (defined->find(name) != nullptr || defined->find(d.name) != nullptr);
      } else {
        // A kind that cannot be checked counts as missing, which lets the sync define it again
        // instead of assuming that it is there.
        present = false;
      }
      // One missing definition settles the whole file, since the ledger has one entry per file and
      // not one per definition.
      if (!present) break;
    }
    if (!present) ++overwritten;
    // The key is an array of `sync` and the file's path below `system`, with forward slashes, for
    // example `database/schema/user.surql`. UPSERT with CONTENT replaces the entry if that key
    // already exists.
    db::QueryBindings entry(*client,
                            "UPSERT type::record('__entity', ['sync', $key]) CONTENT { ns: 'sync', key: $key, "
                            "val: { hash: $hash } } RETURN NONE;");
    entry.bind("key", file.lexically_relative(project).generic_string())
        .bind("hash", present ? crypto::sha256_hex(text) : std::string());
    auto writing = db::query_statements(std::move(entry));
    if (auto written = co_await std::move(writing); !written) {
      co_return place_failure(fmt::format("schema ledger: {}", written.error().text()));
    }
  }
  // Counts the files not fully present: 2 of 30 means that 28 were entered with the hash of their
  // present contents and 2 are left to the next schema sync.
  std::fputs(fmt::format("the root database's kernel schema predates the schema ledger; {} of its {} files are applied "
                         "over it\n",
                         overwritten, files.size())
                 .c_str(),
             stdout);
  co_return Outcome{};
}

// The placement directory, private to this user.
Outcome make_placement_dir(const stdfs::path& placement_dir) {
  std::error_code ec;
  stdfs::create_directories(placement_dir, ec);
  if (ec)
    return std::unexpected(
        ContextError(fmt::format("create placement scratch {}", placement_dir.string()), {ec.message()}));
  // Replaces the permissions instead of adding to them, so a directory left by an earlier run
  // loses its group and other access too.
  stdfs::permissions(placement_dir, stdfs::perms::owner_all, stdfs::perm_options::replace, ec);
  if (ec) return std::unexpected(ContextError("restrict placement scratch", {ec.message()}));
  return {};
}

std::string read_optional(std::string_view name, std::string_view fallback) {
  return runtime::optional_env(name).value_or(std::string(fallback));
}

}  // namespace

// The local administrator's address is matched regardless of ASCII case and gives `Admin`.
// Otherwise the name is the text before the first `@`: `ops@host` has it at 3 and gives `ops`.
// Without an `@`, find returns npos and the whole text is used.
std::string default_admin_name(std::string_view email) {
  if (text::ascii_lower(email) == kLocalAdminEmail) return "Admin";
  return std::string(email.substr(0, email.find('@')));
}

std::expected<std::string, ContextError> checked_stage(const std::string& stage) {
  auto token = module::parse_address_token(stage, "stage");
  if (!token) return place_failure(fmt::format("invalid stage `{}`: {}", stage, token.error().text()));
  // The parser may accept a text and return a token that differs from it, such as one without its
  // outer spaces. The stage is used as the database name as well, so the difference is refused
  // instead of being silently corrected.
  if (*token != stage) {
    return place_failure(fmt::format("invalid stage `{}`: a stage name has no surrounding white space", stage));
  }
  return std::move(*token);
}

std::expected<void, ContextError> check_admin_id(std::string_view id) {
  // all_of is true for an empty range, so emptiness is tested separately. The letters are spelled
  // out as ASCII ranges and do not depend on the locale: `root_admin1` passes, `root-admin` does
  // not.
  const bool bare = !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!bare) return place_failure("root admin id must be a bare alphanumeric/underscore identifier");
  return {};
}

boost::asio::awaitable<std::expected<bool, ContextError>> database_records_root(const config::EnvConfig& env) {
  // Asked from a handle naming no namespace or database first: a request
  // naming a database that does not exist would create it, and not strict.
  // The awaitable keeps a reference to its configuration until it is awaited.
  const auto at_root = db::with_namespace_database(env, "", "");
  auto connecting_root = db::connect_database(at_root);
  auto system = co_await std::move(connecting_root);
  if (!system) co_return place_failure(fmt::format("connect root system: {}", system.error().text()));
  auto asking_ns = db::query_statement(db::QueryBindings(*system, "INFO FOR ROOT;"));
  auto root_info = co_await std::move(asking_ns);
  if (!root_info) co_return place_failure(fmt::format("read root namespaces: {}", root_info.error().text()));
  const auto* namespaces = root_info->find("namespaces");
  // Each level is asked only once the one above is known to exist. Stopping here keeps the USE
  // below from naming a namespace that is not there.
  if (namespaces == nullptr || namespaces->find(env.surreal_namespace) == nullptr) co_return false;
  auto asking_db = db::query_statements(db::QueryBindings(
      *system, fmt::format("USE NS {}; INFO FOR NS;", db::escape_backtick_ident(env.surreal_namespace))));
  auto ns_info = co_await std::move(asking_db);
  if (!ns_info) co_return place_failure(fmt::format("read root databases: {}", ns_info.error().text()));
  // Two statements were sent, and the last answer is the one to INFO FOR NS. The empty check comes
  // first because calling back on an empty list is undefined.
  const auto* databases = ns_info->empty() ? nullptr : ns_info->back().find("databases");
  if (databases == nullptr || databases->find(env.surreal_database) == nullptr) co_return false;

  // Only now is a connection opened that names the namespace and the database, since both have
  // been seen to exist.
  auto connecting = db::connect_database(env);
  auto client = co_await std::move(connecting);
  if (!client) co_return place_failure(fmt::format("connect root: {}", client.error().text()));
  auto asking = db::query_statement(db::QueryBindings(*client, "RETURN module:root.id;"));
  auto answer = co_await std::move(asking);
  if (!answer) co_return place_failure(fmt::format("read module:root: {}", answer.error().text()));
  // The database may exist without the record, for example when a placement stopped before the
  // registry activation. That gives false, and place_root_instance then takes the fresh path
  // again.
  co_return !answer->is_null();
}

namespace {

// Its own step: a root that cannot be made is reported as it is, not as
// part of the repository's provisioning.
std::expected<void, ContextError> make_module_root(const stdfs::path& module_root) {
  std::error_code ec;
  stdfs::create_directories(module_root, ec);
  if (ec)
    return std::unexpected(ContextError(fmt::format("create module root {}", module_root.string()), {ec.message()}));
  return {};
}

}  // namespace

// Fills the module root from the release, checks the resulting layout, then sets up Git. It may
// meet a root that already has files, from a kept folder or a run that stopped halfway, so whether
// the root was empty is remembered from before the first write.
std::expected<void, ContextError> seed_root_module_repository(const stdfs::path& module_root,
                                                              const deployment::PreparedRelease& release) {
  if (auto made = make_module_root(module_root); !made) return made;
  // Has to be asked before seeding: afterwards the root holds files in either case, and the
  // decision about the first commit at the end would be lost.
  auto empty = module_root_is_empty(module_root);
  if (!empty) return std::unexpected(std::move(empty.error()));

  std::vector<module_files::SeedFile> seeds;
  for (const auto* list : {&release.specification.repo, &release.specification.schema}) {
    for (const auto& file : *list) {
      // The schema to be applied and this program have to agree on the kernel, so a contract in
      // the release must match the carried one byte for byte. The check runs while the list is
      // still being collected, so a mismatch ends the step before any release file is written.
      if ((file.path == kInstalledContractPath || file.path == kOlderContractPath) &&
          file.bytes != kInstalledKernelContract) {
        return place_failure("root repository kernel differs from the installed kernel");
      }
      seeds.push_back({file.path, file.bytes});
    }
  }
  std::ranges::sort(seeds, [](const auto& a, const auto& b) { return a.path < b.path; });
  if (auto seeded = module_files::seed_module_repository(module_root, seeds); !seeded)
    return place_failure(seeded.error());
  // Checks the folder as it is now, with files that were there before as well as the seeded ones,
  // so leftovers of another layout are caught here.
  const auto layout = repo::check_module_layout(module_root);
  // A leftover folder's message starts with a tab that marks its kind.
  const std::string_view why = std::string_view(layout.message).starts_with('\t')
                                   ? std::string_view(layout.message).substr(1)
                                   : std::string_view(layout.message);
  if (layout.kind == repo::LayoutCheck::Kind::kNotDeclared) {
    return place_failure(fmt::format("module layout is incomplete: {}", why));
  }
  if (layout.kind == repo::LayoutCheck::Kind::kInvalidLayout) {
    return place_failure(fmt::format("module layout is mixed: {}", why));
  }
  // Seeds the contract on its own because a release need not list it. It waits for the layout
  // check, so a root that is refused does not receive it.
  if (auto seeded = module_files::seed_module_repository(
          module_root, {{std::string(kInstalledContractPath), std::string(kInstalledKernelContract)}});
      !seeded) {
    return place_failure(seeded.error());
  }
  std::optional<std::string> head;
  if (auto configured =
          configure_official_module_git(module_root, release.descriptor.specification.manifest.identity, head);
      !configured) {
    return configured;
  }
  // Both conditions are needed. A root that held files is not committed on the operator's behalf,
  // and a repository that already has a commit does not get another first one.
  if (*empty && !head) {
    auto committed = module_git::commit_module_changes(
        module_root, "Initial module source",
        git_run::GitIdentity{"Module source", std::string(kInitialCommitAuthorEmail)});
    if (!committed) return place_failure(committed.error().message);
  }
  return {};
}

// The order matters: the schema is applied from the module files, so they come first, and the
// registry activation needs the schema. Nothing is rolled back on failure; a later run goes by
// what the database then records.
boost::asio::awaitable<std::expected<void, ContextError>> provision_root_database(ProvisionInputs in) {
  const auto& release = *in.release;
  if (auto made = make_module_root(in.module_root); !made) co_return made;
  if (auto seeded = seed_root_module_repository(in.module_root, release); !seeded) {
    co_return std::unexpected(std::move(seeded.error()).context("provision module repository"));
  }
  if (auto made = make_placement_dir(in.placement_dir); !made) co_return made;

  {
    // Connects without a namespace or database, because neither may exist yet and the stage
    // database has to be created by the explicit STRICT definition. The block ends this handle's
    // scope before the named connection is opened.
    const auto at_root = db::with_namespace_database(in.env, "", "");
    auto connecting = db::connect_database(at_root);
    auto system = co_await std::move(connecting);
    if (!system) co_return place_failure(fmt::format("connect root system: {}", system.error().text()));
    auto defining_ns = db::query_statements(db::QueryBindings(*system, "DEFINE NAMESPACE IF NOT EXISTS `root`;"));
    auto ns = co_await std::move(defining_ns);
    if (!ns) co_return place_failure(fmt::format("define root namespace: {}", ns.error().text()));
    auto defining_db = db::query_statements(
        db::QueryBindings(*system, fmt::format("USE NS `root`; DEFINE DATABASE IF NOT EXISTS `{}` STRICT;", in.stage)));
    auto database = co_await std::move(defining_db);
    if (!database)
      co_return place_failure(fmt::format("define stage database `{}`: {}", in.stage, database.error().text()));
  }

  {
    // in.env has to name the `root` namespace and the same stage as defined above, since this
    // connection and the later ones use it.
    auto connecting = db::connect_database(in.env);
    auto root = co_await std::move(connecting);
    if (!root) co_return place_failure(fmt::format("connect root: {}", root.error().text()));
    // The root's apply lays the registry form of the account table (the
    // administrator's home module among it) over the kernel's account files,
    // so the sync defines it and every later apply keeps it current.
    auto applying = schema_apply::apply_module_schema(in.module_root, *root);
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(ContextError("DeruvudIra root schema", {applied.error().text()}));
  }

  const auto target = in.placement_dir / kRootPlacementDir;
  auto address = module::parse_module_address("root");
  if (!address) co_return place_failure(address.error().text());
  auto stage = module::parse_address_token(in.stage, "stage");
  if (!stage) co_return place_failure(stage.error().text());
  auto connecting = db::connect_database(in.env);
  auto placement_db = co_await std::move(connecting);
  if (!placement_db) co_return place_failure(fmt::format("root placement db: {}", placement_db.error().text()));
  // Any dependency ends the placement: the root is activated alone, with an empty list of
  // children.
  if (!release.descriptor.specification.manifest.dependencies.empty()) {
    co_return place_failure("initial module dependencies must be unique and may not name self");
  }
  const auto& release_id = release.descriptor.release_id;
  // Filled by position; the address, the target and the release id each appear twice. The release
  // is copied into shared ownership here, so the placement does not depend on the caller's object.
  deployment::InitialModulePlacement root{address->text(),
                                          std::nullopt,
                                          *stage,
                                          target,
                                          release_id,
                                          {},
                                          address->text(),
                                          release.descriptor.specification.manifest.identity,
                                          release_id,
                                          target,
                                          std::string(kServedEntry),
                                          std::make_shared<const deployment::PreparedRelease>(release),
                                          *placement_db};
  // A named local rather than a temporary, so the list is still there when the awaitable is
  // awaited below.
  const std::vector<deployment::InitialModulePlacement> no_children;
  auto activating =
      deployment::activate_module_registry(*placement_db, deployment::kRootGenerationLimits, root, no_children);
  auto activated = co_await std::move(activating);
  if (!activated) co_return place_failure(fmt::format("place root: {}", activated.error().text()));

  // Comes after the activation because it reads descriptor.json from the generation folder of this
  // release.
  auto published = publish_root_generation_source(in.engine_source, in.placement_dir,
                                                  deployment::generation_dir(target, release_id));
  if (!published) co_return std::unexpected(std::move(published.error()).context("materialize app operands"));

  auto reconnecting = db::connect_database(in.env);
  auto client = co_await std::move(reconnecting);
  if (!client) co_return place_failure(fmt::format("reconnect root after place: {}", client.error().text()));
  // The last step on purpose: the root is already recorded as placed, so if this fails the next
  // run takes the path for a placed root and ensure_root_admin seeds the account.
  auto creating = create_admin(*client, *in.admin);
  auto created = co_await std::move(creating);
  if (!created) {
    co_return std::unexpected(ContextError(fmt::format("seed root-home administrator: {}", created.error().text()))
                                  .context("seed root administrator"));
  }
  co_return Outcome{};
}

// Settings are read and checked before the database is asked, so a missing variable or a bad stage
// changes nothing. The administrator's email and password are required even when the root is
// already placed, because that path may have to seed the account.
boost::asio::awaitable<std::expected<void, ContextError>> place_root_instance() {
  auto denv = runtime::read_database_env();
  if (!denv) co_return std::unexpected(std::move(denv.error()));
  const stdfs::path engine_source = read_optional("KAVRO_SOURCE_REPOSITORY", kDefaultEngineSource);
  auto email = runtime::required_env("KAVRO_ROOT_ADMIN_EMAIL");
  if (!email) co_return std::unexpected(std::move(email.error()));
  auto password = runtime::required_env("KAVRO_ROOT_ADMIN_PASSWORD");
  if (!password) co_return std::unexpected(std::move(password.error()));
  // The email is copied and the password moved. The default name is worked out from the email and
  // is used only when no name is set.
  const RootAdmin admin{read_optional("KAVRO_ROOT_ADMIN_ID", kDefaultRootAdminId),
                        read_optional("KAVRO_ROOT_ADMIN_NAME", default_admin_name(*email)), *email,
                        std::move(*password)};
  // The stage names the database and the boundary: refused before anything
  // is asked or written.
  auto stage = checked_stage(denv->database);
  if (!stage) co_return std::unexpected(std::move(stage.error()));
  // Made absolute so that the placement paths built from it do not depend on the working
  // directory.
  const stdfs::path module_root = stdfs::absolute(denv->module_root);
  const stdfs::path placement_dir = module_root / runtime::kPlacementDirName;
  const auto env = runtime::with_database(
      runtime::local_env_config(denv->user, denv->password, denv->endpoint, denv->module_root), denv->database);

  auto recorded = co_await database_records_root(env);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  // The recorded path never provisions: it repairs or refreshes what is there and ends with a
  // return, so the code after this block runs only for a root that is not recorded.
  if (*recorded) {
    auto root_base = module_refresh::children::RootTreeBase::kInstalledRelease;
    if (!deployment::has_servable_generation(placement_dir / kRootPlacementDir, kServedEntry)) {
      // A root provisioned before placements existed has no placement
      // directory at all; the rebuild lays one down beside its files.
      if (auto made = make_placement_dir(placement_dir); !made) co_return made;
      auto rebuilt = co_await rebuild_root_placement(env, engine_source, placement_dir, *stage);
      if (!rebuilt) {
        co_return std::unexpected(
            std::move(rebuilt.error()).context("rebuild Root S1 placement from the installed release"));
      }
      // The rebuilt release is this engine's, not the one the module files
      // came from (a root of the earlier local script had only some of them).
      root_base = module_refresh::children::RootTreeBase::kUnknown;
    }
    // Runs with or without a rebuild; root_base tells the tree refresh whether the installed
    // release can serve as the base of the module files.
    if (auto ensured = ensure_and_report_operands(engine_source, module_root, placement_dir, root_base); !ensured) {
      co_return ensured;
    }
    if (root_base == module_refresh::children::RootTreeBase::kUnknown) {
      // The tree refresh never writes the kernel contract; a root that never
      // had one gets the installed one, which the schema apply checks
      // access definitions against.
      std::error_code ec;
      (void)stdfs::symlink_status(module_root / kInstalledContractPath, ec);
      // symlink_status does not follow links, so even a link that leads nowhere counts as present
      // and is left alone. Only a path that does not exist leads to seeding.
      if (ec == std::errc::no_such_file_or_directory) {
        if (auto seeded = module_files::seed_module_repository(
                module_root, {{std::string(kInstalledContractPath), std::string(kInstalledKernelContract)}});
            !seeded) {
          co_return place_failure(seeded.error());
        }
      }
      if (auto adopted = co_await adopt_unledgered_schema(env, module_root); !adopted) co_return adopted;
    }
    if (auto admin_ok = co_await ensure_root_admin(env, admin); !admin_ok) co_return admin_ok;
    std::fputs("root instance already placed; app operands ensured\n", stdout);
    std::fflush(stdout);
    co_return Outcome{};
  }

  std::error_code ec;
  // Checked only for a fresh placement, ahead of the slow preparation, so a wrong path is named
  // plainly instead of surfacing as a materializer error.
  if (!stdfs::is_directory(engine_source / kRootModuleDir, ec)) {
    co_return place_failure(
        fmt::format("KAVRO_SOURCE_REPOSITORY {} does not look like an KAVRO source snapshot or checkout "
                    "(no repo/modules/root)",
                    engine_source.string()));
  }
  // ensure_root_admin makes the same check for placed roots. Here it has to come before the
  // preparation, because the account is created last and a bad id would otherwise show up only
  // after everything else was written.
  if (auto ok = check_admin_id(admin.id); !ok) co_return std::unexpected(std::move(ok.error()));
  std::fputs(fmt::format("preparing root web app from {}…\n", engine_source.string()).c_str(), stderr);
  // The toolchain root lives in the placement directory, private from the start.
  if (auto made = make_placement_dir(placement_dir); !made) co_return made;
  auto prepared = run_source_materializer(engine_source, placement_toolchain_root(placement_dir));
  if (!prepared) co_return std::unexpected(std::move(prepared.error()).context("prepare root release"));
  std::fputs(fmt::format("placing {} into {}…\n", prepared->descriptor.release_id, denv->endpoint).c_str(), stderr);
  // The release is refused here, before the database or the module files are touched; so far only
  // the placement directory has been written.
  if (prepared->descriptor.specification.manifest.identity != "root")
    co_return place_failure("placement requires identity root");

  // Preparing the release can take long enough for another run to place the root meanwhile, so the
  // database is asked once more before the first lasting step.
  auto again = co_await database_records_root(env);
  if (!again) co_return std::unexpected(std::move(again.error()));
  // Returns without refreshing trees or checking the administrator; the next run finds the record
  // at the start and does both.
  if (*again) {
    std::fputs("root instance already placed; nothing to do\n", stdout);
    co_return Outcome{};
  }
  // The inputs hold plain pointers to the prepared release and to admin. Both live in this
  // coroutine's frame, which stays suspended at the co_await until provisioning has finished.
  auto provisioning = provision_root_database(
      ProvisionInputs{&*prepared, engine_source, module_root, placement_dir, *stage, &admin, env});
  auto provisioned = co_await std::move(provisioning);
  if (!provisioned) co_return provisioned;
  std::fputs(fmt::format("placed root instance; seeded admin {}\n", admin.email).c_str(), stdout);
  std::fflush(stdout);
  co_return Outcome{};
}

}  // namespace kavro::place
