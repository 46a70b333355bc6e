/*
 * Moves a module's `repo` bucket from its legacy directory to the current one by rewriting the
 * bucket's own definition text. Cheap checks on disk and on the backend come first and end quietly
 * when there is nothing to repair; after them, every mismatch is an error. The registry chain is
 * then resolved afresh and revalidated, the definition is read and rewritten, and one transaction
 * compares the values read earlier with the database before it applies the new definition.
 */
#include "session/repo_bucket_rebind.hpp"

#include <system_error>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "module/lifetime_file.hpp"
#include "module/repo_bucket_backend.hpp"

namespace kavro::session {
namespace {

namespace sub = module::substrate;
using module::ModuleSubstrateError;

// The leading spaces belong to the tokens, so names that merely begin with repo do not match:
// "DEFINE BUCKET repo2 BACKEND ..." passes kHead, leaves "2 BACKEND ..." and is refused at
// kBackend.
constexpr std::string_view kHead = "DEFINE BUCKET repo";
constexpr std::string_view kReadonly = " READONLY";
constexpr std::string_view kBackend = " BACKEND ";
constexpr std::string_view kPermissions = " PERMISSIONS ";

constexpr std::string_view kBackendQuery =
    "LET $state = INFO FOR DB STRUCTURE; RETURN $state.buckets[WHERE name = 'repo'][0].backend;";

// This is a format string: doubled braces become single ones, and the lone {} near the end takes
// the rewritten DEFINE statement. Each THROW aborts the transaction, so the definition is replaced
// only if the text, the backend and the module's incarnation all still match.
constexpr std::string_view kRepairTemplate =
    "BEGIN TRANSACTION; LET $state = INFO FOR DB; IF $state.buckets.repo != $prior_ddl {{ THROW 'repo bucket "
    "changed before repair'; }}; LET $metadata = INFO FOR DB STRUCTURE; IF "
    "$metadata.buckets[WHERE name = 'repo'][0].backend != $legacy_backend {{ THROW 'repo backend changed before "
    "repair'; }}; LET $watcher = SELECT module_incarnation FROM module_service WHERE module_id = $module_id AND "
    "stage = $stage AND service = 'DEDIDIV' AND enabled = true AND is_admin = true; IF array::len($watcher) != 1 OR "
    "$watcher[0].module_incarnation != <uuid>$incarnation {{ THROW 'target module lifetime changed before repo "
    "repair'; }}; {}; COMMIT TRANSACTION;";

ModuleSubstrateError failed(std::string text) { return sub::TargetOperationFailed{std::move(text)}; }

std::unexpected<error::LibError> unrecognized() {
  return std::unexpected(error::LibError::db(std::string(kUnrecognizedRepoBucket)));
}

// Whether a component of `path`, the path itself included, is a symbolic link.
std::expected<bool, std::string> has_symlink_ancestor(const std::filesystem::path& path) {
  // Tests each prefix in turn, for /a/b the paths /, /a and /a/b. symlink_status looks at the link
  // itself, where status would follow it and never report one.
  std::filesystem::path walked;
  for (const auto& part : path) {
    walked /= part;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(walked, ec);
    if (ec) return std::unexpected(error::LibError(error::IoError::from_errno(ec.value())).text());
    if (std::filesystem::is_symlink(status)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, error::LibError> rebind_repo_bucket_ddl(std::string_view prior) {
  if (!prior.starts_with(kHead)) return unrecognized();
  std::string_view rest = prior.substr(kHead.size());
  std::string_view readonly;
  if (rest.starts_with(kReadonly)) {
    readonly = kReadonly;
    rest.remove_prefix(kReadonly.size());
  }
  if (!rest.starts_with(kBackend)) return unrecognized();
  rest.remove_prefix(kBackend.size());
  if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return unrecognized();
  const char quote = rest.front();
  std::size_t i = 1;
  // Finds the closing quote, stepping over a backslash together with the character after it. In
  // "a\"b" the scan goes from the backslash at 2 to the b at 4 and stops at the quote at 5, so six
  // characters are dropped.
  for (; i < rest.size(); ++i) {
    if (rest[i] == '\\') {
      ++i;
      continue;
    }
    if (rest[i] == quote) break;
  }
  // No closing quote was found. The test is >= because a backslash as the last character moves i
  // one past the size.
  if (i >= rest.size()) return unrecognized();
  rest.remove_prefix(i + 1);
  if (!rest.starts_with(kPermissions)) return unrecognized();
  // What remains still starts with " PERMISSIONS " and is copied verbatim, so the bucket keeps its
  // access rules. The new backend stays a parameter and needs no quoting here.
  return fmt::format("DEFINE BUCKET OVERWRITE repo{} BACKEND $modern_backend{}", readonly, rest);
}

std::filesystem::path module_repo_directory(const std::filesystem::path& module_root,
                                            const registry::ModuleChain& chain, bool legacy) {
  std::filesystem::path out = module_root;
  // Nests one level per entry: keys a and b give system/modules/a/system/modules/b, or
  // modules/a/modules/b for legacy.
  for (const auto& entry : chain) {
    out /= legacy ? std::filesystem::path("modules") : std::filesystem::path("system") / "modules";
    out /= entry.key;
  }
  return out;
}

boost::asio::awaitable<std::expected<void, ModuleSubstrateError>> repair_moved_repo_bucket(
    const AdmittedModule& admitted) {
  using Done = std::expected<void, ModuleSubstrateError>;
  // With an empty chain both directories would equal module_root, so no move could be told apart.
  if (admitted.chain.empty()) co_return Done{};
  const auto current = module_repo_directory(admitted.module_root, admitted.chain, false);
  const auto legacy = module_repo_directory(admitted.module_root, admitted.chain, true);
  auto lifetime = module::read_lifetime_identity(current);
  if (!lifetime || !*lifetime || (*lifetime)->module != admitted.ref.module.text() ||
      (*lifetime)->incarnation != admitted.ref.incarnation.text()) {
    co_return Done{};
  }
  auto linked = has_symlink_ancestor(current);
  if (!linked) co_return std::unexpected(failed(std::move(linked.error())));
  if (*linked) co_return std::unexpected(failed(std::string(kSymlinkAncestor)));

  const std::string modern_backend = module::repo_bucket_backend(current);
  db::QueryBindings backend_query(admitted.module, std::string(kBackendQuery));
  auto backend = co_await db::query_statements(std::move(backend_query));
  if (!backend) co_return std::unexpected(failed(backend.error().text()));
  // The last result is that of the RETURN. A missing bucket gives no string there, and counts as
  // nothing to repair just like a backend elsewhere.
  if (backend->empty() || !backend->back().is_string() ||
      !module::names_repo_bucket_folder(backend->back().as_string(), legacy)) {
    co_return Done{};
  }
  const std::string legacy_backend = backend->back().as_string();

  const module::ModuleId root(admitted.root_module);
  auto snapshot = co_await registry::read_registry_rows(root, admitted.registry);
  if (!snapshot) co_return std::unexpected(failed(snapshot.error().text()));
  // The admitted chain may be older than the registry, and both directories were built from it, so
  // any difference stops the repair.
  auto chain = registry::resolve_module_chain(*snapshot, admitted.ref);
  if (!chain || *chain != admitted.chain) co_return std::unexpected(failed(std::string(kAncestryChanged)));
  auto revalidation = build_service_revalidation(*snapshot, root, *chain);
  if (!revalidation) co_return std::unexpected(failed(std::string(kAncestryChanged)));
  db::QueryBindings pin(admitted.registry, std::move(revalidation->text));
  for (const auto& [name, value] : revalidation->bindings) pin.bind(name, value);
  auto pinned = co_await db::query_statement(std::move(pin));
  if (!pinned) co_return std::unexpected(failed(pinned.error().text()));

  db::QueryBindings info_query(admitted.module, "INFO FOR DB;");
  auto info = co_await db::query_statement(std::move(info_query));
  if (!info) co_return std::unexpected(failed(info.error().text()));
  const auto* buckets = info->is_object() ? info->find("buckets") : nullptr;
  const auto* prior = buckets != nullptr && buckets->is_object() ? buckets->find("repo") : nullptr;
  if (prior == nullptr || !prior->is_string()) co_return std::unexpected(failed(std::string(kNoBucketDefinition)));
  auto rewritten = rebind_repo_bucket_ddl(prior->as_string());
  if (!rewritten) co_return std::unexpected(failed(rewritten.error().text()));

  // Braces inside the rewritten definition are harmless, since format does not parse its arguments
  // again.
  db::QueryBindings repair(admitted.module, fmt::format(kRepairTemplate, *rewritten));
  // prior_ddl must be the exact text that was rewritten, because the transaction compares it with
  // the live definition to detect a change in between.
  repair.bind("prior_ddl", prior->as_string())
      .bind("legacy_backend", legacy_backend)
      .bind("module_id", admitted.ref.module.text())
      .bind("stage", admitted.stage)
      .bind("incarnation", admitted.ref.incarnation.text())
      .bind("modern_backend", modern_backend);
  auto repaired = co_await db::query_statements(std::move(repair));
  if (!repaired) co_return std::unexpected(failed(repaired.error().text()));
  co_return Done{};
}

}  // namespace kavro::session
