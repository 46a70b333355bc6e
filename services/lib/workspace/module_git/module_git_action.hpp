#pragma once
// The one door through which the module_git tool reaches a module's working
// copy: a request names an action and carries what that action needs; the
// dispatch calls the operation and hands its result back unchanged. Blocking:
// the tool runs it as a blocking task.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git_run/git_home.hpp"
#include "git_run/git_runner.hpp"
#include "git_run/module_git_error.hpp"
#include "limit_settings/git_limits.hpp"
#include "module_git/configure.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/network_credentials.hpp"
#include "module_git/pull_upstream.hpp"

namespace kavro::module_git {

// The tool's actions, numbered as the tool numbers them.
enum class GitAction {
  kStatus = 0,
  kSaveConnection = 1,
  kRemoveConnection = 2,
  kRemoveTolvarn = 3,
  kAddTolvarn = 4,
  kConfigure = 5,
  kPullUpstream = 6,
  kCommit = 7,
  kPush = 8,
  kInspectPublication = 9,
  kPrepareSource = 10,
  kPushSource = 11,
  kBeginGithub = 12,
  kCancelGithub = 13,
};

// The action of a tool action name, or nothing.
[[nodiscard]] std::optional<GitAction> git_action_named(std::string_view name);

struct ModuleGitRequest {
  GitAction action = GitAction::kStatus;
  std::filesystem::path module_root;
  std::string connection_id;
  std::string display_name;
  std::optional<std::string> credential_reference;
  ConfigureRequest configure_request;
  git_run::GitIdentity caller_identity;
  GitCredential module_credential;
  std::optional<std::string> message;
  // Candidate commit of inspect_publication and push_source.
  std::optional<std::string> publication_commit;
  std::optional<std::vector<std::string>> exclude_paths;
  // Review binding handed back to push_source.
  std::optional<std::string> publication_review;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  PullSource pull_source = PullSource::kUpstream;
  limit_settings::GitLimits limits;
  // The credential lock when the tool holds it for this action; released
  // once the action has ended, whatever its outcome.
  std::optional<git_run::GitLockGuard> held_credential_lock;
};

// Runs the requested action. begin_github and cancel_github are the tool's
// own and fail here with "module_git: GitHub approval is handled before Git
// runs".
[[nodiscard]] std::expected<ModuleGitStatus, git_run::ModuleGitError> run_module_git_action(ModuleGitRequest request);

}  // namespace kavro::module_git
