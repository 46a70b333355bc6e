/*
 * Translates action names into enum values and routes a request to the operation that carries it
 * out. run_module_git_action owns the request for the whole call, dispatch picks the operation and
 * fills in defaults for absent optional fields, and the credential lock is let go after the
 * operation has returned. Errors from the operations pass through unchanged.
 */
#include "module_git/module_git_action.hpp"

#include <array>
#include <utility>

#include "module_git/commit_push.hpp"
#include "module_git/connection_actions.hpp"
#include "module_git/publication_operations.hpp"
#include "module_git/publication_view.hpp"

namespace kavro::module_git {
namespace {

// The size must match the number of rows. Too many rows do not compile, but with too few the spare
// entries would hold an empty name and the value 0, so an empty action name would be taken for
// kStatus.
constexpr std::array<std::pair<std::string_view, GitAction>, 14> kActionNames = {{
    {"status", GitAction::kStatus},
    {"save_connection", GitAction::kSaveConnection},
    {"remove_connection", GitAction::kRemoveConnection},
    {"remove_tolvarn", GitAction::kRemoveTolvarn},
    {"add_tolvarn", GitAction::kAddTolvarn},
    {"configure", GitAction::kConfigure},
    {"pull_upstream", GitAction::kPullUpstream},
    {"commit", GitAction::kCommit},
    {"push", GitAction::kPush},
    {"inspect_publication", GitAction::kInspectPublication},
    {"prepare_source", GitAction::kPrepareSource},
    {"push_source", GitAction::kPushSource},
    {"begin_github", GitAction::kBeginGithub},
    {"cancel_github", GitAction::kCancelGithub},
}};

// The request comes in as a mutable reference because kConfigure moves configure_request out of
// it; that field must not be read afterwards. The switch has no default label, which lets a
// compiler warn about an enumerator without a case.
std::expected<ModuleGitStatus, git_run::ModuleGitError> dispatch(ModuleGitRequest& r) {
  const auto& root = r.module_root;
  switch (r.action) {
    case GitAction::kStatus:
      return module_git_status(root);
    case GitAction::kSaveConnection:
      return save_connection(root, r.connection_id, r.display_name, r.credential_reference);
    case GitAction::kRemoveConnection:
      return remove_connection(root, r.connection_id);
    case GitAction::kRemoveTolvarn:
      return set_builtin_connection(root, false);
    case GitAction::kAddTolvarn:
      return set_builtin_connection(root, true);
    case GitAction::kConfigure:
      return configure(root, std::move(r.configure_request));
    case GitAction::kPullUpstream: {
      // Each network action works on its own copy of the credential.
      const GitCredential credential = r.module_credential;
      return pull_upstream(root, r.caller_identity, credential, r.pull_source);
    }
    case GitAction::kCommit:
      return commit_module_changes(root, r.message.value_or(""), r.caller_identity);
    case GitAction::kPush: {
      const GitCredential credential = r.module_credential;
      return push_repository(root, credential);
    }
    case GitAction::kInspectPublication:
      // Without an offset the view starts at 0, and without a limit it uses kDefaultViewLimit.
      return inspect_publication(root, r.publication_commit, r.offset.value_or(0), r.limit.value_or(kDefaultViewLimit),
                                 r.limits);
    case GitAction::kPrepareSource: {
      const GitCredential credential = r.module_credential;
      return prepare_source(root, r.exclude_paths.value_or(std::vector<std::string>{}), r.message.value_or(""),
                            r.caller_identity, credential, r.limits);
    }
    case GitAction::kPushSource: {
      // Both values are dereferenced below, so they are checked first. A request lacking both gets
      // the message about publication_commit.
      if (!r.publication_commit) {
        return std::unexpected(git_run::ModuleGitError::of("module_git: push_source requires publication_commit"));
      }
      if (!r.publication_review) {
        return std::unexpected(git_run::ModuleGitError::of("module_git: push_source requires publication_review"));
      }
      const GitCredential credential = r.module_credential;
      return push_source(root, *r.publication_commit, *r.publication_review, credential, r.limits);
    }
    // These two leave the switch and reach the error below, as would a value outside the enum.
    case GitAction::kBeginGithub:
    case GitAction::kCancelGithub:
      break;
  }
  return std::unexpected(git_run::ModuleGitError::of("module_git: GitHub approval is handled before Git runs"));
}

}  // namespace

// The comparison is exact, including case: "push" gives kPush, while "Push" or "push " gives
// nothing.
std::optional<GitAction> git_action_named(std::string_view name) {
  for (const auto& [text, action] : kActionNames) {
    if (text == name) return action;
  }
  return std::nullopt;
}

std::expected<ModuleGitStatus, git_run::ModuleGitError> run_module_git_action(ModuleGitRequest request) {
  auto result = dispatch(request);
  // The reset has to follow dispatch, since the operation may still use the credential while it
  // runs. Where no lock was handed over, the reset does nothing.
  request.held_credential_lock.reset();
  return result;
}

}  // namespace kavro::module_git
