#include "oauth/first_party_redirect.hpp"

#include "oauth/module_chain.hpp"
#include "oauth/session_authority.hpp"

namespace kavro::oauth {

bool is_module_callback_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  const auto n = segments.size();
  if (n < 4 || n % 2 != 0 || segments[n - 2] != "auth" || segments[n - 1] != "callback") return false;
  for (std::size_t i = 0; i + 2 < n; i += 2) {
    if (segments[i] != "modules" || !valid_module_key(segments[i + 1])) return false;
  }
  return true;
}

bool is_first_party_redirect(const std::optional<url::Url>& redirect, const std::optional<std::string>& app_origin,
                             bool bound_app, const std::vector<std::string>& app_credential_modules) {
  if (!redirect || !app_origin) return false;
  if (redirect->origin() != *app_origin) return false;
  if (redirect->query || redirect->fragment || !redirect->username.empty() || !redirect->password.empty()) {
    return false;
  }
  auto keys = redirect_module_keys(redirect);
  if (!keys) return false;
  if (!keys->empty()) return is_module_callback_path(redirect->path);
  return redirect->path == "/auth/callback" && !bound_app && app_credential_modules.empty();
}

error::LibError app_origin_error() { return error::LibError::config("MCP_APP_ORIGIN must be an exact HTTP(S) origin"); }

}  // namespace kavro::oauth
