#pragma once
// The exact commit a local release source stands for, and that commit's
// time, for seeding a hosted repository: from the source stamp where it is
// complete, from the git checkout where the stamp lacks something, refused
// when neither can tell. The stamp is read leniently here (only `commit` and
// `exported_at` matter), unlike the strict stamp of source binding.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "deployment/manifest_error.hpp"
#include "error/lib_error.hpp"

namespace kavro::deployment {

struct ReleaseSnapshot {
  std::string commit;
  std::string exported_at;  // the commit time, as git prints it for %cI or as the stamp gives it
};

// Refusals are LibError kind Db with "release date is not a commit time",
// "release snapshot has no commit time", "release snapshot has no commit" or
// "release commit is not available"; a git that cannot be started is Io.
[[nodiscard]] std::expected<ReleaseSnapshot, error::LibError> resolve_release_snapshot(
    const std::filesystem::path& directory);

// Holds "T", no C0 or C1 control character or DEL, at most 64 bytes.
[[nodiscard]] bool is_commit_time_text(std::string_view text);

// Standard output of a successful run, UTF-8 and not blank, trimmed; else
// Db "release commit is not available".
[[nodiscard]] std::expected<std::string, error::LibError> hardened_git_text(const std::filesystem::path& directory,
                                                                            const std::vector<std::string>& args);

// A manifest error as LibError kind Db carrying its display text.
[[nodiscard]] error::LibError manifest_error_text(const ManifestError& error);

}  // namespace kavro::deployment
