#pragma once
// The one runner of every git command of the pack machinery. It starts git
// from the cleared environment module git uses, with hooks, links, redirects
// and credential helpers off; hands the calling thread's token to git only
// when every remote of the run is the token's repository; resolves the host
// of every remote of a network run through the outbound destination check
// and pins git to the allowed addresses; and stops git at a time limit.
// Blocking: pack actions call it on their blocking-task threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/repository_address.hpp"

namespace kavro::pack {

// The author and committer of every pack commit.
inline constexpr std::string_view kPackAuthorName = "pack";
inline constexpr std::string_view kPackAuthorEmail = "pack@kavro.localhost";

// Long enough for a clone of a pack at the archive limit over a slow link;
// a stalled git is ended by it.
inline constexpr std::chrono::milliseconds kPackGitTimeLimit = std::chrono::seconds(120);
inline constexpr std::string_view kPackGitTimedOut = "git timed out after 120 seconds";
// No file a pack git run writes (a fetched pack above all) may grow past
// this: a remote cannot fill the disk inside the time limit, while eight
// times the largest pack tree leaves room for an ordinary history.
inline constexpr std::uint64_t kPackGitFileCeiling = std::uint64_t{256} << 20;  // 256 MiB
inline constexpr std::string_view kPackGitFileTooLarge =
    "the pack repository is larger than a pack fetch may write (256 MiB)";

// The helper that answers git's prompts from its environment; no secret in it.
inline constexpr std::string_view kPackAskpassScript =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  *[Uu]sername*) printf '%s\\n' \"${KAVRO_GIT_USERNAME:-x-access-token}\" ;;\n"
    "  *) printf '%s\\n' \"$KAVRO_GIT_ASKPASS_TOKEN\" ;;\n"
    "esac\n";

struct PackGitOutput {
  std::string out;  // standard output
  std::string err;  // standard error
  // The wait status: 0 for exit code 0; (code << 8) for another exit code;
  // the signal number for a child ended by a signal.
  int status = 0;

  [[nodiscard]] bool exited_with(int code) const { return (status & 0x7f) == 0 && ((status >> 8) & 0xff) == code; }
};

// A pack action's git credential. An empty token is no credential, and a
// token without a repository goes to no git run at all.
struct PackGitCredential {
  std::string token;
  std::optional<std::string> repository;
};

// The calling thread's credential: set by the blocking task of one pack
// action for its length; the runner takes a copy at the start of each run.
[[nodiscard]] std::optional<PackGitCredential>& pack_git_credential_slot();

// Sets the calling thread's credential (an empty token sets nothing) and
// clears it when it ends.
class ScopedPackGitCredential {
 public:
  explicit ScopedPackGitCredential(std::optional<PackGitCredential> credential);
  ~ScopedPackGitCredential();
  ScopedPackGitCredential(const ScopedPackGitCredential&) = delete;
  ScopedPackGitCredential& operator=(const ScopedPackGitCredential&) = delete;
};

// How pack git runs reach the network, how long they may take and how large
// a file they may write. The process uses the system resolver,
// kPackGitTimeLimit and kPackGitFileCeiling; tests put a resolver that maps
// their test host names to loopback, and smaller bounds.
struct PackGitNetwork {
  HostResolver resolve;
  std::chrono::milliseconds time_limit = kPackGitTimeLimit;
  std::uint64_t file_ceiling = kPackGitFileCeiling;
};
[[nodiscard]] PackGitNetwork pack_git_network();

// Replaces the process's PackGitNetwork while it lives (tests only).
class ScopedPackGitNetwork {
 public:
  explicit ScopedPackGitNetwork(PackGitNetwork network);
  ~ScopedPackGitNetwork();
  ScopedPackGitNetwork(const ScopedPackGitNetwork&) = delete;
  ScopedPackGitNetwork& operator=(const ScopedPackGitNetwork&) = delete;

 private:
  PackGitNetwork previous_;
};

// Which remotes a network git run may contact: pack git speaks https only;
// module git also http (loopback for a token, the settings gate decides)
// and ssh, and its remotes may be local paths, which connect nowhere.
enum class RemoteSchemes { kHttpsOnly, kModuleGit };

// Why a remote may not be contacted. A refused destination is the caller's
// to show (it names an address the operator's rule keeps out); a remote that
// cannot be checked says nothing about the address it named.
enum class PinErrc {
  kRefused,    // "the destination address is not allowed"
  kUnchecked,  // "a pack git remote cannot be checked": no resolver, or no address
};

struct PinError {
  PinErrc code;
  std::string text;
};

// One "host:port:address,…" entry for http.curloptResolve per http(s) remote
// host, after the outbound destination check (the local-server rule) has
// allowed every address the host stands for, so git connects to exactly
// those addresses and a second DNS answer cannot send it elsewhere. IP
// literals are checked and need no entry; ssh hosts are checked on their
// addresses and cannot be pinned. Fails kRefused, or kUnchecked when a host
// does not resolve.
[[nodiscard]] std::expected<std::vector<std::string>, PinError> pin_remote_hosts(const std::vector<std::string>& urls,
                                                                                 const HostResolver& resolve,
                                                                                 RemoteSchemes schemes);

// getaddrinfo: every address of the name, as IP text.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> system_host_resolver(std::string_view host);

// Runs git with the runner's own options, then `--git-dir`, `--work-tree`
// (both made absolute; the work tree is git's working directory, else the
// private empty home is) and `args`, so relative paths in `args` are
// relative to that directory: callers pass absolute ones. A non-zero exit is an output,
// not a failure. Failures: the system error text when the askpass helper
// cannot be written; "git is unavailable: {}" when git cannot start or its
// output cannot be held; kPackGitTimedOut; for a network run (clone, fetch,
// pull, push, ls-remote) whose remotes cannot be worked out, are not https,
// or resolve to an address the destination check refuses,
// "a pack git remote cannot be checked" or "the destination address is not
// allowed" before git starts. When the token was handed over, both outputs
// have it replaced by "***".
[[nodiscard]] std::expected<PackGitOutput, std::string> run_pack_git(
    const std::optional<std::filesystem::path>& git_dir, const std::optional<std::filesystem::path>& work_tree,
    const std::vector<std::string>& args);

// As run_pack_git; a non-zero status becomes "git failed: {summary}".
[[nodiscard]] std::expected<PackGitOutput, std::string> run_pack_git_checked(
    const std::optional<std::filesystem::path>& git_dir, const std::optional<std::filesystem::path>& work_tree,
    const std::vector<std::string>& args);

// One line for people out of git's standard error (at most 300 bytes).
[[nodiscard]] std::string summarize_pack_git_failure(std::string_view err);

// Decoded as UTF-8 with replacement, every `token` replaced by "***".
[[nodiscard]] std::string redact_git_output(std::string_view bytes, std::string_view token);

// <root>/.kavro/pack-git/<id>, or <root>/.kavro/pack-git/.refused for an id
// that is no single safe path segment.
[[nodiscard]] std::filesystem::path pack_git_dir(const std::filesystem::path& root, std::string_view id);

}  // namespace kavro::pack
