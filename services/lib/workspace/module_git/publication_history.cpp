/*
 * Turns the output of git's rev-list, ls-tree and rev-parse into view entries, plain commit lists
 * and a verdict on a destination's history. The public functions take the git paths to read, so
 * the same code serves a module's own repository and the separate publication repository. The
 * guard needs both: it reads the module's commits from one and the destination's from the other,
 * then compares them as sets. A history past the registry bound ends in an error, not in a
 * shortened result.
 */
#include "module_git/publication_history.hpp"

#include <set>
#include <unordered_set>
#include <utility>

#include "git_run/git_runner.hpp"
#include "module_git/detail/git_words.hpp"
#include "module_git/source_publication.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

git_run::ModuleGitError registry_bound_error() {
  return publication_error("history inventory exceeds the registry bound; inspection is incomplete");
}

// Lines without their "\n" or "\r\n" ends.
template <typename F>
std::expected<void, git_run::ModuleGitError> for_each_line(std::string_view all, F&& f) {
  // "a\nb\n" calls f with "a" and "b" and not with a last empty line, because the loop ends once
  // start reaches the size. An empty line in the middle is still passed on, and empty input makes
  // no call. The first error from f stops the walk and is returned.
  std::size_t start = 0;
  while (start < all.size()) {
    auto end = all.find('\n', start);
    std::string_view line = all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto ok = f(line); !ok) return ok;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

using detail::json_text;

}  // namespace

std::expected<std::vector<json::Value>, git_run::ModuleGitError> history_inventory(const git_run::ModuleGitPaths& paths,
                                                                                   std::string_view commit) {
  auto listed = git_run::run_git(paths, git_run::default_identity(), {"rev-list", "--parents", std::string(commit)});
  if (!listed) return std::unexpected(listed.error());
  std::vector<json::Value> entries;
  std::set<std::pair<std::string, std::string>> versions;
  auto walked = for_each_line(*listed, [&](std::string_view line) -> std::expected<void, git_run::ModuleGitError> {
    const auto pieces = detail::split_blanks(line);
    if (pieces.empty()) return std::unexpected(publication_error("invalid history"));
    std::vector<json::Value> parents;
    // rev-list --parents prints the commit and then its parents, so "c p q" is a merge with
    // parents p and q, and a root commit gives an empty array.
    for (std::size_t i = 1; i < pieces.size(); ++i) parents.push_back(json_text(pieces[i]));
    entries.push_back(json::Value::object({
        {"commit", json_text(pieces[0]), {}},
        {"kind", json_text("history_commit"), {}},
        {"parents", json::Value::array(std::move(parents)), {}},
    }));
    // With -z, git ends records with NUL and leaves paths unquoted, so names with newlines or
    // non-ASCII letters arrive as they are.
    auto tree =
        git_run::run_git_output(paths, git_run::default_identity(), {"ls-tree", "-r", "-z", std::string(pieces[0])});
    if (!tree) return std::unexpected(tree.error());
    std::string_view out = tree->out;
    std::size_t start = 0;
    while (start < out.size()) {
      const auto nul = out.find('\0', start);
      const std::string_view record =
          out.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
      start = nul == std::string_view::npos ? out.size() : nul + 1;
      if (record.empty()) continue;
      if (!text::is_valid_utf8(record)) return std::unexpected(publication_error("history paths must be UTF-8"));
      // A record looks like "100644 blob <id>", a tab, then the path. The first tab is the border;
      // a later one belongs to the path.
      const auto tab = record.find('\t');
      if (tab == std::string_view::npos) return std::unexpected(publication_error("invalid history tree"));
      // The set drops repeats: a file unchanged over 100 commits is stored once, one with two
      // different contents twice. Its ordering also makes the output independent of the order of
      // the walk.
      versions.emplace(std::string(record.substr(tab + 1)), std::string(record.substr(0, tab)));
    }
    // Commits and path versions share one bound, tested after each commit's tree is added: a sum
    // of 65536 passes, 65537 fails.
    if (entries.size() + versions.size() > kHistoryRegistryBound) return std::unexpected(registry_bound_error());
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  for (const auto& [path, listing] : versions) {
    const auto pieces = detail::split_blanks(listing);
    // The part before the tab must be exactly mode, type and object id, in that order.
    if (pieces.size() != 3) return std::unexpected(publication_error("invalid history tree"));
    entries.push_back(json::Value::object({
        {"kind", json_text("history_path"), {}},
        {"mode", json_text(pieces[0]), {}},
        {"object", json_text(pieces[2]), {}},
        {"object_type", json_text(pieces[1]), {}},
        {"path", json_text(path), {}},
    }));
  }
  return entries;
}

std::expected<std::vector<std::string>, git_run::ModuleGitError> list_history_commits(
    const git_run::ModuleGitPaths& paths, std::string_view commit) {
  auto listed = git_run::run_git(paths, git_run::default_identity(), {"rev-list", std::string(commit)});
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> commits;
  auto walked = for_each_line(*listed, [&](std::string_view line) -> std::expected<void, git_run::ModuleGitError> {
    // Tested before the append, so a history of exactly 65536 commits passes and the next line
    // fails.
    if (commits.size() >= kHistoryRegistryBound) return std::unexpected(registry_bound_error());
    commits.emplace_back(line);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return commits;
}

std::expected<void, git_run::ModuleGitError> check_private_history(const git_run::ModuleGitPaths& module_paths,
                                                                   const git_run::ModuleGitPaths& publication_paths,
                                                                   std::string_view destination_head,
                                                                   const std::optional<std::string>& published) {
  const auto head = read_head_commit(module_paths);
  // A module without a commit has no private history that could leak.
  if (!head) return {};
  auto own = list_history_commits(module_paths, *head);
  if (!own) return std::unexpected(own.error());
  const std::unordered_set<std::string> private_set(own->begin(), own->end());
  const git_run::ModuleGitError leaked = publication_error(
      "existing published history contains this module's private history; choose a new destination repository or "
      "branch, never force-push");
  if (private_set.contains(std::string(destination_head))) {
    if (destination_head == *head) return std::unexpected(leaked);
    return {};
  }
  std::unordered_set<std::string> published_set;
  if (published) {
    // The branch still stands where the last publication left it, so nothing new has arrived and
    // no listing is needed.
    if (*published == destination_head) return {};
    auto listed = list_history_commits(publication_paths, *published);
    if (!listed) return std::unexpected(listed.error());
    published_set.insert(listed->begin(), listed->end());
  }
  auto destination = list_history_commits(publication_paths, destination_head);
  if (!destination) return std::unexpected(destination.error());
  for (const auto& c : *destination) {
    // With A and B published and a destination of A, B and C, a private B is accepted because
    // publication brought it there, while a private C is refused.
    if (private_set.contains(c) && !published_set.contains(c)) return std::unexpected(leaked);
  }
  return {};
}

std::optional<std::string> read_head_commit(const git_run::ModuleGitPaths& paths) {
  auto out = git_run::run_git(paths, git_run::default_identity(), {"rev-parse", "HEAD"});
  if (!out) return std::nullopt;
  // rev-parse ends its output with a newline; callers compare this id with recorded ones and pass
  // it back to git, so it must be trimmed.
  return std::string(text::trim_unicode(*out));
}

}  // namespace kavro::module_git
