/*
 * Resolves a directory to the repository and commit its engine source came from. Both public calls
 * go through locate(), which resolves the path and looks for a stamp first; a stamp answers alone,
 * and only without one is the git directory found and queried through git_text(). Failures on the
 * way collapse into one error value, so a caller cannot tell a bad path from a failed git query.
 */
#include "deployment/engine_source.hpp"

#include <optional>
#include <system_error>

#include "deployment/detail/git_source.hpp"
#include "deployment/source_binding.hpp"

namespace kavro::deployment {
namespace {

constexpr auto kUnavailable = SourcePayloadError::kRepositoryUnavailable;

// What a directory holds: the stamp's identity, or the git directory to ask.
struct Located {
  // When this is set, git_dir is empty and must not be queried.
  std::optional<EngineSourceIdentity> stamped;
  std::filesystem::path git_dir;
};

std::expected<Located, SourcePayloadError> locate(const std::filesystem::path& directory) {
  // System calls end a path at its first NUL and would resolve a shorter path than the one given.
  if (directory.native().find('\0') != std::string::npos) return std::unexpected(kUnavailable);
  std::error_code ec;
  auto canonical = std::filesystem::canonical(directory, ec);
  if (ec) return std::unexpected(kUnavailable);
  // The result has two levels: an outer error fails the call without falling back to git, while an
  // empty inner optional means there is no stamp and git is asked.
  auto stamp = read_source_stamp(canonical);
  if (!stamp) return std::unexpected(kUnavailable);
  if (stamp->has_value()) return Located{EngineSourceIdentity{(*stamp)->repository, (*stamp)->commit}, {}};
  auto git_dir = detail::git_absolute_dir(canonical);
  if (!git_dir) return std::unexpected(kUnavailable);
  return Located{std::nullopt, std::move(*git_dir)};
}

std::expected<std::string, SourcePayloadError> git_text(const std::filesystem::path& git_dir,
                                                        const std::vector<std::string>& args) {
  auto text = detail::read_git_object_text(git_dir, args);
  if (!text) return std::unexpected(kUnavailable);
  return std::move(*text);
}

}  // namespace

std::expected<EngineSourceIdentity, SourcePayloadError> engine_source_identity(const std::filesystem::path& directory) {
  auto located = locate(directory);
  if (!located) return std::unexpected(located.error());
  if (located->stamped) return std::move(*located->stamped);
  // --local limits the lookup to the repository's own configuration, so a url set in the user's
  // global one is not picked up.
  auto repository = git_text(located->git_dir, {"config", "--local", "--get", "remote.origin.url"});
  if (!repository) return std::unexpected(repository.error());
  auto commit = git_text(located->git_dir, {"rev-parse", "HEAD"});
  if (!commit) return std::unexpected(commit.error());
  return EngineSourceIdentity{std::move(*repository), std::move(*commit)};
}

std::expected<std::string, SourcePayloadError> engine_source_commit(const std::filesystem::path& directory) {
  auto located = locate(directory);
  if (!located) return std::unexpected(located.error());
  if (located->stamped) return std::move(located->stamped->commit);
  return git_text(located->git_dir, {"rev-parse", "HEAD"});
}

}  // namespace kavro::deployment
