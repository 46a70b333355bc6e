#pragma once
// Reads the destination branch before a candidate is built: lists it on the
// repository, fetches it into refs/kavro/destination of the publication
// repository and decides which commit the candidate must descend from, so
// that a push without force is always a fast-forward.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "git_run/git_home.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/git_settings.hpp"
#include "module_git/network_credentials.hpp"

namespace kavro::module_git {

// The base (absent: the candidate is a root commit). `published` is the
// last published commit for the same destination. Errors: "…: cannot read
// the destination branch (…); no candidate was prepared", "…: destination
// branch is not a commit; …", "…: destination branch changed while it was
// read; prepare again", "…: existing published history is not a
// fast-forward of this module's published source; never force-push".
[[nodiscard]] std::expected<std::optional<std::string>, git_run::ModuleGitError> fetch_destination_base(
    const git_run::ModuleGitPaths& publication_paths, const GitSettings& settings, const GitCredential& credential,
    const std::optional<std::string>& published);

// `a` is an ancestor of `b` or equal to it. "…: cannot compare published
// history" when git answers neither yes nor no.
[[nodiscard]] std::expected<bool, git_run::ModuleGitError> is_ancestor_commit(const git_run::ModuleGitPaths& paths,
                                                                              std::string_view a, std::string_view b);

}  // namespace kavro::module_git
