#pragma once
// The module_git tool: an administrator runs the module's git working copy
// (status, connections, configure, pull, commit, push, the reviewed source
// publication, GitHub approval). Every request is checked against the tool's
// own published input schema; credentials are resolved in the caller's
// session before the git work runs on a blocking thread; the credential lock
// a resolution took is held until that work has ended.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "git_run/module_git_error.hpp"
#include "module_git/module_git_status.hpp"
#include "module_git/pull_upstream.hpp"
#include "request/request_session.hpp"
#include "tool_kit/module_git_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::module_tools {

inline constexpr std::string_view kModuleGitTool = "module_git";
inline constexpr std::string_view kGitArgumentsMismatch = "module_git: arguments do not match this action";

// The action's name.
[[nodiscard]] std::string_view git_action_json(tool_kit::GitAction action);

// The per-action argument check: the save_connection id pre-check, then the
// request validated against the published input schema (without `module`).
[[nodiscard]] std::expected<void, std::string> check_git_request(const tool_kit::GitRequest& request);

// The pull source of a request; a blank text counts as absent.
[[nodiscard]] std::expected<module_git::PullSource, std::string> parse_pull_source(
    bool is_pull_upstream, const std::optional<std::string>& text);

// The operation behind both doors, in the caller's admitted session of the
// target module. `context` gives the system database for the repository
// label of a configured child. A failure keeps whether a merge stopped on
// conflicts.
[[nodiscard]] boost::asio::awaitable<std::expected<module_git::ModuleGitStatus, git_run::ModuleGitError>>
run_module_git(tool_kit::GitRequest request, request::RequestSession& session, tool_kit::ServiceContext context);

// The tool body: run_module_git's outcome as compact JSON.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> module_git_body(tool_kit::GitRequest request,
                                                                        request::RequestSession& session,
                                                                        tool_kit::ServiceContext context);

// The audit row's inputs: every member, absent ones null (the audited call
// then records a given `secret` and commit `message` as "[present]", once it
// has kept the secret to blank wherever a failure echoes it).
[[nodiscard]] nlohmann::json module_git_inputs(const tool_kit::ModuleGitArgs& args);

void insert_module_git_route(audit::InProcessTools& tools);

}  // namespace kavro::module_tools
