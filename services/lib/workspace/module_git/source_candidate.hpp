#pragma once
// Reads a module's own source from its module root into a candidate for
// publication: every file that would be published with its digest, size and
// executable flag, every path left out with its reason, and on request the
// contents. Refuses links, special files and names that are not UTF-8, and
// bounds the candidate by the Git limits. Only reads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "git_run/git_home.hpp"
#include "git_run/module_git_error.hpp"
#include "limit_settings/git_limits.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/source_publication.hpp"

namespace kavro::module_git {

struct SourceCandidate {
  std::vector<SourceFile> files;                             // by path (bytes)
  std::vector<OmittedPath> omitted;                          // by path, then reason
  std::map<std::string, std::string, std::less<>> contents;  // only when kept
};

// The hard ceilings over the settings: 65536 files (and omissions), 32 MiB.
inline constexpr std::uint64_t kCandidateFileCeiling = 65536;
inline constexpr std::uint64_t kCandidateByteCeiling = 33554432;

// The path equals an exclusion or lies below one.
[[nodiscard]] bool is_excluded_path(std::string_view path, const std::vector<std::string>& exclusions);

// Appends (path, reason) while fewer than min(repository_files, 65536) pairs
// are held; else "…: omission inventory exceeds Repository files; inspection
// is incomplete" and the list stays as it was.
[[nodiscard]] std::expected<void, git_run::ModuleGitError> record_omission(std::vector<OmittedPath>& omitted,
                                                                           std::string path, std::string reason,
                                                                           std::uint64_t repository_files);

// Walks the module root without following links: protected paths first,
// then the entry's type, then exclusions, then the ignore rules (asked once
// per directory for all its entries). `paths` is the working copy, whose
// git directory serves the tracked paths and the ignore rules. Errors are
// the "module_git: source publication: …" texts of the walk, the tracked
// paths' and the ignore check's.
[[nodiscard]] std::expected<SourceCandidate, git_run::ModuleGitError> collect_source_candidate(
    const std::filesystem::path& root, const git_run::ModuleGitPaths& paths, const GitSettings& settings,
    const std::vector<std::string>& exclusions, const limit_settings::GitLimits& bounds, bool keep_contents);

}  // namespace kavro::module_git
