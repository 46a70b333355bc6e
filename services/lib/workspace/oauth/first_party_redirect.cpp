/*
 * Checks redirect addresses against the web app's callbacks and picks the origin a module chain's
 * app lives on. The module keys found in an address decide which origin it must have and which
 * path shape is accepted.
 */
#include "oauth/first_party_redirect.hpp"

#include "config/module_app_origin.hpp"
#include "oauth/module_chain.hpp"
#include "oauth/session_authority.hpp"

namespace kavro::oauth {

bool is_module_callback_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = path.find('/');
    // Empty segments are kept, so a trailing slash changes the count: "/modules/a/auth/callback/"
    // gives five and is refused as odd.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  const auto n = segments.size();
  // The size test comes first, as n - 2 would wrap around for a single segment.
  if (n < 4 || n % 2 != 0 || segments[n - 2] != "auth" || segments[n - 1] != "callback") return false;
  // Walks the pairs before the last two segments: with n = 6, i is 0 and then 2.
  for (std::size_t i = 0; i + 2 < n; i += 2) {
    if (segments[i] != "modules" || !valid_module_key(segments[i + 1])) return false;
  }
  return true;
}

bool is_first_party_redirect(const std::optional<url::Url>& redirect, const std::optional<std::string>& app_origin,
                             bool bound_app, const std::vector<std::string>& app_credential_modules,
                             const std::optional<std::string>& module_app_origin_pattern) {
  if (!redirect || !app_origin) return false;
  if (redirect->query || redirect->fragment || !redirect->username.empty() || !redirect->password.empty()) {
    return false;
  }
  auto keys = redirect_module_keys(redirect);
  if (!keys) return false;
  const auto origin = redirect->origin();
  // Without a pattern, or for the root callback, the origin must equal the app origin.
  if (module_app_origin_pattern && !keys->empty()) {
    // Another module's app, the root's included, never receives this
    // module's code.
    if (!config::is_module_app_origin(*module_app_origin_pattern, *keys, origin)) return false;
  } else if (origin != *app_origin) {
    return false;
  }
  if (!keys->empty()) return is_module_callback_path(redirect->path);
  // A bound app or a configured credential module rules out the root callback only; module
  // callbacks have already returned above.
  return redirect->path == "/auth/callback" && !bound_app && app_credential_modules.empty();
}

std::optional<std::string> app_origin_of_chain(const std::optional<std::string>& app_origin,
                                               const std::optional<std::string>& module_app_origin_pattern,
                                               const std::vector<std::string>& keys) {
  // Tested first, so a pattern without an app origin still gives nothing.
  if (!app_origin) return std::nullopt;
  if (!module_app_origin_pattern || keys.empty()) return app_origin;
  return config::module_app_origin(*module_app_origin_pattern, keys);
}

error::LibError app_origin_error() { return error::LibError::config("MCP_APP_ORIGIN must be an exact HTTP(S) origin"); }

}  // namespace kavro::oauth
