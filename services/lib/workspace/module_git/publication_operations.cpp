/*
 * Carries a module's source from inspection through a prepared commit to a push, with two receipts
 * as the memory between calls. Work happens in a second git repository below the module's git
 * home, so the candidate commit is not built in the module's own one. Preparing fetches the
 * destination's base, checks its history, builds the commit in a temporary tree and writes the
 * prepared receipt. Pushing needs that receipt, proves that nothing it records has changed, and
 * only then contacts the destination and writes the published receipt. The module's lock is held
 * from opening to return.
 */
#include "module_git/publication_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "fs/file_fd.hpp"
#include "fs/temp_tree.hpp"
#include "git_run/detail/path_kind.hpp"
#include "module_git/credential_bindings.hpp"
#include "module_git/destination_base.hpp"
#include "module_git/detail/locked_settings.hpp"
#include "module_git/publication_history.hpp"
#include "module_git/publication_view.hpp"
#include "module_git/settings_gate.hpp"
#include "module_git/source_candidate.hpp"
#include "module_git/source_objects.hpp"
#include "module_git/source_paths.hpp"
#include "module_git/source_publication.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

constexpr std::size_t kMaxExclusions = 65536;
// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t kMaxExclusionBytes = 4096;
constexpr std::size_t kMaxMessageBytes = 4096;

// The lock, the paths and the checked settings of a configured module.
struct Opened {
  // The guard lives in this struct, so the lock lasts as long as the caller keeps its Opened.
  // Letting that go earlier would let another operation change settings, receipts or refs in the
  // middle of a run.
  git_run::GitLockGuard lock;
  git_run::ModuleGitPaths paths;
  // The publication repository, whose home also holds the prepared and published receipts.
  git_run::ModuleGitPaths publication;
  GitSettings settings;
};

std::expected<Opened, git_run::ModuleGitError> open_configured(const std::filesystem::path& root) {
  auto opened = detail::lock_and_read_settings(root);
  if (!opened) return std::unexpected(opened.error());
  if (!opened->saved) return std::unexpected(publication_error("configure a repository first"));
  auto settings = normalize_git_settings(std::move(*opened->saved));
  if (!settings) return std::unexpected(settings.error());
  // Must come before the return below, which moves opened->paths away.
  auto publication = git_run::module_git_paths(opened->paths.home / kReceiptDirectory);
  return Opened{std::move(opened->lock), std::move(opened->paths), std::move(publication), std::move(*settings)};
}

// The module's status with the first page of a "source" view.
std::expected<ModuleGitStatus, git_run::ModuleGitError> status_with_source_view(const std::filesystem::path& root,
                                                                                const Opened& o,
                                                                                const SourcePublication& r,
                                                                                bool published) {
  auto entries = publication_entries(r.files, r.omitted);
  // The candidate commit is made in the publication repository, so its history has to be read
  // there and not through o.paths.
  auto history = history_inventory(o.publication, r.commit);
  if (!history) return std::unexpected(history.error());
  entries.insert(entries.end(), std::make_move_iterator(history->begin()), std::make_move_iterator(history->end()));
  auto status = status_after_change(root, o.paths, o.settings);
  if (!status) return std::unexpected(status.error());
  // Takes the settings and review from the record, so the view describes the destination the
  // commit was prepared for. It starts at offset 0; later pages come from inspect_publication with
  // the commit as candidate.
  auto view =
      build_publication_view(r.settings, "source", r.commit, r.review, published, entries, 0, kDefaultViewLimit);
  if (!view) return std::unexpected(view.error());
  status->publication = publication_view_json(*view);
  return status;
}

std::expected<GitCredential, git_run::ModuleGitError> destination_credential(const std::filesystem::path& root,
                                                                             const GitSettings& settings,
                                                                             const GitCredential& credential) {
  // Settings are resolved for the write side first, and the choice is then made on the resolved
  // settings, not on the saved ones. Fetching the base and pushing both use this function, so they
  // follow the same rule.
  auto resolved = settings_for_network_credential(root, settings, RemoteSide::kRepositoryWrite, credential);
  if (!resolved) return std::unexpected(resolved.error());
  const GitCredential official = official_github_token_from_env();
  return choose_network_credential(*resolved, RemoteSide::kRepositoryWrite, credential, official);
}

bool is_exact_exclusion(std::string_view x) {
  if (x.empty() || x.size() > kMaxExclusionBytes) return false;
  std::size_t pos = 0;
  while (pos < x.size()) {
    auto cp = text::next_code_point(x, pos);
    // Refuses text that does not decode, the control characters below 0x20, and the range 0x7f to
    // 0x9f, which is DEL and the C1 controls.
    if (!cp || *cp < 0x20 || (*cp >= 0x7f && *cp <= 0x9f)) return false;
  }
  if (x.find_first_of("*?[\\") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = x.find('/', start);
    const auto segment = x.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Checking segment by segment also refuses absolute paths: "/a" has an empty first segment.
    // "a//b" and "a/../b" fail the same way, while "a/b" passes "a", moves on to "b", finds no
    // further slash and is accepted.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::expected<void, git_run::ModuleGitError> write_isolated_file(const std::filesystem::path& target,
                                                                 std::string_view bytes, bool executable) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(publication_error("cannot prepare source path"));
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, instead of
  // writing through it.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(publication_error("cannot prepare source bytes"));
  fs::FileFd file(fd);
  if (!fs::write_all(file, bytes)) return std::unexpected(publication_error("cannot prepare source bytes"));
  // The mode given to open is cut by the umask and ignored for a file that already exists, so the
  // wanted mode is set explicitly.
  if (::fchmod(file.get(), executable ? 0755 : 0644) != 0) {
    return std::unexpected(publication_error("cannot prepare source mode"));
  }
  return {};
}

// The published history may only hold paths the candidate could hold.
std::expected<void, git_run::ModuleGitError> check_published_paths(const std::filesystem::path& root,
                                                                   const GitSettings& settings,
                                                                   const std::vector<std::string>& exclusions,
                                                                   const std::vector<json::Value>& inventory) {
  // The candidate gets the destination's head as its parent, so whatever that history holds stays
  // reachable after the push. Leaving a path out of the new tree would not take it out of the
  // older commits, which is why a match is an error and not a filter.
  for (const auto& entry : inventory) {
    const json::Value* path = entry.find("path");
    // Commit entries carry no path and are passed over; only the path versions are checked.
    if (path == nullptr || !path->is_string()) continue;
    // Turns the path in the repository back into a module path, the form in which exclusions are
    // written.
    auto module_path = strip_published_directory(settings, path->as_string());
    if (!module_path) return std::unexpected(publication_error("published chain contains files outside this module"));
    if (is_excluded_path(*module_path, exclusions) || is_unlisted_worktree_path(*module_path) ||
        is_present_module_config(root, *module_path)) {
      return std::unexpected(publication_error(
          "selected exclusion already exists in published history; choose a new destination repository or branch, "
          "never force-push"));
    }
  }
  return {};
}

}  // namespace

bool same_destination(const GitSettings& a, const GitSettings& b) {
  // Other settings may differ. This decides whether an earlier publication counts for the present
  // destination; push_source is stricter and compares the whole settings.
  return a.repository == b.repository && a.branch == b.branch && a.directory == b.directory;
}

std::expected<std::vector<std::string>, git_run::ModuleGitError> normalize_exclusions(
    const std::vector<std::string>& exclusions) {
  if (exclusions.size() > kMaxExclusions) return std::unexpected(publication_error("too many exclusions"));
  std::vector<std::string> out;
  out.reserve(exclusions.size());
  for (const auto& raw : exclusions) {
    // "src/gen//" becomes "src/gen". A lone "/" becomes empty and is refused by the check below.
    std::string_view x = raw;
    while (x.ends_with('/')) x.remove_suffix(1);
    if (!is_exact_exclusion(x)) {
      return std::unexpected(
          publication_error("exclusions must be exact relative files or folders, without globs or traversal"));
    }
    out.emplace_back(x);
  }
  // Order and repeats carry no meaning, but the list goes into the receipt and the review binding,
  // so equal selections must give equal lists.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> inspect_publication(const std::filesystem::path& root,
                                                                            const std::optional<std::string>& candidate,
                                                                            std::uint64_t offset, std::uint64_t limit,
                                                                            const limit_settings::GitLimits& limits) {
  auto opened = open_configured(root);
  if (!opened) return std::unexpected(opened.error());
  const Opened& o = *opened;
  auto status = status_after_change(root, o.paths, o.settings);
  if (!status) return std::unexpected(status.error());
  if (candidate) {
    auto receipt = read_source_receipt(o.publication.home, kPreparedReceipt);
    if (!receipt) return std::unexpected(receipt.error());
    // There is one prepared receipt, so a commit from an earlier preparation is refused here even
    // if git still has it.
    if (*candidate != receipt->commit) {
      return std::unexpected(publication_error("candidate is not the current prepared source commit"));
    }
    auto entries = publication_entries(receipt->files, receipt->omitted);
    auto history = history_inventory(o.publication, *candidate);
    if (!history) return std::unexpected(history.error());
    entries.insert(entries.end(), std::make_move_iterator(history->begin()), std::make_move_iterator(history->end()));
    auto published = read_source_receipt(o.publication.home, kPublishedReceipt);
    // A published receipt that cannot be read counts as not published, and the view is still
    // answered.
    const bool is_published = published && published->commit == *candidate;
    auto view = build_publication_view(receipt->settings, "source", receipt->commit, receipt->review, is_published,
                                       entries, offset, limit);
    if (!view) return std::unexpected(view.error());
    status->publication = publication_view_json(*view);
    return status;
  }
  // Passes no exclusions, so this view shows the source before any selection is made.
  auto current = collect_source_candidate(root, o.paths, o.settings, {}, limits, false);
  if (!current) return std::unexpected(current.error());
  auto entries = publication_entries(current->files, current->omitted);
  // Without a first commit the view holds the files alone. Otherwise the history comes from the
  // module's own repository, unlike the candidate's above.
  const auto head = read_head_commit(o.paths);
  if (head) {
    auto history = history_inventory(o.paths, *head);
    if (!history) return std::unexpected(history.error());
    entries.insert(entries.end(), std::make_move_iterator(history->begin()), std::make_move_iterator(history->end()));
  }
  // Bound to all entries before paging, so offset and limit do not change the review and the pages
  // of one unchanged state share it.
  std::string review = bind_inspection_review(o.settings, head, entries);
  auto view = build_publication_view(o.settings, "ordinary", head, std::move(review), false, entries, offset, limit);
  if (!view) return std::unexpected(view.error());
  status->publication = publication_view_json(*view);
  return status;
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> prepare_source(
    const std::filesystem::path& root, const std::vector<std::string>& exclusions, std::string_view message,
    const git_run::GitIdentity& identity, const GitCredential& credential, const limit_settings::GitLimits& limits) {
  auto opened = open_configured(root);
  if (!opened) return std::unexpected(opened.error());
  const Opened& o = *opened;
  // Git keeps MERGE_HEAD while a merge is unfinished.
  if (git_run::detail::names_regular_file(o.paths.git_dir / "MERGE_HEAD")) {
    return std::unexpected(publication_error("finish the occupied checkout's merge first"));
  }
  // A message of blanks alone is refused, and so is a NUL, since the message travels as a command
  // argument, which a NUL would end.
  if (message.size() > kMaxMessageBytes || text::trim_unicode(message).empty() ||
      message.find('\0') != std::string_view::npos) {
    return std::unexpected(publication_error("a nonempty message of at most 4096 characters is required"));
  }
  auto normalized = normalize_exclusions(exclusions);
  if (!normalized) return std::unexpected(normalized.error());
  // The file contents are needed here, to write the isolated tree below; the other two stages pass
  // false and compare or show only the lists. Each listed file must have its entry in contents,
  // because the lookup below uses the result directly.
  auto candidate = collect_source_candidate(root, o.paths, o.settings, *normalized, limits, true);
  if (!candidate) return std::unexpected(candidate.error());
  if (candidate->files.empty()) return std::unexpected(publication_error("source selection is empty"));

  if (auto ok = git_run::prepare_git_dir(o.publication); !ok) return std::unexpected(ok.error());
  auto chosen = destination_credential(root, o.settings, credential);
  if (!chosen) return std::unexpected(chosen.error());
  std::optional<std::string> last_published;
  if (auto published = read_source_receipt(o.publication.home, kPublishedReceipt)) {
    // A publication to another repository, branch or directory says nothing about this
    // destination, so last_published stays empty.
    if (same_destination(published->settings, o.settings)) last_published = published->commit;
  } else {
    std::error_code ec;
    // A receipt that exists but cannot be read is an error. Taking it for a first publication
    // would lose the knowledge of which commits were brought there on purpose.
    if (std::filesystem::exists(o.publication.home / kPublishedReceipt, ec)) return std::unexpected(published.error());
  }
  auto base = fetch_destination_base(o.publication, o.settings, *chosen, last_published);
  if (!base) return std::unexpected(base.error());
  // Without a base commit there is no history to check, and the new commit becomes a root commit.
  if (*base) {
    auto inventory = history_inventory(o.publication, **base);
    if (!inventory) return std::unexpected(inventory.error());
    if (auto ok = check_published_paths(root, o.settings, *normalized, *inventory); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = check_private_history(o.paths, o.publication, **base, last_published); !ok) {
      return std::unexpected(ok.error());
    }
  }

  auto tree = fs::TempTree::create((o.publication.home / ".tmpXXXXXX").string());
  if (!tree) return std::unexpected(publication_error("cannot prepare isolated source"));
  // Only the work tree is replaced. The git directory stays that of the publication repository, so
  // the objects and the ref written below outlast the temporary tree.
  git_run::ModuleGitPaths isolated = o.publication;
  isolated.work_tree = tree->path();
  for (const auto& f : candidate->files) {
    const auto target = tree->path() / add_published_directory(o.settings, f.path);
    auto written = write_isolated_file(target, candidate->contents.find(f.path)->second, f.executable);
    if (!written) return std::unexpected(written.error());
  }
  // Empties the index first, as write-tree records whatever it holds. A file left from an earlier
  // preparation would otherwise enter this candidate although it is gone from the source.
  if (auto ok = git_run::run_module_git_with_input(isolated, identity, {"read-tree", "--empty"}, std::nullopt); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = write_source_objects(isolated, identity, o.settings, candidate->files); !ok) {
    return std::unexpected(ok.error());
  }
  auto tree_id = git_run::run_module_git_with_input(isolated, identity, {"write-tree"}, std::nullopt);
  if (!tree_id) return std::unexpected(tree_id.error());
  // commit-tree only creates the commit object and moves no branch, so a failure in a later step
  // leaves no half-made branch behind.
  std::vector<std::string> commit_args{"commit-tree", std::string(text::trim_unicode(*tree_id)), "-m",
                                       std::string(message)};
  if (*base) {
    // The base as the only parent makes the later push a fast-forward, as long as the branch has
    // not moved.
    commit_args.emplace_back("-p");
    commit_args.push_back(**base);
  }
  auto commit_out = git_run::run_module_git_with_input(isolated, identity, std::move(commit_args), std::nullopt);
  if (!commit_out) return std::unexpected(commit_out.error());
  const std::string commit(text::trim_unicode(*commit_out));
  // A commit no ref reaches can be pruned by git's garbage collection; this ref keeps the
  // candidate until it is pushed.
  if (auto ok = git_run::run_module_git_with_input(isolated, identity, {"update-ref", "refs/kavro/prepared", commit},
                                                   std::nullopt);
      !ok) {
    return std::unexpected(ok.error());
  }

  SourcePublication record;
  record.settings = o.settings;
  // Empty when the module has no commit yet; push_source compares it again, so a first commit made
  // in between makes the review stale.
  record.source_head = read_head_commit(o.paths);
  record.exclusions = std::move(*normalized);
  record.files = std::move(candidate->files);
  record.omitted = std::move(candidate->omitted);
  record.commit = commit;
  // Computed last and from the record's own fields, since the lists it covers have been moved out
  // of the candidate.
  record.review = bind_source_review(record.settings, record.source_head, record.exclusions, record.files,
                                     record.omitted, record.commit);
  if (auto ok = write_git_state_file(o.publication.home / kPreparedReceipt, serialize_source_publication(record));
      !ok) {
    return std::unexpected(ok.error());
  }
  return status_with_source_view(root, o, record, false);
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> push_source(const std::filesystem::path& root,
                                                                    std::string_view commit, std::string_view review,
                                                                    const GitCredential& credential,
                                                                    const limit_settings::GitLimits& limits) {
  auto opened = open_configured(root);
  if (!opened) return std::unexpected(opened.error());
  const Opened& o = *opened;
  auto receipt = read_source_receipt(o.publication.home, kPreparedReceipt);
  if (!receipt) return std::unexpected(receipt.error());
  const SourcePublication& x = *receipt;
  // The caller must name both the commit and the review it has seen. Settings and head are
  // compared with the present ones, so switching the branch setting or committing in the module
  // after preparation asks for a new one.
  if (x.commit != commit || x.review != review || !(x.settings == o.settings) ||
      read_head_commit(o.paths) != x.source_head) {
    return std::unexpected(
        publication_error("review is stale or belongs to another destination; inspect and prepare again"));
  }
  // An edit that is not committed leaves the head where it was, so the source is collected again
  // with the recorded exclusions and compared file by file. Any difference, in the omitted list
  // too, stops the push.
  auto current = collect_source_candidate(root, o.paths, o.settings, x.exclusions, limits, false);
  if (!current) return std::unexpected(current.error());
  if (current->files != x.files || current->omitted != x.omitted) {
    return std::unexpected(publication_error("canonical source changed after preparation; prepare and review again"));
  }
  auto chosen = destination_credential(root, o.settings, credential);
  if (!chosen) return std::unexpected(chosen.error());
  if (auto ok = set_remote(o.publication, git_run::default_identity(), "origin", o.settings.repository); !ok) {
    return std::unexpected(ok.error());
  }
  // No "+" and no --force, so git refuses when the branch has moved. If the candidate was built on
  // B and the branch now stands at C, the push fails and a new preparation has to start from C.
  // The full refs/heads/ name lets git create a branch that does not exist yet.
  auto pushed = run_network_git(o.publication, git_run::default_identity(), *chosen,
                                {"push", "origin", x.commit + ":refs/heads/" + o.settings.branch});
  if (!pushed) return std::unexpected(pushed.error());
  // Written only after the push succeeded, so a refused push leaves the previous publication on
  // record. The next preparation takes its last published commit from here.
  if (auto ok = write_git_state_file(o.publication.home / kPublishedReceipt, serialize_source_publication(x)); !ok) {
    return std::unexpected(ok.error());
  }
  // Keeps the published commit reachable once refs/kavro/prepared moves on to the next candidate.
  if (auto ok = git_run::run_git(o.publication, git_run::default_identity(),
                                 {"update-ref", "refs/kavro/published", x.commit});
      !ok) {
    return std::unexpected(ok.error());
  }
  return status_with_source_view(root, o, x, true);
}

}  // namespace kavro::module_git
