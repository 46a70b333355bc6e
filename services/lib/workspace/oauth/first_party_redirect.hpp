#pragma once
// Whether a redirect address is the first-party web app's OAuth callback:
// the configured app origin, a clean address, and either the root callback
// or a module's nested callback.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/lib_error.hpp"
#include "url/url.hpp"

namespace kavro::oauth {

// The callback path of a module chain: "modules/<key>" pairs, then "auth",
// "callback"; at least one pair, no empty segment.
[[nodiscard]] bool is_module_callback_path(std::string_view path);

// The parsed redirect (nothing when it did not parse) against the app
// origin (no origin configured: false), whether the request is for a bound
// app, and the credential modules: root callback only without either.
// With a module origin pattern, a module's callback is taken only on that
// module's own origin, and the root's only on the app origin.
[[nodiscard]] bool is_first_party_redirect(const std::optional<url::Url>& redirect,
                                           const std::optional<std::string>& app_origin, bool bound_app,
                                           const std::vector<std::string>& app_credential_modules,
                                           const std::optional<std::string>& module_app_origin_pattern = std::nullopt);

// The origin of the chain's web app: its own under the pattern when one is
// set and the chain names a module, else the app origin.
[[nodiscard]] std::optional<std::string> app_origin_of_chain(
    const std::optional<std::string>& app_origin, const std::optional<std::string>& module_app_origin_pattern,
    const std::vector<std::string>& keys);

// LibError::Config "MCP_APP_ORIGIN must be an exact HTTP(S) origin"; the
// validator's own wording is not shown.
[[nodiscard]] error::LibError app_origin_error();

}  // namespace kavro::oauth
