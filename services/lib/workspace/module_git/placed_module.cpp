/*
 * Gives a placed module its git settings and answers which remote and connection it uses. Each
 * entry point begins with lock_and_read_settings and normalises what was saved before using it.
 * Only configure_placed_module_git writes, and only when it has an upstream to fill in; the other
 * two just report.
 */
#include "module_git/placed_module.hpp"

#include "module_git/connection_book.hpp"
#include "module_git/credential_bindings.hpp"
#include "module_git/detail/locked_settings.hpp"
#include "module_git/local_changes.hpp"
#include "module_git/settings_gate.hpp"
#include "text/utf8.hpp"

namespace kavro::module_git {
namespace {

constexpr std::string_view kConfigureFirst = "Configure the repository in Settings \u2192 Git first.";

bool blank_or_absent(const std::optional<std::string>& text) { return !text || text::trim_unicode(*text).empty(); }

}  // namespace

std::expected<ModuleGitStatus, git_run::ModuleGitError> configure_placed_module_git(
    const std::filesystem::path& root, std::string_view url, std::optional<std::chrono::milliseconds> lock_bound) {
  auto opened = detail::lock_and_read_settings(root, lock_bound);
  if (!opened) return std::unexpected(opened.error());
  const git_run::ModuleGitPaths& paths = opened->paths;
  auto& saved = opened->saved;
  GitSettings settings;
  bool save = true;
  // A module without settings gets the same URL for both sides.
  if (!saved) {
    settings.repository = std::string(url);
    settings.upstream = std::string(url);
  } else if (!blank_or_absent(saved->upstream) || (!saved->upstream && saved->upstream_connection)) {
    save = false;
    settings = std::move(*saved);
  } else {
    settings = std::move(*saved);
    // The module's own repository is preferred as upstream, and `url` serves only when that is
    // blank. The repository field itself is not changed here.
    settings.upstream = text::trim_unicode(settings.repository).empty() ? std::string(url) : settings.repository;
  }
  auto normalized = normalize_git_settings(std::move(settings));
  if (!normalized) return std::unexpected(normalized.error());
  if (save) {
    if (auto ok = save_git_settings(paths, *normalized); !ok) return std::unexpected(ok.error());
    if (auto ok = record_credential_bindings(root, *normalized); !ok) return std::unexpected(ok.error());
    // The git directory has to be ready before sync_remotes sets the remotes in it.
    if (auto ok = git_run::prepare_git_dir(paths); !ok) return std::unexpected(ok.error());
    if (auto ok = sync_remotes(paths, *normalized); !ok) return std::unexpected(ok.error());
  }
  auto pending = scan_local_changes(root, paths, *normalized);
  if (!pending) return std::unexpected(pending.error());
  return assemble_status(root, paths, *normalized, std::move(*pending));
}

std::expected<std::string, git_run::ModuleGitError> repository_connection_choice(const std::filesystem::path& root,
                                                                                 std::string_view url) {
  auto opened = detail::lock_and_read_settings(root);
  if (!opened) return std::unexpected(opened.error());
  auto& saved = opened->saved;
  std::map<std::string, std::string> connections;
  // Without saved settings the map stays empty, and the connection follows from the URL alone. The
  // side-specific connection fields are not consulted.
  if (saved) {
    auto normalized = normalize_git_settings(std::move(*saved));
    if (!normalized) return std::unexpected(normalized.error());
    connections = std::move(normalized->connections);
  }
  return connection_for_repository(connections, url);
}

std::expected<RemoteAndConnection, git_run::ModuleGitError> remote_and_connection(const std::filesystem::path& root,
                                                                                  RemoteSide side) {
  auto opened = detail::lock_and_read_settings(root);
  if (!opened) return std::unexpected(opened.error());
  auto& saved = opened->saved;
  if (!saved) return std::unexpected(git_run::ModuleGitError::of(std::string(kConfigureFirst)));
  auto settings = normalize_git_settings(std::move(*saved));
  if (!settings) return std::unexpected(settings.error());
  if (side == RemoteSide::kUpstream) {
    // Each side needs only its own URL: a blank upstream does not stop a query for the repository,
    // nor the reverse.
    if (blank_or_absent(settings->upstream))
      return std::unexpected(git_run::ModuleGitError::of(std::string(kConfigureFirst)));
  } else if (text::trim_unicode(settings->repository).empty()) {
    return std::unexpected(git_run::ModuleGitError::of(std::string(kConfigureFirst)));
  }
  RemoteAndConnection out;
  // The dereference relies on the check above, which has already returned for an absent upstream.
  out.url = side == RemoteSide::kUpstream ? *settings->upstream : std::string(text::trim_unicode(settings->repository));
  out.connection = side_connection_name(*settings, side);
  return out;
}

}  // namespace kavro::module_git
