#include "hosted_git/git_api.hpp"

#include "http_door/http_door.hpp"

namespace kavro::hosted_git {

http::Router git_api_router(std::shared_ptr<const hosted_git_tokens::TokenApiState> state) {
  http::Router router;
  hosted_git_tokens::add_git_token_routes(router, state);
  router.layer(http_door::require_bearer_caller(state->door->auth));
  return router;
}

}  // namespace kavro::hosted_git
