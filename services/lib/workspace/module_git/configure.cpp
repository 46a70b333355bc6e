/*
 * Turns a request into saved settings and a working copy that points at them. The new settings are
 * first worked out in memory from the request and the mended saved ones; then the settings file,
 * the credential bindings, the git directory and the remotes are updated in that order. An error
 * before the save leaves the stored settings alone, while one after it returns with the new
 * settings already stored. The lock is taken before the read and held to the end, so no other lock
 * holder can change the settings in between.
 */
#include "module_git/configure.hpp"

#include "module_git/credential_bindings.hpp"
#include "module_git/detail/locked_settings.hpp"
#include "module_git/settings_gate.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

bool blank(std::string_view text) { return text::trim_unicode(text).empty(); }

// Saved settings that older rules let through are mended in memory before
// they are merged: what no longer passes the URL check is dropped, and the
// request's repository replaces a saved one that no longer passes.
std::expected<GitSettings, git_run::ModuleGitError> repaired(GitSettings saved, const ConfigureRequest& request,
                                                             bool request_repository_blank) {
  // A blank request later copies the saved repository, so a URL that fails the check would be
  // carried forward; only a request that names a repository can replace it.
  if (!check_git_url("repository", text::trim_unicode(saved.repository))) {
    if (request_repository_blank) {
      return std::unexpected(
          git_run::ModuleGitError::of("module_git: choose a network repository to replace the saved source"));
    }
    saved.repository = request.repository;
  }
  // The branch and connection belong to the dropped upstream. Left behind, they could be filled
  // into a request that names a different one.
  if (saved.upstream && !blank(*saved.upstream) && !check_git_url("upstream", text::trim_unicode(*saved.upstream))) {
    saved.upstream.reset();
    saved.upstream_branch.reset();
    saved.upstream_connection.reset();
  }
  // The map is keyed by URL, so the key is what gets checked.
  std::erase_if(saved.connections,
                [](const auto& entry) { return !check_git_url("connection repository", entry.first); });
  return normalize_git_settings(std::move(saved));
}

}  // namespace

std::expected<ModuleGitStatus, git_run::ModuleGitError> configure(const std::filesystem::path& root,
                                                                  ConfigureRequest request) {
  // A blank upstream asks for its removal. Naming a connection here keeps the fill-in below from
  // bringing back the one saved for the old upstream.
  if (request.upstream && blank(*request.upstream) && !request.upstream_connection) {
    request.upstream_connection = "anonymous";
  }
  // Noted now because the request is overwritten and then moved from below. `upstream_given` keeps
  // "blank, remove it" apart from "absent, keep it" after normalising.
  const bool repository_blank = blank(request.repository);
  const bool branch_blank = blank(request.branch);
  const bool upstream_given = request.upstream.has_value();

  auto opened = detail::lock_and_read_settings(root);
  if (!opened) return std::unexpected(opened.error());
  const git_run::ModuleGitPaths& paths = opened->paths;

  std::optional<GitSettings> saved;
  if (opened->saved) {
    auto mended = repaired(std::move(*opened->saved), request, repository_blank);
    if (!mended) return std::unexpected(mended.error());
    saved = std::move(*mended);
  }
  if (repository_blank) {
    if (!saved) {
      return std::unexpected(
          git_run::ModuleGitError::of("module_git: configure a repository before changing its connection"));
    }
    // Applies only when the repository stays the same. A request that names a repository does not
    // inherit the saved branch, directory or connection choices, since they were made for another
    // source.
    request.repository = saved->repository;
    if (branch_blank) request.branch = saved->branch;
    if (!request.directory) request.directory = saved->directory;
    if (!request.upstream_branch) request.upstream_branch = saved->upstream_branch;
    if (!request.repository_connection) request.repository_connection = saved->repository_connection;
    if (!request.upstream_connection) request.upstream_connection = saved->upstream_connection;
  }
  auto normalized = normalize_git_settings(std::move(request));
  if (!normalized) return std::unexpected(normalized.error());
  if (saved) {
    // The saved map is the base and the request wins on equal URLs: saved {A: x, B: y} with
    // request {B: z} gives {A: x, B: z}.
    std::map<std::string, std::string> merged = saved->connections;
    for (auto& [url, choice] : normalized->connections) merged.insert_or_assign(url, choice);
    normalized->connections = std::move(merged);
    if (!upstream_given && !normalized->upstream) normalized->upstream = saved->upstream;
  }
  // A second pass, because the merged connections and the restored upstream were not part of what
  // the first one checked.
  auto settings = normalize_git_settings(std::move(*normalized));
  if (!settings) return std::unexpected(settings.error());
  if (auto saved_now = save_git_settings(paths, *settings); !saved_now) return std::unexpected(saved_now.error());
  if (auto bound = record_credential_bindings(root, *settings); !bound) return std::unexpected(bound.error());
  if (auto prepared = git_run::prepare_git_dir(paths); !prepared) return std::unexpected(prepared.error());
  if (auto remotes = sync_remotes(paths, *settings); !remotes) return std::unexpected(remotes.error());
  return status_after_change(root, paths, *settings);
}

}  // namespace kavro::module_git
