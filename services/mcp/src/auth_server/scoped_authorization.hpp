#pragma once
// The authorization server's routes serve the service's own endpoints and,
// through the per-module endpoint, every child module's: that endpoint
// puts a module-scoped state into the request, and each route serves with
// it instead of the state it was mounted with.

#include <memory>

#include "http/request.hpp"
#include "oauth/authorization_state.hpp"

namespace kavro::auth_server {

struct ScopedAuthorization {
  std::shared_ptr<const oauth::AuthorizationState> state;
};

// The request's module-scoped state, else `service`.
[[nodiscard]] inline const std::shared_ptr<const oauth::AuthorizationState>& authorization_for(
    const http::Request& request, const std::shared_ptr<const oauth::AuthorizationState>& service) {
  if (const auto* scoped = request.extensions().get<ScopedAuthorization>(); scoped && scoped->state) {
    return scoped->state;
  }
  return service;
}

}  // namespace kavro::auth_server
