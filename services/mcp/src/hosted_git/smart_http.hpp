#pragma once
// The /git surface: read-only smart HTTP for hosted repositories. A routed
// request is authenticated by its hosted git token, must name a repository
// the caller may read, passes the hosted bounds and is answered by git's
// HTTP back end; everything else under /git is answered after the same token
// check, so nothing about repositories reaches an anonymous caller. Each
// request leaves one `hosted_git` row (none when the upload gate is closed).

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "hosted_git/git_route.hpp"
#include "hosted_git/upload_gate.hpp"
#include "hosted_git_backend/backend_run.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::hosted_git {

struct HostedGitState {
  db::DbClient db;  // the service's own database: repositories, tokens, events
  std::filesystem::path module_root;
  std::shared_ptr<const oauth::AuthorizationState> auth;
  std::shared_ptr<UploadGate> upload_gate = std::make_shared<UploadGate>();
  std::shared_ptr<hosted_git_backend::HostedSlots> slots = std::make_shared<hosted_git_backend::HostedSlots>();
  // Its end, with the router's, waits for the back end threads.
  std::shared_ptr<hosted_git_backend::BackendWorkers> workers = std::make_shared<hosted_git_backend::BackendWorkers>();
};

// ⌊7 × hosted_objects ÷ hosted_slots⌋ of the settings object; 264000 without one.
[[nodiscard]] std::uint64_t hosted_object_bound(const json::Value* settings);

// The `git-protocol` value kept for the back end: exactly "version=1" or
// "version=2", else nothing.
[[nodiscard]] std::optional<std::string> checked_git_protocol(std::optional<std::string_view> value);

// A request header taken only when it is visible ASCII and tabs, trimmed,
// non-empty.
[[nodiscard]] std::optional<std::string> plain_header(const http::Request& request, std::string_view name);

[[nodiscard]] boost::asio::awaitable<http::Response> serve_hosted_git_request(
    std::shared_ptr<const HostedGitState> state, GitRoute route, http::Request& request);

// The fallback of the /git router: every method, every path below /git.
[[nodiscard]] http::Handler hosted_git_http(std::shared_ptr<const HostedGitState> state);

}  // namespace kavro::hosted_git
