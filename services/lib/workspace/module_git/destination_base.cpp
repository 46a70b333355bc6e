/*
 * Finds the commit a new candidate has to build on. fetch_destination_base points origin at the
 * configured repository, lists the branch, fetches it into a ref of its own and checks that both
 * steps saw the same commit. It then weighs that commit against the last published one with
 * is_ancestor_commit. Steps that reach the repository carry the credential; the local ones run
 * without it.
 */
#include "module_git/destination_base.hpp"

#include "git_run/git_runner.hpp"
#include "module_git/detail/git_words.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/source_publication.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

// Lies outside refs/heads and refs/tags, so the fetched commit shows up neither as a branch nor as
// a tag.
constexpr std::string_view kDestinationRef = "refs/kavro/destination";

git_run::ModuleGitError destination_read_error(std::string_view detail) {
  return publication_error("cannot read the destination branch (" + std::string(text::trim_unicode(detail)) +
                           "); no candidate was prepared");
}

// The id the listing gives for exactly `ref`.
std::optional<std::string> listed_id(std::string_view listing, std::string_view ref) {
  std::size_t start = 0;
  while (start < listing.size()) {
    const auto end = listing.find('\n', start);
    std::string_view line = listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A last line without a line break moves `start` to the end, which stops the loop.
    start = end == std::string_view::npos ? listing.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto fields = detail::split_blanks(line);
    // ls-remote matches a pattern against the tail of ref names, so it may list more than the ref
    // asked for; only an exact match counts. "<id>\trefs/heads/main" splits into the id and the
    // name.
    if (fields.size() >= 2 && fields[1] == ref) return std::string(fields[0]);
  }
  return std::nullopt;
}

}  // namespace

std::expected<bool, git_run::ModuleGitError> is_ancestor_commit(const git_run::ModuleGitPaths& paths,
                                                                std::string_view a, std::string_view b) {
  const auto command = git_run::git_command_with_identity(
      paths, git_run::default_identity(), {"merge-base", "--is-ancestor", std::string(a), std::string(b)});
  // Run directly because the exit code is the answer: 0 is yes, 1 is no, and anything else, or a
  // timeout, is an error.
  auto ran = proc::run(command);
  if (!ran) return std::unexpected(git_run::git_unavailable_error(ran.error().detail));
  if (!ran->timed_out && ran->exit_code == 0) return true;
  if (!ran->timed_out && ran->exit_code == 1) return false;
  return std::unexpected(publication_error("cannot compare published history"));
}

std::expected<std::optional<std::string>, git_run::ModuleGitError> fetch_destination_base(
    const git_run::ModuleGitPaths& publication_paths, const GitSettings& settings, const GitCredential& credential,
    const std::optional<std::string>& published) {
  const git_run::ModuleGitPaths& p = publication_paths;
  if (auto ok = set_remote(p, git_run::default_identity(), "origin", settings.repository); !ok)
    return std::unexpected(ok.error());
  const std::string branch_ref = "refs/heads/" + settings.branch;
  auto listing = run_network_git(p, git_run::default_identity(), credential, {"ls-remote", "origin", branch_ref});
  if (!listing) return std::unexpected(destination_read_error(listing.error().message));
  auto id = listed_id(*listing, branch_ref);
  // The branch does not exist there yet, so the last published commit is the base, or none for a
  // first publication.
  if (!id) return published;
  if (!detail::is_object_id(*id)) {
    return std::unexpected(publication_error("destination branch is not a commit; no candidate was prepared"));
  }
  // Clears what an earlier call left, so the ref can only hold the result of this fetch. A failing
  // rev-parse just means there is nothing to delete.
  if (git_run::run_git(p, git_run::default_identity(),
                       {"rev-parse", "--verify", "--quiet", std::string(kDestinationRef)})) {
    auto deleted = git_run::run_git(p, git_run::default_identity(), {"update-ref", "-d", std::string(kDestinationRef)});
    if (!deleted) return std::unexpected(deleted.error());
  }
  auto fetched = run_network_git(p, git_run::default_identity(), credential,
                                 {"fetch", "--no-tags", "origin", branch_ref + ":" + std::string(kDestinationRef)});
  if (!fetched) return std::unexpected(destination_read_error(fetched.error().message));
  auto now = git_run::run_git(p, git_run::default_identity(), {"rev-parse", std::string(kDestinationRef)});
  if (!now) return std::unexpected(now.error());
  // The branch can move between the listing and the fetch; going on would build on a commit other
  // than the one listed.
  if (text::trim_unicode(*now) != *id) {
    return std::unexpected(publication_error("destination branch changed while it was read; prepare again"));
  }
  if (!published || *published == *id) return *id;
  // Take a history A, B, C with B published. A destination at C has moved on and becomes the base.
  // A destination at A is behind, so the base stays B, which still descends from A. A destination
  // at D, branched off A, fits neither test and is refused.
  auto moved_on = is_ancestor_commit(p, *published, *id);
  if (!moved_on) return std::unexpected(moved_on.error());
  if (*moved_on) return *id;
  auto behind = is_ancestor_commit(p, *id, *published);
  if (!behind) return std::unexpected(behind.error());
  if (*behind) return published;
  return std::unexpected(publication_error(
      "existing published history is not a fast-forward of this module's published source; never force-push"));
}

}  // namespace kavro::module_git
