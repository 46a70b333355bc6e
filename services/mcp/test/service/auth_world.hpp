#pragma once
// The endpoint tests' side of the shared authorization world (the root
// module and module `docs-mod`, key "docs", each with the kernel): the
// state the service builds from its settings, and people the tests add.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db_front.hpp"
#include "http/request.hpp"
#include "oauth/authorization_state.hpp"
#include "oauth_world.hpp"
#include "sealing/user_session.hpp"
#include "service_process.hpp"

namespace kavro::test {

inline constexpr const char* kAuthOrigin = "https://kavro.test";
inline constexpr const char* kAuthClient = "first-party";
inline constexpr const char* kAuthSecret = "a-test-secret-of-at-least-32-bytes-long";

// The first message an MCP client posts, and the challenge /mcp answers a
// request without a valid bearer with (it names the world's origin).
inline constexpr std::string_view kMcpInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
inline constexpr std::string_view kMcpChallenge =
    R"(Bearer resource_metadata="https://kavro.test/.well-known/oauth-protected-resource/mcp", scope="https://kavro.test/mcp")";

// The service's authorization state over the world's database, with the
// web app at `app_origin` when one is given.
oauth::AuthorizationState auth_state(std::optional<std::string> app_origin = std::nullopt);

// An enabled person "user:<id>" with this e-mail and password.
void add_account(const TestDatabase& where, std::string_view id, std::string_view email, std::string_view password,
                 bool must_reset = false);

// The database `where` made strict with the kernel, module:root and the
// module template's declarations in `module_root` (use_tool runs the tools
// the root declares), and its people alice, an administrator, and bruno, a
// member, each signing in as "<who>@example.org" with "<who> password".
void root_world_of_alice_and_bruno(const TestDatabase& where, const std::filesystem::path& module_root);

// kavro_mcp over such a world, answering at http://127.0.0.1:`port` as its
// public origin with the first-party client; `settings` add to or replace
// the service's. Fails the test (and gives null) when it does not start.
[[nodiscard]] std::unique_ptr<ServiceProcess> start_world_service(const std::filesystem::path& dir, int port,
                                                                  const TestDatabase& where,
                                                                  const std::map<std::string, std::string>& settings);

// A signed-in session of a fresh person (sign_in_user, root module).
sealing::UserSession signed_in_person(std::string_view id);

// A POST of `body` to /mcp as an MCP client sends it, with `headers` added.
http::Request mcp_post(std::string body, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace kavro::test
