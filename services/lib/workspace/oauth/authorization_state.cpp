/*
 * Assembles the state that the authorization server's operations read, moving the settings,
 * database settings and root client into it and deriving two keys from the client secret.
 */
#include "oauth/authorization_state.hpp"

namespace kavro::oauth {

AuthorizationState build_authorization_state(AuthorizationSettings s, config::EnvConfig database_settings,
                                             db::DbClient root_client) {
  AuthorizationState state;
  // Both keys are derived while s.client_secret still holds its value; it is moved into the state
  // further down, and deriving after that would key from a moved-from string.
  state.sealing_key = sealing::token_sealing_key(s.client_secret);
  state.registration_key = sealing::registration_key(s.client_secret);
  state.issuer = std::move(s.issuer);
  state.public_origin = std::move(s.public_origin);
  state.client_id = std::move(s.client_id);
  state.client_secret = std::move(s.client_secret);
  state.tenant_brand = std::move(s.tenant_brand);
  state.app_origin = std::move(s.app_origin);
  state.module_app_origin_pattern = std::move(s.module_app_origin_pattern);
  state.app_credential_modules = std::move(s.app_credential_modules);
  state.browser_lifetime = s.browser_lifetime;
  state.redirect_allowed_hosts = std::move(s.redirect_allowed_hosts);
  state.settings = std::move(database_settings);
  state.root_client = std::move(root_client);
  return state;
}

}  // namespace kavro::oauth
