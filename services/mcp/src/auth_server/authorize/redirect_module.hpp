#pragma once
// The module a first-party redirect address names (/modules/<key>/… pairs
// resolved below the root), the credential module of a bound web app, and
// the confirmation that a signed-in person is a user of a module. Every
// refusal is a finished answer with an empty body; 500..599 are faults.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth_server/authorize/authorize_request.hpp"
#include "http/response.hpp"
#include "oauth/authorization_state.hpp"
#include "sealing/user_session.hpp"

namespace kavro::auth_server::authorize {

template <class T>
using OrResponse = std::expected<T, http::Response>;

// The registered, enabled module the keys lead to, or none; 503 when the
// registry cannot be read.
[[nodiscard]] boost::asio::awaitable<OrResponse<std::optional<std::string>>> resolve_redirect_module(
    const oauth::AuthorizationState& state, std::vector<std::string> keys);

// None when the address names no keys; 400 for an address that does not
// parse or a malformed key, 403 for keys that lead nowhere, 503.
[[nodiscard]] boost::asio::awaitable<OrResponse<std::optional<std::string>>> require_redirect_module(
    const oauth::AuthorizationState& state, std::string_view redirect_uri);

// For the first-party web app only: a redirect naming a module that does
// not exist sends the browser to the app's start page (303 to
// "<app origin>/#", no-store); 400 or 503 as above. Nothing: carry on.
[[nodiscard]] boost::asio::awaitable<std::optional<http::Response>> first_party_redirect_guard(
    const oauth::AuthorizationState& state, const AuthorizeRequest& request);

// The credential module on the module's chain, none when no credential
// modules are configured; 403 when the chain holds none, 503.
[[nodiscard]] boost::asio::awaitable<OrResponse<std::optional<std::string>>> bound_app_credential_module(
    const oauth::AuthorizationState& state, std::string module);

// Admission of the person into the target module (which may provision
// them there); its refusal is answered unchanged, 503 when the admitted
// session cannot be ended. For a target, the session comes back bound to
// it (its app target).
[[nodiscard]] boost::asio::awaitable<OrResponse<sealing::UserSession>> confirm_module_user(
    const oauth::AuthorizationState& state, sealing::UserSession session, std::optional<std::string> target);

}  // namespace kavro::auth_server::authorize
