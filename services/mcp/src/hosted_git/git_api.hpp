#pragma once
// The router mounted at /api/git, behind the web APIs' bearer gate: the
// module's git working copy as the Settings → Git screen reads and changes it
// (the module_git tool's operations, for administrators), and the caller's
// hosted git tokens.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "git_run/module_git_error.hpp"
#include "hosted_git_tokens/token_api.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "module_git/module_git_status.hpp"
#include "sealing/user_session.hpp"
#include "tool_kit/module_git_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::hosted_git {

inline constexpr std::string_view kGitAdminsOnly = "Only this module's administrators can manage Git sources.";

struct GitApiState {
  std::shared_ptr<const hosted_git_tokens::TokenApiState> tokens;
  std::shared_ptr<const tool_kit::ServiceState> service;
};

// The status as the Settings screen reads it: every member in its fixed
// order, absent texts null or left out as each member's rule says.
[[nodiscard]] std::string module_git_view_json(const module_git::ModuleGitStatus& status);

struct ApiFailureClass {
  int status = 400;
  std::string_view code;
  friend bool operator==(const ApiFailureClass&, const ApiFailureClass&) = default;
};
// A source publication failure's status and code (its message compared in
// ASCII lower case).
[[nodiscard]] ApiFailureClass classify_publication_error(std::string_view message);
// Any runner failure's status and code.
[[nodiscard]] ApiFailureClass classify_module_git_failure(const git_run::ModuleGitError& failure);

// 403 for a session that is not an administrator's (before admission), the
// door's refusal, the runner's failure classified, else 200 and the view.
[[nodiscard]] boost::asio::awaitable<http::Response> run_git_api_request(const GitApiState& state,
                                                                         sealing::UserSession user,
                                                                         http::HeaderMap headers,
                                                                         tool_kit::GitRequest request);

[[nodiscard]] http::Router git_api_router(std::shared_ptr<const GitApiState> state);

}  // namespace kavro::hosted_git
