#pragma once
// Which remote URLs one pack git run will contact, worked out the way git
// resolves remotes, push URLs and insteadOf rewrites from the repository's
// own configuration. The runner hands a token to git only when every one of
// them is the token's repository, and pins the addresses of every one of them
// before a network run starts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::pack {

struct GitRemote {
  std::string name;
  std::vector<std::string> urls;       // remote.<name>.url, in order
  std::vector<std::string> push_urls;  // remote.<name>.pushurl, in order
};

// One insteadOf (or pushInsteadOf) rule: URLs beginning with a prefix are
// rewritten to begin with `base`.
struct UrlRewrite {
  std::string base;
  std::vector<std::string> prefixes;
};

// The parts of a repository configuration the check reads.
struct GitRemoteConfig {
  std::vector<GitRemote> remotes;         // in the order each name is first met
  std::vector<UrlRewrite> rewrites;       // insteadOf
  std::vector<UrlRewrite> push_rewrites;  // pushInsteadOf
};

// Appends to the remote of that name, or starts a new one at the end.
void add_remote_url(std::vector<GitRemote>& remotes, std::string_view name, std::string url, bool push);
// Appends to the rule of that base, or starts a new one at the end.
void add_url_rewrite(std::vector<UrlRewrite>& rules, std::string_view base, std::string prefix);

// The longest matching prefix of any rule wins; among equal lengths the first
// met. Nothing when no prefix matches.
[[nodiscard]] std::optional<std::string> rewrite_url(std::string_view url, const std::vector<UrlRewrite>& rules);
[[nodiscard]] std::vector<std::string> effective_fetch_urls(const GitRemote& remote,
                                                            const std::vector<UrlRewrite>& rules);
[[nodiscard]] std::vector<std::string> effective_push_urls(const GitRemote& remote,
                                                           const std::vector<UrlRewrite>& rules,
                                                           const std::vector<UrlRewrite>& push_rules);

// Trimmed, without trailing "/" and then without trailing ".git" (repeatedly).
[[nodiscard]] std::string normalize_repository_url(std::string_view url);

// Parses the output of `git config --null --list`; nothing when a record is
// not a key and a value (a bare boolean key included).
[[nodiscard]] std::optional<GitRemoteConfig> parse_git_remote_config(std::string_view listing);

// Reads the configuration of `git_dir` with a git found on PATH (only an ELF
// executable is taken) in the cleared git environment; nothing on any failure.
[[nodiscard]] std::optional<GitRemoteConfig> read_git_remote_config(const std::filesystem::path& git_dir);

// The subcommands that contact a remote.
[[nodiscard]] bool is_network_subcommand(std::string_view subcommand);

// The URLs the run of `args` contacts: an empty list when none; nothing when
// they cannot be worked out (configuration unreadable, remote missing).
[[nodiscard]] std::optional<std::vector<std::string>> effective_run_urls(
    const std::optional<std::filesystem::path>& git_dir, const std::vector<std::string>& args);

// True only when `urls` holds at least one URL and every one of them,
// normalised, is the normalised `repository` (which must not normalise to
// nothing).
[[nodiscard]] bool urls_are_repository(const std::vector<std::string>& urls, std::string_view repository);

// urls_are_repository of the run's effective URLs. Never fails: anything
// that cannot be worked out is false.
[[nodiscard]] bool credential_applies(const std::optional<std::filesystem::path>& git_dir,
                                      const std::vector<std::string>& args, std::string_view repository);

}  // namespace kavro::pack
