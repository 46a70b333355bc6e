/*
 * Copies the module trees of a release checkout into the hosted repositories "core" and "root".
 * The release commit is resolved once and then used for both repositories in turn. For each one
 * the database work comes first: tables, then the row if it is missing. After that, seed_tree does
 * the git work on a blocking thread. An error at any step comes back as text to
 * seed_official_repositories, which puts it into that repository's event and a warning, then goes
 * on.
 */
#include "hosted_git/official_seed.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "async/blocking.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "deployment/release_snapshot.hpp"
#include "hosted_git/git_events.hpp"
#include "hosted_git/hosted_id.hpp"
#include "hosted_git/hosted_objects.hpp"
#include "hosted_git/hosted_store.hpp"
#include "hosted_git/main_update.hpp"
#include "hosted_git/repo_row.hpp"
#include "hosted_git/tree_export.hpp"
#include "log/logger.hpp"
#include "text/utf8.hpp"

namespace kavro::hosted_git {
namespace {

namespace stdfs = std::filesystem;

// The result is null when no such row exists, and seed_repository takes that null as its cue to
// create one.
constexpr std::string_view kSeedRepositoryRow = "RETURN SELECT * FROM ONLY type::record('repository', $id);";
constexpr std::string_view kSeedCreateRepository =
    "CREATE type::record('repository', $id) SET owner = $owner, path = $path, applied = NONE, upstream = $upstream, "
    "grants = $grants, grants_version = 0, name = $name, description = $description, created_by = $created_by, "
    "created_at = time::now();";
constexpr std::string_view kSeedName = "KAVRO release";

// Used only when the row is first created, so the grants of an existing row are left as they are.
json::Value everyone_grant() {
  std::vector<json::Member> grant;
  grant.push_back(json::Member{"level", json::Value::string("everyone"), {}});
  grant.push_back(json::Member{"state", json::Value::string("active"), {}});
  return json::Value::array({json::Value::object(std::move(grant))});
}

// The git work of one repository, on a blocking thread: the release tree
// imported, then a commit and the move of `main` only when the tree changed.
std::expected<void, std::string> seed_tree(const HostedGitStore& store, const stdfs::path& source,
                                           const std::string& id, const deployment::ReleaseSnapshot& release) {
  // Exported from the release commit resolved earlier, not from whatever the checkout has as its
  // head by now, so both repositories come from the same release.
  auto exported = export_module_tree(source, id, release.commit);
  if (!exported) return std::unexpected(exported.error().text());
  auto repo = ensure_hosted_repo(store, id);
  if (!repo) return std::unexpected(repo.error().text());
  // The import yields the tree id that the check below compares. Until `main` moves, the imported
  // tree is not part of what `main` shows.
  auto tree = import_hosted_tree(*repo, exported->entries);
  if (!tree) return std::unexpected(tree.error().text());
  auto current = hosted_repo_tree(store, id);
  if (!current) return std::unexpected(current.error().text());
  // An empty inner value means there is no current tree, so a first seed goes on to commit. With
  // an equal tree the seed ends here as a success, and restarting with the same modules adds no
  // commit.
  if (*current && **current == *tree) return {};
  // The value read here serves twice: as the parent of the new commit and as the `main` that the
  // publish step expects to find. Reading it again in between would defeat the check for a
  // concurrent move.
  auto parent = read_hosted_main(*repo);
  if (!parent) return std::unexpected(parent.error().text());
  // For release commit abc123 the message is "KAVRO release abc123" and a newline. The time comes
  // from the release snapshot, not from the clock at seeding.
  const CommitIdentity identity{std::string(kSeedName), std::string(kSeedEmail), release.exported_at,
                                fmt::format("{} {}\n", kSeedName, release.commit)};
  auto commit = commit_hosted_tree(*repo, *tree, *parent, identity);
  if (!commit) return std::unexpected(commit.error().text());
  // The release road of `main`: only "core" and "root" pass, and a commit
  // made elsewhere would be checked in a quarantine first. This commit was
  // made in the repository itself, so nothing needs copying.
  auto moved = publish_release_commit(store, id, *repo, *commit, *parent);
  if (!moved) return std::unexpected(moved.error().text());
  // A stale result means `main` no longer matched the parent read above. It is reported as an
  // error and not retried here.
  switch (moved->kind) {
    case MainUpdate::Kind::kUpdated:
      return {};
    case MainUpdate::Kind::kStale:
      return std::unexpected(id + " main moved during seed");
    case MainUpdate::Kind::kRejected:
      break;
  }
  return std::unexpected(fmt::format("{} seed refused: {}", id, moved->reason));
}

// The parameters are references, so the caller must keep them alive until the awaitable has
// finished. seed_official_repositories does so by awaiting it inside the same loop step.
boost::asio::awaitable<std::expected<void, std::string>> seed_repository(
    const HostedGitStore& store, const stdfs::path& source, const db::DbClient& db, const std::string& id,
    const std::expected<deployment::ReleaseSnapshot, std::string>& release) {
  // Checked before anything touches the database or the disk, so a wrong id leaves no row behind.
  if (id != "core" && id != "root")
    co_return std::unexpected(std::string("only core and root are release repositories"));
  // A release that could not be resolved arrives here as an error, so each repository reports it
  // under its own name and no row is created.
  if (!release) co_return std::unexpected(release.error());
  auto ensuring = ensure_hosted_git_tables(db);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return std::unexpected(ensured.error().text());
  db::QueryBindings read(db, std::string(kSeedRepositoryRow));
  read.bind("id", id);
  auto reading = db::query_statement(std::move(read));
  auto row = co_await std::move(reading);
  if (!row) co_return std::unexpected(row.error().text());
  // The row is created before the git work. If that work then fails the row stays, and the next
  // seed finds it and goes straight to the tree.
  if (row->is_null()) {
    db::QueryBindings create(db, std::string(kSeedCreateRepository));
    create.bind("id", id);
    // The release owner: a row without one is readable by nobody.
    create.bind("owner", repo_owner_json(RepoOwner{RepoOwner::Kind::kRelease, {}, {}}));
    create.bind("path", json::Value());
    create.bind("upstream", json::Value());
    create.bind("grants", everyone_grant());
    create.bind("name", id);
    create.bind("description", json::Value());
    create.bind("created_by", json::Value());
    auto creating = db::query_statement(std::move(create));
    if (auto created = co_await std::move(creating); !created) co_return std::unexpected(created.error().text());
  }
  // Everything is captured by value because the work runs on another thread and must not depend on
  // the references held by this coroutine.
  auto work = [store, source, id, snapshot = *release] { return seed_tree(store, source, id, snapshot); };
  auto running = async::run_blocking(std::move(work));
  auto seeded = co_await std::move(running);
  // Two layers of failure: this one is the blocking call itself, while the value returned below
  // carries the outcome of seed_tree.
  if (!seeded) co_return std::unexpected(seeded.error().text);
  co_return std::move(*seeded);
}

}  // namespace

std::optional<stdfs::path> seed_source_repository(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // A value of "  /srv/kavro " gives /srv/kavro, and one made only of spaces counts as unset.
  const auto trimmed = text::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return stdfs::path(std::string(trimmed));
}

boost::asio::awaitable<void> seed_official_repositories(stdfs::path module_root, stdfs::path source, db::DbClient db) {
  const HostedGitStore store{hosted_git_root(module_root)};
  auto resolve = [source]() -> std::expected<deployment::ReleaseSnapshot, std::string> {
    auto snapshot = deployment::resolve_release_snapshot(source);
    if (!snapshot) return std::unexpected(snapshot.error().text());
    return std::move(*snapshot);
  };
  auto resolving = async::run_blocking(std::move(resolve));
  auto resolved = co_await std::move(resolving);
  // Folds the failure of the blocking call and the failure to resolve the release into one error
  // text, which both repositories then receive.
  const std::expected<deployment::ReleaseSnapshot, std::string> release =
      resolved ? std::move(*resolved) : std::unexpected(resolved.error().text);
  // One after the other. The loop has no early exit, so "root" is tried whatever became of "core".
  for (const std::string id : {"core", "root"}) {
    const auto start = std::chrono::steady_clock::now();
    auto seeding = seed_repository(store, source, db, id, release);
    auto seeded = co_await std::move(seeding);
    HostedGitEvent event;
    event.request_id = new_hosted_id();
    event.repo_id = id;
    event.op = "seed";
    event.outcome = seeded ? "ok" : "error";
    if (!seeded) event.reason = seeded.error();
    // Measured after the whole seed, so it includes the database steps as well as the git work.
    event.duration_ms = event_duration_ms(start, std::chrono::steady_clock::now());
    auto storing = store_hosted_git_event(store, db, event);
    // A lost event is only logged: the seed's outcome already stands and is not undone.
    if (auto stored = co_await std::move(storing); !stored) {
      log::warn(kHostedGitLogTarget, "hosted git seed event was not recorded", {{"error", stored.error().text()}});
    }
    if (!seeded) {
      log::warn(kHostedGitLogTarget, "hosted git seed left main unchanged", {{"repo", id}, {"error", seeded.error()}});
    }
  }
}

}  // namespace kavro::hosted_git
